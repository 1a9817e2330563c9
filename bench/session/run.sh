#!/usr/bin/env bash
# Builds what the session benchmark needs and runs it on two cores (taskset -c 0,1):
#   bench/session/run.sh [build-dir] [minutes]        (MODELS="tones heavy" by default)
# - tones: the stand-in whose words are known, so every utterance is committed and the
#   latencies of partial and final text are measured on each one;
# - heavy: real cache shapes and ~2.4 GB of weights (generated on first use), for the
#   cold and warm start, the recogniser's real-time factor and the audio queue depth.
#   Its decoder emits only blanks, so it commits nothing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$top/build}")
minutes=${2:-5}
models=${MODELS:-tones heavy}
targets=(session_bench transducer_test_models)
case " $models " in *" heavy "*) targets+=(transducer_heavy_model) ;; esac
cmake --build "$build" --target "${targets[@]}"
for model in $models; do
    case "$model" in
        heavy | tones) dir=$build/transducer-models/$model ;;
        *) dir=$model ;;
    esac
    echo "== $model"
    taskset -c 0,1 "$build/bin/session_bench" --model "$dir" --minutes "$minutes"
    echo
done
