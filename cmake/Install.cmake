# Install rules, the CMake and pkg-config packages for other programs, and the
# Debian packages.
#
# Components:
#   tool     bin/tolvane and its manual page
#   dev      the library, its public headers, the CMake package
#            (find_package(tolvane)) and the pkg-config file (tolvane.pc)
#   lib      in a shared build only: the shared library that the tool and
#            other programs load
#   standin  bin/tolvane-standin-server, left out of a plain install; get it with
#            cmake --install BUILD --component standin
# and, for the Debian packages only (cpack), tool_debian and dev_debian: the
# copyright file and the changelogs in /usr/share/doc/PACKAGE.

# --- what the library is ----------------------------------------------------
# The two lists below name the library and its public headers; nothing else in
# this file depends on which they are. One library with its headers in
# include/tolvane/ would be, for instance:
#   set(TOLVANE_LIBRARIES tolvane_library:tolvane)
#   file(GLOB TOLVANE_PUBLIC_HEADERS RELATIVE ${PROJECT_SOURCE_DIR} include/tolvane/*.h)
#
# The library targets that other programs link, in link order (each before
# the ones it uses), as TARGET:NAME. Each is exported as tolvane::NAME (also as
# an alias, for a project that takes this one in with add_subdirectory), and
# programs link the first; pkg-config's Libs lists them all in this order,
# with their file names (OUTPUT_NAME) as built.
set(TOLVANE_LIBRARIES tolvane_library:tolvane)
# The public headers, as paths in the source tree. One in include/ is
# installed at the same path (include/tolvane/conn.h). Every one must compile
# on its own from the installed tree.
file(GLOB TOLVANE_PUBLIC_HEADERS RELATIVE ${PROJECT_SOURCE_DIR} include/tolvane/*.h)

# ----------------------------------------------------------------------------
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

# The library targets, their exported names and what linking them takes.
set(TOLVANE_LIBRARY_TARGETS)
set(TOLVANE_LINK_TARGET)
set(TOLVANE_SHARED OFF)
set(TOLVANE_PC_LIBS)
foreach(entry IN LISTS TOLVANE_LIBRARIES)
  if(NOT entry MATCHES "^([^:]+):([^:]+)$")
    message(FATAL_ERROR "TOLVANE_LIBRARIES: '${entry}' is not TARGET:NAME")
  endif()
  set(lib ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  set_target_properties(${lib} PROPERTIES EXPORT_NAME ${name})
  if(NOT TARGET tolvane::${name})
    add_library(tolvane::${name} ALIAS ${lib})
  endif()
  if(NOT TOLVANE_LINK_TARGET)
    set(TOLVANE_LINK_TARGET tolvane::${name})
  endif()
  get_target_property(type ${lib} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(TOLVANE_SHARED ON)
  endif()
  list(APPEND TOLVANE_LIBRARY_TARGETS ${lib})
  string(APPEND TOLVANE_PC_LIBS " -l$<TARGET_LINKER_FILE_BASE_NAME:${lib}>")
endforeach()
string(STRIP "${TOLVANE_PC_LIBS}" TOLVANE_PC_LIBS)

# --- the tool ---------------------------------------------------------------
install(TARGETS tolvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
tolvane_strip_more(tolvane ${CMAKE_INSTALL_BINDIR} tool)

# Manual pages go in compressed (gzip -9n, as Debian asks) when gzip is at hand;
# man reads either form.
set(TOLVANE_MANPAGE ${PROJECT_SOURCE_DIR}/doc/tolvane.1)
find_program(TOLVANE_GZIP gzip)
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

# --- the stand-in server, on request only -----------------------------------
set(TOLVANE_PROGRAMS tolvane)
if(TARGET tolvane-standin-server)
  install(TARGETS tolvane-standin-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT standin EXCLUDE_FROM_ALL)
  tolvane_strip_more(tolvane-standin-server ${CMAKE_INSTALL_BINDIR} standin)
  list(APPEND TOLVANE_PROGRAMS tolvane-standin-server)
endif()

# A shared library is found from the installed programs wherever the prefix
# is moved.
if(TOLVANE_SHARED AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH rel /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${TOLVANE_PROGRAMS} PROPERTIES INSTALL_RPATH "$ORIGIN/${rel}")
endif()

# --- the library for other programs -----------------------------------------
# The targets give their installed include directory themselves
# ($<INSTALL_INTERFACE:include>).
install(TARGETS ${TOLVANE_LIBRARY_TARGETS}
        EXPORT tolvaneTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)

foreach(lib IN LISTS TOLVANE_LIBRARY_TARGETS)
  get_target_property(type ${lib} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    tolvane_strip_more(${lib} ${CMAKE_INSTALL_LIBDIR} dev)
  elseif(type STREQUAL "SHARED_LIBRARY")
    tolvane_strip_more(${lib} ${CMAKE_INSTALL_LIBDIR} lib)
  endif()
endforeach()

foreach(h IN LISTS TOLVANE_PUBLIC_HEADERS)
  string(REGEX REPLACE "^include/" "" installed ${h})
  get_filename_component(dir ${installed} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir}
          COMPONENT dev)
endforeach()

# The CMake package.
install(EXPORT tolvaneTargets
        NAMESPACE tolvane::
        DESTINATION ${TOLVANE_CMAKE_DIR}
        COMPONENT dev)
# Before 1.0 a minor release may change the interface, so only the same minor
# version counts as compatible.
set(TOLVANE_COMPATIBLE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/tolvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tolvaneConfig.cmake
  INSTALL_DESTINATION ${TOLVANE_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/tolvaneConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tolvaneConfig.cmake
              ${PROJECT_BINARY_DIR}/tolvaneConfigVersion.cmake
        DESTINATION ${TOLVANE_CMAKE_DIR}
        COMPONENT dev)

# The pkg-config file. Its prefix is the one the install goes to (cpack's
# /usr, or cmake --install's --prefix), so it is written at install time; the
# other directories follow the prefix.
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
install(CODE "
  set(TOLVANE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(TOLVANE_PC_LIBDIR [==[${TOLVANE_PC_LIBDIR}]==])
  set(TOLVANE_PC_INCLUDEDIR [==[${TOLVANE_PC_INCLUDEDIR}]==])
  set(TOLVANE_PC_LIBS [==[${TOLVANE_PC_LIBS}]==])
  set(PROJECT_VERSION [==[${PROJECT_VERSION}]==])
  configure_file([==[${CMAKE_CURRENT_LIST_DIR}/tolvane.pc.in]==]
                 [==[${PROJECT_BINARY_DIR}/pkgconfig/tolvane.pc]==] @ONLY)
  file(INSTALL DESTINATION \"${pkgconfig_dir}\" TYPE FILE
       FILES [==[${PROJECT_BINARY_DIR}/pkgconfig/tolvane.pc]==])" COMPONENT dev)

# --- the Debian packages ----------------------------------------------------
# cpack makes two from the static build: tolvane (the tool component) and
# libtolvane-dev (the dev component), each with its /usr/share/doc/PACKAGE.
# Configured with -DCMAKE_INSTALL_PREFIX=/usr, the build puts the library in
# the multiarch directory (lib/x86_64-linux-gnu), where Debian wants it; with
# another prefix it goes to /usr/lib.
#
# Only for a build of this project itself, not for one that takes it in.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
# The packages carry a static library; a shared one would need a package of
# its own.
if(TOLVANE_SHARED)
  message(STATUS "The Debian packages are made from a static build; cpack is not set up")
  return()
endif()

set(TOLVANE_PACKAGE_MAINTAINER
    "tolvane maintainers <maintainers@users.noreply.c-seed-b22f7d0e.example>"
    CACHE STRING "Maintainer field of the Debian packages")
set(TOLVANE_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages (VERSION-REVISION)")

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
  foreach(pkg IN ITEMS tool:tolvane dev:libtolvane-dev)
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

set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "the tolvane authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TOLVANE_PACKAGE_MAINTAINER})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# Installed to /usr with DESTDIR, so that what is written at install time
# (the pkg-config file) names /usr, not cpack's staging directory.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

# One package per group of components.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL tool dev)
set(CPACK_COMPONENT_TOOL_GROUP tolvane)
set(CPACK_COMPONENT_DEV_GROUP libtolvane_dev)
if(TOLVANE_GZIP)
  list(APPEND CPACK_COMPONENTS_ALL tool_debian dev_debian)
  set(CPACK_COMPONENT_TOOL_DEBIAN_GROUP tolvane)
  set(CPACK_COMPONENT_DEV_DEBIAN_GROUP libtolvane_dev)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TOLVANE_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TOLVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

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
find_program(TOLVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TOLVANE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_TOLVANE_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_TOLVANE_PACKAGE_DEPENDS "libc6")
  if(NOT TOLVANE_STATIC_RUNTIME)
    string(APPEND CPACK_DEBIAN_TOLVANE_PACKAGE_DEPENDS ", libstdc++6, libgcc-s1")
  endif()
endif()

# The library for other programs: a static library and headers, so it
# depends on no package at run time.
set(CPACK_DEBIAN_LIBTOLVANE_DEV_PACKAGE_NAME libtolvane-dev)
set(CPACK_DEBIAN_LIBTOLVANE_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBTOLVANE_DEV_DESCRIPTION
    "library for running commands on a DFHack RPC server - development files
The tolvane client library connects to a DFHack RPC server, exchanges the
protocol's handshake and runs commands there. It hands back the text that a
command printed, held whole or streamed fragment by fragment with its colour,
and the server's verdict as an error value.
.
This package holds the C++20 headers, the static library, the CMake package
(find_package(tolvane)) and the pkg-config file (tolvane.pc).")

include(CPack)
