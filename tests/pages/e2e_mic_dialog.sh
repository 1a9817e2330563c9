#!/usr/bin/env bash
# A dictation that fails because the microphone went away, in the real program on a
# private display and bus: a signed-in user with the model reaches home, the microphone
# disappears, and the Start button's dictation fails its microphone probe. Home then shows
# the microphone dialog with its texts; its button checks again (still nothing: the
# dialog stays), and once the microphone is back it starts the dictation. Any error a
# page reports fails the test. A screenshot of the dialog goes to the directory given.
#
# Usage: e2e_mic_dialog.sh MURRO STAND-IN-MODEL-DIR SHOT-DIR
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
source "$here/e2e_user.sh"
bin=$(realpath "$1")
models=$(realpath "$2")
shots=$3
mkdir -p "$shots"
new_home
signed_in_user "$models"
log=$config/murro.log
logged() { grep -qF -- "$1" "$log" 2>/dev/null; }
# The program's own bounds, which a busy machine can use up: a microphone probe's child
# gets 30 s to start and 6 s to answer; the start probes once, the pages' check (the
# dialog's, and its button's) probes up to three times.
probe=36
check=$((3 * probe + 5))

start_murro "$bin"
wait_for 60 overlay_visible || fail "the overlay is not shown"
wait_for 60 said "overlay: view home" || fail "home was not reached: $(console)"
win=$(overlay_id)
xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win"
wait_for 30 said "overlay: dialog howto_h2" || fail "no how-it-works card: $(console)"
keys Return
wait_for 30 said "overlay: dialog closed" || fail "the card did not close: $(console)"

# The microphone goes away; Start (past the title bar's picker and window buttons).
microphone_off
keys Tab Tab Tab Tab Return
dialog="overlay: dialog mic_h2: Enable your microphone | murro needs your microphone to hear you. It runs locally on your device, your audio is never uploaded or stored. | Allow microphone"
wait_for $((probe + check)) said "$dialog" || fail "no microphone dialog: $(console)"
wait_for 10 logged "start: microphone unavailable — " || fail "no start line in the log: $(cat "$log")"
! logged "session: mic streaming" || fail "a session started without a microphone"
shot mic-dialog-en

# Its button checks again: still no microphone, so the dialog comes back.
keys Return
wait_for $check bash -c "[ \"\$(cat '$HOME/stdout.txt' '$HOME/stderr.txt' | grep -cF 'overlay: dialog mic_h2: ')\" -ge 2 ]" \
    || fail "the dialog did not come back: $(console)"
! logged "session: mic streaming" || fail "a session started without a microphone"

# With the microphone back the same button starts the dictation.
file_microphone
keys Return
wait_for $((check + probe)) logged "session: mic streaming" || fail "no dictation after the microphone came back: $(cat "$log")"
[ "$(said_times 'overlay: dialog mic_h2: ')" -eq 2 ] || fail "the dialog came back once more: $(console)"
check_no_errors
kill -TERM "$MURRO_PID"
wait_exit "$MURRO_PID" 15
[ "$EXIT_CODE" -eq 0 ] || fail "exit code $EXIT_CODE"
echo "e2e_mic_dialog: ok"
