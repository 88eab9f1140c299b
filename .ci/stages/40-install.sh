#!/usr/bin/env bash
# Install stage: a fresh build of our own is installed into a temporary prefix,
# which is then moved (the package must not care where it lies); the example
# program is built against the installed package and run, with the installed
# tool, against the stand-in server on loopback; the installed manual page is
# rendered; the .deb is built, inspected, and its tool run.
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
prefix=$work/prefix
mv "$staged" "$prefix"

for f in bin/tolvane bin/tolvane-standin-server share/man/man1/tolvane.1.gz \
         lib/libtolvane_base.a lib/libtolvane_dfproto.a lib/libtolvane_client.a \
         include/base/error.h include/dfproto/core_protocol.h include/tolvane/conn.h \
         lib/cmake/tolvane/tolvaneConfig.cmake lib/cmake/tolvane/tolvaneConfigVersion.cmake; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
# Nothing else: no test helpers, no stand-in library, no option parser.
extra=$(cd "$prefix" && find . -type f | sed 's|^\./||' | grep -Ev '^(bin/tolvane|bin/tolvane-standin-server|share/man/man1/tolvane\.1\.gz|lib/libtolvane_(base|dfproto|client)\.a|lib/cmake/tolvane/[^/]+\.cmake|include/(base|dfproto|tolvane)/[^/]+\.h)$' || true)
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
# The verdict is recognised by identity with the library's own error value.
"$example" "$address" fail 3 >"$o" 2>"$e" && status=0 || status=$?
[ "$status" -eq 3 ] || fail "run_command fail 3 exited with $status, want 3"
printf 'run_command: target object not found\n' | cmp -s - "$e" ||
  fail "run_command fail 3 said: $(cat "$e")"
"$example" "$address" fail 2 >"$o" 2>"$e" && status=0 || status=$?
[ "$status" -eq 1 ] || fail "run_command fail 2 exited with $status, want 1"

expect 0 "$o" $'a b\n' "$e" '' -- "$prefix/bin/tolvane" -a "$address" echo a b
"$prefix/bin/tolvane" -a "$address" fail 3 >"$o" 2>"$e" && status=0 || status=$?
[ "$status" -eq 1 ] || fail "tolvane fail 3 exited with $status, want 1"
grep -Eqx '[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} target object not found' "$e" ||
  fail "tolvane fail 3 said: $(cat "$e")"

echo "-- the installed manual page"
page=$prefix/share/man/man1/tolvane.1.gz
MANPAGER=cat PAGER=cat MANWIDTH=80 man --warnings=w -l "$page" >"$o" 2>"$e" ||
  fail "man -l failed: $(cat "$e")"
[ ! -s "$e" ] || fail "man --warnings: $(cat "$e")"
grep -q '^SYNOPSIS' "$o" || fail "the rendered page has no SYNOPSIS"
# Also as man finds it on its search path.
MANPATH=$prefix/share/man MANPAGER=cat man -w tolvane | grep -qx "$page" ||
  fail "man does not find the page under $prefix/share/man"

echo "-- the Debian package"
(cd "$build" && quiet cpack -G DEB)
debs=("$build"/packages/tolvane_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "want one .deb, found: ${debs[*]}"
deb=${debs[0]}
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
for f in ./usr/bin/tolvane ./usr/share/man/man1/tolvane.1.gz; do
  grep -qx "$f" "$work/contents" || fail "$deb lacks $f: $(cat "$work/contents")"
done
! grep -Eq '^\./usr/(include|lib)/' "$work/contents" || fail "$deb holds the library: $(cat "$work/contents")"
[ "$(dpkg-deb -f "$deb" Package)" = tolvane ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in
  *libstdc++*) fail "the tool links libstdc++ statically, yet depends on it: $depends" ;;
esac
dpkg-deb -x "$deb" "$work/deb"
expect 0 "$o" $'a b\n' "$e" '' -- "$work/deb/usr/bin/tolvane" -a "$address" echo a b
echo "$(basename "$deb"): $(wc -l <"$work/contents") entries, Depends: $depends"
