# What the benchmark scripts share; sourced, not run.

# bench_install COMMAND:PACKAGE...: installs the Debian package of each
# COMMAND that is not on PATH, and time's where /usr/bin/time is missing.
# Further packages to install can be put in `missing` before the call.
bench_install() {
    local need
    for need in "$@"; do
        command -v "${need%%:*}" >/dev/null || missing+=("${need#*:}")
    done
    [ -x /usr/bin/time ] || missing+=(time)
    if [ ${#missing[@]} -gt 0 ]; then
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo=sudo
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        $sudo apt-get update -qq
        $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# bench_work NAME NEED_GIB [PATH...]: a new work directory for NAME in
# $BENCH_DIR (default /tmp) with NEED_GIB GiB free, its results/ folder,
# and payload/ as the current directory; payload/ and each PATH below the
# work directory are removed on exit.  Sets `work` and `results`.
bench_work() {
    local name="$1" need_gib="$2"
    shift 2
    if [ -n "${BENCH_DIR:-}" ]; then
        mkdir -p "$BENCH_DIR"
        work="$(mktemp -d "$BENCH_DIR/qelpak-$name.XXXXXX")"
    else
        work="$(mktemp -d "/tmp/qelpak-$name.XXXXXX")"
    fi
    local removed="\"\$work/payload\""
    for path in "$@"; do
        removed+=" \"\$work/$path\""
    done
    trap "cd /; rm -rf $removed" EXIT
    local free_gib=$(( $(df -Pk "$work" | awk 'NR == 2 { print $4 }') >> 20 ))
    if [ "$free_gib" -lt "$need_gib" ]; then
        echo "need $need_gib GiB free in $work, have $free_gib GiB" >&2
        exit 1
    fi
    results="$work/results"
    mkdir -p "$results" "$work/payload"
    cd "$work/payload"
    echo "Working in $work"
}

# flatten TREE FOLDER LIMIT: every regular file of TREE that is not a link
# (the first LIMIT of them when LIMIT is not 0) copied into the new FOLDER:
# a file's own name where no other file has it, else its whole relative
# path with '/' turned into '~'.  A file that cannot be read is left out.
flatten() {
    mkdir "$2"
    python3 - "$1" "$2" "$3" <<'PY'
import collections, os, shutil, sys
source, target, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
files = []
for folder, _, names in os.walk(source):
    for name in names:
        path = os.path.join(folder, name)
        if os.path.isfile(path) and not os.path.islink(path):
            files.append(os.path.relpath(path, source))
files.sort()
if limit:
    files = files[:limit]
seen = collections.Counter(os.path.basename(f) for f in files)
for f in files:
    name = os.path.basename(f)
    if seen[name] > 1:
        name = f.replace("/", "~")
    try:
        shutil.copyfile(os.path.join(source, f), os.path.join(target, name))
    except OSError:
        pass  # unreadable here
PY
}
