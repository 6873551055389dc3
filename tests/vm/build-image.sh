#!/usr/bin/env bash
# Builds the guest image from Debian's packages and prints the folder that
# holds it: vmlinuz (the stock Debian kernel) and initrd.cpio (a bookworm
# root file system with bluez, python3 and the bridge's Qt runtime, the
# kernel modules the guest needs and init as PID 1).
#
# The image is cached under ${XDG_CACHE_HOME:-$HOME/.cache}/velloro-vm,
# keyed by the candidate versions of the kernel and of every package asked
# for, and by this folder's image files, so an unchanged machine builds it
# once and a package update or an edit here builds it anew. The per-run
# files (binary, scripts) travel over the 9p share and are not in the image.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

packages=(mount util-linux kmod busybox procps dbus bluez bluez-test-tools
    python3 python3-dbus python3-gi
    libqt6core6 libqt6dbus6 libqt6network6 libqt6gui6 libqt6widgets6 libqt6svg6)
# Module folders of the kernel package the guest loads from: Bluetooth and
# the virtual controller, 9p over virtio, and what they depend on.
module_dirs=(crypto arch/x86/crypto lib net/bluetooth drivers/bluetooth net/9p fs/9p
    fs/netfs fs/fscache drivers/virtio net/rfkill drivers/hid drivers/input/misc
    drivers/char/hw_random)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

candidate() {
    apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ { print $2; exit }'
}
if [ -z "$(candidate linux-image-amd64)" ] || [ "$(candidate linux-image-amd64)" = "(none)" ]; then
    $sudo apt-get update -q >&2
fi
kernel_pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ { print $2; exit }')
[ -n "$kernel_pkg" ] || { echo "build-image: no kernel package found" >&2; exit 1; }

key=$( {
    apt-cache policy "$kernel_pkg" "${packages[@]}" | grep -E '^[^ ]|Candidate:'
    echo "${module_dirs[*]}"
    cat "$here/build-image.sh" "$here/init"
} | sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/velloro-vm
image=$cache/image-$key
mkdir -p "$cache"
# One build at a time per cache; a run that waited finds the image built.
exec 9> "$cache/lock"
flock 9
if [ -s "$image/initrd.cpio" ] && [ -s "$image/vmlinuz" ]; then
    echo "$image"
    exit 0
fi

work=$(mktemp -d "$cache/build.XXXXXX")
chmod 755 "$work"  # apt-get download drops privileges to _apt
trap '$sudo rm -rf "$work"' EXIT

echo "build-image: kernel $kernel_pkg" >&2
(cd "$work" && timeout 600 apt-get download -q "$kernel_pkg" >&2)
dpkg-deb -x "$work"/"$kernel_pkg"_*.deb "$work/kernel"
kver=${kernel_pkg#linux-image-}

sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || sources=/etc/apt/sources.list
echo "build-image: root file system" >&2
$sudo timeout 1200 mmdebstrap --quiet --variant=essential \
    --include="$(IFS=,; echo "${packages[*]}")" \
    --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' \
    bookworm "$work/root" "$sources" >&2

modules=$work/root/usr/lib/modules/$kver
$sudo mkdir -p "$modules/kernel"
for dir in "${module_dirs[@]}"; do
    $sudo mkdir -p "$modules/kernel/$(dirname "$dir")"
    $sudo cp -a "$work/kernel/lib/modules/$kver/kernel/$dir" "$modules/kernel/$dir"
done
$sudo cp "$work/kernel/lib/modules/$kver"/modules.{order,builtin,builtin.modinfo} "$modules/"
$sudo depmod -b "$work/root" "$kver"
$sudo install -m 755 "$here/init" "$work/root/init"
# Mesa's drivers (with LLVM) and udev's hardware database come in through
# dependencies but are never loaded here: no GPU, no udev.
$sudo rm -rf "$work/root/var/cache/apt" "$work/root/var/lib/apt/lists" \
    "$work/root/usr/lib/x86_64-linux-gnu/dri" \
    "$work/root/usr/lib/x86_64-linux-gnu"/libLLVM-*.so* \
    "$work/root/usr/lib/x86_64-linux-gnu"/libz3.so* \
    "$work/root/usr/lib/udev/hwdb.bin" "$work/root/usr/lib/udev/hwdb.d"

mkdir -p "$work/out"
cp "$work/kernel/boot/vmlinuz-$kver" "$work/out/vmlinuz"
(cd "$work/root" && $sudo find . -print0 | $sudo cpio --null -o -H newc --quiet) > "$work/out/initrd.cpio"
rm -rf "$image"
mv "$work/out" "$image"
# Older images are never used again.
find "$cache" -maxdepth 1 -name 'image-*' ! -name "image-$key" -exec rm -rf {} +
echo "$image"
