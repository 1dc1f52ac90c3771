#!/usr/bin/env bash
# Builds the qemu guest that runs the freshly built driver on the kernel's
# own serial drivers: Debian's kernel image and busybox-static, taken with
# `apt-get download` and unpacked (never installed), and an initramfs with
# busybox, zarndrv and the libraries ldd lists, the modules for the USB
# adapter and the 9p share, and an init that runs /share/guest.sh from the
# share and powers off.
#
#   scripts/qemu-guest.sh [BUILD_DIR]    (default build/)
#
# Writes BUILD_DIR/qemu/vmlinuz and BUILD_DIR/qemu/initramfs.cpio; the
# packages are kept in BUILD_DIR/qemu/debs. Exits 77, with one line saying
# why, when the packages cannot be had.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
out=$build/qemu
mkdir -p "$out/debs"

skip() { echo "qemu-guest: $*" >&2; exit 77; }

# One builder at a time (the tests start in parallel); nothing to do while
# the guest is newer than the driver and this script.
exec 8>"$out/lock"
flock 8
if [ "$out/initramfs.cpio" -nt "$build/zarndrv" ] && [ "$out/initramfs.cpio" -nt "$0" ] && [ -e "$out/vmlinuz" ]; then
  exit 0
fi

# The kernel package the metapackage names today, and busybox.
kernel=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n1)
[ -n "$kernel" ] || skip "apt-cache names no kernel image for linux-image-amd64 (run apt-get update)"
if ! ls "$out/debs/$kernel"_*.deb >/dev/null 2>&1 || ! ls "$out"/debs/busybox-static_*.deb >/dev/null 2>&1; then
  rm -f "$out"/debs/*.deb
  (cd "$out/debs" && apt-get download -q "$kernel" busybox-static >/dev/null 2>&1) ||
    skip "apt-get download $kernel busybox-static failed"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$out/debs/$kernel"_*.deb "$work/k"
dpkg-deb -x "$out"/debs/busybox-static_*.deb "$work/bb"
cp "$work"/k/boot/vmlinuz-* "$out/vmlinuz"
modules=$(ls -d "$work"/k/lib/modules/*)

root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,share,lib/modules,etc}
cp "$work/bb/bin/busybox" "$root/bin/busybox"

# The driver and every library it loads, at the paths ldd gives.
cp "$build/zarndrv" "$root/bin/zarndrv"
ldd "$build/zarndrv" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) .*/\1/p' | while read -r lib; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done

# Modules with what they depend on, in load order (the .ko files name their
# dependencies in their .modinfo section; modules.dep is made at install).
python3 - "$modules" "$root/lib/modules" <<'EOF'
import os, re, shutil, sys
tree, dest = sys.argv[1], sys.argv[2]
paths = {}
for d, _, files in os.walk(tree):
    for f in files:
        if f.endswith(".ko"):
            paths[f[:-3].replace("-", "_")] = os.path.join(d, f)
def depends(name):
    data = open(paths[name], "rb").read()
    m = re.search(rb"(?:^|\0)depends=([^\0]*)", data)
    return [n.replace("-", "_") for n in m.group(1).decode().split(",") if n] if m else []
order = []
def add(name):
    if name in order or name not in paths:
        return
    for dep in depends(name):
        add(dep)
    order.append(name)
# USB host controller, the FTDI adapter, the 9p share over virtio.
for name in ["xhci_pci", "ftdi_sio", "virtio_pci", "9pnet_virtio", "9p"]:
    if name not in paths:
        sys.exit(f"qemu-guest: the kernel has no module {name}")
    add(name)
with open(os.path.join(dest, "order"), "w") as f:
    for name in order:
        shutil.copy(paths[name], os.path.join(dest, name + ".ko"))
        f.write(name + ".ko\n")
EOF

cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
for m in $(cat /lib/modules/order); do insmod /lib/modules/$m || echo "guest: insmod $m failed"; done
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 share /share; then
  echo "guest: up"
  cd /share && sh /share/guest.sh >/share/guest.log 2>&1
  echo "guest: done $?"
else
  echo "guest: the share cannot be mounted"
fi
sync
poweroff -f
EOF
chmod 755 "$root/init"

(cd "$root" && find . | cpio -o -H newc --quiet) >"$out/initramfs.cpio.new"
mv "$out/initramfs.cpio.new" "$out/initramfs.cpio"
echo "qemu-guest: $kernel, $(du -m "$out/initramfs.cpio" | cut -f1) MB initramfs in $out"
