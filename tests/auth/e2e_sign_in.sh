#!/usr/bin/env bash
# Sign-in as a user does it, in the real program on a private display and bus, inside a
# private network namespace (the sign-in port is fixed): the overlay comes up in its
# sign-in view, a click on its sign-in button opens the "browser" (a stand-in first on
# PATH as xdg-open), which follows the portal's redirect back to 127.0.0.1:8765; the key
# from the token endpoint (a loopback HTTPS stand-in) is stored and the overlay leaves
# the sign-in view for home (a file-fed microphone and the model's files are present).
# Then the signed-in user dictates with auto-tidy on: the program starts again with the
# stored key, its smoke dictation types the stand-in recogniser's words (wtype and the
# virtual keyboard are stand-ins that record), and at the stop the service's rewrite
# replaces the typed words in place.
#
# Usage: e2e_sign_in.sh MURRO_LOOPBACK SERVICE_SERVER STAND-IN-MODEL-DIR PCM-PLUGIN UINPUT-SHIM
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
bin=$(realpath "$1")
server=$(realpath "$2")
models=$(realpath "$3")
plugin=$(realpath "$4")
shim=$(realpath "$5")
new_home
export MURRO_WEBKIT_CONSOLE=1
config=$HOME/.config/murro

# The web service: its origin and CA come on its first line; it runs until its input
# closes, then lists the requests it received.
coproc SERVICE { "$server" >"$HOME/service.out"; }
MURRO_PIDS+=("$SERVICE_PID")
wait_for 60 grep -q '^ready ' "$HOME/service.out" || fail "the service stand-in did not start"
read -r ready origin ca <"$HOME/service.out"
export MURRO_TEST_SERVICE_ORIGIN=$origin MURRO_TEST_SERVICE_CA=$ca

# Microphone and model, so that signing in leads to home.
install_stand_in_model "$models"
file_microphone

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
echo "sign-in: ok"

# The signed-in dictation. One utterance, "hello world" (a 500 Hz and a 1500 Hz burst of
# one recogniser chunk each), then quiet; the stop comes before the segment is old
# enough for a batch of its own, so the flush at the stop takes it.
/usr/bin/python3 - "$HOME/speech.wav" <<'PY'
import math, struct, sys, wave
chunk, rate = 8960, 16000
samples = []
for hz in (500.0, None, 1500.0) + (None,) * 6:
    samples += [0.0] * chunk if hz is None else \
        [0.5 * math.sin(2 * math.pi * hz * i / rate) for i in range(chunk)]
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
    w.writeframes(b"".join(struct.pack("<h", round(s * 32767)) for s in samples))
PY
cat >"$HOME/.asoundrc" <<ASOUND
pcm_type.murrotest { lib "$plugin" }
pcm.!default { type murrotest file "$HOME/speech.wav" format "S16_LE" channels 1 rate 16000 pace true end "silence" }
ASOUND
sed -i 's/"auto_tidy": *false/"auto_tidy": true/' "$config/settings.json"
grep -q '"auto_tidy": *true' "$config/settings.json" || fail "settings: $(cat "$config/settings.json")"
ln -s "$here/../support/stand_in_wtype.sh" "$HOME/bin/wtype"
export MURRO_UINPUT_SHIM_OUT=$HOME/keys.bin MURRO_WTYPE_LOG=$HOME/wtype.log MURRO_SMOKE_SECS=4
: >"$MURRO_WTYPE_LOG"
LD_PRELOAD=$shim start_murro "$bin" --startup --smoke-dictate
wait_exit "$MURRO_PID" 120
log=$config/murro.log
[ "$EXIT_CODE" -eq 0 ] || fail "exit code $EXIT_CODE: $(console) $(cat "$log")"
grep -q "smoke: stopped, flush window over" "$log" || fail "no smoke run: $(cat "$log")"
grep -q "flush FAILED\|flush: skipped" "$log" && fail "the flush failed: $(cat "$log")"
field=$(/usr/bin/python3 "$here/../support/replay_keys.py" "$HOME/keys.bin" "$MURRO_WTYPE_LOG")
[ "$field" = "Hello, world. " ] || fail "the field holds '$field'; log: $(cat "$log")"

service_pid=$SERVICE_PID
exec {SERVICE[1]}>&-
wait_exit "$service_pid" 30
chat=$(grep '^chat ' "$HOME/service.out") || fail "no rewrite was asked for: $(cat "$HOME/service.out")"
[ "$(printf '%s\n' "$chat" | wc -l)" -eq 1 ] || fail "more than one rewrite: $chat"
case "$chat" in
"chat Bearer E2E-KEY | "*'"userInput":"hello world\n\n'*) ;;
*) fail "rewrite request: $chat" ;;
esac
echo "sign-in e2e: ok"
