#!/usr/bin/env bash
# bash scripts/test.sh [SUITE]...
#
# Sets up, builds and runs the test suites: the CTest suite of the main
# build ("ctest"), then every extra suite in scripts/suites/ (fuzz,
# packages, readme, sanitize, vm), each of which exits non-zero on failure.
# With SUITE names, only those run: `bash scripts/test.sh ctest` is the
# inner loop (everything but the fuzzers, sanitizers, packages, clean roots
# and VMs). The readme suite (the README's commands in clean roots of each
# release) needs no build of its own here: it starts at once and runs beside
# the others. Ends with "suites: N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wanted=("$@")
wants() {
    [ ${#wanted[@]} -eq 0 ] && return 0
    local name
    for name in "${wanted[@]}"; do [ "$name" = "$1" ] && return 0; done
    return 1
}
for name in "${wanted[@]}"; do
    [ "$name" = ctest ] || [ -e "$root/scripts/suites/$name.sh" ] ||
        { echo "test.sh: no suite $name (ctest, $(cd "$root/scripts/suites" && ls *.sh | sed 's/\.sh$//' | paste -sd, | sed 's/,/, /g'))" >&2; exit 2; }
done
bash "$root/scripts/setup.sh" || exit 1
build=${BUILD_DIR:-$root/build}
mkdir -p "$build"

# The clean Debian roots of the package and VM suites depend on the suites'
# package lists alone: as root, they are made in the background (one job per
# suite) while the tree builds and its tests run. A suite that needs one
# waits for it; a failure here shows again, with its cause, in that suite.
prewarm=()
if [ "$(id -u)" -eq 0 ] && [ -z "${VELLORO_NO_PREWARM:-}" ] && { wants packages || wants vm || wants readme; }; then
    for suite in bookworm trixie; do
        (bash "$root/scripts/lib/roots.sh" "$suite" build && bash "$root/scripts/lib/roots.sh" "$suite" plain) \
            > "$build/roots-$suite.log" 2>&1 &
        prewarm+=($!)
    done
fi

passed=0
failed=0
tally() {  # NAME STATUS
    if [ "$2" -eq 0 ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "=== suite $1 FAILED"
    fi
}

readme=""
if wants readme && [ -e "$root/scripts/suites/readme.sh" ]; then
    bash "$root/scripts/suites/readme.sh" > "$build/readme-suite.log" 2>&1 &
    readme=$!
fi

bash "$root/scripts/build.sh" || exit 1

if wants ctest; then
    echo "=== suite ctest"
    ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600
    tally ctest $?
fi
for suite in "$root"/scripts/suites/*.sh; do
    [ -e "$suite" ] || continue
    name=$(basename "$suite" .sh)
    [ "$name" != readme ] && wants "$name" || continue
    echo "=== suite $name"
    bash "$suite"
    tally "$name" $?
done
if [ -n "$readme" ]; then
    echo "=== suite readme"
    wait "$readme"
    status=$?
    cat "$build/readme-suite.log"
    tally readme "$status"
fi

for pid in "${prewarm[@]}"; do wait "$pid" 2> /dev/null; done
echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
