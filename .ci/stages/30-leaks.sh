#!/usr/bin/env bash
# Leaks and memory errors under valgrind's memcheck, beside LeakSanitizer
# (which the asan workflow already applies to every run of the tool in the
# end-to-end and fault tests: a leak report changes the tool's standard error
# and its status, and those tests compare both). Here the tool of the plain
# build runs under memcheck, first through the fault tests (every hostile
# peer), then against the stand-in server for each of its commands and the
# tool's command-line and connection failures. Any memcheck error or leak
# makes the tool end with status 99, which fails the check.
#
#   TOLVANE_CI_BUILD_DIR  the plain build (default build/default, which the
#                         default workflow has just built)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${TOLVANE_CI_BUILD_DIR:-build/default}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset default -B "$build" >/dev/null
fi
cmake --build "$build" --target tolvane tolvane-standin-server fault_test

valgrind=(/usr/bin/valgrind -q --error-exitcode=99 --leak-check=full
          --show-leak-kinds=definite,indirect,possible
          --errors-for-leak-kinds=definite,indirect,possible)
tool="$build/cmd/tolvane/tolvane"

echo "-- fault tests, the tool under memcheck"
TOLVANE_TEST_WRAPPER="${valgrind[*]}" "$build/tests/fault/fault_test" --gtest_brief=1

echo "-- the tool under memcheck against the stand-in server"
work=$(mktemp -d)
source tools/standin.sh
trap 'standin_stop; rm -rf "$work"' EXIT
standin_start "$build/tools/tolvane-standin-server" "$work/server.out"
address=$standin_address

# A port where nothing listens: bind one, then let it go.
refused=127.0.0.1:$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

failed=0
check() {  # check STATUS ARG... : the tool under memcheck must end with STATUS
  local want=$1
  shift
  local status=0
  timeout 120 "${valgrind[@]}" "$tool" "$@" >"$work/out" 2>"$work/err" || status=$?
  if ((status == want)); then
    echo "ok   status $status: tolvane $*" | cut -c1-100
  else
    failed=1
    echo "FAIL status $status, wanted $want: tolvane $*" | cut -c1-100
    head -n 40 "$work/err"
  fi
}
check 0 -a "$address" echo hello ""
check 0 -a "$address" args a "" b
check 0 -a "$address" color
check 0 -a "$address" silent
check 0 -a "$address" big 20000000 4096
check 1 -a "$address" fail 3
check 0 -a "$address" fail 0
check 1 -a "$address" fail 42
check 1 -a "$address" no-such-command
check 1 -d -a "$address" fail 2
check 1 -a "$refused" echo x
check 1 -a= echo x
check 0 -h
check 2
check 2 -x
check 2 -help
check 2 -d=maybe echo
if ((failed)); then
  echo "memcheck found a problem"
  exit 1
fi
