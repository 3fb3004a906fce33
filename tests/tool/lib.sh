# Shared by the tool's shell tests: a temporary working directory (the
# current directory from here on, removed at exit), fail() to note a
# failure and go on, and finish() to report and set the exit status.

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

finish() {
    if ((failures > 0)); then
        echo "$failures failure(s)"
        exit 1
    fi
    echo "all passed"
}
