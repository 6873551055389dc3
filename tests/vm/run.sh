#!/usr/bin/env bash
# Proves the relay against software nobody here wrote: boots a guest image
# under qemu (TCG, no KVM needed) with real bluetoothd, four virtual
# controllers, the stand-in add-on, velloro-bridge on the first controller
# (as an ordinary user) and two phones (centrals) on the second and third,
# and prints the guest's checks, its FIGURE lines and "N passed, N failed".
# Exits non-zero unless every check passed.
#
#   tests/vm/run.sh [--suite bookworm|trixie] [--deb FILE | --control]
#
#   --suite    the guest's Debian release (default bookworm)
#   --deb      the bridge as installed from that package (FILE is the
#              suite's .deb, from scripts/package.sh)
#   (neither)  the binary from ${BUILD_DIR:-build}, copied in
#   --control  a small Python peripheral instead, to check the harness
#
# The guest's logs are kept in ${BUILD_DIR:-build}/vm-out-SUITE afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
target=bridge
suite=bookworm
deb=""
while [ $# -gt 0 ]; do
    case $1 in
        --control) target=control; shift ;;
        --suite) suite=${2:?}; shift 2 ;;
        --deb) deb=$(cd "$(dirname "${2:?}")" && pwd)/$(basename "$2"); shift 2 ;;
        *) echo "usage: $0 [--suite bookworm|trixie] [--deb FILE | --control]" >&2; exit 2 ;;
    esac
done

guest_limit=480   # the guest powers itself off after this many seconds
binary=$build/app/velloro-bridge
if [ "$target" = bridge ] && [ -z "$deb" ] && [ ! -x "$binary" ]; then
    echo "vm: $binary is missing; build first"
    echo "0 passed, 1 failed"
    exit 1
fi
if [ -n "$deb" ] && [ ! -f "$deb" ]; then
    echo "vm: $deb is missing"
    echo "0 passed, 1 failed"
    exit 1
fi

started=$(date +%s)
image=$(bash "$here/build-image.sh" "$suite" $deb) || {
    echo "vm: no $suite image"
    echo "0 passed, 1 failed"
    exit 1
}
built=$(date +%s)
echo "vm: $suite image ready in $((built - started)) s ($image)"

share=$(mktemp -d)
trap 'rm -rf "$share"' EXIT
cp "$here"/guest/*.py "$here"/guest/*.sh "$root/tools/addon-standin/addon_standin.py" "$share/"
[ "$target" = bridge ] && [ -z "$deb" ] && cp "$binary" "$share/velloro-bridge"
echo "$target" > "$share/target"
mkdir "$share/out"

set +e
timeout $((guest_limit + 60)) qemu-system-x86_64 \
    -accel tcg,thread=multi -cpu max -M pc -smp 2 -m 2048 \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.cpio" \
    -append "console=ttyS0 panic=-1 quiet velloro.timeout=$guest_limit" \
    -display none -monitor none -serial "file:$share/out/console.log" \
    -no-reboot -nodefaults \
    -device virtio-rng-pci \
    -virtfs "local,path=$share,mount_tag=host,security_model=none,id=host"
qemu_status=$?
set -e
finished=$(date +%s)
echo "vm: guest ran $((finished - built)) s (qemu exit $qemu_status)"

out=$build/vm-out-$suite
rm -rf "$out"
mkdir -p "$build"
cp -r "$share/out" "$out"

results=$share/out/results.txt
touch "$results"
cat "$results"
passed=$(grep -c '^PASS ' "$results" || true)
failed=$(grep -c '^FAIL ' "$results" || true)
known=$(grep -c '^KNOWN ' "$results" || true)
if ! grep -q '^DONE' "$share/out/state" 2>/dev/null; then
    echo "FAIL guest finished: the guest stopped before its last check (see $out)"
    failed=$((failed + 1))
fi
if [ "$failed" -ne 0 ]; then
    tail -n 30 "$share/out/console.log"
    tail -n 40 "$share/out/central.log" 2>/dev/null
fi
echo "vm: whole run $((finished - started)) s"
[ "$known" -eq 0 ] || echo "vm: $known known faults, reported and not counted (KNOWN lines)"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
