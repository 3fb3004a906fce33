#!/usr/bin/env bash
# The progress bar of `qelpak create` and `qelpak extract`, in a real
# pseudo-terminal: it shows when stderr is a terminal and the work is large,
# never with -q or with stderr elsewhere, and never changes a byte of what
# extract writes to stdout, which must be what running the file writes.
#
# usage: progress_bar_test.sh QELPAK SCRIPT
set -u

qelpak=$(realpath "$1")
script_program=${2:-}
if [[ -z $script_program || ! -x $script_program ]]; then
    echo "script(1) is missing: no pseudo-terminal to test in"
    exit 77
fi

# shellcheck source=lib.sh
source "$(dirname "$(realpath "$0")")/lib.sh"

# Runs a shell command line with a pseudo-terminal as stdin, stdout and
# stderr (unless the line redirects them); what reached the terminal goes to
# the file $1.  Returns the command's exit status.
in_terminal() {
    local capture=$1
    shift
    "$script_program" -qec "$*" /dev/null </dev/null >"$capture"
}

# What a terminal shows after the captured bytes, row by row: "\r" sends
# the cursor back to the first column and later characters overwrite
# earlier ones; trailing blanks are dropped.  A bar that was not cleared,
# or a message written onto the bar's row, shows up here.
screen() {
    LC_ALL=C awk '{
        n = 0; col = 0
        for (i = 1; i <= length($0); i++) {
            c = substr($0, i, 1)
            if (c == "\r") { col = 0; continue }
            row[col++] = c
            if (col > n) n = col
        }
        line = ""
        for (i = 0; i < n; i++) line = line row[i]
        sub(/ +$/, "", line)
        print line
    }' "$1"
}

has_bar() { grep -q '%' "$1" && grep -q 'MiB' "$1" && grep -q $'\r' "$1" && grep -qF ' [' "$1"; }

# A folder of 24 MiB, over the size that shows the bar from the start, and
# one of a few KiB, under it.
mkdir big small
head -c $((24 << 20)) /dev/urandom >big/data.bin
printf 'hello\n' >big/a.txt
head -c 4096 /dev/urandom >small/noise.bin

# --- create ---------------------------------------------------------------

in_terminal create.tty "$qelpak" create big.run big || fail "create big.run: exit $?"
has_bar create.tty || fail "create at a terminal shows no bar: $(od -c create.tty | head -5)"
[[ $(screen create.tty) =~ ^"stored 2 files, 24.0 MiB in "[0-9.]+" s"$ ]] ||
    fail "create left other than its summary on the screen: $(screen create.tty)"

# A folder that compresses: the summary says what the file came to, and how.
mkdir text
seq 1 3000000 | sed 's/.*/line & of the text/' | head -c $((24 << 20)) >text/lines.txt
printf 'hello\n' >text/a.txt
in_terminal text.tty "$qelpak" create --compression=fast text.run text || fail "create text.run: exit $?"
[[ $(screen text.tty) =~ ^"compressed 2 files, 24.0 MiB to "[0-9.]+" "(KiB|MiB)" ("[0-9.]+"%, zstd) in "[0-9.]+" s"$ ]] ||
    fail "create of a compressed file left other than its summary on the screen: $(screen text.tty)"

# Each of these must leave the terminal untouched: nothing at all reaches it.
declare -A quiet_create=(
    [quiet]="$qelpak create -q q.run big"
    [quiet_long]="$qelpak create --quiet ql.run big"
    [stderr_to_file]="$qelpak create f.run big 2>create.err"
    [small]="$qelpak create small.run small"
)
for name in "${!quiet_create[@]}"; do
    in_terminal "create_$name.tty" "${quiet_create[$name]}" || fail "create ($name): exit $?"
    [[ -s create_$name.tty ]] && fail "create ($name) wrote to the terminal: $(od -c "create_$name.tty" | head -5)"
done
[[ -s create.err ]] && fail "create with stderr to a file wrote: $(cat create.err)"
for run in q.run ql.run f.run; do
    cmp -s big.run "$run" || fail "$run differs from big.run: the bar changed the output"
done

# --- extract --------------------------------------------------------------

# A copy cut short inside its big entry: the walk reports a failure, and
# the bar must leave that path alone too.  It is cut behind the size that
# shows the bar from the start: the bar counts the bytes of the file.
head -c $((20 << 20)) big.run >cut.run
chmod +x cut.run

for file in big.run cut.run small.run; do
    stem=${file%.run}

    # What running the file itself gives, stdout to a file and at a terminal.
    mkdir "own_$stem"
    (cd "own_$stem" && "../$file" >../own_$stem.out 2>../own_$stem.err)
    own_status=$?
    rm -rf "own_$stem" && mkdir "own_$stem"
    (cd "own_$stem" && in_terminal ../own_$stem.tty "../$file")

    # stdout to a file, stderr at the terminal: the bar shows on the
    # terminal, stdout holds the stub's bytes.
    mkdir "x_$stem"
    in_terminal "x_$stem.tty" "$qelpak" extract -C "x_$stem" "$file" ">x_$stem.out"
    status=$?
    [[ $status == "$own_status" ]] || fail "extract $file: exit $status, running it: $own_status"
    cmp -s "x_$stem.out" "own_$stem.out" ||
        fail "extract $file: stdout differs from running it: $(diff "x_$stem.out" "own_$stem.out")"
    if [[ $stem == small ]]; then
        [[ -s x_$stem.tty ]] && fail "extract small.run showed a bar: $(od -c "x_$stem.tty" | head -5)"
    else
        has_bar "x_$stem.tty" || fail "extract $file at a terminal shows no bar"
    fi
    diff -r "own_$stem" "x_$stem" >/dev/null || fail "extract $file: the files differ from running it"

    # Both at one terminal: in the end the screen holds the messages, each
    # on its own row, and no trace of the bar; a bar that was shown for
    # work that went well leaves its summary below them, a failure none.
    mkdir "t_$stem"
    in_terminal "t_$stem.tty" "$qelpak" extract -C "t_$stem" "$file"
    expected_screen=$(screen "own_$stem.tty")
    [[ $stem == big ]] &&
        expected_screen+=$'\n'"extracted 2 files, 24.0 MiB in $(screen "t_$stem.tty" | tail -1 | sed -n 's/.* in //p')"
    [[ $(screen "t_$stem.tty") == "$expected_screen" ]] ||
        fail "extract $file at a terminal: the screen differs from running it:" \
            "$(diff <(screen "t_$stem.tty") <(echo "$expected_screen"))"
    if [[ $stem != small ]]; then
        has_bar "t_$stem.tty" || fail "extract $file with stdout at the terminal shows no bar"
    fi

    # Quiet, or stderr to a file: the terminal sees exactly what running
    # the file shows there.
    mkdir "q_$stem" "e_$stem"
    in_terminal "q_$stem.tty" "$qelpak" extract -q -C "q_$stem" "$file"
    in_terminal "e_$stem.tty" "$qelpak" extract -C "e_$stem" "$file" "2>e_$stem.err"
    for mode in q e; do
        cmp -s "${mode}_$stem.tty" "own_$stem.tty" ||
            fail "extract ($mode) $file at a terminal: not what running it shows: $(od -c "${mode}_$stem.tty" | head -8)"
    done
    [[ -s e_$stem.err ]] && fail "extract $file with stderr to a file wrote: $(od -c "e_$stem.err" | head -5)"
done

cmp -s big/data.bin x_big/big/data.bin || fail "extract big.run: big\\data.bin differs from the source"

finish
