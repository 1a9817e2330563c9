#!/usr/bin/env bash
# Real typing under headless sway: a real text field has the focus and murro's typing code
# types into it with real wtype and wl-copy. The field is the GTK one (sway_text_field) or
# the Chromium one (tests/support/chromium_field/field_server.py); both take the same
# arguments. Skipped (77) where sway, wtype, chromium for its field or an unprivileged user
# is not available.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
test_bin=$(realpath "$1")
field_bin=$(realpath "$2")

need_sway wtype wl-copy
case $field_bin in *.py) need_sway chromium ;; esac
runuser -u nobody -- test -x "$test_bin" || { echo "skip: the build tree is not reachable for nobody"; exit 77; }

new_sway_work murro-typing-sway
work=$SWAY_WORK
mkdir -p "$work/failing-wtype"
printf '#!/bin/sh\nexit 1\n' >"$work/failing-wtype/wtype"
chmod 755 "$work/failing-wtype/wtype"

cat >"$work/inner.sh" <<INNER
export MURRO_WORK=$work MURRO_FIELD_FILE=$work/field.txt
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
INNER
in_sway 300 "$work/inner.sh"
cat "$work/attempts.log" 2>/dev/null || true
[ -e "$work/field.txt.ready" ] || fail "the text field never got the focus: $(cat "$work/field.log")"
[ "$(cat "$work/test.rc")" = 0 ] || fail "typing under sway failed"
echo "e2e_typing_sway: ok"
