#!/usr/bin/env bash
# Without a display murro ends with the failure code and a message, not a crash.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
bin=$(realpath "$1")
new_home
set +e
env -u DISPLAY -u WAYLAND_DISPLAY "$bin" >"$HOME/out.txt" 2>"$HOME/err.txt"
code=$?
set -e
[ "$code" -eq 101 ] || fail "exit code $code: $(cat "$HOME/err.txt")"
grep -q "error while running murro: cannot open the display" "$HOME/err.txt" || fail "message: $(cat "$HOME/err.txt")"
echo "e2e_no_display: ok"
