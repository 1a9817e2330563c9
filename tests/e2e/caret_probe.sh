#!/usr/bin/env bash
# The built program's --caret-probe run in a private HOME: START, 2N probe lines, END,
# exit 0, nothing on standard output, the product directory and the log owner-only, and
# a linked log refused with one notice.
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

# The log is owner-only under a umask that takes nothing away, and an older log that
# others could read is narrowed by the next run.
(umask 000; env -i "${sanitizer_vars[@]}" HOME="$home" PATH="$PATH" "$murro" --caret-probe 0)
[ "$(stat -c %a "$log")" = 600 ] || { echo "log mode $(stat -c %a "$log")"; exit 1; }
chmod 644 "$log"
env -i "${sanitizer_vars[@]}" HOME="$home" PATH="$PATH" "$murro" --caret-probe 0
[ "$(stat -c %a "$log")" = 600 ] || { echo "wide log kept $(stat -c %a "$log")"; exit 1; }

# A log that is a link is not written through; the process says why, once, however
# many lines it drops.
rm "$log"
echo kept >"$home/victim"
ln -s "$home/victim" "$log"
err=$(env -i "${sanitizer_vars[@]}" HOME="$home" PATH="$PATH" "$murro" --caret-probe 1 2>&1 >/dev/null)
[ "$(cat "$home/victim")" = kept ] || { echo "written through the link"; exit 1; }
told=$(grep -c "^murro: $log is a symbolic link; log lines are not written to it" <<<"$err" || true)
[ "$told" -eq 1 ] || { echo "told $told times: $err"; exit 1; }
echo "caret probe: ok"
