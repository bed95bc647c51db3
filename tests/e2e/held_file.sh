#!/usr/bin/env bash
# End-to-end test of a day file that another program holds open without letting it be deleted
# (Windows, under Wine): the sorted file replaces it once that program lets go within a few
# seconds; held for longer, the day file is kept as it was, whole, and the run says it failed.
#
#   held_file.sh windows TOOL WINDOWS_TOOLS_DIR
set -u
MODE=$1
TOOL=$(realpath "$2")
WINDOWS_TOOLS=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
only_on_windows "a held day file: Windows sharing rules"
prepare_mode

work=$(mktemp -d)
holder=""
cleanup() {
    touch "$work/release" 2>/dev/null
    [ -n "$holder" ] && wait "$holder" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

for t in 12 08 13; do printf '2024031512%s000A0102030405060708090A\r\n' "$t"; done >card.img
mkdir plain && (cd plain && run_tool ../plain-out ../card.img 20240301 20240331)
unsorted=$'202403151000000A0102030405060708090A\r\n202403150900000A0102030405060708090A\r\n'

# held_run NAME RELEASE_AFTER_SORTING: a run in NAME/ whose day file a program holds from before
# the run; it lets go RELEASE_AFTER_SORTING seconds after the run starts sorting ("never": after the run).
held_run() {
    local name=$1 after=$2
    rm -f release held
    mkdir "$name" && printf '%s' "$unsorted" >"$name/20240315.txt"
    wine "$WINDOWS_TOOLS/hold_file.exe" "$name/20240315.txt" held release >"$name-hold.log" 2>&1 </dev/null &
    holder=$!
    for _ in $(seq 200); do [ -e held ] && break; sleep 0.05; done
    [ -e held ] || { fail "$name: the file could not be held"; return; }
    cd "$name"
    wine "$TOOL" ../card.img 20240301 20240331 >../"$name.raw" 2>../"$name.wine-stderr" </dev/null &
    local run=$!
    cd ..
    if [ "$after" != never ]; then
        for _ in $(seq 600); do grep -q "Sorting files" "$name.raw" 2>/dev/null && break; sleep 0.05; done
        sleep "$after"
        touch release
    fi
    wait "$run"
    status=$?
    touch release
    wait "$holder"
    holder=""
    sed 's/\r$//' "$name.raw" >"$name-out"
}

held_run let-go 1
same_status "a day file let go within the retry time" 0
( printf '%s' "$unsorted"; cat card.img ) | LC_ALL=C sort >expected-day
same_file "a day file let go within the retry time: sorted" expected-day let-go/20240315.txt

held_run held-on never
same_status "a day file held on" 1
tr '\r' '\n' <held-on-out | grep -q "^Cannot write file\.$" && pass ||
    fail "a day file held on: no 'Cannot write file.' in $(cat held-on-out)"
# Kept as the scan left it: the lines before, then the card's, whole.
( printf '%s' "$unsorted"; cat card.img ) >expected-held
same_file "a day file held on: kept whole" expected-held held-on/20240315.txt
finish
