#!/usr/bin/env bash
# Fuzzing: builds the libFuzzer targets (clang, AddressSanitizer +
# UndefinedBehaviorSanitizer), replays their seed corpora, then runs each
# target for a bounded time from its seeds, all at once. Any finding
# (a crash, a sanitizer report, a broken check, a leak, a single allocation
# over the limit, a slow input) fails the stage; its input is kept under
# BUILD/fuzz-findings/.
#
#   TOLVANE_FUZZ_BUILD_DIR  build folder (default build/fuzz, the fuzz preset's)
#   TOLVANE_FUZZ_SECONDS    time per target (default 60)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${TOLVANE_FUZZ_BUILD_DIR:-build/fuzz}
seconds=${TOLVANE_FUZZ_SECONDS:-60}
targets=(unmarshal run_command flags tcp_stream tcp_address tcp_system tool dial)

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]/%/_fuzzer}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "-- replaying the seed corpora"
ctest --test-dir "$build" -R '^fuzz_replay_' --output-on-failure

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings="$build/fuzz-findings"
rm -rf "$findings"

echo "-- fuzzing each target for ${seconds} s"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  # New inputs go to the scratch folder; the checked-in seeds are only read.
  # No -max_len here: run_command's fuzzer sets its own, above its largest
  # seeds, which libFuzzer would otherwise cut to 1 MiB.
  "$build/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -malloc_limit_mb=64 -print_final_stats=1 \
      -artifact_prefix="$work/$t-" "$work/$t" "fuzz/corpus/$t" >"$work/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$t.log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$work/$t.log")
  if ((status == 0)); then
    echo "$t: ${runs:-?} executions (${rate:-?}/s, peak ${rss:-?} MB), no finding"
  else
    failed=1
    echo "$t: FINDING (exit status $status)"
    tail -n 60 "$work/$t.log"
    mkdir -p "$findings"
    cp "$work/$t.log" "$findings/"
    cp "$work/$t"-* "$findings/" 2>/dev/null || true
  fi
done
if ((failed)); then
  echo "fuzzing found a problem; inputs and logs in $findings"
  exit 1
fi
