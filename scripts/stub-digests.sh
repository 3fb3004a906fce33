#!/usr/bin/env bash
# Appends the masked SHA-256 digests of the stubs this source builds to
# src/format/stub_digests.txt, the list by which `qelpak verify` knows a stub
# that qelpak made.  Run it after any change to the extractor (src/extractor,
# src/platform) or to how the stubs are built, and commit the list with the
# change; the `stub_digests` test fails until then.  It lists every stub
# of build/stubs.txt, the store-only ones and those that decode blocks.
# Each line it appends gives the current walk (current_walk in
# src/format/stub_identity.hpp), and for a stub that decodes, its codec:
# raise the walk first when the change alters what the walk does.  Usage:
#   scripts/stub-digests.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target stub-digests
