#!/usr/bin/env bash
# The bash completion: commands, each command's options, and file or
# folder names where the command wants them.
#
# usage: completion_test.sh COMPLETION_SCRIPT
set -u

source "$(realpath "$1")"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir site sub
touch setup.run payload.qpk

failures=0

# LINE (the words typed, the last one being completed) | the completions
# expected, sorted and joined by spaces.
cases=(
    "qelpak |attach create extract info list verify"
    "qelpak ex|extract"
    "qelpak -|--help --version"
    "qelpak create -|--check-first --compression --dereference --exclude --exclude-vcs --force --help --mtime --name --quiet --run --stub --target -f -q"
    "qelpak create --compression |best default fast none"
    "qelpak create --compression = f|fast"
    "qelpak create --compression=b|--compression=best"
    "qelpak create --compression = best out.run |site sub"
    "qelpak create --compression none -f out.run |site sub"
    "qelpak create --compression=none out.run |site sub"
    "qelpak attach -|--force --help --stub --target -f"
    "qelpak create --target |dos linux linux-arm64 linux-armhf linux-i386 windows"
    "qelpak create --target linux|linux linux-arm64 linux-armhf linux-i386"
    "qelpak create --target linux-a|linux-arm64 linux-armhf"
    "qelpak attach --target w|windows"
    "qelpak attach --target d|dos"
    "qelpak create --target dos |payload.qpk setup.run site sub"
    "qelpak create --target dos OUT.EXE |site sub"
    "qelpak extract -|--directory --help --quiet --update -C -q"
    "qelpak list --|--help --json --long"
    "qelpak verify -|--help --json"
    "qelpak info --|--help --json"
    "qelpak create |payload.qpk setup.run site sub"
    "qelpak create out.run |site sub"
    "qelpak create -f --name demo out.run s|site sub"
    "qelpak create out.run site |"
    "qelpak attach out.run p|payload.qpk"
    "qelpak extract -C |site sub"
    "qelpak extract -C site s|setup.run site sub"
    "qelpak extract setup.run |"
    "qelpak info se|setup.run"
    "qelpak create --stub s|setup.run site sub"
    "qelpak create --run s|setup.run site sub"
    "qelpak create --run x out.run |site sub"
    "qelpak create --name |"
    "qelpak create --exclude |"
    "qelpak create --mtime @1 --exclude '*.o' out.run |site sub"
)

for c in "${cases[@]}"; do
    line=${c%%|*}
    want=${c#*|}
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _qelpak
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ')
    got=${got% }
    if [[ $got != "$want" ]]; then
        echo "FAIL: '$line': got '$got', want '$want'"
        failures=$((failures + 1))
    fi
done

if ((failures > 0)); then
    echo "$failures failure(s)"
    exit 1
fi
echo "all passed"
