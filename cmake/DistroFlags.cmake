# The distribution's compile and link flags, for a build that is packaged
# (the deb preset): with TOLVANE_DISTRO_FLAGS on, dpkg-buildflags is asked at
# configure time for CFLAGS, CXXFLAGS, CPPFLAGS and LDFLAGS, with
# DEB_BUILD_MAINT_OPTIONS set to TOLVANE_DISTRO_MAINT_OPTIONS for that child
# process alone (hardening=+all by default: the stack protector, fortified
# libc calls, relro and bind-now), and the answers are appended to
# CMAKE_<LANG>_FLAGS and the linker flags. On a compile line the build type's
# flags follow them (-O2 -g -DNDEBUG for RelWithDebInfo) and so decide the
# optimisation; -D_FORTIFY_SOURCE needs it on, as it is in RelWithDebInfo.
#
# dpkg-buildflags runs in the source tree's root, as it does in a Debian
# package's build, so that its -ffile-prefix-map names that directory. The
# DEB_*_APPEND and DEB_*_SET variables of the environment still reach it, as
# they would in dpkg-buildpackage.
#
# The flags are set anew at every configure, as ordinary variables over the
# cache's, so configuring again adds nothing twice and the cache keeps what
# the user gave.
option(TOLVANE_DISTRO_FLAGS
       "Append the flags of dpkg-buildflags (with TOLVANE_DISTRO_MAINT_OPTIONS)" OFF)
set(TOLVANE_DISTRO_MAINT_OPTIONS "hardening=+all" CACHE STRING
    "DEB_BUILD_MAINT_OPTIONS for dpkg-buildflags when TOLVANE_DISTRO_FLAGS is on")
if(NOT TOLVANE_DISTRO_FLAGS)
  return()
endif()

find_program(TOLVANE_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT TOLVANE_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "TOLVANE_DISTRO_FLAGS is on, but dpkg-buildflags (dpkg-dev) is not found")
endif()

# Sets OUT to dpkg-buildflags' value of the flag variable NAME.
function(tolvane_distro_flag name out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${TOLVANE_DISTRO_MAINT_OPTIONS}"
            ${TOLVANE_DPKG_BUILDFLAGS} --get ${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE value
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

tolvane_distro_flag(CFLAGS cflags)
tolvane_distro_flag(CXXFLAGS cxxflags)
tolvane_distro_flag(CPPFLAGS cppflags)
tolvane_distro_flag(LDFLAGS ldflags)
string(APPEND CMAKE_C_FLAGS " ${cflags} ${cppflags}")
string(APPEND CMAKE_CXX_FLAGS " ${cxxflags} ${cppflags}")
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${ldflags}")
endforeach()
message(STATUS "dpkg-buildflags (DEB_BUILD_MAINT_OPTIONS=${TOLVANE_DISTRO_MAINT_OPTIONS}):")
message(STATUS "  CXXFLAGS ${cxxflags}")
message(STATUS "  CPPFLAGS ${cppflags}")
message(STATUS "  LDFLAGS  ${ldflags}")
