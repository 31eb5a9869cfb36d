#!/bin/sh
# Ardour's headless Lua host runs Tarnby (lv2 or vst3: the first argument) on
# a private JACK server with the dummy back-end. Clicks from jack_metro go to
# the track; jack_rec records its output. The dry levels are 0, so any sound
# that comes out went through the echo path of the plug-in.
set -eu
format=$1
stage=$2
peak=$3
here=$(dirname "$0")
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnby-ardour-XXXXXX")
# One name per build tree, the same on every run: JACK reclaims a server
# entry left behind by a run that was killed only when the name comes again.
tree=$(printf '%s' "$stage" | cksum | cut -d' ' -f1)
export JACK_DEFAULT_SERVER="tarnby-formats-ardour-$format-$tree"
export JACK_NO_AUDIO_RESERVATION=1
# Ardour's configuration, caches and plug-in folders: this test's own.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
unset AUDIO_COMPONENT_PATH
jackd_pid= ardour_pid= metro_pid=
cleanup() {
  for pid in $metro_pid $ardour_pid; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$jackd_pid" ]; then kill "$jackd_pid" 2>/dev/null || true; wait "$jackd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$HOME"

case $format in
  lv2)
    mkdir "$work/lv2"
    cp -a "$stage/lib/lv2/Tarnby.lv2" "$work/lv2/"
    export LV2_PATH="$work/lv2" ;;
  vst3)
    mkdir -p "$HOME/.vst3"
    cp -a "$stage/lib/vst3/Tarnby.vst3" "$HOME/.vst3/"
    # The headless host reads Ardour's scan cache but does not scan; the
    # scanner Ardour itself runs makes that cache.
    LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -q "$HOME/.vst3/Tarnby.vst3" ;;
  *) echo "usage: ardour-test.sh lv2|vst3 STAGE PEAK"; exit 2 ;;
esac

# JACK keeps at most eight servers per user; on a busy machine a start may
# find no room for a moment, so it is tried a few times.
for attempt in 1 2 3 4 5; do
  jackd --no-realtime -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
  jackd_pid=$!
  jack_wait -w -t 10 >/dev/null 2>&1 && break
  kill "$jackd_pid" 2>/dev/null || true
  wait "$jackd_pid" 2>/dev/null || true
  jackd_pid=
  sleep 2
done
[ -n "$jackd_pid" ] || { cat "$work/jackd.log"; echo "jackd did not start"; exit 1; }

TARNBY_FORMAT=$format TARNBY_SESSION_DIR="$work/session" setsid ardour7-lua "$here/ardour-test.lua" >"$work/ardour.log" 2>&1 &
ardour_pid=$!
for i in $(seq 300); do
  grep -q '^ready$' "$work/ardour.log" && break
  grep -q '^FAIL' "$work/ardour.log" && break
  sleep 0.1
done
grep -q '^ready$' "$work/ardour.log" || { cat "$work/ardour.log"; echo "Ardour did not get ready"; exit 1; }

jack_metro -n clicks -b 240 -f 1000 -D 20 >/dev/null 2>&1 &
metro_pid=$!
for i in $(seq 50); do jack_lsp 2>/dev/null | grep -q '^clicks:' && break; sleep 0.1; done
click=$(jack_lsp | grep '^clicks:' | head -n 1)
jack_connect "$click" "tarnbyardour:T/audio_in 1"
jack_connect "$click" "tarnbyardour:T/audio_in 2"
jack_rec -f "$work/out.wav" -d 1.5 -b 32 "tarnbyardour:T/audio_out 1" "tarnbyardour:T/audio_out 2" >/dev/null 2>&1
wait "$ardour_pid" || true
ardour_pid=

grep '^param \|^name ' "$work/ardour.log"
result=$("$peak" "$work/out.wav")
echo "$result"
for want in 'FeedBack = -0\.5000' 'Delay = 3\.0000' 'Dry\(L\) = -?0\.0000' 'Band 1 = 1\.0000' 'Filter a0 = 127\.0000'; do
  grep -qE "^param $want\$" "$work/ardour.log" || { echo "Ardour does not report: $want"; exit 1; }
done
echo "$result" | awk '{ exit !($3 > 0.05 && $4 > 0.05) }' || { echo "no echo came out of Ardour's track"; exit 1; }
echo "Ardour processed through Tarnby ($format)"
