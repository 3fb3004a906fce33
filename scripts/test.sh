#!/usr/bin/env bash
# Builds everything and runs every test: once as released, with the unit
# tests, the fuzz corpus and the case table also under valgrind, and the
# Debian package made from it checked with lintian and installed
# (scripts/package.sh); the stubs a second time, elsewhere, to compare their
# bytes; once with
# AddressSanitizer and UndefinedBehaviorSanitizer on the tool and the tests;
# then each fuzz target for FUZZ_SECONDS (default 60), failing on any
# finding.  The DOS stub's runs under DOSBox, the Windows stub's under Wine
# and the arm64, i386 and armhf stubs' under qemu-user are the same in both
# builds (nothing in them is sanitized), so they run once.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
jobs="$(nproc)"

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j"$jobs"
ctest --test-dir "$root/build" --output-on-failure -j"$jobs"

# The Debian package: built, checked by lintian, installed (or unpacked) and run.
"$root/scripts/package.sh" "$root/build"

# The stubs are reproducible: built again in another directory, of another
# build type, they come out byte for byte the same (verify knows a stub of
# ours by its digest, listed in src/format/stub_digests.txt).
cmake -S "$root" -B "$root/build-repro" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$root/build-repro" -j"$jobs" --target stubs
while read -r stub; do
    name="$(basename "$stub")"
    cmp "$stub" "$root/build-repro/$name" ||
        { echo "test.sh: $name is not reproducible: two builds of it differ" >&2; exit 1; }
done < "$root/build/stubs.txt"

# valgrind memcheck: the unit tests, the fuzz corpus replays, and the stub
# and qelpak as every runner of the case table runs them (the rest of the
# end-to-end tests run the same programs in the same ways, and would more
# than double the time).  Valgrind cannot start under a file size limit of
# 0 bytes, so that case is left to the other runs.
memcheck="$(command -v valgrind) --quiet --error-exitcode=99 --leak-check=full"
memcheck+=" --errors-for-leak-kinds=definite"
$memcheck "$root/build/tests/unit/qelpak_unit_tests" --gtest_brief=1
for target in walk reader; do
    $memcheck "$root/build/tests/fuzz/${target}_fuzzer_replay" "$root/tests/fuzz/corpus/$target"
done
QELPAK_E2E_WRAPPER="$memcheck" ctest --test-dir "$root/build" --output-on-failure -j"$jobs" \
    -R '^Cases/ExtractTable' -E 'write_fails_at_close'

cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DQELPAK_SANITIZE=ON >/dev/null
cmake --build "$root/build-asan" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$root/build-asan" --output-on-failure -j"$jobs" --label-exclude 'dos|windows|arm64|i386|armhf'

"$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-60}"
