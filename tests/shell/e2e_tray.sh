#!/usr/bin/env bash
# The tray through a stand-in StatusNotifier host: the menu in its order, "Sign out"
# removes both token files and shows the overlay, "Quit" ends the process with 0.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
bin=$(realpath "$1")
new_home

host_report() { echo "host: $(cat "$HOME/host.txt" "$HOME/host.err" 2>/dev/null) murro: $(tail -5 "$HOME/stderr.txt")"; }
wait_host() {
    wait_for 60 bash -c "! kill -0 $HOST_PID 2>/dev/null" || fail "the host saw no tray item; $(host_report)"
    wait_exit "$HOST_PID" 5
    [ "$EXIT_CODE" -eq 0 ] || fail "$(host_report)"
}

run_host() {  # run_host <label to click>: starts the host, waits until it is ready
    /usr/bin/python3 "$here/sni_host.py" "$1" >"$HOME/host.txt" 2>"$HOME/host.err" &
    HOST_PID=$!
    wait_for 20 grep -q ready "$HOME/host.txt" || fail "the stand-in host did not start: $(cat "$HOME/host.err")"
}

# Signed in, started hidden; the host clicks "Sign out".
mkdir -p "$HOME/.config/murro" "$HOME/.local/share/murro"
printf 'key-1' >"$HOME/.config/murro/token"
printf 'key-1' >"$HOME/.local/share/murro/token.bak"
run_host "Sign out"
start_murro "$bin" --startup
wait_host
reply=$(grep '^{' "$HOME/host.txt")
menu=$(echo "$reply" | /usr/bin/python3 -c 'import json, sys; r = json.load(sys.stdin); print(json.dumps([r["id"], r["menu"]]))')
expected='["murro-tray", [{"label": "Open murro", "enabled": true}, {"separator": true}, {"label": "Sign out", "enabled": true}, {"label": "Quit", "enabled": true}]]'
[ "$menu" = "$expected" ] || fail "tray menu: $menu"
icon=$(echo "$reply" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["icon"])')
[ "$(head -c 8 "$icon" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "tray icon is not a PNG: $icon"
wait_for 15 overlay_visible || fail "Sign out did not show the overlay"
[ ! -e "$HOME/.config/murro/token" ] && [ ! -e "$HOME/.local/share/murro/token.bak" ] || fail "token files remain"
grep -q "start: signed_in=true" "$HOME/.config/murro/murro.log" || fail "was not signed in at start"

# Quit through the tray.
run_host "Quit"
# The item registers again with the new watcher.
wait_host
wait_exit "$MURRO_PID" 20
[ "$EXIT_CODE" -eq 0 ] || fail "Quit exit code $EXIT_CODE"
echo "e2e_tray: ok"
