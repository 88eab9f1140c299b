# Run by cpack once the Debian packages are made (CPACK_POST_BUILD_SCRIPTS):
# builds the package named CPACK_TOLVANE_REPACK again with dpkg-deb, without
# the postinst and postrm scripts that cpack gives every package with a
# shared library in /usr/lib. Such a package names the ldconfig trigger in
# its control files instead (triggers: activate-noawait ldconfig), as Debian
# asks. With dpkg-gensymbols at hand it also gets a symbols file: every
# symbol that the library exports, at CPACK_TOLVANE_SYMBOLS_VERSION, the
# version that its shlibs file names (a release of the same SONAME adds no
# symbol). The instances of standard templates are left out, as the compiler
# makes them where it pleases and a program has its own. The rest of the
# package, md5sums included, stays as cpack made it.
#
# Variables, from cpack: CPACK_PACKAGE_FILES (the packages made),
# CPACK_TOLVANE_REPACK (a package name), CPACK_TOLVANE_DPKG_DEB (dpkg-deb),
# CPACK_TOLVANE_DPKG_GENSYMBOLS (dpkg-gensymbols, false when it is missing),
# CPACK_TOLVANE_SYMBOLS_VERSION, CPACK_TOLVANE_DEV_PACKAGE (the package that
# programs build against).
cmake_minimum_required(VERSION 3.25)

set(found FALSE)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  string(FIND "${name}" "${CPACK_TOLVANE_REPACK}_" at)
  if(NOT at EQUAL 0)
    continue()
  endif()
  set(found TRUE)
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${CPACK_TOLVANE_DPKG_DEB}" --raw-extract "${deb}" "${tree}"
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${deb}: ${err}")
  endif()
  if(NOT EXISTS "${tree}/DEBIAN/triggers")
    message(FATAL_ERROR "${name} has no triggers file: it would lose its ldconfig call")
  endif()
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  if(CPACK_TOLVANE_DPKG_GENSYMBOLS)
    execute_process(
      COMMAND "${CPACK_TOLVANE_DPKG_GENSYMBOLS}" -q "-p${CPACK_TOLVANE_REPACK}"
              "-v${CPACK_TOLVANE_SYMBOLS_VERSION}" "-P${tree}" "-O${deb}.symbols"
      RESULT_VARIABLE status ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-gensymbols for ${name}: ${err}")
    endif()
    # Mangled, a std:: entity is _ZNSt..., _ZSt..., _ZNKSt..., its vtable or
    # type information _ZTVSt..., a static variable in one of its functions
    # _ZZNSt...
    file(STRINGS "${deb}.symbols" lines)
    set(symbols "")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^ _Z(Z|T[VIS])?N?[rVK]*[RO]?St")
        string(APPEND symbols "${line}\n")
        if(line MATCHES "^lib")
          string(APPEND symbols "* Build-Depends-Package: ${CPACK_TOLVANE_DEV_PACKAGE}\n")
        endif()
      endif()
    endforeach()
    file(WRITE "${tree}/DEBIAN/symbols" "${symbols}")
    file(REMOVE "${deb}.symbols")
  endif()
  execute_process(COMMAND "${CPACK_TOLVANE_DPKG_DEB}" --root-owner-group --build "${tree}" "${deb}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${tree}: ${out}${err}")
  endif()
  file(REMOVE_RECURSE "${tree}")
  if(CPACK_TOLVANE_DPKG_GENSYMBOLS)
    message(STATUS "${name}: rebuilt without maintainer scripts, with the ldconfig trigger "
                   "and a symbols file")
  else()
    message(STATUS "${name}: rebuilt without maintainer scripts, with the ldconfig trigger")
  endif()
endforeach()
if(NOT found)
  message(FATAL_ERROR "no package ${CPACK_TOLVANE_REPACK} among: ${CPACK_PACKAGE_FILES}")
endif()
