#!/usr/bin/env bash
# The relay against real bluetoothd, virtual controllers and a real central,
# in virtual machines booted under qemu (no KVM needed): a Debian 12 guest
# (bluez 5.66, Qt 6.4) and a Debian 13 guest (bluez 5.82, Qt 6.8), each
# with its suite's package installed as a user would, and the same checks.
#
#   scripts/suites/vm.sh [SUITE]...    default: bookworm trixie
#
# Each suite's .deb is built by scripts/package.sh into
# ${BUILD_DIR:-build}/packages/SUITE, unless VM_DEB_<SUITE> (VM_DEB_BOOKWORM,
# VM_DEB_TRIXIE) names one already built (CI: the packaging job's). The
# build here skips the package's own tests (DEB_BUILD_OPTIONS nocheck,
# unless DEB_BUILD_OPTIONS is set): the packaging suite runs them, and
# where it has built the same source already its package is taken as is. The guests run side by side when
# the machine has the cores for two (each takes two), else one after the
# other. Prints each guest's checks and "N passed, N failed" per guest and
# for all, and the guests' measurements (FIGURE lines, among them vm_cpu:
# the bridge's and bluetoothd's CPU per MB of one large reply) again at the
# end; exits non-zero unless every check passed. Needs root.
set -uo pipefail
# Images are made in roots, as root: a user with sudo is asked once.
if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=BUILD_DIR,DEB_BUILD_OPTIONS,VM_DEB_BOOKWORM,VM_DEB_TRIXIE \
        bash "$0" "$@"
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(bookworm trixie)
logs=$build/vm-suite
mkdir -p "$logs"

# The packages first, one at a time: each build uses the cores it is given.
declare -A debs
for suite in "${suites[@]}"; do
    var=VM_DEB_${suite^^}
    deb=${!var:-}
    if [ -z "$deb" ]; then
        echo "vm: building the $suite package"
        started=$SECONDS
        jobs=$(nproc)
        [ "$jobs" -le 6 ] || jobs=6
        deb=$(BUILD_DIR=$build DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=$jobs nocheck} \
            bash "$root/scripts/package.sh" "$suite" 2> "$logs/package-$suite.log" | tail -n 1)
        if [ -z "$deb" ] || [ ! -f "$deb" ]; then
            tail -n 20 "$logs/package-$suite.log"
            echo "vm: no $suite package (see $logs/package-$suite.log)"
        else
            echo "vm: $suite package in $((SECONDS - started)) s: $deb"
        fi
    fi
    debs[$suite]=$deb
done

guest() {
    local suite=$1 deb=${debs[$1]}
    if [ -z "$deb" ] || [ ! -f "$deb" ]; then
        echo "FAIL $suite package built"
        echo "0 passed, 1 failed"
        return 1
    fi
    bash "$root/tests/vm/run.sh" --suite "$suite" --deb "$deb"
}

parallel=0
[ "$(nproc)" -ge 8 ] && [ ${#suites[@]} -gt 1 ] && parallel=1
started=$SECONDS
if [ "$parallel" = 1 ]; then
    # The image builds share a lock; the guests then boot side by side.
    for suite in "${suites[@]}"; do
        guest "$suite" > "$logs/guest-$suite.log" 2>&1 &
    done
    wait
else
    for suite in "${suites[@]}"; do
        guest "$suite" > "$logs/guest-$suite.log" 2>&1
    done
fi

total_passed=0
total_failed=0
for suite in "${suites[@]}"; do
    echo "== $suite guest"
    cat "$logs/guest-$suite.log"
    summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$logs/guest-$suite.log" | tail -n 1)
    [ -n "$summary" ] || summary="0 passed, 1 failed"
    passed=${summary%% passed*}
    failed=${summary#*, }
    failed=${failed%% failed}
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + failed))
    echo "vm: $suite guest: $summary"
done
for suite in "${suites[@]}"; do
    grep '^FIGURE ' "$logs/guest-$suite.log"
done
echo "vm: all guests in $((SECONDS - started)) s"
echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ] && [ "$total_passed" -gt 0 ]
