#!/usr/bin/env bash
# The whole road once, for real: murro runs in a headless sway session as an
# unprivileged user, a GTK text field has the focus, the microphone is the test capture
# plugin playing tone bursts, the recogniser is the "tones" stand-in, and the words
# reach the field through the compositor's own virtual keyboard. The smoke test
# (--smoke-dictate) starts and stops the dictation. /dev/uinput, which these machines
# lack, is the test shim (unused where the compositor offers its keyboard). One
# attempt. Skipped (77) where sway, wtype or an unprivileged user is not available.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
murro=$(realpath "$1")
field_bin=$(realpath "$2")
models=$(realpath "$3")
plugin=$(realpath "$4")
shim=$(realpath "$5")

need_sway wtype
need_nobody_reads "$murro" "$models/tones.wav"

new_sway_work murro-session-sway
work=$SWAY_WORK
mkdir -p "$work/.config"
install_stand_in_model "$models" "$work"
cp "$models/tones.wav" "$work/in.wav"
plugin_microphone "$plugin" "$work/in.wav" "$work"

limit=$(smoke_limit 8)
cat >"$work/inner.sh" <<INNER
: > $work/field.txt
mkfifo $work/keys.fifo $work/acks.fifo
"$field_bin" $work/field.txt $work/keys.fifo $work/acks.fifo >$work/field.log 2>&1 &
field_pid=\$!
wait_file $work/field.txt.ready 90
MURRO_SMOKE_SECS=8 MURRO_UINPUT_SHIM_OUT=$work/uinput.out LD_PRELOAD=$shim \
    timeout -k 10 $limit dbus-run-session -- "$murro" --startup --smoke-dictate >$work/murro.out 2>&1
echo "murro exit \$?" >$work/murro.rc
end_process \$field_pid
INNER
in_sway 440 "$work/inner.sh"
cat "$work/murro.rc" 2>/dev/null || true
[ -e "$work/field.txt.ready" ] || fail "the text field never got the focus: $(cat "$work/field.log")"
got=$(cat "$work/field.txt")
[ "$got" = "hello world murro hello " ] || fail "the field holds '$got'; log: $(cat "$work/.config/murro/murro.log" 2>/dev/null)"
echo "e2e_session_sway: ok"
