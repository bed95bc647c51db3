#!/usr/bin/env bash
# End-to-end tests of Ctrl-C (SIGINT) and SIGTERM on Linux: a scan of a large
# sparse card is interrupted while it runs.
#
#   interrupt.sh TOOL
set -u
MODE=native
TOOL=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
prepare_mode

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
# Job control, so that background runs get SIGINT as a terminal's Ctrl-C would deliver it.
set -m

# interrupt_run OUT SIGNALS ARGS...: starts the tool, waits until it shows its first
# progress line, sends each of the comma-separated SIGNALS, and waits; sets $status.
interrupt_run() {
    local out=$1 signals=$2 sig
    shift 2
    "$TOOL" "$@" >"$out" </dev/null &
    local pid=$!
    for _ in $(seq 100); do grep -q MBytes "$out" 2>/dev/null && break; sleep 0.1; done
    # Apart, as a person presses a key twice: signals of one kind sent together arrive as one.
    for sig in ${signals//,/ }; do kill -s "$sig" "$pid"; sleep 0.3; done
    wait "$pid" 2>/dev/null
    status=$?
}

# without_progress FILE: the console text with the progress lines taken out.
truncate -s 64G blank.img

for sig in INT TERM; do
    mkdir "binary-$sig" && cd "binary-$sig"
    interrupt_run out "$sig" ../blank.img 20240101 20240131 AB12
    same_status "binary card, SIG$sig" 1
    without_progress out >console
    same_text "binary card, SIG$sig console" "${banner}Scanning QelD card..."$'\n\nProcessing terminated\r\n0 records found, 0 stored\nFinished.      \n' console
    cd ..
done

# A text card: three lines of one day, out of order, then a long empty stretch.
{
    printf '202403151200000A0102030405060708090A\r\n'
    printf '202403150800000A0102030405060708090A\r\n'
    printf '202403151000000A0102030405060708090A\r\n'
} >lines
cp blank.img text.img
dd if=lines of=text.img conv=notrunc status=none
mkdir text && cd text
interrupt_run out INT ../text.img 20240301 20240331
same_status "text card, SIGINT" 1
without_progress out >console
same_text "text card, SIGINT console" "${banner}Scanning card..."$'\n\nProcessing terminated\r\n'"Sorting files..."$'\n'"20240315.txt   "$'\nReading file...\rSorting data...\rWriting file...\rFinished.      \n' console
LC_ALL=C sort ../lines >expected
same_file "text card, SIGINT: the day file is sorted" expected 20240315.txt
cd ..

# Ctrl-C during the sort, with no stop before it: the file being stored is finished or left as it was,
# the files after it stay as they are (whole, unsorted), "Processing terminated", exit code 1, and the
# report says so. Which file the stop meets depends on when it comes, so each file is checked to be
# either sorted whole or as it was; the last one is surely not reached. The next run sorts them all.
mkdir during-sort && cd during-sort
awk 'BEGIN { for (i = 999999; i > 0; i--) printf "20240315%06d0A0102030405060708090A\r\n", i }' >../unsorted-day
LC_ALL=C sort ../unsorted-day >../sorted-day
days="20240301 20240302 20240303 20240304 20240305 20240306"
for day in $days; do sed "s/^20240315/$day/" ../unsorted-day >"$day.txt"; done
head -c 4096 /dev/zero >small.img
"$TOOL" small.img 20240301 20240331 --report report.json >out </dev/null &
pid=$!
for _ in $(seq 200); do grep -q 'Sorting files' out 2>/dev/null && break; sleep 0.02; done
kill -s INT "$pid"
wait "$pid" 2>/dev/null
status=$?
same_status "Ctrl-C during the sort" 1
if grep -q 'Finished' out; then fail "Ctrl-C during the sort: the run went on to its end"; else pass; fi
console=$(cat out; echo .)
console=${console%.}
case "$console" in
"${banner}Scanning card..."$'\n\n'"Sorting files..."$'\n'*$'\nProcessing terminated\r\n') pass ;;
*) fail "Ctrl-C during the sort: console"; od -c out | tail -5 ;;
esac
if grep -q '"interrupted": true' report.json && grep -q '"exit_code": 1' report.json; then pass; else fail "Ctrl-C during the sort: report"; cat report.json; fi
sorted_files=0
for day in $days; do
    sed "s/^20240315/$day/" ../sorted-day >../expected
    if cmp -s ../expected "$day.txt"; then
        sorted_files=$((sorted_files + 1))
        # The console names every file it stored.
        grep -q "^$day.txt   \$" out && pass || fail "Ctrl-C during the sort: $day.txt sorted but not named"
    else
        sed "s/^20240315/$day/" ../unsorted-day >../expected
        same_file "Ctrl-C during the sort: $day.txt as it was" ../expected "$day.txt"
    fi
done
if [ "$sorted_files" -lt 6 ]; then pass; else fail "Ctrl-C during the sort: every file was sorted"; fi
if [ "$(ls)" = "$(printf '%s\n' $(for day in $days; do echo "$day.txt"; done) out report.json small.img RecoverQelSD.lock | LC_ALL=C sort)" ] ||
    [ "$(ls)" = "$(printf '%s\n' $(for day in $days; do echo "$day.txt"; done) out report.json small.img | LC_ALL=C sort)" ]; then
    pass
else
    fail "Ctrl-C during the sort: other files left: $(ls | tr '\n' ' ')"
fi
"$TOOL" small.img 20240301 20240331 >out </dev/null
status=$?
same_status "the run after a stopped sort" 0
for day in $days; do
    sed "s/^20240315/$day/" ../sorted-day >../expected
    same_file "the run after a stopped sort: $day.txt" ../expected "$day.txt"
done
cd ..

# A second Ctrl-C ends the program at once, by the signal: here while a large
# day file is sorted after the first, and that file is never damaged by it. The
# console names a file only once it is sorted and written, so the second Ctrl-C
# follows the sort's heading, while the large file is still being sorted.
mkdir twice && cd twice
awk 'BEGIN { for (i = 3000000; i > 0; i--) printf "20240315%06d0A0102030405060708090A\r\n", i }' >20240315.txt
LC_ALL=C sort 20240315.txt >../sorted-big
"$TOOL" ../blank.img 20240301 20240331 >out </dev/null &
pid=$!
for _ in $(seq 100); do grep -q MBytes out 2>/dev/null && break; sleep 0.1; done
kill -s INT "$pid"
for _ in $(seq 100); do grep -q 'Sorting files' out 2>/dev/null && break; sleep 0.05; done
kill -s INT "$pid"
wait "$pid" 2>/dev/null
status=$?
same_status "second Ctrl-C" 130
if grep -q 'Finished' out; then fail "second Ctrl-C: the run went on to its end"; else pass; fi
LC_ALL=C sort 20240315.txt >after
same_file "second Ctrl-C: every line of the day file kept" ../sorted-big after
cd ..

finish
