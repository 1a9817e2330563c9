#!/usr/bin/env bash
# Real typing under headless sway, run as an unprivileged user (sway refuses root): a GTK
# text field has the focus and murro's typing code types into it with real wtype and
# wl-copy. Skipped (77) where sway, wtype or an unprivileged user is not available.
set -u
test_bin=$(realpath "$1")
field_bin=$(realpath "$2")
fail() { echo "e2e_typing_sway: FAIL: $*" >&2; exit 1; }

command -v sway >/dev/null && command -v wtype >/dev/null && command -v wl-copy >/dev/null \
    || { echo "skip: sway, wtype or wl-clipboard missing"; exit 77; }
[ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && command -v runuser >/dev/null \
    || { echo "skip: needs root to run sway as an unprivileged user"; exit 77; }
runuser -u nobody -- test -x "$test_bin" || { echo "skip: the build tree is not reachable for nobody"; exit 77; }

work=$(mktemp -d /tmp/murro-typing-sway-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/failing-wtype"
printf 'output HEADLESS-1 resolution 1280x800\n' >"$work/sway.cfg"
printf '#!/bin/sh\nexit 1\n' >"$work/failing-wtype/wtype"
chmod 755 "$work/failing-wtype/wtype"
chown -R nobody:nogroup "$work"
chmod 700 "$work/run"
chmod 755 "$work"

cat >"$work/inner.sh" <<INNER
#!/usr/bin/env bash
export HOME=$work XDG_RUNTIME_DIR=$work/run MURRO_WORK=$work MURRO_FIELD_FILE=$work/field.txt
export WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1
export LANG=C.UTF-8
unset DISPLAY
sway -c $work/sway.cfg >$work/sway.log 2>&1 &
sway_pid=\$!
for i in \$(seq 100); do [ -S $work/run/wayland-1 ] && break; sleep 0.1; done
[ -S $work/run/wayland-1 ] || { echo "sway did not start"; kill \$sway_pid; exit 2; }
export WAYLAND_DISPLAY=wayland-1 GDK_BACKEND=wayland
# A headless compositor on a loaded machine now and then loses a key of a freshly made
# virtual keyboard (wtype's own start-up race; its -s pause is what the program uses):
# each attempt starts with a fresh field, and one clean attempt of three passes.
for attempt in 1 2 3; do
    rm -f $work/field.txt.ready
    : > $work/field.txt
    rm -f $work/keys.fifo $work/acks.fifo; mkfifo $work/keys.fifo $work/acks.fifo
    "$field_bin" $work/field.txt $work/keys.fifo $work/acks.fifo >$work/field.log 2>&1 &
    field_pid=\$!
    for i in \$(seq 300); do [ -e $work/field.txt.ready ] && break; sleep 0.1; done
    rm -rf $work/.config/murro
    "$test_bin" >$work/test.out 2>&1
    rc=\$?
    echo "attempt \$attempt: exit \$rc" >>$work/attempts.log
    [ \$rc = 0 ] || { cat $work/test.out; cat $work/.config/murro/murro.log 2>/dev/null; } >>$work/attempts.log
    kill \$field_pid; wait \$field_pid 2>/dev/null
    [ \$rc = 0 ] && break
done
echo \$rc >$work/test.rc
kill \$sway_pid
wait \$sway_pid 2>/dev/null
exit 0
INNER
chmod 755 "$work/inner.sh"
timeout 300 runuser -u nobody -- "$work/inner.sh" || fail "the sway run failed: $(tail -5 "$work/sway.log")"
cat "$work/attempts.log" 2>/dev/null
[ -e "$work/field.txt.ready" ] || fail "the text field never got the focus: $(cat "$work/field.log")"
[ "$(cat "$work/test.rc")" = 0 ] || fail "typing under sway failed"
echo "e2e_typing_sway: ok"
