#!/usr/bin/env bash
# murro itself on a private display and bus: windows hidden until shown, the overlay
# shown unless --startup, the single-instance hand-over, the exact bus names, the
# start-at-login entry, a clean end on SIGTERM, and one instance without a usable bus.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
bin=$(realpath "$1")
new_home

# --- started at login: nothing visible, both windows exist ----------------------------
start_murro "$bin" --startup
wait_for 30 bus_name_owned || fail "the single-instance name never appeared"
wait_for 30 grep -q "start: signed_in=false (startup_launch=true)" "$HOME/.config/murro/murro.log" \
    || fail "no start line in the log"
wait_for 30 both_windows_exist || fail "the windows were not created: $(murro_window_roles)"
[ "$(visible_murro_count)" -eq 0 ] || fail "a window is visible after --startup"
grep -q "indicator: layer-shell not supported here — using plain window" "$HOME/.config/murro/murro.log" \
    || fail "no layer-shell line on X11"
[ -f "$HOME/.config/murro/settings.json" ] || fail "first run did not save the settings"

# --- the bus names, exactly ----------------------------------------------------------
intro=$(gdbus introspect --session --dest "$BUS_NAME" --object-path "$OBJECT_PATH")
echo "$intro" | grep -q "interface org.SingleInstance.DBus {" || fail "interface missing: $intro"
echo "$intro" | tr -s ' \n' ' ' | grep -q "ExecuteCallback(in as argv, in s cwd);" || fail "method signature: $intro"

# --- the start-at-login entry's bytes --------------------------------------------------
expected=$(printf '[Desktop Entry]\nType=Application\nVersion=1.0\nName=murro\nComment=murrostartup script\nExec=%s --startup\nStartupNotify=false\nTerminal=false' "$bin"; echo x)
actual=$(cat "$HOME/.config/autostart/murro.desktop"; echo x)
[ "$expected" = "$actual" ] || fail "autostart entry differs: $actual"

# --- a second launch with --startup changes nothing -------------------------------------
"$bin" --startup || fail "second launch with --startup exited $?"
sleep 1  # a negative check: give a wrongly posted show a moment to happen
[ "$(visible_murro_count)" -eq 0 ] || fail "--startup hand-over showed a window"

# --- a second launch without it brings the overlay forward (bad UTF-8 is fine) --------
"$bin" $'bad-\xff-utf8' || fail "second launch exited $?"
wait_for 15 overlay_visible || fail "the overlay did not come forward"

# --- SIGTERM ends it like Quit ------------------------------------------------------------
kill -TERM "$MURRO_PID"
wait_exit "$MURRO_PID" 15
[ "$EXIT_CODE" -eq 0 ] || fail "SIGTERM exit code $EXIT_CODE"

# --- a normal start shows the overlay; the existing settings are not the first run ---
touch -d '2001-01-01' "$HOME/.config/murro/settings.json"
start_murro "$bin"
wait_for 30 overlay_visible || fail "the overlay is not shown at a normal start"
[ "$(stat -c %Y "$HOME/.config/murro/settings.json")" -lt 1000000000 ] || fail "settings saved on a later run"
grep -q "start: signed_in=false (startup_launch=false)" "$HOME/.config/murro/murro.log" || fail "no second start line"
kill -TERM "$MURRO_PID"
wait_exit "$MURRO_PID" 15

# --- without a usable session bus, the lock file keeps one instance --------------------
log=$HOME/.config/murro/murro.log
starts() { grep -c "start: signed_in=" "$log"; }
before=$(starts)
no_bus=unix:path=$HOME/no-bus
DBUS_SESSION_BUS_ADDRESS=$no_bus "$bin" --startup >"$HOME/no-bus-1.txt" 2>&1 &
first=$!
MURRO_PIDS+=("$first")
wait_for 30 grep -q "keeps this the only instance" "$log" || fail "no lock line: $(tail -3 "$log")"
later=()
for i in 2 3 4; do
    DBUS_SESSION_BUS_ADDRESS=$no_bus "$bin" >"$HOME/no-bus-$i.txt" 2>&1 &
    later+=($!)
done
for p in "${later[@]}"; do
    wait_exit "$p" 30
    [ "$EXIT_CODE" -eq 0 ] || fail "a later launch without the bus exited $EXIT_CODE"
done
told=$(grep -c "murro is already running — this launch ends without handing over its arguments" "$log")
[ "$told" -eq 3 ] || fail "$told launches said they end"
kill -0 "$first" || fail "the running instance ended"
wait_for 30 bash -c "[ \$(grep -c 'start: signed_in=' '$log') -gt $before ]" \
    || fail "the running instance did not start"
[ "$(starts)" -eq $((before + 1)) ] || fail "$(( $(starts) - before )) instances started"
[ "$(stat -c %a "$XDG_RUNTIME_DIR/murro.lock")" = 600 ] || fail "lock file mode"
kill -TERM "$first"
wait_exit "$first" 15
echo "e2e_app: ok"
