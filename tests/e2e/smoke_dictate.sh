#!/usr/bin/env bash
# murro --smoke-dictate: a timed dictation started by the program itself, against the
# test capture plugin and the stand-in transducer, then a clean exit with code 0 and the
# smoke log lines.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
bin=$(realpath "$1")
models=$(realpath "$2")
plugin=$(realpath "$3")
new_home
log=$HOME/.config/murro/murro.log
install_stand_in_model "$models"
plugin_microphone "$plugin" "$models/tones.wav"

export MURRO_SMOKE_SECS=+2
start_murro "$bin" --startup --smoke-dictate
wait_exit "$MURRO_PID" "$(smoke_limit 2)"
[ "$EXIT_CODE" -eq 0 ] || fail "exit code $EXIT_CODE: $(cat "$HOME/stderr.txt")"

expect_line() { grep -qF -- "$1" "$log" || fail "missing log line '$1' in: $(cat "$log")"; }
expect_line "smoke: starting dictation"
expect_line "mic probe: ok (child)"
expect_line "session: mic streaming (I16 1ch @ 16000Hz)"
expect_line "smoke: alive after 2s, running="
expect_line "smoke: stopped, flush window over"
expect_line "smoke: tour resource "
# The session either ran to its stop (and wrote the WAV file) or, where the machine has
# no /dev/uinput for the virtual keyboard, failed with the typing backend's text.
if grep -q "session failed: can't open /dev/uinput" "$log"; then
    expect_line "smoke: alive after 2s, running=false"
else
    expect_line "debug wav: "
    expect_line "smoke: alive after 2s, running=true"
fi
# The lines come in order.
order=$(grep -o "smoke: [a-z]*" "$log" | tr '\n' ' ')
[ "$order" = "smoke: starting smoke: alive smoke: stopped smoke: tour " ] || fail "order: $order"
echo "e2e_smoke_dictate: ok"
