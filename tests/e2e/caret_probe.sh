#!/usr/bin/env bash
# The built program's --caret-probe run in a private HOME: START, 2N probe lines, END,
# exit 0, nothing on standard output, and the product directory created owner-only.
set -euo pipefail
source "$(dirname "$0")/../support/e2e_lib.sh"
mapfile -t sanitizer_vars < <(sanitizer_env)
murro=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

out=$(env -i "${sanitizer_vars[@]}" HOME="$home" PATH="$PATH" "$murro" --mic-probe --caret-probe 1)
[ -z "$out" ] || { echo "unexpected output: $out"; exit 1; }

log="$home/.config/murro/murro.log"
mapfile -t lines < "$log"
[ "${#lines[@]}" -eq 4 ] || { echo "expected 4 lines, got ${#lines[@]}"; cat "$log"; exit 1; }
re='^\[[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\] '
expect=("caret-probe: START"
        "caret-probe: caret probing is Windows-only (no UIA here)"
        "caret-probe: caret probing is Windows-only (no UIA here)"
        "caret-probe: END")
for i in 0 1 2 3; do
    [[ ${lines[$i]} =~ $re ]] || { echo "bad prefix: ${lines[$i]}"; exit 1; }
    [ "${lines[$i]:11}" = "${expect[$i]}" ] || { echo "line $i: ${lines[$i]}"; exit 1; }
done
[ "$(stat -c %a "$home/.config/murro")" = 700 ] || { echo "config dir not 0700"; exit 1; }

# N = 0: START then END at once; the flag alone as the last argument gives N = 10 (not run).
rm "$log"
env -i "${sanitizer_vars[@]}" HOME="$home" PATH="$PATH" "$murro" --caret-probe 0
[ "$(cut -c12- "$log")" = $'caret-probe: START\ncaret-probe: END' ] || { cat "$log"; exit 1; }
echo "caret probe: ok"
