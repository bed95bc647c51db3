# Shared helpers of the end-to-end tests: run the real executable, native or
# the Windows .exe under Wine, and compare what it printed and wrote.
#
# The caller sets MODE (native or windows), TOOL (the executable), TOOLS (the
# directory holding make_card and pty_run) and WINEPREFIX for the Windows mode.

failures=0
checks=0
banner=$'RecoverQelSD V1.01 - recovers logged records from data logger SD cards\n\n'

# run_tool OUT ARGS...: runs the tool in the current directory with no input,
# its console output in OUT (CR LF turned into LF for the .exe); sets $status.
run_tool() {
    local out=$1
    shift
    if [ "$MODE" = windows ]; then
        # Into files, not pipes: Wine's helpers hold a pipe open after the program ends.
        wine "$TOOL" "$@" >"$out.raw" 2>"$out.wine-stderr" </dev/null
        status=$?
        # The tool prints its banner before anything else, so a run that printed nothing never
        # started: Wine itself failed to start it (seen rarely on a loaded machine). Tried again once.
        if [ ! -s "$out.raw" ]; then
            echo "note: Wine did not start the program (exit code $status); trying once more" >&2
            sed 's/^/  wine: /' "$out.wine-stderr" >&2
            wine "$TOOL" "$@" >"$out.raw" 2>"$out.wine-stderr" </dev/null
            status=$?
        fi
        sed 's/\r$//' "$out.raw" >"$out"
        rm -f "$out.raw"
    else
        "$TOOL" "$@" >"$out" </dev/null
        status=$?
    fi
}

# only_on_windows REASON: ends the script as skipped, saying REASON, unless it runs the .exe.
only_on_windows() {
    if [ "$MODE" != windows ]; then
        echo "SKIP $1"
        exit 0
    fi
}

# prepare_mode: for the Windows mode, a private Wine prefix beside the .exe,
# made on first use; every run has the same time zone unless a test sets one.
prepare_mode() {
    if [ "$MODE" = windows ]; then
        export WINEPREFIX WINEDEBUG=-all
        WINEPREFIX=$(dirname "$TOOL")/wineprefix
        [ -d "$WINEPREFIX/dosdevices" ] || wineboot -i >/dev/null 2>&1
    fi
    export TZ=UTC0
}

pass() { checks=$((checks + 1)); }

fail() {
    checks=$((checks + 1))
    failures=$((failures + 1))
    echo "FAIL [$MODE] $*"
}

# same_file NAME EXPECTED ACTUAL: the two files are equal byte for byte.
same_file() {
    if cmp -s "$2" "$3"; then
        pass
    else
        fail "$1: $3 differs from $2"
        diff <(od -c "$2") <(od -c "$3") | head -20
    fi
}

# same_text NAME EXPECTED-TEXT ACTUAL-FILE
same_text() {
    local expected
    expected=$(mktemp)
    printf '%s' "$2" >"$expected"
    same_file "$1" "$expected" "$3"
    rm -f "$expected"
}

# same_status NAME EXPECTED
same_status() {
    if [ "$status" = "$2" ]; then pass; else fail "$1: exit code $status, expected $2"; fi
}

# progress_lines FIRST LAST: the progress lines "N MBytes\r" from FIRST to LAST.
progress_lines() {
    local i
    for ((i = $1; i <= $2; i++)); do printf '%d MBytes\r' "$i"; done
}

# utc_seconds 'YYYY-MM-DD hh:mm:ss': seconds since the epoch of that UTC time.
utc_seconds() { date -u -d "$1" +%s; }

# fuse_available: true where a card with failing sectors can be served through FUSE.
fuse_available() { [ -x "$TOOLS/failing_card" ] && [ -c /dev/fuse ] && command -v fusermount3 >/dev/null; }

# The failing_card processes serve_card started, by the absolute path of their mount point.
declare -gA served_cards=()

# serve_card IMAGE SECTORS DIR [NAME=VALUE...]: serves IMAGE as DIR/card.img through FUSE
# with SECTORS (comma-separated, may be empty) failing and the card's settings given as
# NAME=VALUE (FAILING_CARD_PACE=90000000 and the others failing_card.cc describes). The
# card serves one request at a time (-s) so that reads take turns as on a card. Its
# messages go to DIR.log. Sets $mounted to the mount point for the test's cleanup; ends
# the test as skipped (exit 0) where FUSE is missing or the card cannot be mounted.
serve_card() {
    local image=$1 sectors=$2 dir=$3 setting
    shift 3
    for setting in "$@"; do
        [[ "$setting" == [A-Za-z_]*=* ]] || { echo "serve_card: $setting is not NAME=VALUE" >&2; exit 1; }
    done
    if ! fuse_available; then
        echo "SKIP ${0##*/}: FUSE is not available on this machine"
        exit 0
    fi
    mkdir -p "$dir"
    dir=$(realpath "$dir")
    env "$@" "$TOOLS/failing_card" "$image" "$sectors" "$dir" -f -s 2>"$dir.log" &
    served_cards[$dir]=$!
    for _ in $(seq 100); do
        [ -e "$dir/card.img" ] && break
        kill -0 "${served_cards[$dir]}" 2>/dev/null || break
        sleep 0.05
    done
    if [ ! -e "$dir/card.img" ]; then
        kill "${served_cards[$dir]}" 2>/dev/null
        # The card's own complaints (a setting or image it cannot use) are the test's fault.
        if grep -q '^failing_card:' "$dir.log"; then
            echo "serve_card: the card could not start:" >&2
            cat "$dir.log" >&2
            exit 1
        fi
        echo "SKIP ${0##*/}: the FUSE file could not be mounted"
        cat "$dir.log"
        exit 0
    fi
    mounted=$dir
}

# unserve_card DIR: unmounts the card serve_card mounted on DIR and waits for its process,
# returning its exit code; fails, leaving it mounted, while a reader has the card open.
unserve_card() {
    local dir pid card_status=0
    dir=$(realpath "$1")
    fusermount3 -u "$dir" || return 1
    [ "${mounted:-}" = "$dir" ] && mounted=""
    pid=${served_cards[$dir]:-}
    if [ -n "$pid" ]; then
        unset "served_cards[$dir]"
        wait "$pid" 2>/dev/null
        card_status=$?
    fi
    return "$card_status"
}

# unmount_served_cards: unmounts every card serve_card mounted that is still mounted, for a test's cleanup.
unmount_served_cards() {
    local dir
    [ -n "${mounted:-}" ] && fusermount3 -u "$mounted" 2>/dev/null
    for dir in "${!served_cards[@]}"; do fusermount3 -u "$dir" 2>/dev/null; done
}

# stored_lines DIR: every record line of the day and upload files (of the identifier AB12) in DIR, sorted.
stored_lines() { cat "$1"/20*.txt "$1"/AB12_* 2>/dev/null | sort; }

# without_progress FILE: the console output in FILE without its progress lines.
without_progress() { sed -E 's/([0-9]+ MBytes\r)+//' "$1"; }

# blank_sectors IMAGE FILL SECTORS: the sectors of IMAGE overwritten with byte FILL (octal).
blank_sectors() {
    local s
    for s in ${3//,/ }; do
        head -c 512 /dev/zero | tr '\000' "\\$2" | dd of="$1" bs=512 seek="$s" conv=notrunc status=none
    done
}

# report_before_summary REPORT: standard input with the line REPORT put before the empty line
# that precedes a binary run's summary ("N records found, N stored").
report_before_summary() {
    awk -v report="$1" '
        { lines[NR] = $0 }
        END { for (i = 1; i <= NR; i++) { if (lines[i + 1] ~ /records found/ && lines[i] == "") print report; print lines[i] } }'
}

finish() {
    echo "[$MODE] $checks checks, $failures failed"
    [ "$failures" -eq 0 ]
}
