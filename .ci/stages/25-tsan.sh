#!/usr/bin/env bash
# ThreadSanitizer over the tests where more than one thread, or a signal
# handler, touches a connection or a stream: Conn::Cancel from another
# thread, a CancelSource cancelling dials and calls in several threads and
# from a handler, waits on a CancelSource in several threads that a thread
# or a handler ends, the TCP layer's Interrupt and cancel descriptor, and the
# call bounds with signals arriving all through a wait. Any report (a data
# race, a signal-unsafe call or errno spoiled in a handler) fails its test.
# Only these tests run: the rest of the suite has one thread, and the asan
# workflow covers its memory.
#
#   TOLVANE_TSAN_BUILD_DIR  build folder (default build/tsan, the tsan preset's)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${TOLVANE_TSAN_BUILD_DIR:-build/tsan}
tests='^(CallBoundsTest|CancelSourceTest|CancelSourceWaitTest|CancelTest|WithTest|ResetTest|LogHookTest)\.'
tests+='|^TcpStreamTest\.(CancelEndsABlockedCall|InterruptEndsABlockedCall|InterruptKeepsErrno)$'
tests+='|^DialTcpTest\.(CancelEndsAConnect|CancelledAlreadyConnectsNowhere)$'

cmake --preset tsan -B "$build" >/dev/null
cmake --build "$build" --target client_test base_test

# halt_on_error: the first report ends the test, with its status.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir "$build" -R "$tests" --no-tests=error --output-on-failure \
    -j "${CTEST_PARALLEL_LEVEL:-4}"
