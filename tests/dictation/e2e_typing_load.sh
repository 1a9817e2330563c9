#!/usr/bin/env bash
# Typing into a real field under headless sway (under load, or with the compositor
# stalled), through the compositor's own virtual keyboard. The field is the GTK one
# (sway_text_field) or the Chromium one (tests/support/chromium_field/field_server.py);
# the paste fall-back runs real wl-copy. One attempt. Skipped (77) where sway,
# wl-clipboard, chromium for its field or an unprivileged user is not available.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
test_bin=$(realpath "$1")
field_bin=$(realpath "$2")

need_sway wl-copy
case $field_bin in *.py) need_sway chromium ;; esac
runuser -u nobody -- test -x "$test_bin" || { echo "skip: the build tree is not reachable for nobody"; exit 77; }

new_sway_work murro-typing-load
test_in_field 300 "$field_bin" "$test_bin"
echo "e2e_typing_load: ok"
