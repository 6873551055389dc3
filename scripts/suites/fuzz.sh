#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in their own build
# folder and runs each for a short fixed time from its checked-in seeds.
# No single allocation may exceed 64 MiB: inputs are at most 4 KiB, so a
# buffer sized from a declared length (up to 4 GiB) fails the run.
# Longer runs: FUZZ_SECONDS=600 bash scripts/suites/fuzz.sh
# New inputs go to build-fuzz/corpus/<target> (not checked in); a crash
# leaves build-fuzz/crash-* to replay with build-fuzz/tests/fuzz/fuzz_<target> FILE.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-25}
# CI explores the same inputs at every run, so its verdict belongs to the
# commit; by hand each run explores anew unless FUZZ_SEED is set.
seed=${FUZZ_SEED:-}
[ -n "$seed" ] || [ "${CI:-}" != true ] || seed=1
targets=(reassembler addon_config http_response)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ \
    -DVELLORO_FUZZ=ON -DVELLORO_SANITIZE=address,undefined \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]/#/fuzz_}"

status=0
for target in "${targets[@]}"; do
    work="$build/corpus/$target"
    mkdir -p "$work"
    echo "fuzz_$target: ${seconds}s"
    # The working corpus first: new inputs land there, the seeds stay clean.
    if ! (cd "$build" && "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" \
        -rss_limit_mb=2048 -malloc_limit_mb=64 -max_len=4096 -print_final_stats=1 \
        ${seed:+-seed=$seed} \
        "$work" "$root/tests/fuzz/corpus/$target" 2>"$build/fuzz_$target.log"); then
        status=1
        tail -n 40 "$build/fuzz_$target.log"
        echo "fuzz_$target FAILED"
        continue
    fi
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$build/fuzz_$target.log" | sed "s/^/fuzz_$target /"
done
exit $status
