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

test_in_field 300 "$field_bin" "$test_bin"
echo "e2e_typing_sway: ok"
