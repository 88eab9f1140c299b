# Install rules, the CMake and pkg-config packages for other programs, and the
# Debian packages. Included when TOLVANE_INSTALL is on (by default only for a
# build of this project itself).
#
# Components:
#   tool     bin/tolvane and its manual page (with TOLVANE_BUILD_TOOL)
#   lib      in a shared build only: libtolvane.so.VERSION and its SONAME
#            link, what programs load
#   dev      the headers, libtolvane.a, in a shared build the libtolvane.so
#            link, the CMake package (find_package(tolvane)) and the
#            pkg-config files (tolvane.pc, tolvane-static.pc,
#            tolvane-protobuf.pc)
#   standin  bin/tolvane-standin-server, left out of a plain install; get it with
#            cmake --install BUILD --component standin
# and, for the Debian packages only (cpack), tool_debian, lib_debian and
# dev_debian: the copyright file and the changelogs in /usr/share/doc/PACKAGE.

# The public headers: those of include/tolvane/ and the two that the build
# writes. Every one must compile on its own from the installed tree.
file(GLOB TOLVANE_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/include/tolvane/*.h)
list(APPEND TOLVANE_PUBLIC_HEADERS ${PROJECT_BINARY_DIR}/include/tolvane/export.h
     ${PROJECT_BINARY_DIR}/include/tolvane/version.h)

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOLVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolvane)
set(TOLVANE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# Directories that the install creates are rwxr-xr-x whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# An install directory as install(CODE) scripts see it: under the prefix
# chosen at install time unless it is absolute.
function(tolvane_install_path dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# A stripping install (cmake --install --strip, and cpack) strips programs
# and shared libraries; this takes off, after it, what strip leaves and no
# one needs, as Debian's dh_strip does: the .comment and .note sections, and
# a static library's debugging sections. Call it after the install(TARGETS)
# of TARGET into DESTINATION.
function(tolvane_strip_more target destination component)
  if(NOT CMAKE_STRIP)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  set(options --remove-section=.comment --remove-section=.note)
  if(type STREQUAL "STATIC_LIBRARY")
    list(APPEND options --strip-debug --enable-deterministic-archives)
  endif()
  list(JOIN options " " options)
  tolvane_install_path(${destination} dir)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(
        COMMAND [==[${CMAKE_STRIP}]==] ${options}
                \"\$ENV{DESTDIR}${dir}/$<TARGET_FILE_NAME:${target}>\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${component})
endfunction()

find_program(TOLVANE_GZIP gzip)

# --- the tool ---------------------------------------------------------------
if(TOLVANE_BUILD_TOOL)
  install(TARGETS tolvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  tolvane_strip_more(tolvane ${CMAKE_INSTALL_BINDIR} tool)

  # Manual pages go in compressed (gzip -9n, as Debian asks) when gzip is at
  # hand; man reads either form.
  set(TOLVANE_MANPAGE ${PROJECT_SOURCE_DIR}/doc/tolvane.1)
  if(TOLVANE_GZIP)
    set(TOLVANE_MANPAGE_GZ ${PROJECT_BINARY_DIR}/doc/tolvane.1.gz)
    add_custom_command(
      OUTPUT ${TOLVANE_MANPAGE_GZ}
      COMMAND ${CMAKE_COMMAND} -E copy ${TOLVANE_MANPAGE} ${PROJECT_BINARY_DIR}/doc/tolvane.1
      COMMAND ${TOLVANE_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/tolvane.1
      DEPENDS ${TOLVANE_MANPAGE}
      COMMENT "Compressing the manual page"
      VERBATIM)
    add_custom_target(tolvane_manpage ALL DEPENDS ${TOLVANE_MANPAGE_GZ})
    install(FILES ${TOLVANE_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  else()
    install(FILES ${TOLVANE_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  endif()
endif()

# --- the stand-in server, on request only -----------------------------------
if(TARGET tolvane-standin-server)
  install(TARGETS tolvane-standin-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT standin EXCLUDE_FROM_ALL)
  tolvane_strip_more(tolvane-standin-server ${CMAKE_INSTALL_BINDIR} standin)
endif()
# Both programs link the static library: they need no run path.

# --- the library for other programs -----------------------------------------
# tolvane_static is libtolvane.a; TOLVANE_LIBRARY, exported as tolvane::tolvane,
# is libtolvane.so in a shared build and else an interface target for the
# static library. The targets give their installed include directory
# themselves ($<INSTALL_INTERFACE:include>).
set(TOLVANE_LIBRARY_TARGETS tolvane_static ${TOLVANE_LIBRARY})
install(TARGETS ${TOLVANE_LIBRARY_TARGETS}
        EXPORT tolvaneTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)
tolvane_strip_more(tolvane_static ${CMAKE_INSTALL_LIBDIR} dev)
if(TARGET tolvane_shared)
  tolvane_strip_more(tolvane_shared ${CMAKE_INSTALL_LIBDIR} lib)
endif()

install(FILES ${TOLVANE_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvane
        COMPONENT dev)

# The CMake package, which accepts the versions of the same ABI: the same
# minor version before 1.0, the same major version from then on.
install(EXPORT tolvaneTargets
        NAMESPACE tolvane::
        DESTINATION ${TOLVANE_CMAKE_DIR}
        COMPONENT dev)
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(TOLVANE_COMPATIBLE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(TOLVANE_COMPATIBLE_VERSION ${PROJECT_VERSION_MAJOR})
endif()
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/tolvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tolvaneConfig.cmake
  INSTALL_DESTINATION ${TOLVANE_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/tolvaneConfigVersion.cmake
  COMPATIBILITY ${TOLVANE_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/tolvaneConfig.cmake
              ${PROJECT_BINARY_DIR}/tolvaneConfigVersion.cmake
        DESTINATION ${TOLVANE_CMAKE_DIR}
        COMPONENT dev)

# The pkg-config files:
#   tolvane.pc         -ltolvane: the shared library where it is installed
#                      (the linker prefers it), else the static one, with
#                      -DTOLVANE_STATIC_DEFINE then
#   tolvane-static.pc  the static library by its path, with -DTOLVANE_STATIC_DEFINE,
#                      also beside a shared one
#   tolvane-protobuf.pc  tolvane/protobuf.h: Requires tolvane and protobuf, and
#                      adds nothing of its own
# (pkg-config --static would not do for the second: it adds the private
# fields, but -ltolvane still finds the shared library first.)
# Their prefix is the one the install goes to (cpack's /usr, or cmake
# --install's --prefix), so they are written at install time; the other
# directories follow the prefix.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(TOLVANE_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  elseif(kind STREQUAL "LIBDIR")
    set(TOLVANE_PC_${kind} "\${exec_prefix}/${CMAKE_INSTALL_${kind}}")
  else()
    set(TOLVANE_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
tolvane_install_path(${TOLVANE_PKGCONFIG_DIR} pkgconfig_dir)
# Writes and installs NAME.pc from cmake/TEMPLATE.pc.in, which adds DEFINES to
# the Cflags and links with LIBS; WHICH is added to the description.
function(tolvane_install_pc template name defines libs which)
  install(CODE "
    set(TOLVANE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(TOLVANE_PC_LIBDIR [==[${TOLVANE_PC_LIBDIR}]==])
    set(TOLVANE_PC_INCLUDEDIR [==[${TOLVANE_PC_INCLUDEDIR}]==])
    set(TOLVANE_PC_NAME [==[${name}]==])
    set(TOLVANE_PC_DEFINES [==[${defines}]==])
    set(TOLVANE_PC_LIBS [==[${libs}]==])
    set(TOLVANE_PC_WHICH [==[${which}]==])
    set(PROJECT_VERSION [==[${PROJECT_VERSION}]==])
    configure_file([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${template}.pc.in]==]
                   [==[${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc]==] @ONLY)
    file(INSTALL DESTINATION \"${pkgconfig_dir}\" TYPE FILE
         FILES [==[${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc]==])" COMPONENT dev)
endfunction()
if(TARGET tolvane_shared)
  tolvane_install_pc(tolvane tolvane "" "-L\${libdir} -ltolvane" "")
else()
  tolvane_install_pc(tolvane tolvane " -DTOLVANE_STATIC_DEFINE" "-L\${libdir} -ltolvane" "")
endif()
tolvane_install_pc(tolvane tolvane-static " -DTOLVANE_STATIC_DEFINE"
                   "\${libdir}/$<TARGET_FILE_NAME:tolvane_static>" ", static library")
tolvane_install_pc(tolvane-protobuf tolvane-protobuf "" "" "")

# --- the Debian packages ----------------------------------------------------
# cpack makes three from a shared build (which builds both libraries) with
# the tool:
#   tolvane               the tool component: the tool, linked statically
#   libtolvane<SOVERSION> the lib component: libtolvane.so.VERSION and its
#                         SONAME link, with a shlibs file and the ldconfig
#                         trigger, and no maintainer scripts
#   libtolvane-dev        the dev component, depending on the exact version
#                         of the library package
# each with its /usr/share/doc/PACKAGE. Configured with
# -DCMAKE_INSTALL_PREFIX=/usr, the build puts the libraries in the multiarch
# directory (lib/x86_64-linux-gnu), where Debian wants them; with another
# prefix they go to /usr/lib.
#
# Only for a build of this project itself, not for one that takes it in.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
if(NOT TARGET tolvane_shared OR NOT TOLVANE_BUILD_TOOL)
  message(STATUS "The Debian packages are made from a shared build with the tool "
                 "(-DBUILD_SHARED_LIBS=ON); cpack is not set up")
  return()
endif()

# A placeholder under a reserved domain: whoever builds the packages for a
# distribution sets their own.
set(TOLVANE_PACKAGE_MAINTAINER "tolvane maintainers <maintainers@tolvane.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")
set(TOLVANE_PACKAGE_CONTACT ""
    CACHE STRING "Upstream contact of the packages (empty: the maintainer)")
if(TOLVANE_PACKAGE_CONTACT STREQUAL "")
  set(tolvane_contact ${TOLVANE_PACKAGE_MAINTAINER})
else()
  set(tolvane_contact ${TOLVANE_PACKAGE_CONTACT})
endif()
set(TOLVANE_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages (VERSION-REVISION)")
# Debian names a library's package after its SONAME: libtolvane.so.0.5 is in
# libtolvane0.5.
set(TOLVANE_LIB_PACKAGE libtolvane${TOLVANE_SOVERSION})

# /usr/share/doc/PACKAGE of each package: the copyright file and the Debian
# and upstream changelogs, made from LICENSE and CHANGELOG.md.
if(TOLVANE_GZIP)
  set(debian_docs ${PROJECT_BINARY_DIR}/debian)
  set(script ${PROJECT_SOURCE_DIR}/packaging/debian-docs.cmake)
  add_custom_command(
    OUTPUT ${debian_docs}/changelog.Debian.gz ${debian_docs}/changelog.gz ${debian_docs}/copyright
    COMMAND ${CMAKE_COMMAND}
            -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md
            -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE
            -DCOPYRIGHT_IN=${PROJECT_SOURCE_DIR}/packaging/copyright.in
            -DSOURCE=tolvane
            -DVERSION=${PROJECT_VERSION}
            -DREVISION=${TOLVANE_DEBIAN_REVISION}
            -DDISTRIBUTION=unstable
            -DMAINTAINER=${TOLVANE_PACKAGE_MAINTAINER}
            -DCONTACT=${tolvane_contact}
            -DGZIP=${TOLVANE_GZIP}
            -DOUT_DIR=${debian_docs}
            -P ${script}
    DEPENDS ${script} ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE
            ${PROJECT_SOURCE_DIR}/packaging/copyright.in
    COMMENT "Making the Debian packages' copyright file and changelogs"
    VERBATIM)
  add_custom_target(tolvane_debian_docs ALL
    DEPENDS ${debian_docs}/changelog.Debian.gz ${debian_docs}/changelog.gz
            ${debian_docs}/copyright)
  foreach(pkg IN ITEMS tool:tolvane lib:${TOLVANE_LIB_PACKAGE} dev:libtolvane-dev)
    string(REGEX REPLACE ":.*" "" component ${pkg})
    string(REGEX REPLACE ".*:" "" name ${pkg})
    install(FILES ${debian_docs}/changelog.Debian.gz ${debian_docs}/changelog.gz
                  ${debian_docs}/copyright
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name}
            COMPONENT ${component}_debian EXCLUDE_FROM_ALL)
  endforeach()
else()
  message(WARNING "gzip not found: the Debian packages will lack their changelogs and copyright")
endif()

# The library package's control files. shlibs: programs linked to the
# library depend on this upstream version or a later one of the same
# SONAME, whatever the Debian revision. triggers: ldconfig runs once dpkg is
# done, instead of maintainer scripts.
set(TOLVANE_LIB_CONTROL ${PROJECT_BINARY_DIR}/debian/${TOLVANE_LIB_PACKAGE})
file(WRITE ${TOLVANE_LIB_CONTROL}/shlibs
     "libtolvane ${TOLVANE_SOVERSION} ${TOLVANE_LIB_PACKAGE} (>= ${PROJECT_VERSION})\n")
file(WRITE ${TOLVANE_LIB_CONTROL}/triggers "activate-noawait ldconfig\n")
find_program(TOLVANE_DPKG_DEB dpkg-deb)

set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "the tolvane authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${tolvane_contact})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# Installed to /usr with DESTDIR, so that what is written at install time
# (the pkg-config files) names /usr, not cpack's staging directory.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

# One package per group of components.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL tool lib dev)
set(CPACK_COMPONENT_TOOL_GROUP tolvane)
set(CPACK_COMPONENT_LIB_GROUP libtolvane_lib)
set(CPACK_COMPONENT_DEV_GROUP libtolvane_dev)
if(TOLVANE_GZIP)
  list(APPEND CPACK_COMPONENTS_ALL tool_debian lib_debian dev_debian)
  set(CPACK_COMPONENT_TOOL_DEBIAN_GROUP tolvane)
  set(CPACK_COMPONENT_LIB_DEBIAN_GROUP libtolvane_lib)
  set(CPACK_COMPONENT_DEV_DEBIAN_GROUP libtolvane_dev)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TOLVANE_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TOLVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
find_program(TOLVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)

# The tool. It links libstdc++ and libgcc statically by default, so the C
# library is usually all it needs; dpkg-shlibdeps (from dpkg-dev) works that out.
set(CPACK_DEBIAN_TOLVANE_PACKAGE_NAME tolvane)
set(CPACK_DEBIAN_TOLVANE_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOLVANE_DESCRIPTION
    "run one command on a DFHack RPC server and print its output
tolvane connects to a DFHack RPC server, runs one command there with its
arguments, writes the text that the command printed to standard output and
tells by its exit status whether the command succeeded. It is meant for
scripting a running game from a shell.")
if(TOLVANE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_TOLVANE_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_TOLVANE_PACKAGE_DEPENDS "libc6")
  if(NOT TOLVANE_STATIC_RUNTIME)
    string(APPEND CPACK_DEBIAN_TOLVANE_PACKAGE_DEPENDS ", libstdc++6, libgcc-s1")
  endif()
endif()

# What both library packages say of the library.
set(tolvane_library_text "The tolvane client library connects to a DFHack RPC server and calls any
method that it offers: commands, whose text it hands back whole or fragment
by fragment with its colour, the core's methods as typed calls, and a
plugin's methods with a program's own messages. Every call may have a bound
and a cancel of its own; a connection can dial again after the server
restarted; errors are values with a kind, the errno or the server's result
code.")

# The shared library.
set(CPACK_DEBIAN_LIBTOLVANE_LIB_PACKAGE_NAME ${TOLVANE_LIB_PACKAGE})
set(CPACK_DEBIAN_LIBTOLVANE_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBTOLVANE_LIB_DESCRIPTION
    "client library for the DFHack RPC protocol
${tolvane_library_text}
.
This package holds the shared library, which programs built with
libtolvane-dev load.")
if(TOLVANE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_LIBTOLVANE_LIB_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_LIBTOLVANE_LIB_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
set(CPACK_DEBIAN_LIBTOLVANE_LIB_PACKAGE_CONTROL_EXTRA
    ${TOLVANE_LIB_CONTROL}/shlibs ${TOLVANE_LIB_CONTROL}/triggers)
# cpack adds postinst and postrm scripts that run ldconfig to any package with
# a shared library in /usr/lib; the trigger does that job, so the package is
# built again without them (packaging/deb-repack.cmake, with dpkg-deb).
if(NOT TOLVANE_DPKG_DEB)
  message(WARNING "dpkg-deb not found: ${TOLVANE_LIB_PACKAGE} keeps cpack's ldconfig scripts")
else()
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb-repack.cmake)
  set(CPACK_TOLVANE_DPKG_DEB ${TOLVANE_DPKG_DEB})
  set(CPACK_TOLVANE_REPACK ${TOLVANE_LIB_PACKAGE})
  # The symbols file, made from the library as packaged (dpkg-dev).
  find_program(TOLVANE_DPKG_GENSYMBOLS dpkg-gensymbols)
  set(CPACK_TOLVANE_DPKG_GENSYMBOLS ${TOLVANE_DPKG_GENSYMBOLS})
  set(CPACK_TOLVANE_SYMBOLS_VERSION ${PROJECT_VERSION})
  set(CPACK_TOLVANE_DEV_PACKAGE libtolvane-dev)
endif()

# The development files: the headers, both libraries, the CMake package and
# the pkg-config files, for this very build of the shared library.
set(CPACK_DEBIAN_LIBTOLVANE_DEV_PACKAGE_NAME libtolvane-dev)
set(CPACK_DEBIAN_LIBTOLVANE_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBTOLVANE_DEV_PACKAGE_DEPENDS
    "${TOLVANE_LIB_PACKAGE} (= ${PROJECT_VERSION}-${TOLVANE_DEBIAN_REVISION})")
# tolvane/protobuf.h is for programs that use libprotobuf already; the rest
# of the package needs none of it.
set(CPACK_DEBIAN_LIBTOLVANE_DEV_PACKAGE_SUGGESTS libprotobuf-dev)
set(CPACK_DEBIAN_LIBTOLVANE_DEV_DESCRIPTION
    "client library for the DFHack RPC protocol - development files
${tolvane_library_text}
.
This package holds the headers (for C++17 or later), the shared library's
link, the static library, the CMake package (find_package(tolvane)) and the
pkg-config files (tolvane.pc for the shared library, tolvane-static.pc for
the static one).
The header tolvane/protobuf.h, with the CMake component protobuf and
tolvane-protobuf.pc, calls methods with a program's own generated Protocol
Buffers messages, for programs built with libprotobuf-dev.")

include(CPack)
