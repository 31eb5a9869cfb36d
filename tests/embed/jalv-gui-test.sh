#!/bin/sh
# jalv.gtk3 shows Tarnby's editor as the plug-in's own GUI, embedded in its
# window, on a private Xvfb and a private JACK server: the editor is drawn
# there, shows the Feedback value jalv set, follows a drag on Feedback, and
# still puts the value under the pointer after jalv's window moved. (The
# port writes themselves are checked by plugin_gui_test, whose host sees
# them; jalv does not print its input ports.)
set -eu
stage=$1
probe=$2
test_name=jalv-gui
. "$(dirname "$0")/../formats/jack-helpers.sh"

mkdir "$work/lv2"
cp -a "$stage/lib/lv2/Tarnby.lv2" "$work/lv2/"

# A display of our own: Xvfb writes its number once it takes clients.
Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp 4>"$work/display" >/dev/null 2>&1 9>&- &
started_pids="$! $started_pids"
wait_until 20 test -s "$work/display" || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"

start_jack
LV2_PATH="$work/lv2" setsid jalv.gtk3 -c echoFB=-0.5 urn:tarnby:Tarnby >"$work/jalv.log" 2>&1 9>&- </dev/null &
started_pids="$! $started_pids"

shown() { "$probe" >"$work/probe" 2>/dev/null && . "$work/probe" && [ "$colours" -gt 32 ]; }
wait_until 30 shown || { cat "$work/jalv.log"; echo "no editor inside jalv's window"; exit 1; }
# jalv's -c echoFB=-0.5 is -64 of the unit's -128..127 (the layout's own
# value is -70); the editor shows it once the plug-in has sent it.
at_jalvs_value() { "$probe" >"$work/probe" && . "$work/probe" && [ "${feedback:-999}" -ge -67 ] && [ "$feedback" -le -61 ]; }
wait_until 10 at_jalvs_value || { echo "the editor does not show jalv's Feedback (${feedback:-?})"; exit 1; }
echo "editor at $editor_x,$editor_y: $colours colours, Feedback at $feedback"

# drag FROM TO: along the Feedback slider, in the editor's coordinates.
drag() {
  y=$((editor_y + 165))
  xdotool mousemove $((editor_x + $1)) $y sleep 0.1 mousedown 1 sleep 0.1 \
          mousemove $((editor_x + ($1 + $2) / 2)) $y sleep 0.1 mousemove $((editor_x + $2)) $y sleep 0.1 mouseup 1
  sleep 0.5
  "$probe" >"$work/probe" && . "$work/probe"
}
drag 160 400
echo "after a drag to the right end: Feedback at $feedback"
[ "$feedback" -ge 120 ] || { echo "the drag did not move Feedback to its end"; exit 1; }

# jalv's window moves; the middle of the track is still the middle.
xdotool search --name '^Tarnby$' windowmove 300 200 >/dev/null 2>&1 ||
  xdotool search --class 'Jalv' windowmove 300 200 >/dev/null 2>&1 || true
sleep 0.5
"$probe" >"$work/probe" && . "$work/probe"
[ "$editor_x" -ge 250 ] || { echo "jalv's window did not move ($editor_x,$editor_y)"; exit 1; }
drag 212 212
echo "after the window moved, a click in the middle: Feedback at $feedback"
[ "$feedback" -ge -10 ] && [ "$feedback" -le 10 ] || { echo "the value is not the one under the pointer"; exit 1; }
"$probe" --png "${TARNBY_TEST_OUTPUT:-$work}/editor-in-jalv.png" >/dev/null
echo "jalv.gtk3 shows Tarnby's editor"
