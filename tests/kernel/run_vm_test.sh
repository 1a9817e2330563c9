#!/usr/bin/env bash
# The verdicts of run_vm.sh on the consoles of machines that went wrong: a kernel panic,
# a machine that never powers off, a qemu that fails, a missing or failed result line.
# A qemu stand-in plays each console back (the real boot is the kernel_input_vm test);
# the initramfs is still built for real around the real check program, once for all the
# cases (copying its libraries ten times took minutes on a busy machine).
#   run_vm_test.sh CHECK-PROGRAM
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prog=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/kernel" "$work/nokernel"
touch "$work/kernel/vmlinuz" "$work/kernel/evdev.ko" "$work/kernel/uinput.ko"

cat >"$work/bin/qemu-system-x86_64" <<'STANDIN'
#!/usr/bin/env bash
[ "${FAKE_QEMU_BROKEN:-}" ] && exit 127
[ "$1" = --version ] && { echo "QEMU emulator version 7.2 (stand-in)"; exit 0; }
echo $$ >"$FAKE_QEMU_PID"
sed 's/$/\r/' "$FAKE_QEMU_CONSOLE"
[ "${FAKE_QEMU_HANG:-}" ] && exec sleep 600
exit "${FAKE_QEMU_STATUS:-0}"
STANDIN
chmod 755 "$work/bin/qemu-system-x86_64"

"$here/make_initramfs.sh" "$work/initramfs.cpio" "$prog" "$work/kernel"
checks=$("$prog" --list-checks)
first=$(head -n 1 <<<"$checks")
last=$(tail -n 1 <<<"$checks")
console() { # lines of the console before the result lines, the result lines, lines after
    echo "VMBOOT uptime 2.50"
    sed 's/.*/VMCHECK & PASS/' <<<"$checks"
    echo "VMDONE uptime 9.75"
}
console >"$work/passed"
grep -v "^VMCHECK $last PASS" "$work/passed" >"$work/missing"
sed "s/^VMCHECK $first PASS/VMCHECK $first FAIL/" "$work/passed" >"$work/failed"
printf '%s\n' "VMBOOT uptime 2.50" "VMCHECK $first PASS" >"$work/hung"
{ echo "WARNING: ThreadSanitizer: data race (pid=42)"; cat "$work/passed"; } >"$work/race"
{ cat "$work/passed"; echo "SUMMARY: AddressSanitizer: 64 byte(s) leaked in 1 allocation(s)."; } >"$work/leak"
printf '%s\n' "[    1.914] Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000300" \
    "[    1.915] ---[ end Kernel panic - not syncing: Attempted to kill init! ]---" >"$work/panic"
echo "qemu-system-x86_64: -initrd: could not load initial ram disk" >"$work/refused"

failures=0
# name | console | stand-in environment | kernel dir | exit status | texts the output must hold (;)
while IFS='|' read -r name cons env kdir want text; do
    [ -n "$name" ] || continue
    pidfile="$work/$name.pid"
    rc=0
    env PATH="$work/bin:$PATH" FAKE_QEMU_CONSOLE="$work/$cons" FAKE_QEMU_PID="$pidfile" \
        MURRO_VM_TIMEOUT=3 MURRO_VM_INITRAMFS="$work/initramfs.cpio" $env "$here/run_vm.sh" "$prog" "$work/$kdir" >"$work/$name.out" 2>&1 ||
        rc=$?
    verdict=ok
    [ "$rc" = "$want" ] || verdict="exit status $rc, not $want"
    IFS=';' read -ra texts <<<"$text"
    for t in "${texts[@]}"; do
        grep -qF -- "$t" "$work/$name.out" || verdict="no line with \"$t\""
    done
    if [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
        verdict="the machine is still running"
        kill -9 "$(cat "$pidfile")"
    fi
    if [ "$verdict" = ok ]; then
        echo "ok   $name"
    else
        failures=$((failures + 1))
        echo "FAIL $name: $verdict"
        sed 's/^/    | /' "$work/$name.out"
    fi
done <<CASES
all checks passed|passed||kernel|0|boot to init 2.50 s, all checks done at 9.75 s
a result line missing|missing||kernel|1|$last: no PASS line
a check failed|failed||kernel|1|VMCHECK $first FAIL
a thread-checker report, every check passed|race||kernel|1|a sanitizer reported;WARNING: ThreadSanitizer
a leak report after the checks|leak||kernel|1|a sanitizer reported;SUMMARY: AddressSanitizer
the kernel panicked|panic||kernel|1|the kernel panicked;end Kernel panic
the machine never powered off|hung|FAKE_QEMU_HANG=1|kernel|1|did not power off within 3 s;the checks did not run to the end;VMCHECK $first PASS
qemu refused to start|refused|FAKE_QEMU_STATUS=1|kernel|1|qemu exited with status 1;could not load initial ram disk
no kernel unpacked|passed||nokernel|1|FAIL: no kernel image at
qemu cannot run|passed|FAKE_QEMU_BROKEN=1|kernel|77|cannot run here
CASES
[ "$failures" -eq 0 ]
