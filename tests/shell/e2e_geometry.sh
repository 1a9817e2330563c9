#!/usr/bin/env bash
# Where murro's windows land on X11 (a private 1920x1080 display, no window manager):
# the overlay centred on the screen at the size its page gives it, and the listening
# indicator centred horizontally, 130 px above the bottom edge. A long smoke dictation
# keeps the indicator listening while it is measured.
#
# Usage: e2e_geometry.sh MURRO STAND-IN-MODEL-DIR PCM-PLUGIN UINPUT-SHIM
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
bin=$(realpath "$1")
models=$(realpath "$2")
plugin=$(realpath "$3")
shim=$(realpath "$4")
new_home
install_stand_in_model "$models"
plugin_microphone "$plugin" "$models/tones.wav"

# geometry ROLE: "x y width height" of murro's visible window with that role.
geometry() {
    local w
    for w in $(xdotool search --onlyvisible --class '^murro$' 2>/dev/null); do
        xprop -id "$w" WM_WINDOW_ROLE 2>/dev/null | grep -q "\"$1\"" || continue
        xwininfo -id "$w" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
            /^ *Width:/ { w = $NF } /^ *Height:/ { h = $NF } END { print x, y, w, h }'
        return 0
    done
    return 1
}
read -r screen_w screen_h < <(xwininfo -root | awk '/^ *Width:/ { w = $NF } /^ *Height:/ { h = $NF } END { print w, h }')

overlay_centred() {
    local x y w h
    read -r x y w h < <(geometry overlay) || return 1
    [ "$x $y" = "$(((screen_w - w) / 2)) $(((screen_h - h) / 2))" ]
}
indicator_listening() {
    local x y w h
    read -r x y w h < <(geometry indicator) || return 1
    [ "$w" = 76 ]
}

export MURRO_SMOKE_SECS=300 MURRO_UINPUT_SHIM_OUT=$HOME/keys.bin
LD_PRELOAD=$shim start_murro "$bin" --smoke-dictate
wait_for 60 overlay_visible || fail "the overlay is not shown"
wait_for 30 overlay_centred || fail "the overlay is off centre: $(geometry overlay) on ${screen_w}x$screen_h"

# The indicator grows to 160 px while the dictation starts, then narrows to 76 px.
wait_for 90 indicator_listening || fail "the indicator never listened: $(geometry indicator); $(cat "$HOME/.config/murro/murro.log")"
read -r x y w h < <(geometry indicator)
[ "$x $y $h" = "$(((screen_w - 76) / 2)) $((screen_h - 130)) 40" ] \
    || fail "the listening indicator is at $x,$y (${w}x$h) on ${screen_w}x$screen_h"

kill -TERM "$MURRO_PID"
wait_exit "$MURRO_PID" 30
[ "$EXIT_CODE" -eq 0 ] || fail "exit code $EXIT_CODE"
echo "e2e_geometry: ok"
