#!/usr/bin/env bash
# The Debian packages, per suite (bookworm and trixie, side by side): built
# and checked in the suite's clean root by scripts/package.sh (its build
# runs the tests that need no virtual machine, then lintian and the desktop
# and metainfo checks), then installed into a fresh root of the suite, run
# against the BlueZ simulator with a simulated phone, and purged, leaving
# nothing behind (scripts/lib/install-check.sh). Logs go to
# ${BUILD_DIR:-build}/packages/SUITE/. PACKAGE_SUITES picks the suites;
# PACKAGE_JOBS is each build's parallel level (default 3, so that both
# together use 6). Prints "N passed, N failed"; non-zero when one failed.
set -uo pipefail
tree=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$tree/build}
suites=${PACKAGE_SUITES:-bookworm trixie}
jobs=${PACKAGE_JOBS:-3}

# Roots are made and entered as root: a user with sudo is asked once.
if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=BUILD_DIR,PACKAGE_SUITES,PACKAGE_JOBS,DEB_BUILD_OPTIONS \
        bash "$0" "$@"
fi

one_suite() {
    local suite=$1 log=$2 deb started=$SECONDS
    {
        echo "== $suite: package"
        deb=$(BUILD_DIR=$build DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
            bash "$tree/scripts/package.sh" "$suite" | tail -n 1)
        if [ -z "$deb" ] || [ ! -f "$deb" ]; then
            echo "FAIL $suite package: not built (see $build/packages/$suite/build.log)"
            return 1
        fi
        echo "ok $suite package $(basename "$deb") ($(stat -c %s "$deb") bytes, $((SECONDS - started)) s)"
        started=$SECONDS
        echo "== $suite: install, run, purge"
        bash "$tree/scripts/lib/install-check.sh" "$suite" "$deb" || return 1
        echo "== $suite: checked in $((SECONDS - started)) s"
    } > "$log" 2>&1
}

mkdir -p "$build/packages"
declare -A pids logs
for suite in $suites; do
    logs[$suite]=$build/packages/$suite-suite.log
    one_suite "$suite" "${logs[$suite]}" &
    pids[$suite]=$!
done
# Each check is one "ok …" or "FAIL …" line; a suite that stopped without
# naming its failure counts as one failed check more.
passed=0
failed=0
for suite in $suites; do
    status=0
    wait "${pids[$suite]}" || status=$?
    sed "s/^/[$suite] /" "${logs[$suite]}"
    ok=$(grep -c '^ok ' "${logs[$suite]}")
    bad=$(grep -c '^FAIL ' "${logs[$suite]}")
    [ "$status" -eq 0 ] || [ "$bad" -gt 0 ] || bad=1
    passed=$((passed + ok))
    failed=$((failed + bad))
done
echo "packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
