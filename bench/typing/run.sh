#!/usr/bin/env bash
# Typing into a real field under headless sway, ours against plain `wtype -s 60 -d 6`,
# quiet and under load (see typing_road.cpp for what is measured):
#   bench/typing/run.sh <build> [words] [field program] [gap ms]
# The field is the GTK one of the tests (default) or tests/support/chromium_field/field_server.py.
# The gap is the time between two decided words (0, the default: back to back). First
# comes the focus watch's catch-up before an erase, as many round trips as words.
# Needs root (sway runs as the unprivileged user nobody).
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/tests/support/e2e_lib.sh"
build=$(realpath "$1")
words=${2:-150}
field_bin=$(realpath "${3:-$build/bin/sway_text_field}")
gap=${4:-0}
need_sway wtype

new_sway_work murro-typing-road
work=$SWAY_WORK
cat >"$work/inner.sh" <<INNER
for how in catch-up ours wtype; do
    for load in quiet load; do
        rm -f $work/field.txt.ready $work/keys.fifo $work/acks.fifo
        : > $work/field.txt
        mkfifo $work/keys.fifo $work/acks.fifo
        "$field_bin" $work/field.txt $work/keys.fifo $work/acks.fifo >$work/field.log 2>&1 &
        field_pid=\$!
        for i in \$(seq 300); do [ -e $work/field.txt.ready ] && break; sleep 0.1; done
        "$build/bin/typing_road" $work/field.txt \$how \$load $words $gap >>$work/figures.txt 2>&1
        kill \$field_pid; wait \$field_pid 2>/dev/null
    done
done
INNER
in_sway 1800 "$work/inner.sh"
cat "$work/figures.txt"
