#!/usr/bin/env bash
# run_fuzz.sh FUZZER RUNS [SEED_CORPUS]: a bounded libFuzzer run that fails on any crash,
# leak or sanitizer report. New inputs go to a scratch corpus; the seeds are read only.
# The run ends after RUNS inputs or 150 s, whichever comes first: a busy machine tries
# fewer inputs instead of running past the test's limit (300 s).
set -euo pipefail
fuzzer=$1 runs=$2 seeds=${3:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
args=(-runs="$runs" -seed=1 -max_len=4096 -rss_limit_mb=2048 -timeout=10 -max_total_time=150 "$scratch")
[ -n "$seeds" ] && args+=("$seeds")
cd "$scratch"
exec "$fuzzer" "${args[@]}"
