#!/usr/bin/env bash
# docs/format.md's compressed example stays true: its Python program lists
# files that create made, compressed in one block and in several, and its
# hex dump of the table, the index and the blocks is what create writes.
#
# usage: format_example_test.sh QELPAK ZSTD_STUB FORMAT_MD
set -u

qelpak=$(realpath "$1")
zstd_stub=$(realpath "$2")
format_md=$(realpath "$3")

# shellcheck source=lib.sh
source "$(dirname "$(realpath "$0")")/lib.sh"

python=""
for candidate in /usr/bin/python3 python3; do
    if "$candidate" -c 'import zstd' 2>/dev/null; then
        python=$candidate
        break
    fi
done
if [[ -z $python ]]; then
    echo "skipped: no python3 with the zstd module (apt-get install python3-zstd)"
    exit 77
fi

# The program: the python block of the section on compressed archives.
sed -n '/^## Compressed archives/,/^## /p' "$format_md" |
    sed -n '/^```python$/,/^```$/p' | sed '1d;$d' >list.py
grep -q 'import zstd' list.py || { echo "FAIL: no python program in $format_md"; exit 1; }

# The example's folder: the entry table's example and 40 lines of text.
mkdir -p demo/bin demo/logs
printf 'hello\n' >demo/README
printf 'echo hi\n' >demo/bin/run.sh
for i in $(seq 1 40); do echo "line $i: the same words again and again"; done >demo/notes.txt
chmod 644 demo/README demo/notes.txt
chmod 755 demo/bin/run.sh

# With the stub that decodes as --stub, the one stub either way: the text
# compresses, so the file is compressed.
"$qelpak" create -q --compression=default --mtime=2026-12-25 --stub "$zstd_stub" demo.run demo 2>create.err ||
    fail "create demo.run: $(cat create.err)"
grep -q QELPAKBX demo.run || fail "demo.run is not compressed"
expected=$'directory demo\n6 demo\\README\n8 demo\\bin\\run.sh\n1591 demo\\notes.txt'
got=$("$python" list.py demo.run) || fail "list.py demo.run failed"
[[ $got == "$expected" ]] || fail "list.py demo.run printed: $got"

# The dump from the table on: the bytes in the document are the file's.
"$python" - "$format_md" demo.run <<'EOF' || fail "the hex dump is not what create writes"
import re, struct, sys
text = open(sys.argv[1]).read()
section = text[text.index("## Compressed archives"):]
dump = section[section.index("```\n") + 4:]
dump = dump[:dump.index("```")]
data = open(sys.argv[2], "rb").read()
marker = data.index(b"QELPAK_DATA_OFS:")
table = struct.unpack_from("<I", data, marker + 20 + 16)[0]
rows = [(int(m.group(1), 16), bytes.fromhex(m.group(2)))
        for m in (re.match(r"([0-9a-f]{8})  ((?:[0-9a-f]{2} )+)", line) for line in dump.splitlines()) if m]
# The dump's offsets are those of its stub's build; the bytes from the
# table on (its line begins with the table's magic) are the same behind
# any build of it.
dumped_table = next(at for at, want in rows if want.startswith(b"QELPAKTB"))
seen = 0
for at, want in rows:
    if at < dumped_table:
        continue  # the stub's extension: its offsets change with the stub's build
    got = data[table + at - dumped_table:table + at - dumped_table + len(want)]
    if got != want:
        print(f"at {at:08x}: the document has {want.hex(' ')}, the file {got.hex(' ')}")
        sys.exit(1)
    seen += 1
sys.exit(0 if seen >= 10 else 1)
EOF

# A tree of several blocks, stored stream and all: what the program lists
# is every file, in byte order of the stored names, with its size.
mkdir -p tree/sub/deeper tree/empty
seq 1 300000 | sed 's/.*/record & of the big text/' >tree/big.txt
head -c 300000 /dev/urandom >tree/sub/noise.bin
: >tree/sub/deeper/zero.txt
cp demo/notes.txt tree/sub/notes.txt
"$qelpak" create -q --compression=fast tree.run tree 2>create.err || fail "create tree.run: $(cat create.err)"
count=$("$python" - tree.run <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
marker = data.index(b"QELPAK_DATA_OFS:")
index = struct.unpack_from("<I", data, marker + 20 + 24)[0]
print(struct.unpack_from("<I", data, index + 24)[0] if index != 0xFFFFFFFF else 0)
EOF
)
((count >= 2)) || fail "tree.run has $count blocks, not several"
expected="directory tree"
while read -r stored; do
    name=${stored//\\//}
    expected+=$'\n'"$(stat -c %s "tree/$name") tree\\$stored"
done < <(cd tree && find . -type f | sed 's|^\./||; s|/|\\|g' | LC_ALL=C sort)
got=$("$python" list.py tree.run) || fail "list.py tree.run failed"
[[ $got == "$expected" ]] || fail "list.py tree.run printed: $(head -5 <<<"$got")"

# The stored tree with links: its records lie behind the lead byte, and
# the links are listed as such.
mkdir -p links/bin
printf 'hello\n' >links/README
printf 'echo hi\n' >links/bin/run.sh
ln links/bin/run.sh links/bin/start
ln -s ../README links/bin/readme
"$qelpak" create -q --compression=none --name demo links.run links 2>create.err ||
    fail "create links.run: $(cat create.err)"
expected=$'directory demo\n6 demo\\README\n8 demo\\bin\\run.sh\n15 demo\\bin\\start link to demo\\bin\\run.sh\n9 demo\\bin\\readme -> ../README'
got=$("$python" list.py links.run) || fail "list.py links.run failed"
[[ $got == "$expected" ]] || fail "list.py links.run printed: $got"

finish
