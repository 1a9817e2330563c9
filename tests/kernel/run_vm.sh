#!/usr/bin/env bash
# Boots Debian's kernel in qemu with the check program in an initramfs, and reads the
# serial console: every check the program knows must report PASS, the kernel must not
# panic and the machine must power off within the bound.
#   run_vm.sh CHECK-PROGRAM KERNEL-DIR
# Exit 77 (a skip) only when qemu cannot run at all.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prog=$1 kdir=$2
limit=${MURRO_VM_TIMEOUT:-420}
sanitizer_report='ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|SUMMARY: [A-Za-z]+Sanitizer|runtime error: '

qemu=$(command -v qemu-system-x86_64 || true)
if [ -z "$qemu" ] || ! "$qemu" --version >/dev/null 2>&1; then
    echo "qemu-system-x86_64 cannot run here (scripts/setup installs qemu-system-x86): skipped"
    exit 77
fi
if [ ! -f "$kdir/vmlinuz" ]; then
    echo "FAIL: no kernel image at $kdir/vmlinuz (scripts/setup unpacks it)"
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# MURRO_VM_INITRAMFS: an archive make_initramfs.sh already built for this program.
initramfs=${MURRO_VM_INITRAMFS:-$work/initramfs.cpio}
[ -n "${MURRO_VM_INITRAMFS:-}" ] || "$here/make_initramfs.sh" "$initramfs" "$prog" "$kdir"
expected=$("$prog" --list-checks) || { echo "FAIL: $prog --list-checks did not run"; exit 1; }

accel=(-accel tcg -cpu max)
how=emulation
if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
    accel=(-accel kvm -cpu host)
    how=KVM
fi
echo "booting $(cat "$kdir/.stamp" 2>/dev/null || echo "$kdir/vmlinuz") under $how"

start=$(date +%s.%N)
rc=0
timeout -k 10 "$limit" "$qemu" "${accel[@]}" -m 768 -smp 1 -nographic -no-reboot \
    -kernel "$kdir/vmlinuz" -initrd "$initramfs" \
    -append "console=ttyS0 quiet panic=-1 rdinit=/init" \
    </dev/null >"$work/console.raw" 2>&1 || rc=$?
end=$(date +%s.%N)
tr -d '\r' <"$work/console.raw" >"$work/console.log"

failed=()
case $rc in
    0) ;;
    124 | 137) failed+=("the machine did not power off within ${limit} s") ;;
    *) failed+=("qemu exited with status $rc") ;;
esac
grep -q 'Kernel panic' "$work/console.log" && failed+=("the kernel panicked")
grep -q "VMDONE uptime" "$work/console.log" || failed+=("the checks did not run to the end")
# In a sanitizer build the program's reports reach only the console: the machine has no
# options or report folder of the stage's, and the thread and leak checkers let the
# checks go on and pass after a report.
grep -qE "$sanitizer_report" "$work/console.log" && failed+=("a sanitizer reported")
while read -r name; do
    grep -qx "VMCHECK $name PASS" "$work/console.log" || failed+=("$name: no PASS line")
done <<<"$expected"
while read -r line; do
    failed+=("$line")
done < <(grep '^VMCHECK .* FAIL$' "$work/console.log" || true)

if [ "${#failed[@]}" -gt 0 ]; then
    echo "---- serial console"
    cat "$work/console.log"
    echo "---- failed"
    printf '  %s\n' "${failed[@]}"
    exit 1
fi
grep '^VMCHECK' "$work/console.log"
uptime_at() { sed -n "/$1 uptime [0-9]/{s/.*$1 uptime \([0-9.]*\).*/\1/p;q}" "$work/console.log"; }
boot=$(uptime_at VMBOOT) done_at=$(uptime_at VMDONE)
printf 'under %s: boot to init %s s, all checks done at %s s (guest uptime), %.1f s in all\n' \
    "$how" "$boot" "$done_at" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
