#!/usr/bin/env bash
# murro preloads the transducer at start when its four files are present (here a small
# stand-in model), and preloads nothing for Hebrew without the whisper model.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e_lib.sh"
bin=$(realpath "$1")
models=$(realpath "$2")
new_home
log=$HOME/.config/murro/murro.log
install_stand_in_model "$models"

start_murro "$bin" --startup
wait_for 60 grep -q "nemotron loaded in" "$log" || fail "no preload: $(cat "$log")"
kill -TERM "$MURRO_PID"
wait_exit "$MURRO_PID" 15

: > "$log"
mkdir -p "$HOME/.config/murro"
printf '{"speak_language":"he"}' > "$HOME/.config/murro/settings.json"
start_murro "$bin" --startup
wait_for 30 grep -q "start: signed_in=false" "$log" || fail "no start line"
sleep 2  # a negative check: a wrongly started preload would log within this time
grep -q "nemotron" "$log" && fail "Hebrew without ggml-small.bin preloaded the transducer"
kill -TERM "$MURRO_PID"
wait_exit "$MURRO_PID" 15
echo "e2e_preload: ok"
