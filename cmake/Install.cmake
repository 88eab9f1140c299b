# Install rules, the CMake package for other programs, and the Debian package.
#
# Components:
#   tool     bin/tolvane and its manual page; the only contents of the .deb
#   dev      the static libraries, public headers and the CMake package, for
#            find_package(tolvane) and target_link_libraries(app tolvane::client)
#   standin  bin/tolvane-standin-server, left out of a plain install; get it with
#            cmake --install BUILD --component standin
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOLVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolvane)

# --- the tool ---------------------------------------------------------------
install(TARGETS tolvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)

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
if(TARGET tolvane-standin-server)
  install(TARGETS tolvane-standin-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT standin EXCLUDE_FROM_ALL)
endif()

# --- the library for other programs -----------------------------------------
# One library, tolvane::tolvane (client/CMakeLists.txt); the option parser
# (tolvane_flags) stays inside the project: it serves the command-line
# programs, not the client.
set(TOLVANE_LIBRARIES tolvane_library)

install(TARGETS ${TOLVANE_LIBRARIES}
        EXPORT tolvaneTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev NAMELINK_COMPONENT dev)

# The headers that the libraries' users include, with the paths the code uses
# ("tolvane/conn.h"). Every one must compile on its own from the installed tree.
set(TOLVANE_PUBLIC_HEADERS
  tolvane/byte_stream.h
  tolvane/conn.h
  tolvane/core_protocol.h
  tolvane/error.h
  tolvane/export.h
  tolvane/logger.h
  tolvane/output_buffer.h
  tolvane/server_errors.h
  tolvane/text_sink.h
)
foreach(h IN LISTS TOLVANE_PUBLIC_HEADERS)
  install(FILES ${PROJECT_SOURCE_DIR}/include/${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvane
          COMPONENT dev)
endforeach()

install(EXPORT tolvaneTargets
        NAMESPACE tolvane::
        DESTINATION ${TOLVANE_CMAKE_DIR}
        COMPONENT dev)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/tolvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tolvaneConfig.cmake
  INSTALL_DESTINATION ${TOLVANE_CMAKE_DIR})
# Before 1.0 a minor release may change the interface, so only the same minor
# version counts as compatible.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/tolvaneConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tolvaneConfig.cmake
              ${PROJECT_BINARY_DIR}/tolvaneConfigVersion.cmake
        DESTINATION ${TOLVANE_CMAKE_DIR}
        COMPONENT dev)

# --- the Debian package: the tool alone -------------------------------------
# Only for a build of this project itself, not for one that takes it in.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# The headers would land in /usr/include/base and /usr/include/dfproto, names
# too general to claim system-wide, so the .deb holds only the tool component.
set(TOLVANE_PACKAGE_MAINTAINER
    "tolvane maintainers <maintainers@users.noreply.c-seed-b22f7d0e.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "tolvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "run one command on a DFHack RPC server and print its output")
set(CPACK_PACKAGE_DESCRIPTION
    "tolvane connects to a DFHack RPC server, runs one command there with its\n\
arguments, writes the text that the command printed to standard output and\n\
tells by its exit status whether the command succeeded. It is meant for\n\
scripting a running game from a shell.")
set(CPACK_PACKAGE_CONTACT ${TOLVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};tolvane;tool;/")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEBIAN_PACKAGE_NAME tolvane)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TOLVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The tool links libstdc++ and libgcc statically by default, so the C library
# is usually all it needs; dpkg-shlibdeps (from dpkg-dev) works that out.
find_program(TOLVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TOLVANE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
  if(NOT TOLVANE_STATIC_RUNTIME)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libstdc++6, libgcc-s1")
  endif()
endif()

include(CPack)
