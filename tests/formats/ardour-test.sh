#!/bin/sh
# Ardour's headless Lua host runs Tarnby (lv2 or vst3: the first argument) on
# a private JACK server with the dummy back-end. Clicks from jack_metro go to
# the track; jack_rec records its output. The dry levels are 0, so any sound
# that comes out went through the echo path of the plug-in.
# With TARNBY_INSTALLED=1 the plug-in is the one installed in /usr/lib/lv2 or
# /usr/lib/vst3 (the Debian packages), found on Ardour's own search paths,
# and STAGE is not read.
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
format=$1
stage=$2
peak=$3
here=$(dirname "$0")
test_name=ardour-$format
. "$here/jack-helpers.sh"
# Ardour's configuration, caches and plug-in folders: this test's own.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$HOME"

case ${TARNBY_INSTALLED:-}$format in
  1lv2)
    unset LV2_PATH ;;
  1vst3)
    LD_LIBRARY_PATH=/usr/lib/ardour7 timeout 60 /usr/lib/ardour7/ardour-vst3-scanner -q /usr/lib/vst3/Tarnby.vst3 ;;
  lv2)
    mkdir "$work/lv2"
    cp -a "$stage/lib/lv2/Tarnby.lv2" "$work/lv2/"
    export LV2_PATH="$work/lv2" ;;
  vst3)
    mkdir -p "$HOME/.vst3"
    cp -a "$stage/lib/vst3/Tarnby.vst3" "$HOME/.vst3/"
    # The headless host reads Ardour's scan cache but does not scan; the
    # scanner Ardour itself runs makes that cache.
    LD_LIBRARY_PATH=/usr/lib/ardour7 timeout 60 /usr/lib/ardour7/ardour-vst3-scanner -q "$HOME/.vst3/Tarnby.vst3" ;;
  *) echo "usage: [TARNBY_INSTALLED=1] ardour-test.sh lv2|vst3 STAGE PEAK"; exit 2 ;;
esac

start_jack
TARNBY_FORMAT=$format TARNBY_SESSION_DIR="$work/session" start setsid timeout 90 ardour7-lua "$here/ardour-test.lua" \
  >"$work/ardour.log" 2>&1
ardour_pid=$last_pid
wait_until 40 sh -c "grep -q '^ready$\|^FAIL' '$work/ardour.log'" || true
grep -q '^ready$' "$work/ardour.log" || { cat "$work/ardour.log"; echo "Ardour did not get ready"; exit 1; }
wait_until 10 has_port "tarnbyardour:T/audio_in 1" || { jack_lsp; echo "no track input port"; exit 1; }

start_clicks
timeout 10 jack_connect "$click" "tarnbyardour:T/audio_in 1"
timeout 10 jack_connect "$click" "tarnbyardour:T/audio_in 2"
record 1 "$work/out.wav" "tarnbyardour:T/audio_out 1" "tarnbyardour:T/audio_out 2"
wait_for_exit 20 "$ardour_pid"

grep '^param \|^name ' "$work/ardour.log"
result=$("$peak" "$work/out.wav")
echo "$result"
for want in 'FeedBack = -0\.5000' 'Delay = 3\.0000' 'Dry\(L\) = -?0\.0000' 'Band 1 = 1\.0000' 'Filter a0 = 127\.0000'; do
  grep -qE "^param $want\$" "$work/ardour.log" || { echo "Ardour does not report: $want"; exit 1; }
done
echo "$result" | awk '{ exit !($3 > 0.05 && $4 > 0.05) }' || { echo "no echo came out of Ardour's track"; exit 1; }
echo "Ardour processed through Tarnby ($format)"
