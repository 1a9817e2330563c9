#!/usr/bin/env bash
# Real typing under headless sway: a real text field has the focus and murro's typing code
# types into it through the compositor's own virtual keyboard and, for its paste
# fall-back, real wl-copy. The field is the GTK one (sway_text_field) or the Chromium one
# (tests/support/chromium_field/field_server.py); both take the same arguments. Skipped
# (77) where sway, wl-clipboard, chromium for its field or an unprivileged user is not
# available.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
test_bin=$(realpath "$1")
field_bin=$(realpath "$2")

need_sway wl-copy wl-paste
case $field_bin in *.py) need_sway chromium ;; esac
runuser -u nobody -- test -x "$test_bin" || { echo "skip: the build tree is not reachable for nobody"; exit 77; }

new_sway_work murro-typing-sway
test_in_field 300 "$field_bin" "$test_bin"
echo "e2e_typing_sway: ok"
