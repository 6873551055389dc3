#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the CTest suite of the
# main build, then every extra suite in scripts/suites/ (sanitizer builds,
# fuzzers, the real-stack VM run), each of which exits non-zero on failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" || exit 1

# The clean Debian roots of the package and VM suites depend on the suites'
# package lists alone: as root, they are made in the background (one job per
# suite) while the tree builds and its tests run. A suite that needs one
# waits for it; a failure here shows again, with its cause, in that suite.
prewarm=()
if [ "$(id -u)" -eq 0 ] && [ -z "${VELLORO_NO_PREWARM:-}" ]; then
    mkdir -p "${BUILD_DIR:-$root/build}"
    for suite in bookworm trixie; do
        (bash "$root/scripts/lib/roots.sh" "$suite" build && bash "$root/scripts/lib/roots.sh" "$suite" plain) \
            > "${BUILD_DIR:-$root/build}/roots-$suite.log" 2>&1 &
        prewarm+=($!)
    done
fi

bash "$root/scripts/build.sh" || exit 1

passed=0
failed=0
run_suite() {
    local name=$1
    shift
    echo "=== suite $name"
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "=== suite $name FAILED"
    fi
}

run_suite ctest ctest --test-dir "${BUILD_DIR:-$root/build}" --output-on-failure \
    --parallel "$(nproc)" --timeout 600
for suite in "$root"/scripts/suites/*.sh; do
    [ -e "$suite" ] || continue
    run_suite "$(basename "$suite" .sh)" bash "$suite"
done

for pid in "${prewarm[@]}"; do wait "$pid" 2> /dev/null; done
echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
