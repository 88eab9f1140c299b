#!/usr/bin/env bash
# Builds and runs the benchmarks: the codec and reply-loop microbenchmarks,
# then the end-to-end benchmark (tolvane against the reference clients, all
# against the stand-in server's "stream" command), with the server and the
# clients pinned together to one CPU.
#
#   bench/run.sh [-quick] [-unpinned] [-cpu N] [-build DIR] [-baseline BIN]
#
#   -quick         a few runs on smaller outputs, to check that everything works
#   -unpinned      let the scheduler place server and client (expect a wide spread)
#   -cpu N         the CPU to pin to (default: the last one this shell may use)
#   -build DIR     build directory, configured with the "bench" preset (default
#                  build/bench, the preset's own)
#   -baseline BIN  another tolvane executable (say, the previous release's) to
#                  time in the same runs, shown as the column "today"
set -euo pipefail
here=$PWD
cd "$(dirname "$0")/.."

build=build/bench
cpu=
quick=
pinned=1
baseline=()
while (($#)); do
  case "$1" in
    -quick) quick=-quick ;;
    -unpinned) pinned= ;;
    -cpu) cpu=$2; shift ;;
    -build) build=$2; shift ;;
    -baseline)
      b=$(cd "$here" && realpath -e "$2")
      [[ -x $b ]] || { echo "bench/run.sh: $2 is not an executable" >&2; exit 2; }
      baseline=(-baseline "$b"); shift ;;
    *) echo "usage: bench/run.sh [-quick] [-unpinned] [-cpu N] [-build DIR] [-baseline BIN]" >&2
       exit 2 ;;
  esac
  shift
done

# The "bench" preset's settings (Release, benchmarks on, tests off), in any folder.
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target tolvane tolvane-standin-server tolvane_microbench \
  tolvane-bench-drain tolvane-bench-hold tolvane-bench-keep tolvane-bench-e2e tolvane-bench-calls

echo "== microbenchmarks"
min_time=0.5
[[ -n $quick ]] && min_time=0.05
"$build/bench/tolvane_microbench" --benchmark_min_time=$min_time

echo "== end to end"
pin=()
if [[ -n $pinned ]]; then
  if [[ -z $cpu ]]; then
    cpu=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | tail -1 | sed 's/.*-//')
  fi
  pin=(taskset -c "$cpu")
fi
"${pin[@]}" "$build/bench/tolvane-bench-e2e" $quick \
  -server "$build/tools/tolvane-standin-server" -tolvane "$build/cmd/tolvane/tolvane" \
  -keep "$build/bench/tolvane-bench-keep" -hold "$build/bench/tolvane-bench-hold" \
  -drain "$build/bench/tolvane-bench-drain" "${baseline[@]}"

echo "== calls on one connection"
"$build/tools/tolvane-standin-server" -port 0 >"$build/calls-server.out" &
calls_server=$!
trap 'kill $calls_server 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  grep -q '^listening on ' "$build/calls-server.out" && break
  sleep 0.1
done
calls_address=$(sed -n 's/^listening on //p' "$build/calls-server.out")
calls_rounds=9
[[ -n $quick ]] && calls_rounds=1
"${pin[@]}" "$build/bench/tolvane-bench-calls" "$calls_address" 1000 "$calls_rounds"
kill $calls_server
