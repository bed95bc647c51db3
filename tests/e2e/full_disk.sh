#!/usr/bin/env bash
# End-to-end test of a disk that fills up: the tool writes onto a small tmpfs. The
# run must report the failure with exit code 1, and every day file and upload file
# must end in a whole line: what a clean run writes, cut at a line end, never half a line.
#
#   full_disk.sh native|windows TOOL TOOLS_DIR
set -u
MODE=$1
TOOL=$(realpath "$2")
TOOLS=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
prepare_mode

work=$(mktemp -d)
cleanup() {
    for d in "$work"/disk-*; do mountpoint -q "$d" && umount "$d"; done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

# small_disk DIR SIZE: mounts a tmpfs of SIZE on DIR, or skips the test where that is not allowed.
small_disk() {
    mkdir "$1"
    if ! mount -t tmpfs -o "size=$2" tmpfs "$1" 2>/dev/null; then
        echo "SKIP full disks: a tmpfs cannot be mounted here (needs root)"
        exit 0
    fi
}

# fills_disk NAME CAPACITY FILE...: the files hold every whole line that fit: together they
# fall short of the disk's CAPACITY bytes by less than a line, and the page that each file
# may leave partly used.
fills_disk() {
    local name=$1 capacity=$2
    shift 2
    local kept
    kept=$(cat "$@" | wc -c)
    if [ $((kept + 40 + 4096 * $#)) -ge "$capacity" ]; then
        pass
    else
        fail "$name: $kept bytes kept on a disk of $capacity: whole lines were dropped"
    fi
}

# whole_line_prefix NAME EXPECTED ACTUAL: ACTUAL is EXPECTED cut after a line end, and not empty.
whole_line_prefix() {
    local size
    size=$(stat -c %s "$3")
    if [ "$size" -eq 0 ]; then
        fail "$1: nothing kept"
    elif ! cmp -s -n "$size" "$2" "$3"; then
        fail "$1: not what a clean run writes"
    elif [ "$(tail -c 1 "$3" | od -An -c | tr -d ' ')" != '\n' ]; then
        fail "$1: ends in part of a line"
    else
        pass
    fi
}

# report_matches_files NAME REPORT DIR: the report of a run that stopped at a full disk tells exactly
# what DIR holds: each file's records are its lines, they add up to records_written, and first_record
# and last_record are the earliest and latest stamps in the files; no day file was sorted.
report_matches_files() {
    local result
    result=$(python3 - "$2" "$3" <<'EOF2'
import json, os, sys
report = json.load(open(sys.argv[1]))
folder = sys.argv[2]
errors = []
names = sorted(f["name"] for f in report["files"])
if names != sorted(os.listdir(folder)):
    errors.append("files %s, on disk %s" % (names, sorted(os.listdir(folder))))
stamps, total = [], 0
for f in report["files"]:
    path = os.path.join(folder, f["name"])
    lines = open(path, "rb").read().splitlines() if os.path.exists(path) else []
    if f["records"] != len(lines):
        errors.append("%s: records %d, %d lines" % (f["name"], f["records"], len(lines)))
    total += len(lines)
    stamps += [l[:14].decode() for l in lines]
if total != report["records_written"]:
    errors.append("records_written %d, %d lines in the files" % (report["records_written"], total))
def iso(s):
    return "%s-%s-%sT%s:%s:%s" % (s[0:4], s[4:6], s[6:8], s[8:10], s[10:12], s[12:14])
first, last = (iso(min(stamps)), iso(max(stamps))) if stamps else (None, None)
if (report["first_record"], report["last_record"]) != (first, last):
    errors.append("first/last %s %s, files %s %s" % (report["first_record"], report["last_record"], first, last))
for f in report["files"]:
    if "_" not in f["name"] and f.get("lines_after_sort", "absent") is not None:
        errors.append("%s: lines_after_sort %s, though it was never sorted" % (f["name"], f.get("lines_after_sort", "absent")))
if report["exit_code"] != 1:
    errors.append("exit_code %s" % report["exit_code"])
print("; ".join(errors) or "ok")
EOF2
)
    if [ "$result" = ok ]; then pass; else fail "$1: $result"; fi
}

# --- A text card: 12000 lines of one day, 456000 bytes, onto 200 KiB ---
awk 'BEGIN { for (i = 0; i < 12000; i++)
    printf "20240315%02d%02d%02d%08X0A0B0C0D0E0F10\r\n", int(i / 3600) % 24, int(i / 60) % 60, i % 60, i }' >text.img
small_disk disk-text 200k
cd disk-text
run_tool ../text-out ../text.img 20240301 20240331
cd ..
same_status "text card, disk full" 1
same_text "text card, disk full: console" "${banner}Scanning card..."$'\n'"Cannot write output file."$'\n' text-out
# Lines reach the day file in card order; the scan stopped before sorting.
whole_line_prefix "text card, disk full: day file" text.img disk-text/20240315.txt
fills_disk "text card, disk full: day file" $((200 * 1024)) disk-text/20240315.txt

# The report counts the lines that reached the day file, not those the scan handed on.
small_disk disk-text-report 200k
cd disk-text-report
run_tool ../text-report-out ../text.img 20240301 20240331 --report ../text-report.json
cd ..
same_status "text card, disk full, --report" 1
same_file "text card, disk full, --report: console" text-out text-report-out
same_file "text card, disk full, --report: day file" disk-text/20240315.txt disk-text-report/20240315.txt
report_matches_files "text card, disk full: report" text-report.json disk-text-report

# --- A text card whose day file fits, but not the sorted copy that is to replace it ---
# The same lines backwards, and 100 of them twice: 12100 lines, 459800 bytes, onto 700 KiB.
{ tac text.img; head -n 100 text.img; } >backwards.img
small_disk disk-sort 700k
cd disk-sort
run_tool ../sort-out ../backwards.img 20240301 20240331 --unique --report ../sort-report.json
cd ..
same_status "day file too large to sort" 1
same_text "day file too large to sort: console" "${banner}Scanning card..."$'\n\nSorting files...\n20240315.txt   \nReading file...\rSorting data...\rWriting file...\rCannot write file.\n' sort-out
same_file "day file too large to sort: kept as the scan wrote it" backwards.img disk-sort/20240315.txt
same_text "day file too large to sort: nothing else left" $'20240315.txt\n' <(ls -A disk-sort)
# The report says that the sort failed, and counts no line of it as sorted or dropped.
same_text "day file too large to sort: report" \
    '[12100, 0, [{"name": "20240315.txt", "records": 12100, "lines_after_sort": null, "sort_failed": true}]]'$'\n' \
    <(python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(json.dumps([r["records_written"], r["duplicates_dropped"], r["files"]]))' sort-report.json)

# --- A binary card: its upload files, onto 600 KiB ---
"$TOOLS/make_card" binary card.img manifest --sectors 12000 --seed 7
mkdir clean && (cd clean && run_tool out ../card.img 20240101 20240131 AB12)
cat clean/AB12_* >expected-uploads
small_disk disk-binary 600k
cd disk-binary
run_tool ../binary-out ../card.img 20240101 20240131 AB12
cd ..
same_status "binary card, disk full" 1
without_progress binary-out >binary-console
same_text "binary card, disk full: console" \
    "${banner}Scanning QelD card..."$'\n'"Cannot write Qel file"$'\n'"Cannot store FTP record"$'\n' binary-console
cat disk-binary/AB12_* >uploads
whole_line_prefix "binary card, disk full: upload files" expected-uploads uploads
fills_disk "binary card, disk full: upload files" $((600 * 1024)) disk-binary/AB12_*
for f in disk-binary/AB12_*; do
    if [ -s "$f" ] && [ "$(tail -c 1 "$f" | od -An -c | tr -d ' ')" != '\n' ]; then
        fail "binary card, disk full: ${f#disk-binary/} ends in part of a line"
    else
        pass
    fi
done
# The report counts the lines that reached the upload files, not those the scan handed on.
small_disk disk-binary-report 600k
cd disk-binary-report
run_tool ../binary-report-out ../card.img 20240101 20240131 AB12 --report ../binary-report.json
cd ..
same_status "binary card, disk full, --report" 1
without_progress binary-report-out >binary-report-console
same_file "binary card, disk full, --report: console" binary-console binary-report-console
cat disk-binary-report/AB12_* >report-uploads
same_file "binary card, disk full, --report: upload files" uploads report-uploads
report_matches_files "binary card, disk full: report" binary-report.json disk-binary-report

finish
