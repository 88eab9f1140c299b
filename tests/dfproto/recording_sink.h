// The recording sink now lives in tests/support; this name stays for the
// decoder's fuzzer, which includes it from here.
#ifndef TOLVANE_TESTS_DFPROTO_RECORDING_SINK_H_
#define TOLVANE_TESTS_DFPROTO_RECORDING_SINK_H_

#include "tests/support/recording_sink.h"

#endif  // TOLVANE_TESTS_DFPROTO_RECORDING_SINK_H_
