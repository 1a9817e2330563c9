#!/usr/bin/env bash
# A polite end in the middle of a dictation (SIGTERM, as a log-out, a shutdown or kill
# sends, or the tray's Quit): the program stops the dictation as the hotkey would, and
# before it exits the open utterance is finished and typed and the session's WAV file is
# written whole. The dictation is the smoke test's; wtype and the virtual keyboard are
# stand-ins that record.
#   signal_stop.sh MURRO STAND-IN-MODEL-DIR PCM-PLUGIN UINPUT-SHIM [TERM|Quit]
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
bin=$(realpath "$1")
models=$(realpath "$2")
plugin=$(realpath "$3")
shim=$(realpath "$4")
how=${5:-TERM}
new_home
config=$HOME/.config/murro
log=$config/murro.log
install_stand_in_model "$models"

# "hello" (a 500 Hz burst filling one recogniser chunk, after a short onset), then a
# murmur that keeps the voice gate open: the utterance is still open when the end comes,
# so only the stop can finish it. The recogniser hears " world" in some of the murmur's
# chunks, so how long the utterance has grown by then depends on how soon the end comes.
/usr/bin/python3 - "$HOME/speech.wav" <<'PY'
import math, struct, sys, wave
rate, period, chunk = 16000, 1600, 8960
s = [0.0] * 16000
def tone(hz, n, duty=1.0):
    start = len(s)
    for i in range(n):
        on = duty >= 1.0 or (start + i) % period < duty * period
        s.append(0.5 * math.sin(2 * math.pi * hz * i / rate) if on else 0.0)
s.extend([0.0] * 4800)
tone(500.0, 800)
s.extend([0.0] * (16000 + chunk - len(s)))
tone(500.0, chunk)
tone(1500.0, rate * 120, 0.25)
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
    w.writeframes(b"".join(struct.pack("<h", round(x * 32767)) for x in s))
PY
plugin_microphone "$plugin" "$HOME/speech.wav"

mkdir -p "$HOME/bin"
ln -s "$here/../support/stand_in_wtype.sh" "$HOME/bin/wtype"
export PATH=$HOME/bin:$PATH
export MURRO_UINPUT_SHIM_OUT=$HOME/keys.bin MURRO_WTYPE_LOG=$HOME/wtype.log MURRO_SMOKE_SECS=600
: >"$MURRO_WTYPE_LOG"
LD_PRELOAD=$shim start_murro "$bin" --startup --smoke-dictate
hello=$(printf hello | base64)
typed_hello() { grep -qF "$hello" "$MURRO_WTYPE_LOG"; }
wait_for 120 typed_hello || fail "nothing typed: $(cat "$log" 2>/dev/null)"

if [ "$how" = Quit ]; then
    # A stand-in StatusNotifier host the tray registers with; it clicks "Quit".
    /usr/bin/python3 "$here/../shell/sni_host.py" Quit >"$HOME/host.txt" 2>"$HOME/host.err" &
    host=$!
    wait_for 60 bash -c "! kill -0 $host 2>/dev/null" || fail "the host saw no tray item"
    wait "$host" || fail "the host failed: $(cat "$HOME/host.txt" "$HOME/host.err")"
else
    kill -"$how" "$MURRO_PID"
fi
wait_exit "$MURRO_PID" 60
[ "$EXIT_CODE" -eq 0 ] || fail "exit code $EXIT_CODE: $(cat "$HOME/stderr.txt") $(cat "$log")"
field=$(/usr/bin/python3 "$here/../support/replay_keys.py" "$HOME/keys.bin" "$MURRO_WTYPE_LOG")
# Finished: its text typed whole, with the space that ends an utterance.
[[ "$field" =~ ^hello(\ world)*\ $ ]] || fail "the field holds '$field'; log: $(cat "$log")"
grep -qE "\] exit: (SIG)?$how\$" "$log" || fail "the $how was not seen: $(cat "$log")"
grep -qF "stopped: segments=1 pending=1" "$log" || fail "the session did not finish: $(cat "$log")"

# The WAV file is in place, whole (its header agrees with its size), and no temporary
# file is left beside it.
wav=$config/last-session.wav
[ -f "$wav" ] || fail "no WAV file: $(ls -A "$config")"
/usr/bin/python3 - "$wav" <<'PY' || fail "the WAV file is not whole"
import os, struct, sys
data = open(sys.argv[1], "rb").read()
riff, = struct.unpack_from("<I", data, 4)
size, = struct.unpack_from("<I", data, 40)
assert data[:4] == b"RIFF" and data[36:40] == b"data", data[:44]
assert riff == len(data) - 8 and size == len(data) - 44 and size > 0, (riff, size, len(data))
PY
left=$(ls -A "$config" | grep '^\.last-session' || true)
[ -z "$left" ] || fail "temporary files left: $left"
echo "e2e_signal_stop ($how): ok"
