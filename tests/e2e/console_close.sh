#!/usr/bin/env bash
# End-to-end test of a console closed under a running scan (Windows, under Wine): the
# console's handlers run on a new thread, and the process is ended as soon as they return.
# The run must stop in good order before that: upload files closed whole with every line
# it counted as stored, and its closing lines printed. The card (served through FUSE)
# stalls half-way, so that the console is closed while the scan waits for it.
#
#   console_close.sh windows TOOL TOOLS_DIR WINDOWS_TOOLS_DIR
set -u
MODE=$1
TOOL=$(realpath "$2")
TOOLS=$(realpath "$3")
WINDOWS_TOOLS=$(realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
only_on_windows "closing the console: a Windows event"
prepare_mode

if ! fuse_available; then
    echo "SKIP closing the console: FUSE is not available on this machine"
    exit 0
fi

work=$(mktemp -d)
mounted=""
cleanup() {
    touch "$work/go" 2>/dev/null
    [ -n "$mounted" ] && fusermount3 -u "$mounted" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

# close_during_stall NAME IMAGE HOLD_SECTOR MARK ARGS...: serves IMAGE through FUSE with every read
# from HOLD_SECTOR on left hanging, runs the tool in NAME/ under a console that is closed once MARK
# shows on the console, and lets the card go on only after the run ended. Sets $status and
# $elapsed (seconds from the close to the end of the run), and leaves the console in NAME.console.
close_during_stall() {
    local name=$1 image=$2 hold=$3 mark=$4 fuse_pid start
    shift 4
    rm -f go closed
    mkdir "$name-card"
    FAILING_CARD_HOLD="$hold:$work/go" "$TOOLS/failing_card" "$image" "" "$name-card" -f 2>"$name-fuse.log" &
    fuse_pid=$!
    mounted=$work/$name-card
    # The card is served as card.img, whatever the image's name.
    for _ in $(seq 100); do [ -e "$name-card/card.img" ] && break; sleep 0.05; done
    if [ ! -e "$name-card/card.img" ]; then
        echo "SKIP closing the console ($name): the FUSE file could not be mounted"
        fusermount3 -u "$name-card" 2>/dev/null
        mounted=""
        status=skipped
        return
    fi
    mkdir "$name" && cd "$name"
    wine "$WINDOWS_TOOLS/close_console.exe" ../closed "$(winepath -w "$TOOL")" "../$name-card/card.img" "$@" \
        >"../$name.raw" 2>"../$name.wine-stderr" </dev/null &
    local run=$!
    for _ in $(seq 600); do grep -q "$mark" "../$name.raw" 2>/dev/null && break; sleep 0.1; done
    sleep 0.5
    # The console closes while the scan waits for a read that does not return.
    start=$SECONDS
    touch ../closed
    # Should the run never end, the card goes on after a minute, so that the test ends and fails.
    (sleep 60; touch ../go) &
    local watchdog=$!
    wait "$run"
    status=$?
    elapsed=$((SECONDS - start))
    kill "$watchdog" 2>/dev/null
    touch ../go
    cd ..
    sed 's/\r$//' "$name.raw" | tr '\r' '\n' | grep -v ' MBytes$' >"$name.console"
    # Wine may hold the card open for a moment after the program ended: the unmount is tried again,
    # and made lazy at last, so that the card's process always ends.
    for _ in $(seq 50); do fusermount3 -u "$name-card" 2>/dev/null && break; sleep 0.2; done
    mountpoint -q "$name-card" && fusermount3 -uz "$name-card"
    mounted=""
    wait "$fuse_pid" 2>/dev/null
}

# --- A binary card: the upload files closed whole with every line counted as stored ---
"$TOOLS/make_card" binary card.img manifest --sectors 12000 --seed 7
mkdir clean && (cd clean && run_tool out ../card.img 20240101 20240131 AB12)
cat clean/AB12_* >expected-uploads

# The card stalls 3 MiB into the logging data.
close_during_stall binary card.img "$((256 + 3 * 2048))" "3 MBytes" 20240101 20240131 AB12
if [ "$status" != skipped ]; then
    same_status "closing the console during a read that does not return: the handlers returned" 0
    [ "$elapsed" -le 6 ] && pass || fail "closing the console: the run took $elapsed s after the close"
    stored=$(sed -n 's/^[0-9]* records found, \([0-9]*\) stored$/\1/p' binary.console)
    if grep -q "^Processing terminated$" binary.console && [ -n "$stored" ] && grep -q "^Finished\." binary.console; then
        pass
    else
        fail "closing the console: the scan did not stop in good order"
        cat binary.console
    fi
    cat binary/AB12_* >uploads
    lines=$(tr -cd '\n' <uploads | wc -c)
    if [ "$lines" = "${stored:-none}" ]; then pass; else fail "closing the console: $lines lines in the files, ${stored:-none} stored"; fi
    size=$(stat -c %s uploads)
    if [ "$size" -gt 0 ] && cmp -s -n "$size" expected-uploads uploads; then
        pass
    else
        fail "closing the console: the upload files are not what a whole run begins with"
    fi
fi

# --- A text card: the day files left whole and unsorted for the next run, the report written ---
"$TOOLS/make_card" text-dense text.img $((8 * 1024 * 1024)) --seed 3 --month 203001 >/dev/null
close_during_stall text text.img $((4 * 2048)) "3 MBytes" 20300101 20300131 --report report.json
if [ "$status" != skipped ]; then
    same_status "closing the console during a text scan: the handlers returned" 0
    [ "$elapsed" -le 6 ] && pass || fail "closing the console (text): the run took $elapsed s after the close"
    if grep -q "^Processing terminated$" text.console && ! grep -q "^Finished\." text.console &&
        ! grep -q "^Sorting" text.console; then
        pass
    else
        fail "closing the console (text): the run did not stop after the scan"
        cat text.console
    fi
    python3 - text/report.json <<'PYEOF' && pass || fail "closing the console (text): no report saying the run was interrupted"
import json, sys
r = json.load(open(sys.argv[1]))
sys.exit(0 if r["interrupted"] is True and r["exit_code"] == 1 else 1)
PYEOF
    torn=0
    days=0
    for f in text/20??????.txt; do
        [ -e "$f" ] || continue
        days=$((days + 1))
        [ "$(tail -c 1 "$f" | od -An -c | tr -d ' ')" = '\n' ] || torn=$((torn + 1))
    done
    [ "$days" -gt 0 ] && [ "$torn" -eq 0 ] && pass || fail "closing the console (text): $days day files, $torn of them torn"
    ls text | grep -q 'sorting' && fail "closing the console (text): a sort temporary was left" || pass
    # The next run in the directory sorts what the closed one left.
    (cd text && run_tool next ../text.img 20300101 20300131)
    same_status "the run after the closed one" 0
    for f in text/20??????.txt; do
        cut -c1-14 "$f" | LC_ALL=C sort -c 2>/dev/null || { fail "the run after the closed one left $f unsorted"; break; }
    done
fi
finish
