#!/usr/bin/env bash
# Builds what the whisper benchmark needs and runs it: bench/whisper/run.sh [build-dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$top/build}")
cmake --build "$build" --target whisper_bench whisper_bench_model whisper_cli_reference
exec "$build/bin/whisper_bench" --cli "$build/whisper-cli-reference/bin/whisper-cli" --reps "${REPS:-5}"
