#!/usr/bin/env bash
# The whole road once, for real: murro runs in a headless sway session as an
# unprivileged user, a GTK text field has the focus, the microphone is the test capture
# plugin playing tone bursts, the recogniser is the "tones" stand-in, and the words
# reach the field through real wtype. The smoke test (--smoke-dictate) starts and stops
# the dictation. /dev/uinput, which these machines lack, is the test shim. Skipped (77)
# where sway, wtype or an unprivileged user is not available.
set -u
murro=$(realpath "$1")
field_bin=$(realpath "$2")
models=$(realpath "$3")
plugin=$(realpath "$4")
shim=$(realpath "$5")
fail() { echo "e2e_session_sway: FAIL: $*" >&2; exit 1; }

command -v sway >/dev/null && command -v wtype >/dev/null \
    || { echo "skip: sway or wtype missing"; exit 77; }
[ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && command -v runuser >/dev/null \
    || { echo "skip: needs root to run sway as an unprivileged user"; exit 77; }
runuser -u nobody -- test -x "$murro" || { echo "skip: the build tree is not reachable for nobody"; exit 77; }
runuser -u nobody -- test -r "$models/tones.wav" || { echo "skip: the models are not readable for nobody"; exit 77; }

work=$(mktemp -d /tmp/murro-session-sway-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/.local/share/murro/models/nemotron-multi" "$work/.config"
cp "$models"/{encoder.onnx,encoder.onnx.data,decoder_joint.onnx,tokenizer.model} \
    "$work/.local/share/murro/models/nemotron-multi/"
cp "$models/tones.wav" "$work/in.wav"
cat >"$work/.asoundrc" <<ASOUND
pcm_type.murrotest { lib "$plugin" }
pcm.!default { type murrotest file "$work/in.wav" format "S16_LE" channels 1 rate 16000 pace true end "silence" }
ASOUND
printf 'output HEADLESS-1 resolution 1280x800\n' >"$work/sway.cfg"
chown -R nobody:nogroup "$work"
chmod 700 "$work/run"
chmod 755 "$work"

cat >"$work/inner.sh" <<INNER
#!/usr/bin/env bash
export HOME=$work XDG_RUNTIME_DIR=$work/run
export WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1
export LANG=C.UTF-8
unset DISPLAY XDG_CONFIG_HOME XDG_DATA_HOME
sway -c $work/sway.cfg >$work/sway.log 2>&1 &
sway_pid=\$!
for i in \$(seq 100); do [ -S $work/run/wayland-1 ] && break; sleep 0.1; done
[ -S $work/run/wayland-1 ] || { echo "sway did not start"; kill \$sway_pid; exit 2; }
export WAYLAND_DISPLAY=wayland-1 GDK_BACKEND=wayland
# wtype on a freshly made virtual keyboard now and then loses a key on a loaded machine:
# one clean attempt of two passes.
for attempt in 1 2; do
    rm -f $work/field.txt.ready $work/.config/murro/murro.log
    : > $work/field.txt
    rm -f $work/keys.fifo $work/acks.fifo; mkfifo $work/keys.fifo $work/acks.fifo
    "$field_bin" $work/field.txt $work/keys.fifo $work/acks.fifo >$work/field.log 2>&1 &
    field_pid=\$!
    for i in \$(seq 150); do [ -e $work/field.txt.ready ] && break; sleep 0.1; done
    MURRO_SMOKE_SECS=8 MURRO_UINPUT_SHIM_OUT=$work/uinput.out LD_PRELOAD=$shim \
        timeout 120 dbus-run-session -- "$murro" --startup --smoke-dictate >$work/murro.out 2>&1
    echo "attempt \$attempt: murro exit \$? field '\$(cat $work/field.txt)'" >>$work/attempts.log
    cp $work/.config/murro/murro.log $work/murro-\$attempt.log 2>/dev/null
    kill \$field_pid; wait \$field_pid 2>/dev/null
    [ "\$(cat $work/field.txt)" = "hello world murro hello " ] && break
done
kill \$sway_pid
wait \$sway_pid 2>/dev/null
exit 0
INNER
chmod 755 "$work/inner.sh"
timeout 400 runuser -u nobody -- "$work/inner.sh" || fail "the sway run failed: $(tail -5 "$work/sway.log")"
cat "$work/attempts.log" 2>/dev/null
[ -e "$work/field.txt.ready" ] || fail "the text field never got the focus: $(cat "$work/field.log")"
got=$(cat "$work/field.txt")
[ "$got" = "hello world murro hello " ] || fail "the field holds '$got'; log: $(cat "$work"/murro-*.log 2>/dev/null)"
echo "e2e_session_sway: ok"
