# Run by cpack once the Debian packages are made (CPACK_POST_BUILD_SCRIPTS):
# builds the package named CPACK_TOLVANE_REPACK again with dpkg-deb, without
# the postinst and postrm scripts that cpack gives every package with a
# shared library in /usr/lib. Such a package names the ldconfig trigger in
# its control files instead (triggers: activate-noawait ldconfig), as Debian
# asks; the rest of the package, md5sums included, stays as cpack made it.
#
# Variables, from cpack: CPACK_PACKAGE_FILES (the packages made),
# CPACK_TOLVANE_REPACK (a package name), CPACK_TOLVANE_DPKG_DEB (dpkg-deb).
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
  execute_process(COMMAND "${CPACK_TOLVANE_DPKG_DEB}" --root-owner-group --build "${tree}" "${deb}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${tree}: ${out}${err}")
  endif()
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "${name}: rebuilt without maintainer scripts, with the ldconfig trigger")
endforeach()
if(NOT found)
  message(FATAL_ERROR "no package ${CPACK_TOLVANE_REPACK} among: ${CPACK_PACKAGE_FILES}")
endif()
