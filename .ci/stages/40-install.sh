#!/usr/bin/env bash
# Install stage: a fresh static build of our own is installed into a temporary
# prefix, which is then moved (the package must not care where it lies); the
# examples are built against the installed package, with CMake and with
# pkg-config, and run, with the installed tool, against the stand-in server on
# loopback; the CMake package's version rule is tried; the installed manual
# page is rendered. A shared build (both libraries) is checked for its SONAME
# and exports, installed and uninstalled; a project takes the source tree in.
# The Debian packages (tolvane, libtolvaneSOVERSION, libtolvane-dev) are made
# as a packager would, with `cmake --workflow --preset deb` (build/deb, the
# distribution's hardened flags), examined and checked with lintian, unpacked
# into a scratch root, checked for the hardening features, and the examples
# and a hidden-visibility plugin are built against them, shared and static,
# and run. Last, the packaged library's exports are held against the
# packaged headers (.ci/check-exports.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD

work=$(mktemp -d)
source "$src/tools/standin.sh"
trap 'standin_stop; rm -rf "$work"' EXIT

fail() {
  echo "40-install: $*" >&2
  exit 1
}

# Runs a command with its output kept in a log, shown only when it fails.
quiet() {
  if ! "$@" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    fail "failed: $*"
  fi
}

# Builds what ships, which must compile without a single warning.
build_quietly() {
  quiet cmake --build "$1"
  if grep -q 'warning:' "$work/log"; then
    cat "$work/log" >&2
    fail "the build of what ships in $1 has compiler warnings"
  fi
}

# expect STATUS STDOUT-FILE WANT-STDOUT STDERR-FILE WANT-STDERR -- COMMAND...
# Runs COMMAND and compares its status and both outputs byte for byte.
expect() {
  local want_status=$1 out=$2 want_out=$3 err=$4 want_err=$5
  shift 6
  local status=0
  "$@" >"$out" 2>"$err" || status=$?
  [ "$status" -eq "$want_status" ] || fail "$* exited with $status, want $want_status"
  printf '%s' "$want_out" | cmp -s - "$out" || fail "$* printed $(od -c "$out" | head -5)"
  printf '%s' "$want_err" | cmp -s - "$err" || fail "$* said on stderr: $(cat "$err")"
}

# The dynamic symbol table of FILE, demangled: what it defines
# (nm -D --defined-only), or with --undefined-only what it needs.
dynamic_symbols() {
  nm -D "${2:---defined-only}" "$1" | c++filt
}

cxxflags=(-std=c++20 -Wall -Wextra -Werror)
compilers=(c++)
if command -v clang++ >/dev/null; then compilers+=(clang++); fi

echo "-- build and install"
build=$work/build
quiet cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_BUILD_TESTS=OFF
build_quietly "$build"
staged=$work/staged
quiet cmake --install "$build" --prefix "$staged"
[ ! -e "$staged/bin/tolvane-standin-server" ] ||
  fail "a plain install holds the stand-in server; it belongs to the standin component"
quiet cmake --install "$build" --prefix "$staged" --component standin

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
[ -n "$version" ] && [ -n "$libdir" ] || fail "no version or libdir in $build/CMakeCache.txt"
# The ABI rule: before 1.0 the SONAME carries major and minor, from 1.0 on the major alone.
major=${version%%.*} minor=${version#*.}
minor=${minor%%.*}
if [ "$major" -eq 0 ]; then soversion=$major.$minor; else soversion=$major; fi
soname=libtolvane.so.$soversion
echo "version $version: SONAME $soname"

# The pkg-config files name the prefix they were installed to.
for pc in tolvane tolvane-static tolvane-protobuf; do
  pc_prefix=$(PKG_CONFIG_PATH=$staged/$libdir/pkgconfig pkg-config --variable=prefix $pc) ||
    fail "pkg-config does not find $pc under $staged/$libdir/pkgconfig"
  [ "$pc_prefix" = "$staged" ] || fail "$pc.pc has prefix=$pc_prefix, want $staged"
done

prefix=$work/prefix
mv "$staged" "$prefix"
# pkg-config on a moved prefix: PKG_CONFIG_PATH finds the file, and its
# prefix variable is set to where it lies now. pc PREFIX LIBDIR NAME ARGS...
pc() {
  PKG_CONFIG_PATH=$1/$2/pkgconfig pkg-config --define-variable=prefix="$1" "${@:4}" "$3"
}

# pc_examples PREFIX LIBDIR SODIR OUT WHAT: the example built with tolvane.pc
# (it then loads the shared library) and with tolvane-static.pc (it does not),
# each run against the stand-in with SODIR as the loader's path.
pc_examples() {
  local variant name exe loads
  for variant in tolvane:1 tolvane-static:0; do
    name=${variant%:*} exe=$4-${variant%:*}
    # shellcheck disable=SC2046 # the flags are words
    quiet c++ "${cxxflags[@]}" -o "$exe" "$src/examples/run_command.cc" \
      $(pc "$1" "$2" "$name" --cflags --libs)
    loads=0
    ! readelf -d "$exe" | grep -q "NEEDED.*\[$soname\]" || loads=1
    [ "$loads" = "${variant#*:}" ] || fail "$5 $name.pc, the example loads $soname: $loads"
    expect 0 "$o" $'a b\n' "$e" '' -- env LD_LIBRARY_PATH="$3" "$exe" "$address" echo a b
  done
}

# pc_plugin_call PREFIX LIBDIR SODIR OUT WHAT: plugin_call built with
# tolvane-protobuf.pc (libprotobuf), and from a lite-runtime copy of its
# .proto with tolvane.pc and protobuf-lite.pc (libprotobuf-lite alone), each
# as C++17, pedantic, and run against the stand-in with SODIR as the
# loader's path.
pc_plugin_call() {
  local variant out needs
  for variant in full lite; do
    out=$4-$variant
    mkdir -p "$out"
    cp "$src/examples/plugin_call.proto" "$out/plugin_call.proto"
    [ "$variant" = full ] || printf '\noption optimize_for = LITE_RUNTIME;\n' >>"$out/plugin_call.proto"
    quiet protoc --cpp_out="$out" -I "$out" "$out/plugin_call.proto"
    local pcs=tolvane-protobuf
    [ "$variant" = full ] || pcs="tolvane protobuf-lite"
    # shellcheck disable=SC2046,SC2086 # the flags are words
    quiet c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -I "$out" -o "$out/plugin_call" \
      "$src/examples/plugin_call.cc" "$out/plugin_call.pb.cc" $(pc "$1" "$2" "$pcs" --cflags --libs)
    needs=$(readelf -d "$out/plugin_call" | sed -n 's/.*NEEDED.*\[\(libprotobuf[-a-z]*\)\.so.*/\1/p' | tr '\n' ' ')
    [ "$needs" = "$([ "$variant" = full ] && echo libprotobuf || echo libprotobuf-lite) " ] ||
      fail "$5 pkg-config, plugin_call of the $variant runtime loads: $needs"
    expect 0 "$o" $'Echo returned ping\nEcho returned pong\n' "$e" '' -- \
      env LD_LIBRARY_PATH="$3" "$out/plugin_call" "$address" ping pong
  done
}

# The library's files: the headers, exactly the public interface with the two
# that the build writes, and nothing else.
headers=(include/tolvane/byte_stream.h include/tolvane/cancel_source.h include/tolvane/conn.h
         include/tolvane/error.h include/tolvane/export.h include/tolvane/logger.h
         include/tolvane/output_buffer.h include/tolvane/protobuf.h include/tolvane/server_errors.h
         include/tolvane/text_sink.h include/tolvane/version.h)
got_headers=$(cd "$prefix" && find include -type f | sort | tr '\n' ' ')
[ "$got_headers" = "${headers[*]} " ] || fail "installed headers: $got_headers"
for f in bin/tolvane bin/tolvane-standin-server share/man/man1/tolvane.1.gz \
         "$libdir/libtolvane.a" "${headers[@]}" "$libdir/pkgconfig/tolvane.pc" \
         "$libdir/pkgconfig/tolvane-static.pc" "$libdir/pkgconfig/tolvane-protobuf.pc" \
         "$libdir/cmake/tolvane/tolvaneConfig.cmake" \
         "$libdir/cmake/tolvane/tolvaneConfigVersion.cmake"; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
# Nothing else: no test helpers, no stand-in library, no option parser.
extra=$(cd "$prefix" && find . -type f | sed 's|^\./||' |
  grep -Ev "^(bin/tolvane|bin/tolvane-standin-server|share/man/man1/tolvane\.1\.gz|$libdir/libtolvane\.a|$libdir/pkgconfig/tolvane(-static|-protobuf)?\.pc|$libdir/cmake/tolvane/[^/]+\.cmake|include/tolvane/[^/]+\.h)\$" || true)
[ -z "$extra" ] || fail "installed but not meant to be: $extra"

# The static library defines nothing global outside its namespace (std::
# instantiations aside), and its objects were compiled with every symbol of
# ours hidden: none is global or weak with default visibility.
archive=$prefix/$libdir/libtolvane.a
strays=$(nm -C --defined-only "$archive" | grep -E ' [TDBR] ' | grep -Ev ' (tolvane|std)::' || true)
[ -z "$strays" ] || fail "libtolvane.a defines symbols outside tolvane::: $strays"
visible=$(readelf -sW "$archive" |
  awk '($5 == "GLOBAL" || $5 == "WEAK") && $6 == "DEFAULT" && $7 != "UND" {print $8}' | c++filt |
  grep tolvane || true)
[ -z "$visible" ] || fail "libtolvane.a has symbols of default visibility: $visible"
# In an install without the shared library, tolvane.pc is the static one.
case " $(pc "$prefix" "$libdir" tolvane --cflags) " in
  *" -DTOLVANE_STATIC_DEFINE "*) ;;
  *) fail "tolvane.pc of a static install lacks -DTOLVANE_STATIC_DEFINE" ;;
esac

echo "-- every installed header compiles on its own"
# From an empty directory: a quoted include from standard input is looked for
# in the working directory first, and the source tree must not answer for it.
mkdir "$work/empty"
for cxx in "${compilers[@]}"; do
  while IFS= read -r h; do
    printf '#include "%s"\n' "$h" |
      (cd "$work/empty" && "$cxx" "${cxxflags[@]}" -fsyntax-only -I "$prefix/include" -x c++ -) ||
      fail "$h does not compile alone with $cxx"
  done < <(cd "$prefix/include" && find . -name '*.h' | sed 's|^\./||' | sort)
done

echo "-- the examples, built against the installed package"
# examples EXAMPLE-BUILD-DIR PREFIX [CMAKE-ARG...]: the examples, with warnings as errors.
# plugin_call too: its component, protobuf, is optional to the examples, but
# not here, where libprotobuf-dev is installed.
examples() {
  quiet cmake -S "$src/examples" -B "$1" -G Ninja -DCMAKE_PREFIX_PATH="$2" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" "${@:3}"
  quiet cmake --build "$1"
  [ -x "$1/plugin_call" ] || fail "the examples in $1 lack plugin_call: no tolvane::protobuf?"
}
for cxx in "${compilers[@]}"; do
  examples "$work/example-$cxx" "$prefix" -DCMAKE_CXX_COMPILER="$cxx"
done
example=$work/example-c++/run_command

echo "-- the examples, built with pkg-config from the installed prefix"
[ "$(pc "$prefix" "$libdir" tolvane --modversion)" = "$version" ] ||
  fail "pkg-config says version $(pc "$prefix" "$libdir" tolvane --modversion), want $version"
pc_flags=$(pc "$prefix" "$libdir" tolvane --cflags --libs)
case " $pc_flags " in
  *" -I$prefix/include "*) ;;
  *) fail "pkg-config --cflags --libs tolvane: $pc_flags" ;;
esac
# shellcheck disable=SC2086 # the flags are words
quiet c++ "${cxxflags[@]}" -o "$work/example-pc" "$src/examples/run_command.cc" $pc_flags

echo "-- the CMake package accepts the same ABI only"
# A project of no language asks for each version (the basic version file
# leaves the pointer size aside then).
mkdir "$work/want"
printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(want LANGUAGES NONE)' \
  'find_package(tolvane ${WANT} QUIET)' \
  'if(tolvane_FOUND)' 'message(STATUS found=1)' 'else()' 'message(STATUS found=0)' 'endif()' \
  >"$work/want/CMakeLists.txt"
if [ "$major" -eq 0 ]; then
  same_abi=("$major.$minor" "$version")
  other_abi=("$major.$((minor + 1))" "$((major + 1)).0" "$major.$minor.99")
  [ "$minor" -eq 0 ] || other_abi+=("$major.$((minor - 1))")
else
  same_abi=("$major" "$major.0" "$version")
  other_abi=("$((major - 1))" "$((major + 1))" "$major.$((minor + 1))")
fi
for want in "${same_abi[@]/%/:1}" "${other_abi[@]/%/:0}"; do
  rm -rf "$work/want/build"
  quiet cmake -S "$work/want" -B "$work/want/build" -DWANT="${want%:*}" \
    -Dtolvane_DIR="$prefix/$libdir/cmake/tolvane"
  found=$(sed -n 's/^-- found=//p' "$work/log")
  case "${want#*:}:$found" in
    1:1 | 0:0) ;;
    *) fail "find_package(tolvane ${want%:*}) against $version: found=$found" ;;
  esac
done

echo "-- the CMake package's component protobuf"
# Protobuf is looked for only when the component is asked for; an unknown
# component is not found.
mkdir "$work/component"
printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(component LANGUAGES CXX)' \
  'find_package(tolvane ${ASK} QUIET)' \
  'set(found 0)' 'if(tolvane_FOUND)' 'set(found 1)' 'endif()' \
  'set(target 0)' 'if(TARGET tolvane::protobuf)' 'set(target 1)' 'endif()' \
  'set(libprotobuf 0)' 'if(TARGET protobuf::libprotobuf)' 'set(libprotobuf 1)' 'endif()' \
  'message(STATUS "found=${found} target=${target} libprotobuf=${libprotobuf}")' \
  >"$work/component/CMakeLists.txt"
# ASK (a CMake list): WANT
for want in ":found=1 target=0 libprotobuf=0" "COMPONENTS;protobuf:found=1 target=1 libprotobuf=1" \
            "OPTIONAL_COMPONENTS;protobuf:found=1 target=1 libprotobuf=1" \
            "COMPONENTS;nope:found=0 target=0 libprotobuf=0"; do
  rm -rf "$work/component/build"
  quiet cmake -S "$work/component" -B "$work/component/build" -DASK="${want%%:*}" \
    -Dtolvane_DIR="$prefix/$libdir/cmake/tolvane"
  got=$(sed -n 's/^-- found=/found=/p' "$work/log")
  [ "$got" = "${want#*:}" ] || fail "find_package(tolvane ${want%%:*}): $got, want ${want#*:}"
done

echo "-- against the stand-in server"
standin_start "$prefix/bin/tolvane-standin-server" "$work/server.out" ||
  fail "the stand-in server did not start"
case $standin_address in
  127.0.0.1:[0-9]*) address=$standin_address ;;
  *) fail "the stand-in server listens on $standin_address" ;;
esac

o=$work/stdout e=$work/stderr
for cxx in "${compilers[@]}"; do
  expect 0 "$o" $'a b\n' "$e" '' -- "$work/example-$cxx/run_command" "$address" echo a b
  expect 0 "$o" $'Echo returned ping\n' "$e" '' -- "$work/example-$cxx/plugin_call" "$address"
done
expect 0 "$o" $'a b\n' "$e" '' -- "$work/example-pc" "$address" echo a b
pc_plugin_call "$prefix" "$libdir" "$prefix/$libdir" "$work/plugin-call-pc" "built with the installed"
# The verdict is recognised by identity with the library's own error value.
"$example" "$address" fail 3 >"$o" 2>"$e" && status=0 || status=$?
[ "$status" -eq 3 ] || fail "run_command fail 3 exited with $status, want 3"
printf 'run_command: target object not found\n' | cmp -s - "$e" ||
  fail "run_command fail 3 said: $(cat "$e")"
"$example" "$address" fail 2 >"$o" 2>"$e" && status=0 || status=$?
[ "$status" -eq 1 ] || fail "run_command fail 2 exited with $status, want 1"

expect 0 "$o" $'a b\n' "$e" '' -- "$prefix/bin/tolvane" -a "$address" echo a b
# The streaming example: plain text when standard output is no terminal.
expect 0 "$o" $'red green blue uncoloured\n' "$e" '' -- "$work/example-c++/live_console" "$address" color
# The long-lived connection: runs on one connection, a refusal by the server
# told as such and the connection kept.
expect 0 "$o" $'a\na\n' "$e" '' -- "$work/example-c++/monitor" "$address" 0 2 echo a
expect 0 "$o" $'failing with 3\n' "$e" $'monitor: the server said no (3): target object not found\n' -- \
  "$work/example-c++/monitor" "$address" 0 1 fail 3
"$prefix/bin/tolvane" -a "$address" fail 3 >"$o" 2>"$e" && status=0 || status=$?
[ "$status" -eq 1 ] || fail "tolvane fail 3 exited with $status, want 1"
grep -Eqx '[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} target object not found' "$e" ||
  fail "tolvane fail 3 said: $(cat "$e")"

echo "-- a shared build: $soname exports the public interface alone"
shared=$work/shared
quiet cmake -S "$src" -B "$shared/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVANE_BUILD_TESTS=OFF -DBUILD_SHARED_LIBS=ON
build_quietly "$shared/build"
quiet cmake --install "$shared/build" --prefix "$shared/prefix"
sodir=$shared/prefix/$libdir
so=$sodir/libtolvane.so.$version
[ -f "$so" ] && [ ! -L "$so" ] || fail "no file libtolvane.so.$version installed"
[ "$(readlink "$sodir/$soname")" = "libtolvane.so.$version" ] || fail "no link $soname"
[ "$(readlink "$sodir/libtolvane.so")" = "$soname" ] || fail "no link libtolvane.so -> $soname"
[ -f "$sodir/libtolvane.a" ] || fail "a shared build installs no libtolvane.a beside it"
got_soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
[ "$got_soname" = "$soname" ] || fail "$so has SONAME '$got_soname', want $soname for $version"
! readelf -d "$so" | grep -Eq '\((RPATH|RUNPATH)\)' || fail "$so has a run path"
# The programs link the static library and need no run path.
for f in "$shared/build/cmd/tolvane/tolvane" "$shared/build/tools/tolvane-standin-server"; do
  ! readelf -d "$f" | grep -Eq 'NEEDED.*libtolvane|\((RPATH|RUNPATH)\)' ||
    fail "$f loads the shared library or has a run path"
done
strays=$(dynamic_symbols "$so" | grep -E ' [TDBR] ' | grep -Ev ' (tolvane|std)::' || true)
[ -z "$strays" ] || fail "$so exports symbols outside tolvane::: $strays"
# Internals stay hidden: the buffered reader is no part of the interface.
! dynamic_symbols "$so" | grep -q 'BufferedReader' || fail "$so exports internals"
echo "$so: $(dynamic_symbols "$so" | grep -c ' tolvane::') symbols of tolvane:: exported"
# The CMake package's tolvane::tolvane is the shared library, found by the
# program's build run path; tolvane.pc links it too, tolvane-static.pc not.
examples "$shared/example" "$shared/prefix"
ldd "$shared/example/run_command" | grep -q "$soname => $sodir/" ||
  fail "the example does not load $soname from the prefix: $(ldd "$shared/example/run_command")"
expect 0 "$o" $'a b\n' "$e" '' -- "$shared/example/run_command" "$address" echo a b
expect 0 "$o" $'Echo returned ping\n' "$e" '' -- "$shared/example/plugin_call" "$address"
pc_examples "$shared/prefix" "$libdir" "$sodir" "$shared/example" "built with"
pc_plugin_call "$shared/prefix" "$libdir" "$sodir" "$shared/plugin-call-pc" "built with the shared"

echo "-- uninstall, as the README says"
un=$work/uninstall
quiet cmake --install "$shared/build" --prefix "$un"
quiet cmake --install "$shared/build" --prefix "$un" --component standin
[ -s "$shared/build/install_manifest_standin.txt" ] || fail "no install_manifest_standin.txt"
xargs -d '\n' rm -f -- <"$shared/build/install_manifest.txt"
xargs -d '\n' rm -f -- <"$shared/build/install_manifest_standin.txt"
(cd "$un" && rmdir -p --ignore-fail-on-non-empty include/tolvane lib/cmake/tolvane lib/pkgconfig share/man/man1 bin)
left=$(cd "$un" && find . -mindepth 1)
[ -z "$left" ] || fail "left after the uninstall: $left"

echo "-- taken in by another project with add_subdirectory, without GoogleTest"
mkdir -p "$work/sub"
printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(sub LANGUAGES CXX)' \
  "add_subdirectory(\"$src\" tolvane)" "add_executable(app \"$src/examples/run_command.cc\")" \
  'target_link_libraries(app PRIVATE tolvane::tolvane)' 'install(TARGETS app)' \
  >"$work/sub/CMakeLists.txt"
quiet cmake -S "$work/sub" -B "$work/sub/build" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
quiet cmake --build "$work/sub/build"
! grep -q '^BUILD_SHARED_LIBS:' "$work/sub/build/CMakeCache.txt" ||
  fail "a subproject build puts BUILD_SHARED_LIBS in its parent's cache"
[ ! -e "$work/sub/build/tolvane/tests" ] || fail "a subproject build configures the tests"
# The library alone: no executable of ours, no manual page.
made=$(cd "$work/sub/build/tolvane" && find . -type f \( -perm -u+x -o -name '*.1.gz' \) ! -name '*.so*' |
  grep -v CMakeFiles || true)
[ -z "$made" ] || fail "a subproject build makes more than the library: $made"
quiet cmake --install "$work/sub/build" --prefix "$work/sub/prefix"
installed=$(cd "$work/sub/prefix" && find . -mindepth 1 ! -type d | sort | tr '\n' ' ')
[ "$installed" = "./bin/app " ] || fail "the parent's install holds more than its app: $installed"
expect 0 "$o" $'a b\n' "$e" '' -- "$work/sub/build/app" "$address" echo a b

echo "-- the installed manual page"
page=$prefix/share/man/man1/tolvane.1.gz
MANPAGER=cat PAGER=cat MANWIDTH=80 man --warnings=w -l "$page" >"$o" 2>"$e" ||
  fail "man -l failed: $(cat "$e")"
[ ! -s "$e" ] || fail "man --warnings: $(cat "$e")"
grep -q '^SYNOPSIS' "$o" || fail "the rendered page has no SYNOPSIS"
# Also as man finds it on its search path.
MANPATH=$prefix/share/man MANPAGER=cat man -w tolvane | grep -qx "$page" ||
  fail "man does not find the page under $prefix/share/man"

echo "-- the Debian packages, from cmake --workflow --preset deb"
# The preset's shared build for /usr, where the libraries go to the multiarch
# directory (lib/x86_64-linux-gnu), with dpkg-buildflags' hardened flags; made
# afresh, so that no package or cache entry of an earlier build is taken.
deb_build=$src/build/deb
rm -rf "$deb_build"
(cd "$src" && quiet cmake --workflow --preset deb)
if grep -q 'warning:' "$work/log"; then
  cat "$work/log" >&2
  fail "the build of the packages has compiler warnings"
fi
deb_libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$deb_build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
debversion=$version-1
lib_pkg=libtolvane$soversion
packages=(tolvane:tool "$lib_pkg:lib" libtolvane-dev:dev)
found=$(cd "$deb_build/packages" && find . -maxdepth 1 -name '*.deb' | sed 's|^\./||' | sort | tr '\n' ' ')
want=$(for p in "${packages[@]}"; do echo "${p%%:*}_${debversion}_$arch.deb"; done | sort | tr '\n' ' ')
[ "$found" = "$want" ] || fail "want $want, found: $found"
deb_of() { echo "$deb_build/packages/$1_${debversion}_$arch.deb"; }

field() { dpkg-deb -f "$deb" "$1"; }
# What each package must hold: the files and links of its install component
# under /usr, and in /usr/share/doc/PACKAGE the copyright file and the changelogs.
for pkg in "${packages[@]}"; do
  name=${pkg%%:*} component=${pkg#*:}
  deb=$(deb_of "$name")
  quiet cmake --install "$deb_build" --prefix "$work/component-$component" --component "$component"
  {
    (cd "$work/component-$component" && find . ! -type d | sed 's|^\./|./usr/|')
    for f in copyright changelog.Debian.gz changelog.gz; do echo "./usr/share/doc/$name/$f"; done
  } | sort >"$work/want-$name"
  dpkg-deb -c "$deb" >"$work/listing-$name"
  awk '$1 !~ /^d/ {print $6}' "$work/listing-$name" | sort >"$work/files-$name"
  diff -u "$work/want-$name" "$work/files-$name" >"$work/diff" ||
    fail "$name holds other files than it should: $(cat "$work/diff")"
  # Owned by root, the usual modes; links only to a library of the same directory.
  bad=$(awk '$2 != "root/root" ||
             ($1 ~ /^d/ && $1 != "drwxr-xr-x") ||
             ($1 ~ /^-/ && $1 != "-rw-r--r--" && !($1 == "-rwxr-xr-x" && $6 ~ /^\.\/usr\/bin\//)) ||
             ($1 ~ /^l/ && !($6 ~ /\/libtolvane\.so[.0-9]*$/ && $8 ~ /^libtolvane\.so\.[.0-9]+$/)) ||
             $1 !~ /^[-dl]/' "$work/listing-$name")
  [ -z "$bad" ] || fail "$name: entries with the wrong owner, mode or link: $bad"

  # The control fields and files: no maintainer scripts anywhere.
  [ "$(field Package)" = "$name" ] || fail "$name: Package: $(field Package)"
  [ "$(field Version)" = "$debversion" ] || fail "$name: Version: $(field Version), want $debversion"
  [ "$(field Architecture)" = "$arch" ] || fail "$name: Architecture: $(field Architecture)"
  for f in Maintainer Section Priority Description; do
    [ -n "$(field $f)" ] || fail "$name: no $f"
  done
  long=$(dpkg-deb -f "$deb" Description | awk 'length > 80')
  [ -z "$long" ] || fail "$name: description lines longer than 80 columns: $long"
  x=$work/deb-$name
  dpkg-deb -x "$deb" "$x"
  dpkg-deb -e "$deb" "$x/DEBIAN"
  scripts=$(cd "$x/DEBIAN" && ls preinst postinst prerm postrm config 2>/dev/null || true)
  [ -z "$scripts" ] || fail "$name has maintainer scripts: $scripts"

  # The contents: md5sums right, the .gz files made with gzip -n (no name, no
  # time), a changelog that dpkg reads with the package's version, a
  # machine-readable copyright file.
  (cd "$x" && md5sum --quiet -c DEBIAN/md5sums) >"$work/log" 2>&1 ||
    fail "$name: md5sums do not match: $(cat "$work/log")"
  while IFS= read -r gz; do
    [ "$(od -An -tx1 -j3 -N5 "$gz" | tr -d ' \n')" = 0000000000 ] ||
      fail "$name: ${gz#"$x"} was not compressed with gzip -n"
  done < <(find "$x/usr" -name '*.gz')
  doc=$x/usr/share/doc/$name
  gzip -dc "$doc/changelog.Debian.gz" >"$work/changelog.Debian"
  [ "$(dpkg-parsechangelog -l "$work/changelog.Debian" -S Version)" = "$debversion" ] ||
    fail "$name: changelog.Debian.gz: $(dpkg-parsechangelog -l "$work/changelog.Debian" 2>&1 | head -5)"
  [ "$(dpkg-parsechangelog -l "$work/changelog.Debian" -S Source)" = tolvane ] ||
    fail "$name: changelog.Debian.gz names another source package"
  head -n 1 "$doc/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$name: copyright is not in the machine-readable format"
  grep -qx 'Copyright: [0-9-]* the tolvane authors' "$doc/copyright" ||
    fail "$name: copyright does not give the tolvane authors"
  grep -qx 'License: Expat' "$doc/copyright" || fail "$name: copyright does not give the licence"
  echo "$name: $(wc -l <"$work/files-$name") files, Depends: $(field Depends)"
done

# The tool depends on the C library alone (libstdc++ and libtolvane are
# linked in); the library package on the C and C++ runtime, and declares
# itself for programs linked to it by the upstream version; the development
# package on exactly this build of the library.
depends=$(dpkg-deb -f "$(deb_of tolvane)" Depends)
case $depends in
  libc6*) ;;
  *) fail "tolvane: Depends: $depends, want the C library" ;;
esac
case $depends in
  *libstdc++* | *libtolvane*) fail "the tool links libstdc++ and libtolvane statically, yet depends: $depends" ;;
esac
lib_depends=$(dpkg-deb -f "$(deb_of "$lib_pkg")" Depends)
case $lib_depends in
  *libc6*libstdc++6*) ;;
  *) fail "$lib_pkg: Depends: $lib_depends, want the C and C++ runtime" ;;
esac
[ "$(cat "$work/deb-$lib_pkg/DEBIAN/shlibs")" = "libtolvane $soversion $lib_pkg (>= $version)" ] ||
  fail "$lib_pkg: shlibs: $(cat "$work/deb-$lib_pkg/DEBIAN/shlibs")"
[ "$(cat "$work/deb-$lib_pkg/DEBIAN/triggers")" = "activate-noawait ldconfig" ] ||
  fail "$lib_pkg: triggers: $(cat "$work/deb-$lib_pkg/DEBIAN/triggers" 2>&1)"
# The symbols file: the library's own symbols, each at the shlibs version.
symbols=$work/deb-$lib_pkg/DEBIAN/symbols
[ "$(head -n 2 "$symbols" 2>&1)" = "libtolvane.so.$soversion $lib_pkg #MINVER#
* Build-Depends-Package: libtolvane-dev" ] || fail "$lib_pkg: symbols: $(head -n 2 "$symbols" 2>&1)"
odd=$(tail -n +3 "$symbols" | grep -Ev "^ _Z[A-Za-z0-9_]*7tolvane[A-Za-z0-9_]*@Base $version\$" || true)
[ -z "$odd" ] || fail "$lib_pkg: symbols holds other lines than the library's own at $version: $odd"
[ "$(dpkg-deb -f "$(deb_of libtolvane-dev)" Depends)" = "$lib_pkg (= $debversion)" ] ||
  fail "libtolvane-dev: Depends: $(dpkg-deb -f "$(deb_of libtolvane-dev)" Depends)"
# tolvane/protobuf.h wants libprotobuf, which nothing else of the package needs.
[ "$(dpkg-deb -f "$(deb_of libtolvane-dev)" Suggests)" = libprotobuf-dev ] ||
  fail "libtolvane-dev: Suggests: $(dpkg-deb -f "$(deb_of libtolvane-dev)" Suggests)"
! grep -Eq '^\./usr/(include|lib)/' "$work/files-tolvane" || fail "tolvane holds the library"
! grep -Eq '^\./usr/(bin|share/man)/' "$work/files-libtolvane-dev" || fail "libtolvane-dev holds the tool"

echo "-- lintian --pedantic"
command -v lintian >/dev/null || fail "lintian is not installed (.ci/install-deps.sh installs it)"
debs=()
for p in "${packages[@]}"; do debs+=("$(deb_of "${p%%:*}")"); done
status=0
lintian --pedantic --display-info --fail-on error,warning "${debs[@]}" >"$work/lintian" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian" || true
[ "$status" -eq 0 ] && ! grep -q '^[EW]: ' "$work/lintian" || fail "lintian reports errors or warnings"
! grep -q ': hardening-' "$work/lintian" || fail "lintian finds a hardening feature missing"

echo "-- the three packages unpacked into a scratch root"
root=$work/root
for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done
rootlib=$root/usr/$deb_libdir
expect 0 "$o" $'a b\n' "$e" '' -- "$root/usr/bin/tolvane" -a "$address" echo a b
packaged_so=$rootlib/libtolvane.so.$version
got_soname=$(readelf -d "$packaged_so" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
[ "$got_soname" = "$soname" ] || fail "$lib_pkg: SONAME '$got_soname', want $soname"
[ "$(readlink "$rootlib/$soname")" = "libtolvane.so.$version" ] || fail "$lib_pkg: no link $soname"
# What dpkg-buildflags' hardening=+all asks for reached both: bind-now, a
# read-only relocation segment, the stack protector and fortified libc calls
# (__memcpy_chk and the like, where the compiler knows the destination's size).
for f in "$root/usr/bin/tolvane" "$packaged_so"; do
  bin=${f#"$root"}
  readelf -d "$f" >"$work/dynamic"
  readelf -lW "$f" >"$work/segments"
  nm -D --undefined-only "$f" >"$work/needs"
  grep -Eq '\(FLAGS\) +BIND_NOW' "$work/dynamic" && grep -Eq '\(FLAGS_1\) +Flags: NOW' "$work/dynamic" ||
    fail "$bin: not linked with -z now"
  grep -q ' GNU_RELRO ' "$work/segments" || fail "$bin: no GNU_RELRO segment"
  grep -q ' __stack_chk_fail@' "$work/needs" || fail "$bin: no stack protector"
  fortified=$(grep -Eo ' __[a-z]+_chk@' "$work/needs" | tr -d ' @' | sort -u | tr '\n' ' ' || true)
  [ -n "$fortified" ] || fail "$bin: no fortified libc call"
  echo "$bin: bind-now, relro, stack protector, fortified calls: $fortified"
done
# The pkg-config files of the package name /usr; moved to where the package
# was unpacked, they build the example: tolvane.pc with the shared library,
# tolvane-static.pc with the static one, tolvane-protobuf.pc plugin_call.
for name in tolvane tolvane-static tolvane-protobuf; do
  [ "$(PKG_CONFIG_PATH=$rootlib/pkgconfig pkg-config --variable=prefix $name)" = /usr ] ||
    fail "libtolvane-dev: $name.pc does not name /usr"
done
pc_examples "$root/usr" "$deb_libdir" "$rootlib" "$work/example-deb" "built with the package's"
pc_plugin_call "$root/usr" "$deb_libdir" "$rootlib" "$work/plugin-call-deb" "built with the package's"
# The CMake package from the multiarch directory, shared and static.
for variant in shared:OFF static:ON; do
  ex=$work/example-deb-cmake-${variant%:*}
  examples "$ex" "$root/usr" -DLINK_STATIC="${variant#*:}"
  for exe in run_command plugin_call; do
    loads=0
    ! readelf -d "$ex/$exe" | grep -q "NEEDED.*\[$soname\]" || loads=1
    [ "$loads" = "$([ "${variant#*:}" = OFF ] && echo 1 || echo 0)" ] ||
      fail "find_package, ${variant%:*}: $exe loads $soname: $loads"
  done
  expect 0 "$o" $'a b\n' "$e" '' -- "$ex/run_command" "$address" echo a b
  expect 0 "$o" $'Echo returned ping\nEcho returned pong\n' "$e" '' -- \
    "$ex/plugin_call" "$address" ping pong
  expect 0 "$o" $'red green blue uncoloured\n' "$e" '' -- "$ex/live_console" "$address" color
  expect 0 "$o" "server tolvane-standin-server $version, game 0.47.05-standin
echo returned first
echo returned second
Echo returned ping
" "$e" '' -- "$ex/server_info" "$address"
done

echo "-- a C++17 program against the packages, with find_package and with pkg-config"
consumer_out="tolvane-standin-server $version COLOR_RED
CR_NOT_FOUND
"
mkdir -p "$work/cxx17"
printf '%s\n' "cmake_minimum_required(VERSION 3.16)" "project(cxx17 LANGUAGES CXX)" \
  "set(CMAKE_CXX_STANDARD 17)" "set(CMAKE_CXX_STANDARD_REQUIRED ON)" \
  "set(CMAKE_CXX_EXTENSIONS OFF)" "find_package(tolvane 0.5 REQUIRED)" \
  "add_executable(consumer \"$src/.ci/stages/cxx17_consumer.cc\")" \
  "target_link_libraries(consumer PRIVATE tolvane::tolvane)" >"$work/cxx17/CMakeLists.txt"
quiet cmake -S "$work/cxx17" -B "$work/cxx17/build" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror"
quiet cmake --build "$work/cxx17/build"
# (its static_assert fails the build if the target asks for a newer standard)
expect 0 "$o" "$consumer_out" "$e" '' -- env LD_LIBRARY_PATH="$rootlib" "$work/cxx17/build/consumer" "$address"
for name in tolvane tolvane-static; do
  pc_flags=$(pc "$root/usr" "$deb_libdir" "$name" --cflags --libs)
  case " $pc_flags " in *" -std="*) fail "$name.pc carries a -std flag: $pc_flags" ;; esac
  # shellcheck disable=SC2086 # the flags are words
  quiet c++ -std=c++17 -Wall -Wextra -Werror -o "$work/cxx17/consumer-$name" \
    "$src/.ci/stages/cxx17_consumer.cc" $pc_flags
  expect 0 "$o" "$consumer_out" "$e" '' -- env LD_LIBRARY_PATH="$rootlib" "$work/cxx17/consumer-$name" "$address"
done

echo "-- a hidden-visibility plugin holding the static library exports nothing of it"
# Built with tolvane-static.pc and with tolvane::tolvane_static, at -O0 and
# -O2, with nothing left undefined; then loaded and run. No symbol of the
# library's is exported. What else names tolvane can only be a member of a
# std:: template that the plugin's own code instantiated over one of
# tolvane's enumerations, as g++ exports at -O0 (an enumeration does not
# narrow a template's visibility there); -fvisibility-inlines-hidden hides
# those too.
mkdir -p "$work/plugin"
printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(plugin LANGUAGES CXX)' \
  'find_package(tolvane REQUIRED)' "add_library(plugin MODULE \"$src/.ci/stages/hidden_plugin.cc\")" \
  'set_target_properties(plugin PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden)' \
  'target_link_options(plugin PRIVATE -Wl,--no-undefined)' \
  'target_link_libraries(plugin PRIVATE tolvane::tolvane_static)' >"$work/plugin/CMakeLists.txt"
# HOW:COMPILER:OPTIMIZATION:MORE-FLAGS
plugin_builds=(pc:c++:-O0: pc:c++:-O2: cmake:c++:-O0: cmake:c++:-O2:
               pc:c++:-O0:-fvisibility-inlines-hidden)
if command -v clang++ >/dev/null; then plugin_builds+=(pc:clang++:-O0: pc:clang++:-O2:); fi
for b in "${plugin_builds[@]}"; do
  IFS=: read -r how cxx opt more <<<"$b"
  plugin=$work/plugin/$how-$cxx$opt$more.so
  if [ "$how" = pc ]; then
    # shellcheck disable=SC2046,SC2086 # the flags are words
    quiet "$cxx" "${cxxflags[@]}" "$opt" $more -fPIC -fvisibility=hidden -shared -Wl,--no-undefined \
      -o "$plugin" "$src/.ci/stages/hidden_plugin.cc" \
      $(pc "$root/usr" "$deb_libdir" tolvane-static --cflags --libs)
  else
    quiet cmake -S "$work/plugin" -B "$plugin.build" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror $opt $more"
    quiet cmake --build "$plugin.build"
    cp "$plugin.build/plugin.so" "$plugin"
  fi
  ! readelf -d "$plugin" | grep -q 'NEEDED.*libtolvane' || fail "$b: the plugin loads libtolvane"
  [ "$(nm -D --undefined-only "$plugin" | grep -c tolvane)" -eq 0 ] ||
    fail "$b: the plugin needs symbols of tolvane"
  [ "$(nm -D --defined-only "$plugin" | grep -c ' T plugin_run$')" -eq 1 ] ||
    fail "$b: the plugin does not export plugin_run"
  # Mangled, a std:: member is _ZNSt..., _ZSt..., or with qualifiers _ZNKSt..., _ZNRSt...
  naming=$(nm -D --defined-only "$plugin" | grep tolvane || true)
  ours=$(printf '%s\n' "$naming" | grep -v '^$' | grep -Ev '^[0-9a-f]+ W _Z(N[rVK]*[RO]?St|St)' || true)
  [ -z "$ours" ] || fail "$b: the plugin exports symbols of tolvane: $(printf '%s\n' "$ours" | c++filt)"
  count=$(printf '%s' "$naming" | grep -c . || true)
  [ -z "$more" ] || [ "$count" -eq 0 ] ||
    fail "$b: the plugin exports: $(printf '%s\n' "$naming" | c++filt)"
  echo "$b: 0 symbols of tolvane, $count std:: members over its types exported"
  [ "$count" -eq 0 ] || printf '%s\n' "$naming" | c++filt | sed 's/^[0-9a-f]* /    /'
  run_plugin=(python3 -c 'import ctypes, sys
sys.exit(ctypes.CDLL(sys.argv[1]).plugin_run(*(a.encode() for a in sys.argv[2:])))' "$plugin" "$address")
  expect 0 "$o" $'a b\n' "$e" '' -- "${run_plugin[@]}" echo 'a b'
  expect 3 "$o" $'failing with 3\n' "$e" $'plugin: target object not found\n' -- "${run_plugin[@]}" fail 3
done

echo "-- the packaged library exports the public interface alone"
# Every exported symbol that names tolvane:: is declared by a packaged header:
# no private implementation (::Impl), no map's internals over our types.
bash "$src/.ci/check-exports.sh" "$packaged_so" "$root/usr/include" ||
  fail "$lib_pkg exports more than its headers declare"
