#!/usr/bin/env bash
# Typing under load into a real field under headless sway, through the compositor's own
# virtual keyboard. The field is the GTK one (sway_text_field) or the Chromium one
# (tests/support/chromium_field/field_server.py). One attempt. Skipped (77) where sway,
# chromium for its field or an unprivileged user is not available.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
test_bin=$(realpath "$1")
field_bin=$(realpath "$2")

need_sway
case $field_bin in *.py) need_sway chromium ;; esac
runuser -u nobody -- test -x "$test_bin" || { echo "skip: the build tree is not reachable for nobody"; exit 77; }

new_sway_work murro-typing-load
work=$SWAY_WORK
cat >"$work/inner.sh" <<INNER
export MURRO_FIELD_FILE=$work/field.txt
: > $work/field.txt
mkfifo $work/keys.fifo $work/acks.fifo
"$field_bin" $work/field.txt $work/keys.fifo $work/acks.fifo >$work/field.log 2>&1 &
field_pid=\$!
for i in \$(seq 300); do [ -e $work/field.txt.ready ] && break; sleep 0.1; done
"$test_bin" >$work/test.out 2>&1
echo \$? >$work/test.rc
kill \$field_pid; wait \$field_pid 2>/dev/null
INNER
in_sway 300 "$work/inner.sh"
cat "$work/test.out" 2>/dev/null || true
[ -e "$work/field.txt.ready" ] || fail "the text field never got the focus: $(cat "$work/field.log")"
if [ "$(cat "$work/test.rc")" != 0 ]; then
    cat "$work/.config/murro/murro.log" 2>/dev/null || true
    fail "typing under load lost or changed text"
fi
echo "e2e_typing_load: ok"
