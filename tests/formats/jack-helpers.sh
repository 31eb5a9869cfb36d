# Shared by jalv-test.sh and ardour-test.sh (sourced): a private JACK server
# with the dummy back-end, helpers that never wait without a limit, and a
# cleanup that ends every process the test started.
# Set before sourcing: stage (the build's stage folder), test_name.

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnby-$test_name-XXXXXX")
# One server name per test, the same for every run and every checkout: JACK
# keeps a server's entry when the server is killed hard, and reclaims it only
# when the same name comes again, so names that change would fill its table
# (eight servers for all of a user's processes). Runs of the same test take
# turns on a lock instead; no child keeps the lock's descriptor.
exec 9>"${TMPDIR:-/tmp}/tarnby-formats-$test_name.lock"
if ! flock -w 150 9; then
  echo "SKIPPED: another run of this test held its JACK server for too long"
  exit 77
fi
export JACK_DEFAULT_SERVER="tarnby-formats-$test_name"
export JACK_NO_AUDIO_RESERVATION=1
unset AUDIO_COMPONENT_PATH
started_pids=
jackd_pid=

# A command in the background whose pid is remembered for the cleanup.
start() {
  "$@" 9>&- &
  started_pids="$! $started_pids"
  last_pid=$!
}

cleanup() {
  for pid in $started_pids; do kill "$pid" 2>/dev/null || true; done
  # A JACK client whose stop handler waits on a server that is going too can
  # hang, and it holds the test runner's output open: it gets a moment, then
  # the hard kill.
  for pid in $started_pids; do
    for i in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  if [ -n "$jackd_pid" ]; then
    kill "$jackd_pid" 2>/dev/null || true
    for i in $(seq 100); do kill -0 "$jackd_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$jackd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# JACK keeps at most eight servers for all the processes of one user; on a
# busy machine a start may find no room for a while. Without room after the
# tries, the test is skipped (exit 77), saying why; any other failure fails.
start_jack() {
  for attempt in 1 2 3 4 5 6; do
    jackd --no-realtime -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 9>&- &
    jackd_pid=$!
    timeout 10 jack_wait -w -t 8 >/dev/null 2>&1 && return 0
    kill "$jackd_pid" 2>/dev/null || true
    wait "$jackd_pid" 2>/dev/null || true
    jackd_pid=
    grep -q 'Too many servers' "$work/jackd.log" || break
    sleep 3
  done
  cat "$work/jackd.log"
  if grep -q 'Too many servers' "$work/jackd.log"; then
    echo "SKIPPED: JACK has no room for another server on this machine now"
    exit 77
  fi
  echo "jackd did not start"
  exit 1
}

# wait_until SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
wait_until() {
  limit=$(( $1 * 10 )); shift
  for i in $(seq "$limit"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

has_port() { jack_lsp 2>/dev/null | grep -qxF "$1"; }

# The first port of the client started as clicks (jack_metro).
start_clicks() {
  start jack_metro -n clicks -b 240 -f 1000 -D 20
  wait_until 10 sh -c "jack_lsp 2>/dev/null | grep -q '^clicks:'" || { echo "jack_metro made no port"; exit 1; }
  click=$(jack_lsp | grep '^clicks:' | head -n 1)
}

# record SECONDS FILE PORT...
record() {
  seconds=$1; file=$2; shift 2
  timeout $(( seconds + 15 )) jack_rec -f "$file" -d "$seconds" -b 32 "$@" >/dev/null 2>&1 \
    || { echo "jack_rec failed"; exit 1; }
}

# wait_for_exit SECONDS PID: lets PID end by itself, else ends it.
wait_for_exit() {
  wait_until "$1" sh -c "! kill -0 $2 2>/dev/null" || kill "$2" 2>/dev/null || true
}
