#!/usr/bin/env bash
# Tries tolvane against the stand-in server: builds both if needed, starts the
# server on a free loopback port, runs a few commands, and stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
if [ ! -x "$build/cmd/tolvane/tolvane" ] || [ ! -x "$build/tools/tolvane-standin-server" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target tolvane tolvane-standin-server
fi
tool=$build/cmd/tolvane/tolvane

out=$(mktemp)
source tools/standin.sh
trap 'standin_stop; rm -f "$out"' EXIT
standin_start "$build/tools/tolvane-standin-server" "$out"
address=$standin_address
echo "stand-in server listening on $address"

try() {
  echo
  echo "\$ tolvane -a $address $*"
  set +e
  "$tool" -a "$address" "$@"
  local status=$?
  set -e
  echo "[exit status $status]"
}

try help
try echo hello from the stand-in server
try color
try -d fail 2
try no-such-command
