#!/usr/bin/env bash
# Builds the initramfs of the input-test machine: busybox, the kernel's evdev and uinput
# modules, the check program with every shared library ldd lists for it, a wl-copy
# stand-in, and an init that runs the checks and powers off.
#   make_initramfs.sh OUT.cpio CHECK-PROGRAM KERNEL-DIR
# The archive is left uncompressed: unpacking gzip under emulation costs seconds.
set -euo pipefail
out=$1 prog=$2 kdir=$3
busybox=/bin/busybox

[ -x "$busybox" ] || { echo "make_initramfs: $busybox missing (busybox-static)" >&2; exit 1; }
for f in evdev.ko uinput.ko; do
    [ -f "$kdir/$f" ] || { echo "make_initramfs: $kdir/$f missing (run scripts/setup)" >&2; exit 1; }
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
# mktemp's 0700 would become the machine's root directory, closed to every user but root.
chmod 755 "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,modules,checks}
cp "$busybox" "$root/bin/busybox"
cp "$kdir/evdev.ko" "$kdir/uinput.ko" "$root/modules/"
cp "$prog" "$root/checks/kernel_vm_checks"
# Debug sections only make the archive larger.
strip --strip-debug "$root/checks/kernel_vm_checks" 2>/dev/null || true

# The libraries at the paths the dynamic loader will look at (symlinks resolved).
ldd "$prog" | awk '/=> \// { print $3 } /^[ \t]*\/[^ ]+ \(/ { print $1 }' | sort -u |
    while read -r lib; do
        mkdir -p "$root$(dirname "$lib")"
        cp -L "$lib" "$root$lib"
    done

# wtype is absent on purpose, so typed text goes the paste way through wl-copy.
cat > "$root/bin/wl-copy" <<'STANDIN'
#!/bin/sh
cat > /tmp/clipboard
STANDIN
chmod 755 "$root/bin/wl-copy"

cat > "$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
export PATH=/bin:/sbin:/usr/bin:/usr/sbin HOME=/tmp/home LANG=C.UTF-8
mkdir -p "$HOME"
# Nothing may load a module behind the checks' back: uinput comes when they say so.
echo /bin/false > /proc/sys/kernel/modprobe
echo "VMBOOT uptime $(cut -d' ' -f1 /proc/uptime)"
insmod /modules/evdev.ko || echo "VMCHECK insmod.evdev FAIL"
/checks/kernel_vm_checks --gtest_filter='WithoutUinput.*'
insmod /modules/uinput.ko || echo "VMCHECK insmod.uinput FAIL"
/checks/kernel_vm_checks --gtest_filter='-WithoutUinput.*'
echo "VMDONE uptime $(cut -d' ' -f1 /proc/uptime)"
poweroff -f
INIT
chmod 755 "$root/init"

(cd "$root" && find . | LC_ALL=C sort | "$busybox" cpio -o -H newc -R 0:0 2>/dev/null) > "$out"
