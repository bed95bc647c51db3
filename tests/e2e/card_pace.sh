#!/usr/bin/env bash
# End-to-end tests of failing cards at a failing card's pace: the card is served
# through FUSE one read at a time at a set rate, its failing reads take time, it can
# drop out, and a read can hang. What a run stores is checked against the tool's own
# run on the plain image with a mapfile that marks exactly the failing sectors.
#
#   card_pace.sh TOOL TOOLS_DIR
set -u
MODE=native
TOOL=$(realpath "$1")
TOOLS=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
prepare_mode

# Job control, so that background runs get SIGINT as a terminal's Ctrl-C would deliver it.
set -m

work=$(mktemp -d)
mounted=""
cleanup() {
    unmount_served_cards
    if [ -n "${KEEP_WORK:-}" ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
cd "$work" || exit 1

mib=1048576
# A healthy card of 32 MiB at 60 MB/s takes about half a second; failing reads take 5 ms.
pace=FAILING_CARD_PACE=60000000
slow_fail=FAILING_CARD_FAIL_MS=5

# map_marking FILE SIZE FIRST COUNT: a mapfile of a card of SIZE bytes whose sectors FIRST to
# FIRST+COUNT-1 could not be read.
map_marking() {
    local first=$(($3 * 512)) count=$(($4 * 512))
    {
        echo "0x00000000     +               1"
        printf '0x%08X  0x%08X  +\n' 0 "$first"
        printf '0x%08X  0x%08X  -\n' "$first" "$count"
        printf '0x%08X  0x%08X  +\n' $((first + count)) $(($2 - first - count))
    } >"$1"
}

# sector_list FIRST COUNT: the sector numbers FIRST to FIRST+COUNT-1, comma-separated.
sector_list() { seq -s, "$1" $(($1 + $2 - 1)); }

# console FILE: the console output in FILE, a line for each line end and carriage return.
console() { tr '\r' '\n' <"$1"; }

# reads_of LOG: for each sector, how often the card served it whole without failing ("sector count").
whole_sector_reads() {
    awk '$3 == "ok" { for (s = int(($1 + 511) / 512); (s + 1) * 512 <= $1 + $2; s++) n[s]++ }
         END { for (s in n) print s, n[s] }' "$1"
}

"$TOOLS/make_card" text-dense text.img 32M --seed 3 --month 202403 >/dev/null
"$TOOLS/make_card" binary-full binary.img 32M --seed 3 --month 202401 >/dev/null
size=$((32 * mib))

# --- A failing area of 512 KiB at 10 MiB: the readable areas first, each record exactly once ---
first=$((10 * mib / 512)) count=1024
map_marking failing.map "$size" "$first" "$count"
for kind in text binary; do
    if [ $kind = text ]; then args=(20240301 20240331); else args=(20240101 20240201 AB12); fi
    mkdir "$kind-reference" "$kind-failing"
    (cd "$kind-reference" && run_tool out --mapfile ../failing.map ../$kind.img "${args[@]}")
    serve_card $kind.img "$(sector_list "$first" "$count")" card "$pace" "$slow_fail" FAILING_CARD_LOG="$work/$kind.log"
    cd "$kind-failing"
    run_tool out ../card/card.img "${args[@]}" --report report.json
    cd ..
    unserve_card card
    same_status "$kind card with a failing area" 1
    same_file "$kind card with a failing area: the records of one read of its readable bytes" \
        <(stored_lines "$kind-reference") <(stored_lines "$kind-failing")
    if [ $kind = text ]; then
        for f in "$kind-reference"/20*.txt; do
            same_file "$kind card with a failing area: ${f##*/}" "$f" "$kind-failing/${f##*/}"
        done
    fi
    same_text "$kind card with a failing area: the count of sectors it could not read" \
        "Cannot read $count sectors of the card; the first at byte $((first * 512))."$'\n' \
        <(console "$kind-failing/out" | grep -a '^Cannot read')
    # Everything after the failing area was read before the area was tried sector by sector: before the card's end,
    # only the few samples taken of it when it was sampled for the range (each failing one grows the step past it).
    same_text "$kind card with a failing area: the card's end was read before the area was tried sector by sector" "yes"$'\n' \
        <(awk -v size=$size -v from=$((first * 512)) -v to=$(((first + count) * 512)) \
              '$1 + $2 >= size && $3 == "ok" && !end { end = NR }
               $2 == 512 && $1 >= from && $1 < to { if (!end) early++; else if (!alone) alone = NR }
               END { print (end && alone && end < alone && early <= 8) ? "yes" : "no (end " end ", first sector alone " alone ", " early " before the end)" }' "$kind.log")
    # No sector read whole twice, but for a few read again to see whether the card still answers, and those the card
    # was sampled at for the range (read alone once, and once more with their block).
    same_text "$kind card with a failing area: sectors read again" "ok"$'\n' \
        <(awk '$2 == 512 && $3 == "ok" { print $1 / 512 }' "$kind.log" | sort -u >"$kind.alone"
          whole_sector_reads "$kind.log" | awk 'NR == FNR { alone[$1] = 1; next }
              $2 > 1 { again += $2 - 1 - ($1 in alone ? 1 : 0) } END { print again <= 16 ? "ok" : again " re-reads" }' "$kind.alone" -)
    # Each failing sector is tried at most once a pass.
    same_text "$kind card with a failing area: failed reads" "ok"$'\n' \
        <(awk '$3 == "failed" { n[$1]++ } END { for (s in n) if (n[s] > 3) bad++; print bad ? bad " sectors tried more than 3 times" : "ok" }' "$kind.log")
done

# --- Ctrl-C while the failing area is retried sector by sector: what lies away from it is stored ---
# The area takes 2048 failing reads of 5 ms, about 10 s; the card's readable bytes about half a second.
first=$((4 * mib / 512)) count=2048
serve_card text.img "$(sector_list "$first" "$count")" card "$pace" "$slow_fail"
mkdir stopped && cd stopped
"$TOOL" ../card/card.img 20240301 20240331 --report report.json --image stopped.img >out </dev/null &
run=$!
sleep 3
kill -INT $run
wait $run
status=$?
cd ..
unserve_card card
same_status "text card stopped while its failing area is retried" 1
# The lines that lie wholly 8 MiB or more past the failing area.
dd if=text.img of=far.img bs=$mib skip=13 status=none
grep -ao $'20240[0-9]\\{9\\}[0-9A-F]\\{22\\}\r$' far.img | sed '1d;$d' | sort >far-lines
missing=$(comm -23 far-lines <(stored_lines stopped) | wc -l)
same_text "text card stopped while its failing area is retried: lines far from it stored" "0"$'\n' <(echo "$missing")
same_field() { same_text "$1" "$3"$'\n' <(python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(json.dumps(eval(sys.argv[2])))' "$2" "$4"); }
same_field "text card stopped: report" stopped/report.json '[true, null, 1]' '[r["interrupted"], r["card_lost_at"], r["exit_code"]]'
# The stopped run continued: the two together store every line of one full run, none twice.
map_marking stop.map "$size" "$first" "$count"
mkdir stop-reference && (cd stop-reference && run_tool out --mapfile ../stop.map ../text.img 20240301 20240331)
serve_card text.img "$(sector_list "$first" "$count")" card "$pace" "$slow_fail"
(cd stopped && run_tool out-continued ../card/card.img 20240301 20240331 --image stopped.img --continue; exit $status)
status=$?
unserve_card card
same_status "text card stopped, then continued" 1
same_file "text card stopped, then continued: the lines of one run, each once" \
    <(stored_lines stop-reference) <(stored_lines stopped)

# --- The reader drops the card after 8 MiB: the run ends in seconds and names the byte ---
for errno_name in EIO ENODEV; do
    rm -f drop.log
    serve_card text.img "" card "$pace" FAILING_CARD_FAIL_MS=1 FAILING_CARD_DROP=$((8 * mib)):$errno_name \
        FAILING_CARD_LOG="$work/drop.log"
    mkdir "dropped-$errno_name" && cd "dropped-$errno_name"
    # Without the end of the reading, the 49152 sectors left would take minutes; a stop after 60 s shows that.
    timeout -s INT 60 "$TOOL" ../card/card.img 20240301 20240331 --report report.json --image dropped.img >out </dev/null
    status=$?
    cd ..
    unserve_card card
    same_status "card dropped ($errno_name)" 1
    same_text "card dropped ($errno_name): the console names the byte" \
        "Cannot read the card from byte $((8 * mib)) on: it no longer answers."$'\n' \
        <(console "dropped-$errno_name/out" | grep -a '^Cannot read the card')
    same_field "card dropped ($errno_name): report" "dropped-$errno_name/report.json" "[$((8 * mib)), 1]" \
        '[r["card_lost_at"], r["exit_code"]]'
    same_text "card dropped ($errno_name): few failed reads" "ok"$'\n' \
        <(awk '$3 == "failed" { n++ } END { print n <= 32 ? "ok" : n " failed reads" }' drop.log)
    # What was read before the card dropped is stored and sorted.
    console "dropped-$errno_name/out" | grep -aq '^Finished' && pass || fail "card dropped ($errno_name): the day files were not sorted"
done
# The card back in the reader: the run continued from its image stores the rest, none twice.
mkdir whole && (cd whole && run_tool out ../text.img 20240301 20240331)
(cd dropped-EIO && run_tool out-continued ../text.img 20240301 20240331 --image dropped.img --continue; exit $status)
status=$?
same_status "card dropped, then continued" 0
same_file "card dropped, then continued: the lines of one run, each once" <(stored_lines whole) <(stored_lines dropped-EIO)
same_file "card dropped, then continued: the image is the card" text.img dropped-EIO/dropped.img

# --- A read that hangs: Ctrl-C is honoured within a second, the files finished ---
serve_card text.img "" card "$pace" FAILING_CARD_HANG=$((16 * mib / 512)):8
mkdir hung && cd hung
"$TOOL" ../card/card.img 20240301 20240331 --report report.json >out </dev/null &
run=$!
sleep 1.5
kill -INT $run
sleep 1.5
# The run has finished its files while the read still hangs (the process itself ends with the read).
console out | grep -aq '^Finished' && pass || fail "hung read: the run did not finish its files within 1.5 s of Ctrl-C"
[ -s report.json ] && pass || fail "hung read: no report within 1.5 s of Ctrl-C"
wait $run
status=$?
cd ..
unserve_card card
same_status "hung read, Ctrl-C" 1
same_field "hung read: report" hung/report.json '[true, 1]' '[r["interrupted"], r["exit_code"]]'
# The day files hold whole sorted lines.
for f in hung/20*.txt; do
    sort -c "$f" 2>/dev/null && pass || fail "hung read: ${f##*/} is not sorted"
done

# --- Escape on a binary card while the first read hangs: the scan stops without waiting for it ---
serve_card binary.img "" card "$pace" FAILING_CARD_HANG=256:6
mkdir escaped && cd escaped
"$TOOLS/pty_run" '\e' out "$TOOL" ../card/card.img 20240101 20240201 AB12 </dev/null
status=$?
cd ..
unserve_card card
same_status "Escape while a read hangs" 0
# Had the scan waited for the read, it would have walked the first mebibyte before it looked at the keys.
# On the terminal the line shows the read waited for, and Processing terminated keeps a line of its own.
same_text "Escape while a read hangs: console" "${banner}Scanning QelD card..."$'\n\nProcessing terminated\n\n0 records found, 0 stored\nFinished.      \n' \
    <(sed -E 's/[^\r\n]*\r//g' escaped/out)
grep -aq 'waiting for the card: 1 s' escaped/out && pass || fail "Escape while a read hangs: the wait is not shown"

# --- Keys on a slow card that answers: each progress line still reads one key ---
# At 4 MB/s every read of the card is waited for long enough that keys could be taken while it
# lasts; two keys before Escape must still put the stop at the third mebibyte.
truncate -s $((0x20000 + 8 * mib)) blank.img
serve_card blank.img "" card FAILING_CARD_PACE=4000000
mkdir slow-keys && cd slow-keys
"$TOOLS/pty_run" --output-file 'ab\e' out "$TOOL" ../card/card.img 20240101 20240201 KEYS
status=$?
cd ..
unserve_card card
same_status "keys on a slow card" 0
same_text "keys on a slow card: console" "${banner}Scanning QelD card..."$'\n'"$(progress_lines 1 3)"$'\nProcessing terminated\r\n0 records found, 0 stored\nFinished.      \n' slow-keys/out

finish
