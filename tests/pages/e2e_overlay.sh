#!/usr/bin/env bash
# The built pages inside murro itself, on a private display and bus: with no token the
# overlay comes up in its sign-in view, the indicator page loads too, and no page script
# fails. The shell echoes page console lines to stdout when MURRO_WEBKIT_CONSOLE is set.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
bin=$(realpath "$1")
new_home
export MURRO_WEBKIT_CONSOLE=1

start_murro "$bin"
wait_for 60 overlay_visible || fail "the overlay is not shown"
# Console lines may go to either stream.
console() { cat "$HOME/stdout.txt" "$HOME/stderr.txt"; }
wait_for 60 bash -c "cat '$HOME/stdout.txt' '$HOME/stderr.txt' | grep -q 'overlay: view signin'" \
    || fail "the overlay did not choose its sign-in view: $(console)"
# The page asked no more than a page without a token needs: nothing wrote a token, and
# nothing failed in any page script.
[ ! -e "$HOME/.config/murro/token" ] || fail "a token appeared"
if console | grep -E "CONSOLE" | grep -Ei "error|exception|unhandled|preload"; then
    fail "a page reported an error"
fi
console | grep -q "overlay: view home\|overlay: view mic\|overlay: view model" \
    && fail "another view was chosen"
kill -TERM "$MURRO_PID"
wait_exit "$MURRO_PID" 15
[ "$EXIT_CODE" -eq 0 ] || fail "exit code $EXIT_CODE"
echo "pages e2e: ok"
