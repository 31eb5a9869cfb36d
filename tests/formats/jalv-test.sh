#!/bin/sh
# jalv runs Tarnby.lv2 (a copy of the bundle alone) on a private JACK server
# with the dummy back-end: clicks from jack_metro go in, jack_rec records what
# comes out. With the dry levels at 0 only the echo path can make a sound.
set -eu
# On a machine where many JACK servers come and go, a server now and then
# loses its clients; a run that fails is run once more, and only a second
# failure counts (a plug-in that does not work fails both).
if [ -z "${TARNBY_JACK_ATTEMPT:-}" ]; then
  rc=0
  TARNBY_JACK_ATTEMPT=1 sh "$0" "$@" || rc=$?
  [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] && exit "$rc"
  echo "== the first run failed ($rc); running once more"
  TARNBY_JACK_ATTEMPT=2 exec sh "$0" "$@"
fi
stage=$1
peak=$2
test_name=jalv
. "$(dirname "$0")/jack-helpers.sh"

mkdir "$work/lv2"
cp -a "$stage/lib/lv2/Tarnby.lv2" "$work/lv2/"
start_jack

# jalv reads commands on standard input and ends at its end: a FIFO, held
# open here (read-write, so that neither side waits for the other) and by
# nothing else. Its own session: when jalv ends it signals its process group.
mkfifo "$work/commands"
exec 3<>"$work/commands"
LV2_PATH="$work/lv2" setsid jalv -x -n tarnby-jalv \
  -c mainvol_L=0 -c mainvol_R=0 -c echovol_L=0.75 -c echovol_R=-0.75 -c echoFB=-0.5 -c echodelay=3 \
  urn:tarnby:Tarnby <"$work/commands" >"$work/jalv.log" 2>&1 3>&- 9>&- &
jalv_pid=$!
started_pids="$jalv_pid $started_pids"
wait_until 15 has_port tarnby-jalv:lv2_audio_out_2 || { exec 3>&-; cat "$work/jalv.log"; echo "jalv made no ports"; exit 1; }

start_clicks 3>&-
timeout 10 jack_connect "$click" tarnby-jalv:lv2_audio_in_1
timeout 10 jack_connect "$click" tarnby-jalv:lv2_audio_in_2
echo controls >&3
record 2 "$work/out.wav" tarnby-jalv:lv2_audio_out_1 tarnby-jalv:lv2_audio_out_2 3>&-
echo controls >&3
exec 3>&-
# jalv writes its log when it ends, at the end of its input.
wait_for_exit 10 "$jalv_pid"

result=$("$peak" "$work/out.wav")
echo "$result"
grep -q 'echoFB = -0.5' "$work/jalv.log" || { cat "$work/jalv.log"; echo "jalv does not show the feedback set"; exit 1; }
# Echoes of full-scale clicks at wet 0.75: well above silence on both channels.
echo "$result" | awk '{ exit !($3 > 0.05 && $4 > 0.05) }' || { echo "no echo came out"; exit 1; }
echo "jalv processed through Tarnby"
