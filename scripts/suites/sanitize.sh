#!/usr/bin/env bash
# Runs the whole CTest suite again built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the concurrency-heavy tests (the bridge
# and anki test areas) once more under ThreadSanitizer. Each build has its
# own folder. Suppressions, each with its reason: tests/sanitize/.
# Only one of the two: SANITIZE_ONLY=address or SANITIZE_ONLY=thread.
# Part of the address build alone: SANITIZE_TARGETS (the targets it builds,
# space-separated) and SANITIZE_TESTS (a ctest -R pattern of what it runs),
# as the readme suite's clean Debian 13 root runs the following-Anki tests.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
supp=$root/tests/sanitize
jobs=$(nproc)
only=${SANITIZE_ONLY:-}
read -ra asan_targets <<< "${SANITIZE_TARGETS:-}"
asan_tests=()
[ -z "${SANITIZE_TESTS:-}" ] || asan_tests=(-R "$SANITIZE_TESTS" --no-tests=error)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0"

timed() {
    local label=$1 start=$SECONDS
    shift
    "$@"
    local rc=$?
    echo "sanitize: $label took $((SECONDS - start)) s (rc $rc)"
    return $rc
}

# build DIR SANITIZERS [TARGET]...: everything, or only the targets named.
build() {
    local dir=$1 flags=(-DVELLORO_SANITIZE="$2" -DVELLORO_BENCH=OFF)
    shift 2
    if [ $# -eq 0 ]; then
        BUILD_DIR=$dir bash "$root/scripts/build.sh" "${flags[@]}"
    else
        cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" > /dev/null &&
            cmake --build "$dir" --parallel "$jobs" --target "$@"
    fi
}

status=0
if [ -z "$only" ] || [ "$only" = address ]; then
    asan=${ASAN_BUILD_DIR:-$root/build-asan}
    timed "address,undefined build" build "$asan" address,undefined "${asan_targets[@]}" || exit 1
    timed "address,undefined ctest" ctest --test-dir "$asan" --output-on-failure \
        --parallel "$jobs" --timeout 900 "${asan_tests[@]}" || status=1
fi
if [ -z "$only" ] || [ "$only" = thread ]; then
    tsan=${TSAN_BUILD_DIR:-$root/build-tsan}
    timed "thread build" build "$tsan" thread || exit 1
    for area in bridge anki; do
        # A shorter time-out: a test that dies under TSan can leave a child
        # holding ctest's output pipe open.
        timed "thread ctest $area" ctest --test-dir "$tsan/tests/$area" --output-on-failure \
            --parallel "$jobs" --timeout 300 || status=1
    done
fi
exit $status
