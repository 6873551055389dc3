#!/usr/bin/env bash
# tests/vm/build-image.sh SUITE [DEB]
#
# Builds a guest image from Debian's packages and prints the folder that
# holds it: vmlinuz (the host's stock Debian kernel) and initrd.cpio (a
# root file system of SUITE, bookworm or trixie, with dbus, bluez, python3, strace,
# the kernel modules the guest needs and init as PID 1). With DEB, that
# package is installed in the root with everything its Depends name, so
# the guest runs /usr/bin/velloro-bridge as a user's system would; without
# it, the suite's Qt runtime is in the root for a binary brought in over
# the share.
#
# The root comes from the cached clean roots of scripts/lib/roots.sh, whose
# key holds the version of every package in it. The image is cached under
# ${XDG_CACHE_HOME:-$HOME/.cache}/velloro-vm, keyed by that root, the
# kernel's version, the package's hash and this folder's image files, so an
# unchanged machine builds it once and a package update, a new .deb or an
# edit here builds it anew. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/../.." && pwd)
# shellcheck source=../../scripts/lib/roots.sh
. "$tree/scripts/lib/roots.sh"

suite=${1:-bookworm}
deb=${2:-}
case $suite in
    bookworm | trixie) ;;
    *) echo "usage: $0 bookworm|trixie [DEB]" >&2; exit 2 ;;
esac
[ -z "$deb" ] || [ -f "$deb" ] || { echo "build-image: no package $deb" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "build-image: needs root (mmdebstrap, chroot)" >&2; exit 1; }

packages=(mount util-linux kmod busybox procps cpio dbus bluez bluez-test-tools
    python3 python3-dbus python3-gi strace)
if [ -n "$deb" ]; then
    # What the package depends on goes into the cached root (and its key;
    # of alternatives "a|b", the first the suite has); the package itself
    # goes in with dpkg, offline.
    mapfile -t depends < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' |
        sed -E 's/\([^)]*\)//g; s/[[:space:]]//g' | grep -v '^$')
    packages+=("${depends[@]}")
elif [ "$suite" = bookworm ]; then
    packages+=(libqt6core6 libqt6dbus6 libqt6network6 libqt6gui6 libqt6widgets6 libqt6svg6)
else
    # Renamed for the 64-bit time move; the others kept their names.
    packages+=(libqt6core6t64 libqt6dbus6 libqt6network6 libqt6gui6 libqt6widgets6 libqt6svg6)
fi
# Module folders of the kernel package the guest loads from: Bluetooth and
# the virtual controller, 9p over virtio, and what they depend on; and the
# socket diagnostics (net/ipv4: inet_diag, tcp_diag) the bridge asks who
# listens on the add-on's port, loaded on demand as on any Debian system.
module_dirs=(crypto arch/x86/crypto lib net/bluetooth drivers/bluetooth net/9p fs/9p
    fs/netfs fs/fscache drivers/virtio net/rfkill drivers/hid drivers/input/misc
    drivers/char/hw_random net/ipv4)

candidate() {
    apt-cache policy "$1" 2> /dev/null | awk '/Candidate:/ { print $2; exit }'
}
if [ -z "$(candidate linux-image-amd64)" ] || [ "$(candidate linux-image-amd64)" = "(none)" ]; then
    apt-get update -q >&2
fi
kernel_pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ { print $2; exit }')
[ -n "$kernel_pkg" ] || { echo "build-image: no kernel package found" >&2; exit 1; }
kver=${kernel_pkg#linux-image-}

root=$(velloro_root "$suite" plain "${packages[@]}" | tail -n 1)

key=$( {
    echo "$suite $root"
    apt-cache policy "$kernel_pkg" | grep -E '^[^ ]|Candidate:'
    echo "${module_dirs[*]}"
    [ -z "$deb" ] || sha256sum < "$deb"
    cat "$here/build-image.sh" "$here/init"
} | sha256sum | cut -c1-16)
kind=binary
[ -z "$deb" ] || kind=deb
cache=${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/velloro-vm
image=$cache/image-$suite-$kind-$key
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
trap 'rm -rf "$work"' EXIT

echo "build-image: kernel $kernel_pkg" >&2
(cd "$work" && timeout 600 apt-get download -q "$kernel_pkg" >&2)
dpkg-deb -x "$work"/"$kernel_pkg"_*.deb "$work/kernel"
modules=$work/image/modules/$kver
mkdir -p "$modules/kernel"
for dir in "${module_dirs[@]}"; do
    [ -d "$work/kernel/lib/modules/$kver/kernel/$dir" ] || continue
    mkdir -p "$modules/kernel/$(dirname "$dir")"
    cp -a "$work/kernel/lib/modules/$kver/kernel/$dir" "$modules/kernel/$dir"
done
cp "$work/kernel/lib/modules/$kver"/modules.{order,builtin,builtin.modinfo} "$modules/"
install -m 755 "$here/init" "$work/image/init"
[ -z "$deb" ] || cp "$deb" "$work/image/velloro-bridge.deb"

# The image is made inside a throwaway overlay of the cached root, which
# stays as it is; the archive is written to the bound folder.
echo "build-image: $suite root ${deb:+with $(basename "$deb")}" >&2
velloro_root_run "$root" --bind "$work/image:/image" -- env KVER="$kver" sh -euc '
    if [ -f /image/velloro-bridge.deb ]; then
        dpkg -i /image/velloro-bridge.deb
        test -x /usr/bin/velloro-bridge
    fi
    mkdir -p /usr/lib/modules
    cp -a /image/modules/. /usr/lib/modules/
    depmod "$KVER"
    install -m 755 /image/init /init
    # Mesa drivers (with LLVM) and udev hardware data come in through
    # dependencies but are never loaded here: no GPU, no udev.
    rm -rf /var/cache/apt /var/lib/apt/lists /usr/lib/x86_64-linux-gnu/dri \
        /usr/lib/x86_64-linux-gnu/libLLVM*.so* /usr/lib/x86_64-linux-gnu/libz3.so* \
        /usr/lib/udev/hwdb.bin /usr/lib/udev/hwdb.d /usr/share/doc /usr/share/man \
        /usr/share/locale /usr/share/info
    rm -f /etc/resolv.conf
    cd /
    find . -xdev -path ./image -prune -o -print0 | cpio --null -o -H newc --quiet > /image/initrd.cpio
' >&2

mkdir -p "$work/out"
mv "$work/image/initrd.cpio" "$work/out/initrd.cpio"
cp "$work/kernel/boot/vmlinuz-$kver" "$work/out/vmlinuz"
rm -rf "$image"
mv "$work/out" "$image"
# Older images of this suite and kind are never used again.
find "$cache" -maxdepth 1 -name "image-$suite-$kind-*" ! -name "image-$suite-$kind-$key" \
    -exec rm -rf {} +
find "$cache" -maxdepth 1 -name 'image-????????????????' -exec rm -rf {} +
echo "$image"
