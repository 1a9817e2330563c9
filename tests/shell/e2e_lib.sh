# Helpers for the end-to-end scripts: a private HOME, waits on conditions (never fixed
# sleeps for what can be awaited), and murro started in the background.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# wait_for <seconds> <command...>: polls the command until it succeeds.
wait_for() {
    local limit=$1; shift
    local end=$((SECONDS + limit))
    until "$@"; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.1
    done
}

new_home() {
    HOME=$(mktemp -d /tmp/murro-e2e-XXXXXX)
    export HOME
    unset XDG_CONFIG_HOME XDG_DATA_HOME
    export XDG_RUNTIME_DIR=$HOME/run
    mkdir -p "$HOME/.config" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    trap 'cleanup' EXIT
}

MURRO_PIDS=()
cleanup() {
    for p in "${MURRO_PIDS[@]:-}"; do
        [ -n "$p" ] && kill "$p" 2>/dev/null || true
    done
    for p in "${MURRO_PIDS[@]:-}"; do
        [ -n "$p" ] && wait "$p" 2>/dev/null || true
    done
    rm -rf "$HOME"
}

BUS_NAME=app.murro.desktop.SingleInstance
OBJECT_PATH=/app/murro/desktop/SingleInstance

bus_name_owned() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner "$BUS_NAME" 2>/dev/null | grep -q true
}
overlay_visible() { xdotool search --onlyvisible --name '^murro$' >/dev/null 2>&1; }
# The roles of murro's X windows, one per line ("overlay", "indicator").
murro_window_roles() {
    local w
    for w in $(xdotool search --class '^murro$' 2>/dev/null); do
        xprop -id "$w" WM_WINDOW_ROLE 2>/dev/null | sed -n 's/.*= "\(.*\)"/\1/p'
    done | sort
}
both_windows_exist() { [ "$(murro_window_roles | tr '\n' ' ')" = "indicator overlay " ]; }
visible_murro_count() { xdotool search --onlyvisible --class '^murro$' 2>/dev/null | wc -l; }

# start_murro <binary> <args...>: sets MURRO_PID.
start_murro() {
    local bin=$1; shift
    "$bin" "$@" >"$HOME/stdout.txt" 2>"$HOME/stderr.txt" &
    MURRO_PID=$!
    MURRO_PIDS+=("$MURRO_PID")
}

# wait_exit <pid> <seconds>: sets EXIT_CODE; fails when the process outlives the bound.
wait_exit() {
    local pid=$1 limit=$2
    wait_for "$limit" bash -c "! kill -0 $pid 2>/dev/null" || fail "process $pid did not end within ${limit}s"
    set +e
    wait "$pid"
    EXIT_CODE=$?
    set -e
}
