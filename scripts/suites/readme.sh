#!/usr/bin/env bash
# The README's two commands on a fresh machine of each release: in a clean
# root of bookworm and of trixie (side by side), as root with nothing but
# the Essential packages and apt, `bash scripts/demo.sh` and then
# `bash scripts/test.sh ctest fuzz`: the second command without the package
# and VM suites (they make roots themselves, and run in scripts/test.sh on
# the host) and without the sanitizer suite, which the host (Debian 12)
# runs. Of that suite, the trixie root runs one part, about a minute: the
# bridge alone built with ASan and UBSan, and the tests of following Anki,
# so that Debian 13's Qt shows whether the bridge still quits with status 0
# when Anki ends. The tree's files go in as
# scripts/package.sh takes them; downloaded packages are cached per release
# beside the roots. Logs: ${BUILD_DIR:-build}/readme/SUITE.log. README_SUITES
# picks the releases; README_JOBS is each root's build parallelism
# (default: half the cores). Prints "N passed, N failed"; needs root.
set -uo pipefail
tree=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib/roots.sh
. "$tree/scripts/lib/roots.sh"
if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=BUILD_DIR,README_SUITES,README_JOBS bash "$0" "$@"
fi
build=${BUILD_DIR:-$tree/build}
suites=${README_SUITES:-bookworm trixie}
jobs=${README_JOBS:-$(( $(nproc) / 2 > 1 ? $(nproc) / 2 : 1 ))}
mkdir -p "$build/readme"
logs=$(cd "$build/readme" && pwd)

one_suite() {
    local suite=$1 first_cpu=$2 started=$SECONDS root work archives
    work=$logs/$suite
    rm -rf "$work"
    mkdir -p "$work/src"
    git -C "$tree" ls-files -z --cached --others --exclude-standard |
        tar -C "$tree" --null -T - --ignore-failed-read -cf - 2> /dev/null | tar -C "$work/src" -xf -
    archives=$(velloro_roots_cache)/archives-$suite
    mkdir -p "$archives/partial"
    root=$(velloro_root "$suite" plain | tail -n 1) || { echo "FAIL $suite: no clean root"; return 1; }
    echo "== $suite: clean root ready ($((SECONDS - started)) s)"
    # The scripts take every core they see (nproc): each root sees its own
    # share of them.
    velloro_root_run "$root" --bind "$work/src:/src" --bind "$archives:/var/cache/apt/archives" -- \
        env CI="${CI:-}" VELLORO_NO_PREWARM=1 FUZZ_SECONDS=10 SUITE="$suite" \
        taskset -c "$first_cpu-$((first_cpu + jobs - 1))" bash -c '
            set -o pipefail
            cd /src
            echo "== demo.sh"; started=$SECONDS
            bash scripts/demo.sh || { echo "FAIL demo.sh"; exit 1; }
            echo "ok demo.sh ($((SECONDS - started)) s)"
            echo "== test.sh ctest fuzz"; started=$SECONDS
            bash scripts/test.sh ctest fuzz || { echo "FAIL test.sh"; exit 1; }
            echo "ok test.sh without the package and VM suites ($((SECONDS - started)) s)"
            [ "$SUITE" = trixie ] || exit 0
            echo "== ASan: the bridge quits with 0 when Anki ends"; started=$SECONDS
            SANITIZE_ONLY=address SANITIZE_TARGETS=velloro-bridge \
                SANITIZE_TESTS="^tray\.test_follow_anki\." bash scripts/suites/sanitize.sh ||
                { echo "FAIL ASan: the bridge quits with 0 when Anki ends"; exit 1; }
            echo "ok ASan: the bridge quits with 0 when Anki ends ($((SECONDS - started)) s)"
        '
}

declare -A pids
first_cpu=0
for suite in $suites; do
    [ $((first_cpu + jobs)) -le "$(nproc)" ] || first_cpu=0
    one_suite "$suite" "$first_cpu" > "$logs/$suite.log" 2>&1 &
    pids[$suite]=$!
    first_cpu=$((first_cpu + jobs))
done
passed=0
failed=0
for suite in $suites; do
    status=0
    wait "${pids[$suite]}" || status=$?
    grep -E '^(ok|FAIL|==) |^suites: ' "$logs/$suite.log" | sed "s/^/[$suite] /"
    if [ "$status" -eq 0 ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        tail -n 40 "$logs/$suite.log" | sed "s/^/[$suite] /"
    fi
done
echo "readme: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
