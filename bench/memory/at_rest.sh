#!/usr/bin/env bash
# Memory at rest: murro signed in, started as at login (both windows hidden), no speech
# model present. Prints the proportional set size (PSS) of each process in murro's
# process tree and their sum, once the sum has settled. Runs on a private X display and
# bus:  bench/memory/at_rest.sh [build-dir]
# Goal: under 200 MB in total.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$top/build}")
bin=$build/bin/murro
[ -x "$bin" ] || { echo "no $bin: build the murro target first" >&2; exit 2; }

if [ -z "${MURRO_AT_REST_INNER:-}" ]; then
    MURRO_AT_REST_INNER=1 exec "$top/tests/gui_session.sh" "$0" "$build"
fi

source "$top/tests/support/e2e_lib.sh"
new_home
config=$HOME/.config/murro
mkdir -p "$config" && chmod 700 "$config"
(umask 077 && printf 'bench-key\n' >"$config/token")
file_microphone

# The process and all its descendants, one pid per line.
tree() {
    local pids=("$1") i=0 p
    while [ "$i" -lt "${#pids[@]}" ]; do
        for p in $(ps -o pid= --ppid "${pids[$i]}" 2>/dev/null); do pids+=("$p"); done
        i=$((i + 1))
    done
    printf '%s\n' "${pids[@]}"
}
pss_kb() { awk '/^Pss:/ { print $2; exit }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
total_kb() {
    local sum=0 p
    for p in $(tree "$MURRO_PID"); do sum=$((sum + $(pss_kb "$p"))); done
    echo "$sum"
}

start_murro "$bin" --startup
wait_for 60 grep -qs "start: signed_in=true" "$config/murro.log" \
    || fail "murro did not start: $(cat "$HOME/stderr.txt")"

# Settled: three samples two seconds apart within 1 MB of each other (at most two minutes).
prev=-1 steady=0
for _ in $(seq 60); do
    sleep 2
    now=$(total_kb)
    if [ "$prev" -ge 0 ] && [ $((now > prev ? now - prev : prev - now)) -lt 1024 ]; then
        steady=$((steady + 1))
        [ "$steady" -ge 2 ] && break
    else
        steady=0
    fi
    prev=$now
done

echo "process PSS at rest (both windows hidden, no model loaded):"
sum=0
for p in $(tree "$MURRO_PID"); do
    kb=$(pss_kb "$p")
    sum=$((sum + kb))
    awk -v p="$p" -v c="$(ps -o comm= -p "$p" 2>/dev/null || echo '?')" -v kb="$kb" \
        'BEGIN { printf "  %-8s %-28s %8.1f MB\n", p, c, kb / 1024 }'
done
awk -v kb="$sum" 'BEGIN { printf "total PSS: %.1f MB (goal: under 200 MB)\n", kb / 1024 }'
kill -TERM "$MURRO_PID"
wait_exit "$MURRO_PID" 15
