#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the CTest suite of the
# main build, then every extra suite in scripts/suites/ (sanitizer builds,
# fuzzers, the real-stack VM run), each of which exits non-zero on failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" || exit 1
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

echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
