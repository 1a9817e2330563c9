#!/usr/bin/env bash
# The WAV transcription tool prints each chunk and the whole text of the tones stand-in.
set -euo pipefail
tool=$1 models=$2
export XDG_CONFIG_HOME=$(mktemp -d)
trap 'rm -rf "$XDG_CONFIG_HOME"' EXIT
out=$("$tool" "$models/tones" "$models/tones/tones.wav" en-US)
echo "$out"
grep -qxF 'text: " hello world murro hello"' <<<"$out"
[ "$(grep -c '^chunk ' <<<"$out")" -eq 8 ]
grep -q 'nemotron loaded in ' "$XDG_CONFIG_HOME/murro/murro.log"
