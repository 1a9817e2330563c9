#!/usr/bin/env bash
# gui_session.sh COMMAND...: runs COMMAND on a private X display and session bus.
# Xvfb picks its own free display number (-displayfd), so GUI tests running in parallel
# never race for the same one as "xvfb-run -a" can.
set -euo pipefail
xauth_dir=$(mktemp -d)
fifo=$xauth_dir/displayfd
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$fifo" 2>"$xauth_dir/xvfb.log" &
xvfb_pid=$!
cleanup() {
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    rm -rf "$xauth_dir"
}
trap cleanup EXIT
display=
if ! read -r -t 30 display <"$fifo" || [ -z "$display" ]; then
    echo "gui_session: Xvfb did not start" >&2
    cat "$xauth_dir/xvfb.log" >&2
    exit 1
fi
export DISPLAY=":$display"
unset WAYLAND_DISPLAY
set +e
dbus-run-session -- "$@"
status=$?
set -e
exit "$status"
