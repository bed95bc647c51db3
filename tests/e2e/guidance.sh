#!/usr/bin/env bash
# End-to-end tests of what the console adds on a terminal when a run fails or stops: the cause of
# an error, where a stop left the card and how to go on, what a continued run finds done. Each
# case runs on a pseudo-terminal, where the added lines must show, and into a file, where the
# console must be what it always was.
#
#   guidance.sh native|windows TOOL TOOLS_DIR
set -u
MODE=$1
TOOL=$(realpath "$2")
TOOLS=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
prepare_mode

work=$(mktemp -d)
mounted=""
cleanup() {
    [ -n "$mounted" ] && fusermount3 -u "$mounted" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

# on_terminal OUT ARGS...: runs the tool on a pseudo-terminal with the keys $KEYS typed (the .exe under Wine in the Windows
# mode), its console in OUT without escape sequences and carriage returns; sets $status.
on_terminal() {
    local out=$1
    shift
    if [ "$MODE" = windows ]; then
        "$TOOLS/pty_run" "${KEYS:-}" "$out.raw" wine "$TOOL" "$@" </dev/null
    else
        "$TOOLS/pty_run" "${KEYS:-}" "$out.raw" "$TOOL" "$@" </dev/null
    fi
    status=$?
    sed 's/\x1b\[[?0-9;]*[a-zA-Z]//g; s/\x1b\][^\a]*\a//g' "$out.raw" | tr '\r' '\n' | sed 's/ *$//' | grep -v '^$' >"$out"
}

# shows NAME FILE TEXT: FILE has a line that holds TEXT.
shows() {
    if grep -qF -- "$3" "$2"; then pass; else fail "$1: no line with '$3' in:"; sed 's/^/    /' "$2"; fi
}

# --- Errors name their cause on a terminal, and only there ---
truncate -s 1M card.img
mkdir folder
touch taken.img
# Each case: name | expected defined message | text the terminal adds | arguments.
while IFS='|' read -r name message added args; do
    [ -n "$name" ] || continue
    read -r -a argv <<<"$args"
    run_tool file-out "${argv[@]}"
    file_status=$status
    same_text "$name: into a file" "${banner}${message}"$'\n' file-out
    on_terminal tty-out "${argv[@]}"
    same_status "$name: exit code on a terminal" "$file_status"
    shows "$name: the defined message on a terminal" tty-out "$message"
    shows "$name: the cause on a terminal" tty-out "$added"
done <<'CASES'
a drive without a card|Cannot open card.|Cannot open '\\.\Q:': |Q 20240101 20240131
no such device|Invalid drive specifier 'missing.img'.|Cannot open 'missing.img': |missing.img 20240101 20240131
a folder for a card|Invalid drive specifier 'folder'.|Cannot open 'folder': |folder 20240101 20240131
--continue without --image|Cannot continue image file ''.|--image FILE|--continue card.img 20240101 20240131 AB12
an image that exists|Cannot create image file 'taken.img'.|add --continue|--image taken.img card.img 20240101 20240131 AB12
--continue without a mapfile|Cannot continue image file 'taken.img'.|Cannot read mapfile 'taken.img.map'|--image taken.img --continue card.img 20240101 20240131 AB12
CASES

# --- Too few arguments: the usage, and on a terminal below it where the options are told ---
usage='Use: RecoverQelSD DriveLetter StartDate EndDate [ QelD_Ident ]
     Start and end date format YYYYMMDD
     Specify 4-character ID for QelD cards
'
# Each case: name | arguments.
while IFS='|' read -r name args; do
    [ -n "$name" ] || continue
    read -r -a argv <<<"$args"
    run_tool file-out "${argv[@]}"
    same_status "$name: exit code into a file" 1
    same_text "$name: into a file" "${banner}${usage}" file-out
    if [ "$MODE" = native ]; then
        "$TOOL" "${argv[@]}" </dev/null | cat >pipe-out
        same_file "$name: through a pipe as into a file" file-out pipe-out
    fi
    on_terminal tty-out "${argv[@]}"
    same_status "$name: exit code on a terminal" 1
    shows "$name: the usage on a terminal" tty-out "Specify 4-character ID for QelD cards"
    same_text "$name: the last line on a terminal" "Run RecoverQelSD --help for the options."$'\n' <(tail -n 1 tty-out)
done <<'CASES'
no arguments|
only a card|card.img
CASES

# --- The wrong kind of card says so, before the scan ---
"$TOOLS/make_card" text-dense text-kind.img 4M --seed 3 --month 202403 >/dev/null
"$TOOLS/make_card" binary-full binary-kind.img 4M --seed 3 --month 202401 >/dev/null
mkdir kind && cd kind
on_terminal text-as-binary ../text-kind.img 20240301 20240331 AB12
shows "a text card read as binary" text-as-binary "The card holds record lines of a text-log card, not QelD records:"
shows "a text card read as binary: how to read it" text-as-binary "leave out the identifier 'AB12' to read them."
on_terminal binary-as-text ../binary-kind.img 20240101 20240131
shows "a binary card read as text" binary-as-text "The card holds QelD records from byte 0x20000 on, not record lines"
run_tool text-as-binary-file ../text-kind.img 20240301 20240331 AB12
run_tool binary-as-text-file ../binary-kind.img 20240101 20240131
if grep -q 'The card holds' text-as-binary-file binary-as-text-file; then fail "the wrong kind into a file: the terminal's line"; else pass; fi
# A range with none of the card's lines names the dates the lines span.
on_terminal text-elsewhere ../text-kind.img 20240501 20240531
shows "a range without the card's lines" text-elsewhere "they are dated from 202403"
# The right kind says nothing of it, nor of the dates when the range holds records.
on_terminal binary-as-binary ../binary-kind.img 20240101 20240131 AB12
on_terminal text-as-text ../text-kind.img 20240301 20240331
if grep -q 'The card holds' binary-as-binary text-as-text; then fail "the right kind: a line of the wrong kind"; else pass; fi
if grep -q "None of the card's" binary-as-binary text-as-text; then fail "the right kind: a line of the dates"; else pass; fi
# What was said before the scan is not said again after it.
for out in text-as-binary binary-as-text; do
    if [ "$(grep -c 'The card holds' "$out")" = 1 ]; then pass; else fail "$out: the wrong kind said more than once:"; sed 's/^/    /' "$out"; fi
done

# --- After the scan: the days a binary card's records span, and the kind of a card whose first sectors told nothing ---
# A binary card whose first MiB of records is blank, and a text card whose lines start after a blank MiB.
cp ../binary-kind.img ../late-binary.img
dd if=/dev/zero of=../late-binary.img bs=512 seek=$((0x20000 / 512)) count=2048 conv=notrunc status=none
{ head -c 1048576 /dev/zero; cat ../text-kind.img; } >../late-text.img
# Each case: name | card | arguments | the line the terminal adds after the scan | its second line | a line it must not show.
# The records' days follow the local standard time: the runs take UTC, in which the card's month is January.
while IFS='|' read -r name card args first second absent; do
    [ -n "$name" ] || continue
    read -r -a argv <<<"$card $args"
    TZ=UTC on_terminal after-tty "${argv[@]}"
    shows "$name: the first line" after-tty "$first"
    shows "$name: the second line" after-tty "$second"
    if [ "$(grep -cF -- "$first" after-tty)" = 1 ]; then pass; else fail "$name: not said once"; fi
    if grep -qF -- "$absent" after-tty; then fail "$name: shows '$absent'"; else pass; fi
    # Right after the scan's own last lines: a binary scan's "Finished.", or before a text run's sort.
    if [ ${#argv[@]} = 4 ]; then
        placed=$(grep -B1 -F -- "$first" after-tty | head -1)
        expected_next="Finished."
    else
        placed=$(grep -A2 -F -- "$first" after-tty | tail -1)
        expected_next="Sorting files..."
    fi
    if [ "$placed" = "$expected_next" ]; then pass; else fail "$name: not next to '$expected_next':"; sed 's/^/    /' after-tty; fi
    # Into a file, and natively through a pipe, the console is what it always was: the scan's lines and nothing after them.
    TZ=UTC run_tool after-file "${argv[@]}"
    if grep -q "None of the card's\|The card holds" after-file; then fail "$name: the terminal's lines into a file"; else pass; fi
    if [ "$MODE" = native ]; then
        TZ=UTC "$TOOL" "${argv[@]}" </dev/null | cat >after-pipe
        same_file "$name: through a pipe as into a file" after-file after-pipe
    fi
done <<'CASES'
a binary card's records all outside the range|../binary-kind.img|20240501 20240531 AB12|None of the card's QelD records lies in the range;|they are dated from 20240101 to 20240131.|The card holds
a binary card's records all before the range|../binary-kind.img|20250101 20250131 AB12|None of the card's QelD records lies in the range;|they are dated from 20240101 to 20240131.|The card holds
a binary card blank at first, read as text|../late-binary.img|20240101 20240131|The card holds QelD records from byte 0x20000 on, not record lines:|give the logger's four-character identifier after the dates to read them.|None of the card's
a text card blank at first, read as binary|../late-text.img|20240301 20240331 AB12|The card holds record lines of a text-log card, not QelD records:|leave out the identifier 'AB12' to read them.|None of the card's
CASES
cd ..

# --- A text run ends with what it recovered: on a terminal, below "Finished.", and nowhere else ---
# The card's lines lie in March 2024; the range starts before it and ends after it. The same runs go on
# in three directories: on a terminal, into a file and (natively) through a pipe, which fill their day
# files alike. Each case: name | options | whether the terminal names --unique.
mkdir summary summary/tty summary/file summary/pipe
while IFS='|' read -r name options named; do
    [ -n "$name" ] || continue
    read -r -a argv <<<"$options ../../text-kind.img 20240225 20240410"
    (cd summary/tty && on_terminal ../tty-out "${argv[@]}")
    (cd summary/file && run_tool ../file-out "${argv[@]}")
    [ "$MODE" = native ] && (cd summary/pipe && "$TOOL" "${argv[@]}" </dev/null | cat >../pipe-out)
    # What follows "Finished." on the terminal, checked against the day files the runs left.
    sed -n '/^Finished\.$/,$p' summary/tty-out | tail -n +2 >summary/added
    files=$(ls summary/tty | grep -c '^2024[0-9]*\.txt$')
    shows "$name: the day files" summary/added " into $files day files."
    # A first run stores what the day files hold; with --unique they hold one copy of each line.
    if [ "$name" = "a first run" ] || [ -n "$options" ]; then
        lines=$(cat summary/tty/2024*.txt | wc -l)
        shows "$name: the records" summary/added "Recovered $lines records into"
    fi
    shows "$name: the days before the card's" summary/added "20240225 to 20240301: no records"
    shows "$name: the days after them" summary/added "20240401 to 20240410: no records"
    # Each day of the range without a day file is in a line, alone or in a range.
    for day in $(seq 20240302 20240331); do
        [ -e "summary/tty/$day.txt" ] && continue
        if grep -q "^$day: no records\|^[0-9]* to $day: no records\|^$day to [0-9]*: no records" summary/added; then
            pass
        else
            fail "$name: $day, without a day file, not named"; sed 's/^/    /' summary/added
        fi
    done
    if [ "$named" = yes ]; then
        shows "$name: --unique named" summary/added "$files day files held lines before this run, and the lines read again"
        shows "$name: --unique named, its second line" summary/added "are now in them twice: --unique keeps one copy."
    elif grep -q -- '--unique' summary/added; then
        fail "$name: --unique named"; sed 's/^/    /' summary/added
    else
        pass
    fi
    # Into a file and through a pipe the console ends as it always did, with "Finished.".
    if [ "$(tail -c 16 summary/file-out | od -c | head -1)" = "$(printf 'Finished.      \n' | od -c | head -1)" ]; then
        pass
    else
        fail "$name: into a file, not ending with Finished.:"; tail -c 80 summary/file-out | od -c
    fi
    if grep -q 'no records\|Recovered\|--unique' summary/file-out; then fail "$name: the terminal's lines into a file"; else pass; fi
    [ "$MODE" = native ] && same_file "$name: through a pipe as into a file" summary/file-out summary/pipe-out
    same_file "$name: the same day files on a terminal and into a file" <(cat summary/tty/*.txt) <(cat summary/file/*.txt)
done <<'CASES'
a first run||no
a second run, which doubles the lines||yes
a third run with --unique|--unique|no
CASES

# --- With --unique, what a text run recovered is what its day files hold once repeats are dropped ---
# The card holds each of its lines twice: a first run stores every copy, and the sort keeps one.
cat text-kind.img text-kind.img >doubled.img
mkdir doubled
(cd doubled && on_terminal ../doubled-out --unique ../doubled.img 20240225 20240410)
sed -n '/^Finished\.$/,$p' doubled-out | tail -n +2 >doubled-added
lines=$(cat doubled/2024*.txt | wc -l)
if [ "$lines" -gt 0 ] && [ "$(sort doubled/2024*.txt | uniq -d | wc -l)" = 0 ]; then pass; else fail "doubled card: day files hold $lines lines, some twice"; fi
shows "doubled card: the records the day files hold" doubled-added "Recovered $lines records into"

# --- A text run on a terminal echoes no key typed while it goes on, and puts the terminal back ---
# The terminal echoes what is typed, as a shell's does; the keys are typed once the scan has begun (pty_run
# ends with 98 when the run ended before, 99 when the terminal was not put back). Ctrl-C stops the run.
# Native only: a Windows console echoes no key that a program does not read.
if [ "$MODE" = native ]; then
    while IFS='|' read -r name keys expected_status last_line; do
        [ -n "$name" ] || continue
        rm -rf quiet && mkdir quiet
        (cd quiet && "$TOOLS/pty_run" --echo --type-after "Scanning card..." "$keys" "" ../quiet-out \
            "$TOOL" ../text-kind.img 20240225 20240410 </dev/null)
        status=$?
        same_status "$name: exit code, the terminal put back" "$expected_status"
        if grep -qF -e '^[' -e '^C' -e '#' quiet-out; then
            fail "$name: the keys echoed:"; tr '\r' '\n' <quiet-out | grep -F -e '^[' -e '^C' -e '#' | sed 's/^/    /'
        else
            pass
        fi
        tr '\r' '\n' <quiet-out >quiet-lines
        shows "$name: the run's lines" quiet-lines "$last_line"
    done <<'CASES'
Escape and a key typed during a text run|\e#|0|Finished.
Ctrl-C typed during a text run|\e#\c|1|Processing terminated
CASES
fi

# --- A stop with an image says what was read, what is left, and the command that goes on ---
# Escape typed before the run starts reaches the native run only: Wine's console takes it before the
# program does. The .exe shows the same lines after a card that drops out, below.
if [ "$MODE" = native ]; then
    truncate -s 64M blank.img
    KEYS='\e' on_terminal stop-out --image stop.img blank.img 20240101 20240131 KEYS
    shows "a stop: Processing terminated keeps its own line" stop-out "Processing terminated"
    shows "a stop: what the image holds" stop-out " of 64 MB read; "
    shows "a stop: what is left" stop-out " not tried yet."
    shows "a stop: the way on" stop-out "To go on where this run stopped: $TOOL --continue --image stop.img blank.img 20240101 20240131 KEYS"
    # The same run into a file prints what it always did.
    "$TOOLS/pty_run" --output-file '\e' stop-file "$TOOL" --image stop2.img blank.img 20240101 20240131 KEYS </dev/null
    if grep -q 'To go on\|not tried yet' stop-file; then fail "a stop into a file: the terminal's lines"; else pass; fi
    # The command it gave goes on, and says what the first run did.
    on_terminal continue-out --continue --image stop.img blank.img 20240101 20240131 KEYS
    shows "continuing: what an earlier run read" continue-out " of 64 MB were read by an earlier run; "
    shows "continuing: the run ends" continue-out "Finished."
    if grep -q 'To go on' continue-out; then fail "a finished run names a way on"; else pass; fi
fi

# --- Failing cards served through FUSE at a card's pace ---
if ! fuse_available; then
    echo "SKIP the failing cards: FUSE is not available on this machine"
    finish
    exit
fi
mib=1048576
"$TOOLS/make_card" binary-full binary.img 16M --seed 3 --month 202401 >/dev/null
pace=FAILING_CARD_PACE=30000000

# A read that hangs for 3 s: the line counts the seconds waited.
serve_card binary.img "" card "$pace" FAILING_CARD_HANG=$((8 * mib / 512)):3
on_terminal hang-out card/card.img 20240101 20240131 AB12
unserve_card card
shows "a hung read: the seconds waited" hang-out "waiting for the card: 2 s"
shows "a hung read: the run ends" hang-out "Finished."

# Reads of failing sectors that take 1.2 s each: the later passes show that they are alive, and say when
# each starts and ends; the same card through a file prints none of it.
serve_card binary.img "5000,9000" card "$pace" FAILING_CARD_FAIL_MS=1200
on_terminal passes-out card/card.img 20240101 20240131 AB12
shows "later passes: a pass starts" passes-out "Reading again the edges of the failed areas: "
shows "later passes: a pass ends" passes-out "Read again the edges of the failed areas in "
shows "later passes: the line" passes-out " left  pass 0:0"
shows "later passes: the time since the last good read" passes-out " ago  "
shows "later passes: the errors" passes-out " errors"
mkdir passes-file && (cd passes-file && run_tool out ../card/card.img 20240101 20240131 AB12)
unserve_card card
if grep -aq 'Reading again\|Read again' passes-file/out; then fail "later passes into a file: the terminal's lines"; else pass; fi

# A card that drops out with an image: the way on is named.
serve_card binary.img "" card "$pace" FAILING_CARD_FAIL_MS=1 FAILING_CARD_DROP=$((6 * mib)):ENODEV
on_terminal drop-out --image dropped.img card/card.img 20240101 20240131 AB12
unserve_card card
shows "a card gone: it says so" drop-out "no longer answers"
shows "a card gone: what is left" drop-out " not tried yet"
shows "a card gone: the way on" drop-out "To go on where this run stopped: "
# The card back in the reader: the run that goes on says what the first one read.
on_terminal back-out --image dropped.img --continue --report back.json binary.img 20240101 20240131 AB12
# Its report gives what the earlier run read and what both read, the whole card.
same_text "the card back: the report's totals" "ok"$'\n' <(python3 -c '
import json, sys
c = json.load(open(sys.argv[1]))["continued"]
e, a = c["earlier_runs"], c["all_runs"]
ok = 0 < e["bytes_read"] < e["bytes_total"] == a["bytes_total"] == a["bytes_read"] == 16 * 1048576
print("ok" if ok else c)' back.json)
shows "the card back: what an earlier run read" back-out " of 16 MB were read by an earlier run; "
if grep -q 'To go on' back-out; then fail "the card back: a finished run names a way on"; else pass; fi

finish
