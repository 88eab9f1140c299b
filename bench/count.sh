#!/usr/bin/env bash
# Counts the instructions of whole tolvane runs (callgrind, the process from
# exec to exit) on the end-to-end benchmark's workloads (bench/e2e.cc) and a
# plain "echo hi", against a stand-in server of its own on loopback. The
# counts do not move from run to run as times do, so two builds are compared
# by running this on each.
#
#   bench/count.sh TOLVANE STANDIN [WORKLOAD...]
#
#   TOLVANE   a tolvane executable (say build/bench/cmd/tolvane/tolvane)
#   STANDIN   a stand-in server (say build/bench/tools/tolvane-standin-server)
#   WORKLOAD  "BYTES CHUNK" for the stream command, or "echo hi"; default: all
#
# Prints one line per workload: the command, then the instructions counted.
set -euo pipefail

[[ $# -ge 2 ]] || { echo "usage: bench/count.sh TOLVANE STANDIN [WORKLOAD...]" >&2; exit 2; }
tool=$(realpath -e "$1")
standin=$(realpath -e "$2")
shift 2
command -v valgrind >/dev/null || { echo "bench/count.sh: valgrind is not installed" >&2; exit 2; }

if (($#)); then
  workloads=("$@")
else
  mib=$((1 << 20))
  # The e2e benchmark's, in its order: bytes and fragment size of "stream".
  workloads=(
    "echo hi"
    "64 64"
    "$((12 * mib)) 65536"
    "$((64 * mib)) 65536"
    "$((16 * mib)) 64"
    "$((256 * mib)) 65536"
    "$((1024 * mib)) 65536"
    "$((256 * mib)) $((256 * mib))"
  )
fi

tmp=$(mktemp -d)
server=
cleanup() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

mkfifo "$tmp/out"
"$standin" -port 0 >"$tmp/out" &
server=$!
exec 3<"$tmp/out"
read -r -t 10 line <&3 || { echo "bench/count.sh: the stand-in server said nothing" >&2; exit 1; }
address=${line#listening on }
[[ $address != "$line" ]] || { echo "bench/count.sh: the server said \"$line\"" >&2; exit 1; }
# Its per-connection lines must not fill the pipe.
cat <&3 >/dev/null &
exec 3<&-

for w in "${workloads[@]}"; do
  read -r -a words <<<"$w"
  if [[ ${words[0]} == echo ]]; then
    args=("${words[@]}")
  else
    args=(stream "${words[@]}")
    # A first run makes the server build the stream, and checks that the tool gets it all.
    got=$("$tool" -a "$address" "${args[@]}" | wc -c)
    [[ $got == "${words[0]}" ]] || { echo "bench/count.sh: $w: $got bytes" >&2; exit 1; }
  fi
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$tmp/log" \
    "$tool" -a "$address" "${args[@]}" >/dev/null
  count=$(sed -n 's/.*Collected : *//p' "$tmp/log")
  [[ -n $count ]] || { echo "bench/count.sh: no count for $w" >&2; cat "$tmp/log" >&2; exit 1; }
  printf '%-28s %s\n' "${args[*]}" "$count"
done
