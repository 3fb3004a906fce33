#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each of them for SECONDS
# (default 60), side by side: walk (the extraction walk on an in-memory disk
# of each system, checked against the simulation verify runs, verify's
# checks and the stub's --check) and reader (finding and scanning the
# archive, list, info, verify).  Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
# Both read their inputs from memory and write nothing to disk.
#
# Each starts from its saved corpus (tests/fuzz/corpus/TARGET) and the seeds
# made from the case table.  Exits 1 when a target finds anything (a crash,
# a broken invariant, a disagreement between readers, a leak, a hang): the
# input is copied into tests/fuzz/corpus/TARGET, which the test suite
# replays, so it stays a regression test once fixed.  libFuzzer stops at
# the first finding; to collect many, run the target itself with
# -fork=N -ignore_crashes=1.  Inputs known to disagree until their fix is
# in wait in tests/fuzz/pending (see its README.md).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(walk reader)
jobs="$(nproc)"

# CMake forgets the options when the compiler of a build directory changes:
# one made with another compiler is made afresh.
cache="$root/build-fuzz/CMakeCache.txt"
if [ -f "$cache" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-14$' "$cache"; then
    rm -rf "$root/build-fuzz"
fi
cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELPAK_FUZZ=ON -DQELPAK_TESTS=OFF >/dev/null
cmake --build "$root/build-fuzz" -j"$jobs" --target "${targets[@]/%/_fuzzer}" >/dev/null
# The seeds come from the regular build, which reads the case table.
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" -j"$jobs" --target make_seeds >/dev/null
work="$root/build-fuzz/run"
rm -rf "$work"
"$root/build/tests/fuzz/make_seeds" "$work/seeds" >/dev/null

for target in "${targets[@]}"; do
    mkdir -p "$work/$target/corpus" "$work/$target/findings" "$root/tests/fuzz/corpus/$target"
    cp -r "$root/tests/fuzz/corpus/$target/." "$work/seeds/$target/." "$work/$target/corpus/"
done

# The fuzzers run in the background; stop them if this script is stopped.
pids=()
stop_fuzzers() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
}
trap stop_fuzzers EXIT
for target in "${targets[@]}"; do
    "$root/build-fuzz/tests/fuzz/${target}_fuzzer" -max_total_time="$seconds" -max_len=1024 \
        -timeout=10 -print_final_stats=1 -dict="$root/tests/fuzz/qelpak.dict" \
        -artifact_prefix="$work/$target/findings/" "$work/$target/corpus" \
        >"$work/$target.log" 2>&1 &
    pids+=("$!")
done

failed=0
for k in "${!targets[@]}"; do
    target="${targets[$k]}"
    status=0
    wait "${pids[$k]}" || status=$?
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")"
    echo "fuzz $target: ${runs:-?} runs in ${seconds} s, exit status $status"
    if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/$target/findings")" ]; then
        failed=1
        tail -n 40 "$work/$target.log"
        for finding in "$work/$target/findings"/*; do
            [ -e "$finding" ] || continue
            cp "$finding" "$root/tests/fuzz/corpus/$target/"
            echo "finding saved as tests/fuzz/corpus/$target/$(basename "$finding")"
        done
    fi
done
exit "$failed"
