#!/usr/bin/env bash
# gui_session.sh COMMAND...: runs COMMAND on a private X display and session bus.
# Xvfb picks its own free display number (-displayfd), so GUI tests running in parallel
# never race for the same one as "xvfb-run -a" can.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/support/e2e_lib.sh"

# How long Xvfb may take to name its display. It starts in about 2 s on a quiet machine
# (most of it mapping Mesa's libraries and compiling the keymap in a child process), and
# in over 40 s beside a full parallel test run and builds. An Xvfb that fails closes its
# end of the pipe and is reported at once, so the bound only ever waits on a server that
# is still starting. The GUI tests' CTest limits include it (cmake/testing.cmake).
x_start_bound=120

xauth_dir=$(mktemp -d)
fifo=$xauth_dir/displayfd
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$fifo" 2>"$xauth_dir/xvfb.log" &
xvfb_pid=$!
# A server still starting acts on TERM only once it has started: end_process kills it
# after its grace period rather than waiting on it without a bound.
end_x_server() {
    end_process "$xvfb_pid"
    rm -rf "$xauth_dir"
}
trap end_x_server EXIT
display=
read_status=0
read -r -t "$x_start_bound" display <"$fifo" || read_status=$?
if [ -z "$display" ]; then
    if [ "$read_status" -gt 128 ]; then
        echo "gui_session: Xvfb did not start within ${x_start_bound}s" >&2
    else
        echo "gui_session: Xvfb did not start" >&2
    fi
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
