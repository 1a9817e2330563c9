#!/usr/bin/env bash
# On a Wayland compositor with layer-shell (headless sway, run as an unprivileged user
# because sway refuses root), layer_shell_test sees the indicator become a layer-shell
# overlay surface. Skipped (77) where sway or an unprivileged user is not available.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/e2e_lib.sh"
test_bin=$(realpath "$1")

command -v sway >/dev/null || { echo "skip: no sway"; exit 77; }
[ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && command -v runuser >/dev/null \
    || { echo "skip: needs root to run sway as an unprivileged user"; exit 77; }

runuser -u nobody -- test -x "$test_bin" || { echo "skip: the build tree is not reachable for nobody"; exit 77; }

work=$(mktemp -d /tmp/murro-sway-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run"
printf 'output HEADLESS-1 resolution 1280x800\n' >"$work/sway.cfg"
chown -R nobody:nogroup "$work"
chmod 700 "$work/run"
chmod 755 "$work"

cat >"$work/inner.sh" <<INNER
#!/usr/bin/env bash
export HOME=$work XDG_RUNTIME_DIR=$work/run
export WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1
unset DISPLAY
sway -c $work/sway.cfg >$work/sway.log 2>&1 &
sway_pid=\$!
for i in \$(seq 100); do [ -S $work/run/wayland-1 ] && break; sleep 0.1; done
[ -S $work/run/wayland-1 ] || { echo "sway did not start"; kill \$sway_pid; exit 2; }
WAYLAND_DISPLAY=wayland-1 GDK_BACKEND=wayland dbus-run-session -- "$test_bin" >$work/test.out 2>&1
echo \$? >$work/test.rc
kill \$sway_pid
wait \$sway_pid 2>/dev/null
exit 0
INNER
chmod 755 "$work/inner.sh"
timeout 90 runuser -u nobody -- "$work/inner.sh" || fail "the sway run failed: $(tail -5 "$work/sway.log")"
grep -v "^dbus-daemon" "$work/test.out" | grep -E "layer-shell:|OK|FAILED|Failure|Expected|Which" || true
grep -q "layer-shell: yes" "$work/test.out" || fail "layer-shell not offered under sway"
[ "$(cat "$work/test.rc")" = 0 ] || fail "layer_shell_test failed under sway"
echo "e2e_layer_shell: ok"
