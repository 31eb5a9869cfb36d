#!/bin/sh
# Ardour's headless Lua host runs Tarnby (lv2 or vst3: the first argument) on
# a private JACK server with the dummy back-end. The shipped presets load
# and read back as `tarnby preset show` has them, a band move after a preset
# reaches the saved session; clicks from jack_metro go to the track and
# jack_rec records its output. The dry levels are 0, so any sound that comes
# out went through the echo path of the plug-in; with the wet levels at 0 too,
# none may.
# With TARNBY_INSTALLED=1 the plug-in is the one installed in /usr/lib/lv2 or
# /usr/lib/vst3 (the Debian packages), found on Ardour's own search paths,
# with the installed tarnby, and STAGE is not read.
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

tarnby=$stage/bin/tarnby
[ "${TARNBY_INSTALLED:-}" = 1 ] && tarnby=tarnby
presets=$("$tarnby" preset list | sed 's/^[^ ]*  *//')
export TARNBY_PRESETS="$presets"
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
wait_until 10 grep -q '^quiet$' "$work/ardour.log" || { cat "$work/ardour.log"; echo "Ardour did not set the wet levels to 0"; exit 1; }
record 1 "$work/quiet.wav" "tarnbyardour:T/audio_out 1" "tarnbyardour:T/audio_out 2"
wait_for_exit 20 "$ardour_pid"

grep '^param \|^name ' "$work/ardour.log"
# Each shipped preset reads back in Ardour as tarnby shows it (levels and
# feedback in 1/128).
echo "$TARNBY_PRESETS" | while IFS= read -r name; do
  "$tarnby" preset show "$name" | awk -v name="$name" '
    /^      / { label = $0; sub(/^ +/, "", label); value = label; sub(/ +[^ ]+$/, "", label); sub(/^.* /, "", value)
                if (label ~ /^(Dry|Wet|FeedBack)/) value = value / 128
                printf "preset %s: %s = %.4f\n", name, label, value }' >"$work/want"
  [ -s "$work/want" ] || { echo "tarnby shows no values for $name"; exit 1; }
  # VST3 carries values normalized: what comes back may be a hair off.
  awk -F' = ' 'NR == FNR { want[$1] = $2; next }
               ($1 in want) { d = $2 - want[$1]; if (d < 0) d = -d; if (d < 0.0002) seen[$1] = 1 }
               END { for (k in want) if (!(k in seen)) { print "Ardour does not read back: " k " = " want[k]; bad = 1 }
                     exit bad }' "$work/want" "$work/ardour.log" || exit 1
done
echo "every shipped preset loads and reads back"
# The band move after loading Slap-back reached the saved session: the taps
# of Band 1 at 0 from flat bands, where the preset had 127, 0, ..., 0. VST3:
# the plug-in's values Ardour saved (ID = index + 1); LV2: the state Ardour
# saved for the plug-in holds the band values (beside the class info, whose
# taps are binary), since an LV2 host keeps its own copies of the tap ports.
if [ "$format" = vst3 ]; then
  for want in '<Port id="7" value="119"/>' '<Port id="8" value="-7"/>' '<Port id="15" value="0"/>'; do
    grep -qF "$want" "$work/session/tarnby.ardour" \
      || { grep '<Port id=' "$work/session/tarnby.ardour"; echo "the saved session lacks $want"; exit 1; }
  done
else
  state=$(find "$work/session" -name state.ttl | head -n 1)
  [ -n "$state" ] || { find "$work/session"; echo "Ardour saved no LV2 state"; exit 1; }
  grep -q 'bands> "0 1 1 1 1"' "$state" && grep -q 'classInfo>' "$state" \
    || { cat "$state"; echo "the saved LV2 state lacks the band move"; exit 1; }
fi
echo "the band move after the preset reached the saved session"
quiet=$("$peak" "$work/quiet.wav")
echo "$quiet"
echo "$quiet" | awk '{ exit !($2 == 0) }' || { echo "dry and wet at 0 still let sound out"; exit 1; }
result=$("$peak" "$work/out.wav")
echo "$result"
for want in 'FeedBack = -0\.5000' 'Delay = 3\.0000' 'Dry\(L\) = -?0\.0000' 'Band 1 \(0 Hz\) = -?0\.0000'; do
  grep -qE "^param $want\$" "$work/ardour.log" || { echo "Ardour does not report: $want"; exit 1; }
done
echo "$result" | awk '{ exit !($3 > 0.05 && $4 > 0.05) }' || { echo "no echo came out of Ardour's track"; exit 1; }
echo "Ardour processed through Tarnby ($format)"
