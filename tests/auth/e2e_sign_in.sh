#!/usr/bin/env bash
# Sign-in as a user does it, in the real program on a private display and bus, inside a
# private network namespace (the sign-in port is fixed): the overlay comes up in its
# sign-in view, a click on its sign-in button opens the "browser" (a stand-in first on
# PATH as xdg-open), which follows the portal's redirect back to 127.0.0.1:8765; the key
# from the token endpoint (a loopback HTTPS stand-in) is stored and the overlay leaves
# the sign-in view for home (a file-fed microphone and the model's files are present).
#
# Usage: e2e_sign_in.sh MURRO_LOOPBACK SERVICE_SERVER STAND-IN-MODEL-DIR
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../shell/e2e_lib.sh"
bin=$(realpath "$1")
server=$(realpath "$2")
models=$(realpath "$3")
new_home
export MURRO_WEBKIT_CONSOLE=1
config=$HOME/.config/murro

# The web service: its origin and CA come back on the first line.
coproc SERVICE { "$server"; }
MURRO_PIDS+=("$SERVICE_PID")
read -r -t 60 ready origin ca <&"${SERVICE[0]}" || fail "the service stand-in did not start"
[ "$ready" = ready ] || fail "service stand-in: $ready"
export MURRO_TEST_SERVICE_ORIGIN=$origin MURRO_TEST_SERVICE_CA=$ca

# Microphone and model, so that signing in leads to home.
dest=$HOME/.local/share/murro/models/nemotron-multi
mkdir -p "$dest"
cp "$models"/{encoder.onnx,encoder.onnx.data,decoder_joint.onnx,tokenizer.model} "$dest/"
head -c 64000 /dev/zero >"$HOME/mic.raw"
cat >"$HOME/.asoundrc" <<ASOUND
pcm.!default { type asym capture.pcm "cap" playback.pcm "null" }
pcm.cap { type file slave.pcm "null" file "/dev/null" infile "$HOME/mic.raw" format "raw" }
ASOUND

# The browser.
mkdir -p "$HOME/bin"
ln -s "$here/stand_in_browser.py" "$HOME/bin/xdg-open"
export PATH=$HOME/bin:$PATH
export MURRO_BROWSER_LOG=$HOME/browser.log MURRO_BROWSER_CA=$ca MURRO_BROWSER_MODE=full

console() { cat "$HOME/stdout.txt" "$HOME/stderr.txt" 2>/dev/null; }
said() { console | grep -qF -- "$1"; }

start_murro "$bin"
wait_for 60 overlay_visible || fail "the overlay is not shown"
wait_for 60 said "overlay: view signin" || fail "no sign-in view: $(console)"
win=$(xdotool search --onlyvisible --name '^murro$' | head -n 1)
# The page lays out after the view is chosen; click once its green button is painted.
wait_for 30 /usr/bin/python3 "$here/click_green_button.py" "$win" >/dev/null \
    || fail "no sign-in button to click"

wait_for 90 test -s "$config/token" || fail "no token stored: $(cat "$HOME/browser.log" 2>/dev/null) $(console)"
[ "$(cat "$config/token")" = E2E-KEY ] || fail "token: $(cat "$config/token")"
[ "$(cat "$HOME/.local/share/murro/token.bak")" = E2E-KEY ] || fail "no backup token"
grep -q '^launched xdg-open https://127.0.0.1:[0-9]*/oauth/authorize?response_type=code&client_id=murro-desktop&' \
    "$HOME/browser.log" || fail "browser log: $(cat "$HOME/browser.log")"
grep -q '^favicon 404 ' "$HOME/browser.log" || fail "favicon: $(cat "$HOME/browser.log")"
grep -q '^redirect 200 text/html;charset=utf-8 ' "$HOME/browser.log" || fail "redirect: $(cat "$HOME/browser.log")"
wait_for 60 said "overlay: view home" || fail "home was not reached: $(console)"
if console | grep -E "CONSOLE" | grep -Ei "error|exception|unhandled|rejection"; then
    fail "a page reported an error"
fi

kill -TERM "$MURRO_PID"
wait_exit "$MURRO_PID" 15
exec {SERVICE[1]}>&-
echo "sign-in e2e: ok"
