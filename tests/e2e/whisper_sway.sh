#!/usr/bin/env bash
# The whisper.cpp roads once each, for real: murro runs in a headless sway session as an
# unprivileged user, a GTK text field has the focus, the microphone is the test capture
# plugin playing a WAV file, the passes are real whisper.cpp runs of crafted models
# (each answers a chosen text for any audio), and the words reach the field through real
# the session's virtual keyboard. The smoke test (--smoke-dictate) starts the dictation and stops it eight
# seconds later. Skipped (77) where sway, wtype or an unprivileged user is missing.
#
#   whisper_sway.sh MODE MURRO FIELD WHISPER_MODELS TRANSDUCER_MODELS PLUGIN SHIM
#
# MODE "he": Hebrew from the first sample: speech, a pause that ends the utterance, then
# speech still going on when the user stops. Each utterance's interim text is typed and
# replaced by its final text; the last one is heard at the stop.
# MODE "translate": French through the transducer, each typed utterance replaced by the
# translation pass's English.
#
# libgomp's workers sleep while they wait (the program's own setting): with its default
# spinning, a busy machine stretched a pass of these models to tens of seconds and the
# texts came after the stop had given up on them.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
mode=$1
murro=$(realpath "$2")
field_bin=$(realpath "$3")
whisper_models=$(realpath "$4")
transducer_models=$(realpath "$5")
plugin=$(realpath "$6")
shim=$(realpath "$7")

need_sway wtype
need_nobody_reads "$murro" "$whisper_models/hebrew-final.bin"

new_sway_work murro-whisper-sway
work=$SWAY_WORK
models=$work/.local/share/murro/models
mkdir -p "$work/.config/murro" "$models"

# tone_wav OUT SPEC...: 16 kHz mono, each SPEC "tone:SECONDS" (a loud 220 Hz tone) or
# "quiet:SECONDS".
tone_wav() {
    python3 - "$@" <<'PY'
import math, struct, sys, wave
out, frames = sys.argv[1], bytearray()
for spec in sys.argv[2:]:
    kind, secs = spec.split(":")
    for i in range(int(float(secs) * 16000)):
        v = int(12000 * math.sin(2 * math.pi * 220 * i / 16000)) if kind == "tone" else 0
        frames += struct.pack("<h", v)
with wave.open(out, "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000); w.writeframes(bytes(frames))
PY
}

case "$mode" in
he)
    printf '{"speak_language":"he"}' >"$work/.config/murro/settings.json"
    cp "$whisper_models/hebrew-small.bin" "$models/ggml-small.bin"
    cp "$whisper_models/hebrew-final.bin" "$models/ggml-ivrit-turbo.bin"
    tone_wav "$work/in.wav" tone:2.0 quiet:1.5 tone:40
    expected="שלום עולם שלום עולם "
    ;;
translate)
    printf '{"speak_language":"fr","translate_to":"en"}' >"$work/.config/murro/settings.json"
    install_stand_in_model "$transducer_models" "$work"
    cp "$whisper_models/translation.bin" "$models/ggml-small.bin"
    cp "$transducer_models/tones.wav" "$work/in.wav"
    # The recording's words end two utterances ("hello world murro", "hello"), and
    # each typed utterance becomes one translation. Speech heard while the model still
    # loads is taken in as one piece at the start (the start-up backlog), pauses and
    # all, so the recording plays only once the model is loaded: on a busy machine the
    # load outlasted the recording's lead-in and the two utterances became one.
    expected="good morning good morning "
    hold="start_when \"$work/model-loaded\""
    cat >"$work/cue.sh" <<CUE
until grep -qs 'nemotron loaded in' $work/.config/murro/murro.log; do sleep 0.1; done
touch $work/model-loaded
CUE
    smoke_secs=20
    ;;
*) fail "unknown mode $mode" ;;
esac
plugin_microphone "$plugin" "$work/in.wav" "$work" "${hold:-}"

# On a busy machine the field can take tens of seconds to appear and take the focus.
limit=$(smoke_limit "${smoke_secs:-8}")
cat >"$work/inner.sh" <<INNER
: > $work/field.txt
mkfifo $work/keys.fifo $work/acks.fifo
"$field_bin" $work/field.txt $work/keys.fifo $work/acks.fifo >$work/field.log 2>&1 &
field_pid=\$!
wait_file $work/field.txt.ready 90
cue_pid=
[ -e $work/cue.sh ] && { sh $work/cue.sh & cue_pid=\$!; }
MURRO_SMOKE_SECS=${smoke_secs:-8} MURRO_UINPUT_SHIM_OUT=$work/uinput.out LD_PRELOAD=$shim \
    timeout -k 10 $limit dbus-run-session -- "$murro" --startup --smoke-dictate >$work/murro.out 2>&1
echo \$? >$work/murro.exit
end_process \$field_pid
[ -z "\$cue_pid" ] || end_process \$cue_pid
INNER
in_sway 440 "$work/inner.sh"
[ -e "$work/field.txt.ready" ] || fail "the text field never got the focus: $(cat "$work/field.log")"
[ "$(cat "$work/murro.exit")" = 0 ] || fail "murro exited with $(cat "$work/murro.exit"): $(cat "$work/murro.out"); log: $(cat "$work/.config/murro/murro.log" 2>/dev/null)"
got=$(cat "$work/field.txt")
[ "$got" = "$expected" ] || fail "the field holds '$got', not '$expected'; log: $(cat "$work/.config/murro/murro.log")"
echo "e2e_whisper_sway $mode: ok"
