#!/usr/bin/env bash
# The benchmarks still build and run: bench/run.sh in its quick mode builds
# the bench preset, runs the microbenchmarks briefly, and runs the end-to-end
# benchmark on small outputs, which first checks that tolvane and both
# reference clients deliver the stand-in server's text byte for byte (size and
# checksum). Nothing here judges speed: timings on a shared CI machine say
# little, and performance is measured with the full run (see README).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash bench/run.sh -quick
