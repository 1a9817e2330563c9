#!/usr/bin/env bash
# murro as a user meets it, on a private display and bus: signed in (a token file), a
# microphone that ALSA feeds from a file, and the speech model's files present. It must
# reach home, and there, driven by the keyboard alone: answer the how-it-works card, play
# the guided tour (a stand-in clip player on PATH records each clip), change a setting,
# and switch the interface to Hebrew. Screenshots of home in English and Hebrew go to the
# directory given as the third argument. Any error a page reports fails the test. Then,
# with no microphone, the microphone gate shows.
#
# Usage: e2e_home.sh MURRO STAND-IN-MODEL-DIR SHOT-DIR
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
source "$here/e2e_user.sh"
bin=$(realpath "$1")
models=$(realpath "$2")
shots=$3
mkdir -p "$shots"
new_home

# Signed in, with the model present and a microphone.
signed_in_user "$models"

# The clip player: records which clip it was asked to play and takes a moment to do it.
mkdir -p "$HOME/bin"
cat >"$HOME/bin/gst-launch-1.0" <<'PLAYER'
#!/bin/sh
for a in "$@"; do case "$a" in uri=*) echo "${a#uri=}" >>"$HOME/played.txt" ;; esac; done
sleep 0.3
PLAYER
chmod +x "$HOME/bin/gst-launch-1.0"
export PATH=$HOME/bin:$PATH

start_murro "$bin"
wait_for 60 overlay_visible || fail "the overlay is not shown"
wait_for 60 said "overlay: view home" || fail "home was not reached: $(console)"
win=$(overlay_id)
xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win"

# First visit: the how-it-works card takes the keyboard; Enter answers it.
wait_for 30 said "overlay: dialog howto_h2" || fail "no how-it-works card: $(console)"
keys Return
wait_for 30 said "overlay: dialog closed" || fail "the card did not close: $(console)"
shot home-en

# The tour: Tab reaches its button past the title bar's picker and window buttons and
# the hero's and account row's buttons; each step plays its clip, in order. Auto-tidy is
# off, so the instruction row's step is skipped.
keys Tab Tab Tab Tab Tab Tab Return
want="tr_hotkey tr_speak tr_trans tr_tidy tr_cmd tr_cmds"
played() { sed -n 's|.*/tour/en/\(.*\)\.mp3$|\1|p' "$HOME/played.txt" 2>/dev/null | tr '\n' ' ' | sed 's/ $//'; }
wait_for 60 bash -c "[ \"\$(sed -n 's|.*/tour/en/\(.*\)\.mp3\$|\1|p' '$HOME/played.txt' 2>/dev/null | wc -l)\" -ge 6 ]" \
    || fail "the tour played: '$(played)'"
[ "$(played)" = "$want" ] || fail "the tour played '$(played)', not '$want'"
for f in $(sed 's|^file://||' "$HOME/played.txt"); do [ -f "$f" ] || fail "no clip file $f"; done

# A setting: from the tour button on to the tidy switch, and Space turns it on.
keys Tab Tab Tab Tab Tab space
wait_for 30 grep -q '"auto_tidy": *true' "$settings" || fail "auto-tidy was not saved: $(cat "$settings")"

# The interface language, in the title-bar picker: ten steps back, the name, Enter.
keys shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab
xdotool type --window "$win" --delay 80 hebrew
keys Return
wait_for 30 grep -q '"ui_language": *"he"' "$settings" || fail "Hebrew was not saved: $(cat "$settings")"
shot home-he
check_no_errors
kill -TERM "$MURRO_PID"
wait_exit "$MURRO_PID" 15
[ "$EXIT_CODE" -eq 0 ] || fail "exit code $EXIT_CODE"

# Without a microphone the same user (still in Hebrew) meets the microphone gate.
microphone_off
: >"$HOME/stdout.txt"
: >"$HOME/stderr.txt"
start_murro "$bin"
# The gate follows the page's microphone check, which holds the window while it probes
# up to three times, each probe's child getting 30 s to start and 6 s to answer: a
# busy machine can use all of that.
wait_for $((60 + 3 * 36 + 5)) said "overlay: view mic" || fail "the microphone gate was not shown: $(console)"
# A new process has new windows: the first run's window id is gone.
wait_for 60 overlay_visible || fail "the overlay is not shown the second time"
win=$(overlay_id)
shot mic-he
check_no_errors
kill -TERM "$MURRO_PID"
wait_exit "$MURRO_PID" 15
[ "$EXIT_CODE" -eq 0 ] || fail "exit code $EXIT_CODE"
echo "e2e_home: ok"
