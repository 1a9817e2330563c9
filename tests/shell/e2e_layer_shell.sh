#!/usr/bin/env bash
# On a Wayland compositor with layer-shell (headless sway), layer_shell_test sees the
# indicator become a layer-shell overlay surface, and a screenshot (grim) shows where
# the compositor put it. Skipped (77) where sway, grim or an unprivileged user is not
# available.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
test_bin=$(realpath "$1")

need_sway grim
runuser -u nobody -- test -x "$test_bin" || { echo "skip: the build tree is not reachable for nobody"; exit 77; }

new_sway_work murro-sway
work=$SWAY_WORK
cat >"$work/inner.sh" <<INNER
dbus-run-session -- "$test_bin" >$work/test.out 2>&1
echo \$? >$work/test.rc
INNER
in_sway 90 "$work/inner.sh"
grep -v "^dbus-daemon" "$work/test.out" | grep -E "layer-shell:|indicator painted|OK|FAILED|Failure|Expected|Which" || true
grep -q "layer-shell: yes" "$work/test.out" || fail "layer-shell not offered under sway"
[ "$(cat "$work/test.rc")" = 0 ] || fail "layer_shell_test failed under sway"
echo "e2e_layer_shell: ok"
