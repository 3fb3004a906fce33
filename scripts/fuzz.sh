#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs the walk fuzzer, seeded
# from tests/fuzz/corpus, for SECONDS (default 60).  Findings land in
# build-fuzz/artifacts/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELPAK_FUZZ=ON -DQELPAK_TESTS=OFF >/dev/null
cmake --build "$root/build-fuzz" -j"$(nproc)" --target walk_fuzzer
corpus="$root/build-fuzz/corpus"
mkdir -p "$corpus" "$root/build-fuzz/artifacts"
cp -n "$root"/tests/fuzz/corpus/* "$corpus/"
"$root/build-fuzz/tests/fuzz/walk_fuzzer" -max_total_time="$seconds" -max_len=1024 \
    -artifact_prefix="$root/build-fuzz/artifacts/" "$corpus"
