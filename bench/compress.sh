#!/usr/bin/env bash
# Compressed payloads against the self-extracting peers: the whole file's
# size, its creation time, its extraction time and the extraction's peak
# memory, for makeself (gzip -9, its default; --xz; --zstd) and 7-Zip's SFX
# (-mx5, its default; -mx9) against `qelpak create --compression=default`,
# `=best` and `=none`, with the ratios the compression goals are stated in.
#
#   bench/compress.sh [QELPAK] [ROUNDS]     (default: build/qelpak, 5)
#
# Prints markdown for docs/performance.md on stdout (progress on stderr):
# one table per payload, the goals, the tools' versions and the stubs' sizes.
# Medians over ROUNDS runs each, the tools taking turns round by round; each
# extraction into a fresh empty directory, made and synced outside the
# timing (page cache warm).  A qelpak without --compression gets n/a rows.
#
# Environment:
#   PAYLOADS="DIR..."  the folders packed (default /usr/include/c++
#                      /usr/lib/python3.11 /usr/lib/x86_64-linux-gnu); one
#                      that is missing is skipped, saying so
#   CREATE_ROUNDS=N    creations per tool (default ROUNDS): xz -9 takes
#                      about half an hour on /usr/lib/x86_64-linux-gnu
#   KEEP=DIR           work in DIR and keep it: a later run with the same DIR
#                      uses the payload copies and the peers' files (with
#                      their creation times) again; ours are made anew
#   SKIP="KEY..."      tools left out: makeself makeself-xz makeself-zstd 7z
#                      7z-mx9 default best none
#   BENCH_DIR          where the temporary work directory goes (default /tmp)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -le 2 ] || { sed -n 2,29p "$0" >&2; exit 2; }
qelpak="$(realpath "${1:-$root/build/qelpak}")"
rounds="${2:-5}"
create_rounds="${CREATE_ROUNDS:-$rounds}"
[ -x "$qelpak" ] || { echo "$qelpak: no qelpak here (build first)" >&2; exit 1; }
for n in "$rounds" "$create_rounds"; do
    [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "rounds must be a positive number, not '$n'" >&2; exit 2; }
done

source "$root/bench/common.sh"
missing=()
[ -e /usr/lib/p7zip/7zCon.sfx ] || missing+=(p7zip-full)
bench_install makeself:makeself 7z:p7zip-full xz:xz-utils zstd:zstd python3:python3

payloads=()
for p in ${PAYLOADS:-/usr/include/c++ /usr/lib/python3.11 /usr/lib/x86_64-linux-gnu}; do
    if [ -d "$p" ]; then
        payloads+=("$(realpath "$p")")
    else
        echo "skipping $p: no such folder" >&2
    fi
done
[ ${#payloads[@]} -gt 0 ] || { echo "no payload to pack" >&2; exit 1; }

if [ -n "${KEEP:-}" ]; then
    mkdir -p "$KEEP"
    work="$(realpath "$KEEP")"
    keep=1
else
    mkdir -p "${BENCH_DIR:-/tmp}"
    work="$(mktemp -d "${BENCH_DIR:-/tmp}/qelpak-compress.XXXXXX")"
    trap 'cd /; rm -rf "$work"' EXIT
    keep=0
fi
# The copies, the files made and one extraction at a time.
need_kib=$(du -skL "${payloads[@]}" | awk '{ s += $1 } END { print s * 4 }')
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt "$need_kib" ]; then
    echo "need $((need_kib >> 20)) GiB free in $work, have $((free_kib >> 20)) GiB" >&2
    exit 1
fi
echo "Working in $work" >&2

cd "$work"
tables="$(mktemp "$work/tables.XXXXXX")"
python3 "$root/bench/compress.py" "$work" "$qelpak" "$rounds" "$create_rounds" "$keep" \
    "${payloads[@]}" > "$tables"

cat <<EOF
Measured by \`bench/compress.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'): $(nproc) CPUs ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1)), $(free -g | awk '/^Mem:/ { print $2 }') GiB, Linux $(uname -r), $(df -PT "$work" | awk 'NR == 2 { print $2 }'); each figure the median of $rounds extractions or $create_rounds creations.

EOF
cat "$tables"
rm "$tables"
echo "Versions:"
echo
echo "- qelpak: $("$qelpak" --version | head -n1)"
echo "- makeself: $(makeself --version)"
echo "- 7-Zip: $(7z | sed -n 2p)"
echo "- gzip: $(gzip --version | head -n1); xz: $(xz --version | head -n1); zstd: $(zstd --version)"
echo
echo "The stubs (\`ls -l\`):"
echo
echo '```'
ls -l "$(dirname "$qelpak")"/qelpak-sfx* | awk '{ print $5, $NF }' | sed "s|$(dirname "$qelpak")/||"
echo '```'
