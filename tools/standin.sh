# Starting and stopping the stand-in server from a shell script; source it.
#
#   standin_start BINARY LOG [ARG...]   starts BINARY -port 0 [ARG...] with its
#       output in LOG and waits for its "listening on" line; sets
#       standin_pid and standin_address (127.0.0.1:PORT), or fails with a
#       message on standard error and status 1
#   standin_stop                        stops it, if it runs

standin_pid=
standin_address=

standin_start() {
  local binary=$1 log=$2
  shift 2
  "$binary" -port 0 "$@" >"$log" 2>&1 &
  standin_pid=$!
  local line=
  for _ in $(seq 200); do
    line=$(head -n 1 "$log")
    case $line in
      "listening on "*) standin_address=${line#listening on }; return 0 ;;
    esac
    kill -0 "$standin_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the stand-in server did not start: $(cat "$log")" >&2
  standin_stop
  return 1
}

standin_stop() {
  if [ -n "$standin_pid" ]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
    standin_pid=
  fi
}
