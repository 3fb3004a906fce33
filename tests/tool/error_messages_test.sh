#!/usr/bin/env bash
# Files qelpak cannot read as self-extracting files: every command that
# reads one says why on one "qelpak: " line of stderr, prints nothing on
# stdout, exits 1 and returns promptly.
#
# usage: error_messages_test.sh QELPAK QELPAK_SFX
set -u

qelpak=$(realpath "$1")
bare_stub=$(realpath "$2")

# shellcheck source=lib.sh
source "$(dirname "$(realpath "$0")")/lib.sh"

# Fixtures.  A good file first, to cut the others from.
mkdir demo && printf 'hello\n' >demo/a.txt && head -c 5000 /dev/urandom >demo/b.bin
"$qelpak" create -q good.run demo || { echo "cannot create good.run"; exit 1; }
printf 'plain text, no stub here\n' >plain.txt
mkdir a_directory
mkfifo a_fifo
: >empty
ln -s loop loop
# The marker's bytes once more, inside the stub's image; and the file cut
# right behind the marker.
marker=$(grep -abo 'QELPAK_DATA_OFS:' good.run | head -1 | cut -d: -f1)
cp good.run ambiguous.run
printf 'QELPAK_DATA_OFS:' | dd of=ambiguous.run bs=1 seek=$((marker + 100)) conv=notrunc status=none
head -c $((marker + 18)) good.run >cut_in_stub.run
# Gigabytes without an executable header (sparse: they cost nothing), the
# marker in them: refused as promptly as a small file, never read through.
printf 'QELPAK_DATA_OFS:\0\0\0\0' >huge.bin && truncate -s 20G huge.bin
# The stub's own marker spoilt, and one behind its image instead.
cp good.run behind.run
printf 'X' | dd of=behind.run bs=1 seek="$marker" conv=notrunc status=none
printf 'QELPAK_DATA_OFS:\0\0\0\0' >>behind.run

# FILE | what the message must hold
cases=(
    "plain.txt|no archive found: 'plain.txt' is not a QELPAK self-extracting file"
    "empty|no archive found: 'empty' is not a QELPAK self-extracting file"
    "huge.bin|no archive found: 'huge.bin' is not a QELPAK self-extracting file: it has no executable header"
    "$bare_stub|no archive found: '$bare_stub' is a bare QELPAK stub"
    "ambiguous.run|'ambiguous.run': the stub is ambiguous: the data_offset marker occurs 2 times in its image"
    "behind.run|no archive found: 'behind.run' has the data_offset marker only behind its stub's image"
    "cut_in_stub.run|'cut_in_stub.run' is truncated: it ends inside the stub"
    "a_directory|'a_directory' is a directory"
    "a_fifo|'a_fifo' is not a regular file (a FIFO)"
    "/dev/null|'/dev/null' is not a regular file (a device)"
    "missing.run|cannot open 'missing.run': No such file or directory"
    "loop|cannot open 'loop': Too many levels of symbolic links"
)

# Runs qelpak with ARGS; checks the exit status, the empty stdout and the
# single stderr line holding WANT.
check() {
    local want=$1
    shift
    local out err status
    out=$(timeout 10 "$qelpak" "$@" 2>stderr.txt)
    status=$?
    err=$(cat stderr.txt)
    if [[ $status == 124 ]]; then
        fail "qelpak $*: still running after 10 s"
        return
    fi
    [[ $status == 1 ]] || fail "qelpak $*: exit $status, not 1"
    [[ -z $out ]] || fail "qelpak $*: wrote to stdout: $out"
    [[ $(wc -l <stderr.txt) == 1 && $err == "qelpak: "* ]] ||
        fail "qelpak $*: stderr is not one 'qelpak: ' line: $err"
    [[ $err == *"$want"* ]] || fail "qelpak $*: got '$err', want it to hold '$want'"
}

for c in "${cases[@]}"; do
    file=${c%%|*}
    want=${c#*|}
    check "$want" list "$file"
    check "$want" list --json "$file"
    check "$want" verify "$file"
    check "$want" verify --json "$file"
    check "$want" info "$file"
    check "$want" info --json "$file"
    mkdir -p into && check "$want" extract -C into "$file"
    [[ -z $(ls -A into) ]] || fail "extract $file wrote into DIR: $(ls -A into)"
done

# extract's DIR, with a good FILE.
check "cannot extract into 'nowhere': no such directory" extract -C nowhere good.run
check "cannot extract into 'plain.txt': not a directory" extract -C plain.txt good.run
[[ -e nowhere ]] && fail "extract -C nowhere made it"

finish
