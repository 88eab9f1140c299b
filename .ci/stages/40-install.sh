#!/usr/bin/env bash
# Install stage: a fresh build of our own is installed into a temporary prefix,
# which is then moved (the package must not care where it lies); the example
# program is built against the installed package, once with CMake and once
# with pkg-config, and run, with the installed tool, against the stand-in
# server on loopback; the installed manual page is rendered; the Debian
# packages (tolvane and libtolvane-dev) are built, examined and checked with
# lintian, and the tool and the library from them are run.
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

echo "-- build and install"
build=$work/build
quiet cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_BUILD_TESTS=OFF
quiet cmake --build "$build"
# What ships is built without a single warning.
if grep -q 'warning:' "$work/log"; then
  cat "$work/log" >&2
  fail "the build of what ships has compiler warnings"
fi
staged=$work/staged
quiet cmake --install "$build" --prefix "$staged"
[ ! -e "$staged/bin/tolvane-standin-server" ] ||
  fail "a plain install holds the stand-in server; it belongs to the standin component"
quiet cmake --install "$build" --prefix "$staged" --component standin

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
[ -n "$version" ] && [ -n "$libdir" ] || fail "no version or libdir in $build/CMakeCache.txt"

# The pkg-config file names the prefix it was installed to.
pc_prefix=$(PKG_CONFIG_PATH=$staged/$libdir/pkgconfig pkg-config --variable=prefix tolvane) ||
  fail "pkg-config does not find tolvane under $staged/$libdir/pkgconfig"
[ "$pc_prefix" = "$staged" ] || fail "tolvane.pc has prefix=$pc_prefix, want $staged"

prefix=$work/prefix
mv "$staged" "$prefix"
# pkg-config on the moved prefix: PKG_CONFIG_PATH finds the file, and its
# prefix variable is set to where it lies now.
pc() {
  PKG_CONFIG_PATH=$1/$libdir/pkgconfig pkg-config --define-variable=prefix="$1" "${@:2}" tolvane
}

# The library's files: the static libraries are those that the pkg-config
# file links; the headers, exactly the public interface.
headers=(include/tolvane/byte_stream.h include/tolvane/conn.h include/tolvane/core_protocol.h
         include/tolvane/error.h include/tolvane/export.h include/tolvane/logger.h
         include/tolvane/output_buffer.h include/tolvane/server_errors.h include/tolvane/text_sink.h)
got_headers=$(cd "$prefix" && find include -type f | sort | tr '\n' ' ')
[ "$got_headers" = "${headers[*]} " ] || fail "installed headers: $got_headers"
# The library defines nothing global outside its namespace (std:: instantiations aside).
strays=$(nm -C --defined-only "$prefix/$libdir/libtolvane.a" | grep -E ' [TDBR] ' |
  grep -Ev ' (tolvane|std)::' || true)
[ -z "$strays" ] || fail "libtolvane.a defines symbols outside tolvane::: $strays"
libs=$(pc "$prefix" --libs-only-l) || fail "pkg-config --libs-only-l tolvane failed"
[ -n "$libs" ] || fail "tolvane.pc links no library"
library_files=()
for l in $libs; do library_files+=("$libdir/lib${l#-l}.a"); done
for f in bin/tolvane bin/tolvane-standin-server share/man/man1/tolvane.1.gz \
         "${library_files[@]}" "${headers[@]}" "$libdir/pkgconfig/tolvane.pc" \
         "$libdir/cmake/tolvane/tolvaneConfig.cmake" \
         "$libdir/cmake/tolvane/tolvaneConfigVersion.cmake"; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
# Nothing else: no test helpers, no stand-in library, no option parser.
extra=$(cd "$prefix" && find . -type f | sed 's|^\./||' |
  grep -Ev "^(bin/tolvane|bin/tolvane-standin-server|share/man/man1/tolvane\.1\.gz|$libdir/libtolvane[a-z_]*\.a|$libdir/pkgconfig/tolvane\.pc|$libdir/cmake/tolvane/[^/]+\.cmake|include/tolvane/[^/]+\.h)\$" || true)
[ -z "$extra" ] || fail "installed but not meant to be: $extra"

echo "-- every installed header compiles on its own"
compilers=(c++)
if command -v clang++ >/dev/null; then compilers+=(clang++); fi
# From an empty directory: a quoted include from standard input is looked for
# in the working directory first, and the source tree must not answer for it.
mkdir "$work/empty"
for cxx in "${compilers[@]}"; do
  while IFS= read -r h; do
    printf '#include "%s"\n' "$h" |
      (cd "$work/empty" &&
         "$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I "$prefix/include" -x c++ -) ||
      fail "$h does not compile alone with $cxx"
  done < <(cd "$prefix/include" && find . -name '*.h' | sed 's|^\./||' | sort)
done

echo "-- the example, built against the installed package"
for cxx in "${compilers[@]}"; do
  ex=$work/example-$cxx
  quiet cmake -S "$src/examples" -B "$ex" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror"
  quiet cmake --build "$ex"
done
example=$work/example-c++/run_command

echo "-- the example, built with pkg-config from the installed prefix"
[ "$(pc "$prefix" --modversion)" = "$version" ] ||
  fail "pkg-config says version $(pc "$prefix" --modversion), want $version"
pc_flags=$(pc "$prefix" --cflags --libs)
case " $pc_flags " in
  *" -I$prefix/include "*) ;;
  *) fail "pkg-config --cflags --libs tolvane: $pc_flags" ;;
esac
# shellcheck disable=SC2086 # the flags are words
quiet c++ -std=c++20 -Wall -Wextra -Werror -o "$work/example-pc" "$src/examples/run_command.cc" \
  $pc_flags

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
done
expect 0 "$o" $'a b\n' "$e" '' -- "$work/example-pc" "$address" echo a b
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
"$prefix/bin/tolvane" -a "$address" fail 3 >"$o" 2>"$e" && status=0 || status=$?
[ "$status" -eq 1 ] || fail "tolvane fail 3 exited with $status, want 1"
grep -Eqx '[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} target object not found' "$e" ||
  fail "tolvane fail 3 said: $(cat "$e")"

echo "-- a shared build: libtolvane.so.0 exports the public interface alone"
shared=$work/shared
quiet cmake -S "$src" -B "$shared/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVANE_BUILD_TESTS=OFF -DBUILD_SHARED_LIBS=ON
quiet cmake --build "$shared/build"
quiet cmake --install "$shared/build" --prefix "$shared/prefix"
so=$(find "$shared/prefix" -name 'libtolvane.so.0.*' -type f)
[ -n "$so" ] || fail "no libtolvane.so.0.* installed"
readelf -d "$so" | grep -q 'SONAME.*\[libtolvane\.so\.0\]' || fail "$so has no SONAME libtolvane.so.0"
strays=$(nm -C -D --defined-only "$so" | grep -E ' [TDBR] ' | grep -Ev ' (tolvane|std)::' || true)
[ -z "$strays" ] || fail "$so exports symbols outside tolvane::: $strays"
# Internals stay hidden: the buffered reader is no part of the interface.
! nm -C -D --defined-only "$so" | grep -q 'BufferedReader' || fail "$so exports internals"
quiet cmake -S "$src/examples" -B "$shared/example" -G Ninja -DCMAKE_PREFIX_PATH="$shared/prefix" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror"
quiet cmake --build "$shared/example"
ldd "$shared/example/run_command" | grep -q 'libtolvane\.so\.0' || fail "the example does not load libtolvane.so.0"
expect 0 "$o" $'a b\n' "$e" '' -- "$shared/example/run_command" "$address" echo a b

echo "-- taken in by another project with add_subdirectory, without GoogleTest"
mkdir -p "$work/sub"
printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(sub LANGUAGES CXX)' \
  "add_subdirectory(\"$src\" tolvane)" "add_executable(app \"$src/examples/run_command.cc\")" \
  'target_link_libraries(app PRIVATE tolvane::tolvane)' >"$work/sub/CMakeLists.txt"
quiet cmake -S "$work/sub" -B "$work/sub/build" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
quiet cmake --build "$work/sub/build"
[ ! -e "$work/sub/build/tolvane/tests" ] || fail "a subproject build configures the tests"
[ ! -e "$work/sub/build/tolvane/tools/tolvane-standin-server" ] || fail "a subproject build makes the stand-in"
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

echo "-- the Debian packages"
# They are made for /usr, where the library goes to the multiarch directory
# (lib/x86_64-linux-gnu); configuring again for it compiles nothing anew.
quiet cmake -S "$src" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr
deb_libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
(cd "$build" && quiet cpack -G DEB)
arch=$(dpkg --print-architecture)
debversion=$version-1
tool_deb=$build/packages/tolvane_${debversion}_$arch.deb
dev_deb=$build/packages/libtolvane-dev_${debversion}_$arch.deb
found=$(cd "$build/packages" && find . -maxdepth 1 -name '*.deb' | sed 's|^\./||' | sort | tr '\n' ' ')
[ "$found" = "$(basename "$dev_deb") $(basename "$tool_deb") " ] ||
  fail "want $(basename "$tool_deb") and $(basename "$dev_deb"), found: $found"

field() { dpkg-deb -f "$deb" "$1"; }
# What each package must hold: the files of its install component under
# /usr, and in /usr/share/doc/PACKAGE the copyright file and the changelogs.
quiet cmake --install "$build" --prefix "$work/component-dev" --component dev
quiet cmake --install "$build" --prefix "$work/component-tool" --component tool
for pkg in tolvane:tool libtolvane-dev:dev; do
  name=${pkg%%:*} component=${pkg#*:}
  deb=$build/packages/${name}_${debversion}_$arch.deb
  {
    (cd "$work/component-$component" && find . -type f | sed 's|^\./|./usr/|')
    for f in copyright changelog.Debian.gz changelog.gz; do echo "./usr/share/doc/$name/$f"; done
  } | sort >"$work/want-$name"
  dpkg-deb -c "$deb" >"$work/listing-$name"
  awk '$1 !~ /^d/ {print $6}' "$work/listing-$name" | sort >"$work/files-$name"
  diff -u "$work/want-$name" "$work/files-$name" >"$work/diff" ||
    fail "$name holds other files than it should: $(cat "$work/diff")"
  # Owned by root, the usual modes, no links.
  bad=$(awk '$2 != "root/root" ||
             ($1 ~ /^d/ && $1 != "drwxr-xr-x") ||
             ($1 ~ /^-/ && $1 != "-rw-r--r--" && !($1 == "-rwxr-xr-x" && $6 ~ /^\.\/usr\/bin\//)) ||
             $1 !~ /^[-d]/' "$work/listing-$name")
  [ -z "$bad" ] || fail "$name: entries with the wrong owner or mode: $bad"

  # The control fields.
  [ "$(field Package)" = "$name" ] || fail "$name: Package: $(field Package)"
  [ "$(field Version)" = "$debversion" ] || fail "$name: Version: $(field Version), want $debversion"
  [ "$(field Architecture)" = "$arch" ] || fail "$name: Architecture: $(field Architecture)"
  for f in Maintainer Section Priority Description; do
    [ -n "$(field $f)" ] || fail "$name: no $f"
  done
  long=$(dpkg-deb -f "$deb" Description | awk 'length > 80')
  [ -z "$long" ] || fail "$name: description lines longer than 80 columns: $long"

  # The contents: md5sums right, the .gz files made with gzip -n (no name, no
  # time), a changelog that dpkg reads with the package's version, a
  # machine-readable copyright file.
  x=$work/deb-$name
  dpkg-deb -x "$deb" "$x"
  dpkg-deb -e "$deb" "$x/DEBIAN"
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
    fail "$name: copyright does not name the tolvane authors"
  grep -qx 'License: Expat' "$doc/copyright" || fail "$name: copyright does not give the licence"
  echo "$name: $(wc -l <"$work/files-$name") files, Depends: $(field Depends)"
done

# The tool depends on the C library alone (libstdc++ is linked in), the
# library for other programs on no binary package.
depends=$(dpkg-deb -f "$tool_deb" Depends)
case $depends in
  libc6*) ;;
  *) fail "tolvane: Depends: $depends, want the C library" ;;
esac
case $depends in
  *libstdc++*) fail "the tool links libstdc++ statically, yet depends on it: $depends" ;;
esac
dev_depends=$(dpkg-deb -f "$dev_deb" Depends)
binary=$(printf '%s\n' "$dev_depends" | tr ',|' '\n\n' | awk 'NF && $1 !~ /-dev$/ {print $1}')
[ -z "$binary" ] || fail "libtolvane-dev depends on binary packages: $dev_depends"
! grep -Eq '^\./usr/(include|lib)/' "$work/files-tolvane" || fail "tolvane holds the library"
! grep -Eq '^\./usr/(bin|share/man)/' "$work/files-libtolvane-dev" || fail "libtolvane-dev holds the tool"

echo "-- lintian"
command -v lintian >/dev/null || fail "lintian is not installed (.ci/install-deps.sh installs it)"
status=0
lintian --fail-on error --display-info "$tool_deb" "$dev_deb" >"$work/lintian" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian" || true
[ "$status" -eq 0 ] && ! grep -q '^E: ' "$work/lintian" || fail "lintian reports errors"

echo "-- the tool and the library from the packages"
expect 0 "$o" $'a b\n' "$e" '' -- "$work/deb-tolvane/usr/bin/tolvane" -a "$address" echo a b
# The pkg-config file of the package names /usr; moved to where the package
# was unpacked, it builds the example.
devroot=$work/deb-libtolvane-dev/usr
pc_prefix=$(PKG_CONFIG_PATH=$devroot/$deb_libdir/pkgconfig pkg-config --variable=prefix tolvane)
[ "$pc_prefix" = /usr ] || fail "libtolvane-dev: tolvane.pc has prefix=$pc_prefix, want /usr"
pc_flags=$(PKG_CONFIG_PATH=$devroot/$deb_libdir/pkgconfig \
  pkg-config --define-variable=prefix="$devroot" --cflags --libs tolvane)
# shellcheck disable=SC2086 # the flags are words
quiet c++ -std=c++20 -Wall -Wextra -Werror -o "$work/example-deb-pc" \
  "$src/examples/run_command.cc" $pc_flags
expect 0 "$o" $'a b\n' "$e" '' -- "$work/example-deb-pc" "$address" echo a b
# The CMake package from the multiarch directory.
quiet cmake -S "$src/examples" -B "$work/example-deb" -G Ninja -DCMAKE_PREFIX_PATH="$devroot" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror"
quiet cmake --build "$work/example-deb" --target run_command
expect 0 "$o" $'a b\n' "$e" '' -- "$work/example-deb/run_command" "$address" echo a b
