#!/bin/sh
# jalv runs Tarnby.lv2 (a copy of the bundle alone) on a private JACK server
# with the dummy back-end: clicks from jack_metro go in, jack_rec records what
# comes out. With the dry levels at 0 only the echo path can make a sound.
set -eu
stage=$1
peak=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnby-jalv-XXXXXX")
# One name per build tree, the same on every run: JACK reclaims a server
# entry left behind by a run that was killed only when the name comes again.
tree=$(printf '%s' "$stage" | cksum | cut -d' ' -f1)
export JACK_DEFAULT_SERVER="tarnby-formats-jalv-$tree"
export JACK_NO_AUDIO_RESERVATION=1
jackd_pid=
jalv_pid=
cleanup() {
  [ -n "$jalv_pid" ] && kill "$jalv_pid" 2>/dev/null || true
  [ -n "$metro_pid" ] && kill "$metro_pid" 2>/dev/null || true
  if [ -n "$jackd_pid" ]; then
    kill "$jackd_pid" 2>/dev/null || true
    wait "$jackd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
metro_pid=
trap cleanup EXIT INT TERM

mkdir "$work/lv2"
cp -a "$stage/lib/lv2/Tarnby.lv2" "$work/lv2/"
unset AUDIO_COMPONENT_PATH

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

# jalv reads commands on standard input and ends at its end: keep it open.
mkfifo "$work/commands"
# Its own session: when jalv ends it signals its process group.
LV2_PATH="$work/lv2" setsid jalv -x -n tarnby-jalv \
  -c mainvol_L=0 -c mainvol_R=0 -c echovol_L=0.75 -c echovol_R=-0.75 -c echoFB=-0.5 -c echodelay=3 \
  urn:tarnby:Tarnby <"$work/commands" >"$work/jalv.log" 2>&1 &
jalv_pid=$!
exec 3>"$work/commands"

for i in $(seq 100); do
  jack_lsp 2>/dev/null | grep -q '^tarnby-jalv:lv2_audio_out_2$' && break
  sleep 0.1
done
jack_lsp | grep -q '^tarnby-jalv:lv2_audio_out_2$' || { cat "$work/jalv.log"; echo "jalv made no ports"; exit 1; }

jack_metro -n clicks -b 240 -f 1000 -D 20 >/dev/null 2>&1 3>&- &
metro_pid=$!
for i in $(seq 50); do jack_lsp 2>/dev/null | grep -q '^clicks:' && break; sleep 0.1; done
click=$(jack_lsp | grep '^clicks:' | head -n 1)
jack_connect "$click" tarnby-jalv:lv2_audio_in_1
jack_connect "$click" tarnby-jalv:lv2_audio_in_2

echo controls >&3
jack_rec -f "$work/out.wav" -d 2 -b 32 tarnby-jalv:lv2_audio_out_1 tarnby-jalv:lv2_audio_out_2 >/dev/null 2>&1 3>&-
echo controls >&3
exec 3>&-
# jalv writes its log when it ends, at the end of its input.
wait "$jalv_pid" || true
jalv_pid=

result=$("$peak" "$work/out.wav")
echo "$result"
grep -q 'echoFB = -0.5' "$work/jalv.log" || { cat "$work/jalv.log"; echo "jalv does not show the feedback set"; exit 1; }
# Echoes of full-scale clicks at wet 0.75: well above silence on both channels.
echo "$result" | awk '{ exit !($3 > 0.05 && $4 > 0.05) }' || { echo "no echo came out"; exit 1; }
echo "jalv processed through Tarnby"
