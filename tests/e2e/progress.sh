#!/usr/bin/env bash
# End-to-end tests of the progress line: on a terminal (a pseudo-terminal) one line with the
# position in the whole card, the percent, the rate, the time left and the unreadable sectors,
# redrawn a few times a second at most; into a file the plain "N MBytes" figures as ever, and
# the messages around it the same either way.
#
#   progress.sh native|windows TOOL TOOLS_DIR
#
# The Windows mode runs the .exe under Wine, whose console on the pseudo-terminal draws
# the screen with escape sequences of its own: there the drawings are looked for in the
# text it shows. KEEP=1 keeps the work directory.
set -u
MODE=$1
TOOL=$(realpath "$2")
TOOLS=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

prepare_mode
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
cd "$work" || exit 1

# check_terminal NAME OUT-TTY OUT-FILE HEADING TOTAL_MB MILLISECONDS: the terminal run's progress, from
# HEADING to the next line feed, is one line redrawn with '\r' (each drawing at most 79 columns, of the
# TOTAL_MB whole, its percent never going back, ending at 100%), drawn no more often than every quarter
# of the run's MILLISECONDS and twice more; the file run has the plain figures there; everything else
# the two printed is the same, but for the closing lines of what a text run recovered on the terminal.
check_terminal() {
    local result
    result=$(python3 - "$@" <<'PYEOF'
import re, sys
name, tty_path, file_path, heading, total, millis = sys.argv[1:7]
tty, plain = open(tty_path, "rb").read().decode(), open(file_path, "rb").read().decode()
errors = []
def split(text):
    at = text.index(heading) + len(heading)
    end = text.index("\n", at)
    return text[:at], text[at:end], text[end:]
t_head, t_line, t_rest = split(tty)
f_head, f_line, f_rest = split(plain)
# A text run on a terminal closes with what it recovered, below the lines both print.
closing = re.compile(r"^(Recovered \d+ records? into \d+ day files?\.|\d{8}( to \d{8})?: no records"
                     r"|\.\.\. and \d+ more days? without records)$")
if t_rest.startswith(f_rest):
    errors += ["line %r after the run's last" % l for l in t_rest[len(f_rest):].splitlines() if not closing.match(l)]
    t_rest = f_rest
if (t_head, t_rest) != (f_head, f_rest):
    errors.append("the messages differ: %r / %r against %r / %r" % (t_head, t_rest, f_head, f_rest))
figures = "".join("%d MBytes\r" % i for i in range(1, int(total) + 1))
if f_line != figures:
    errors.append("the file run's progress is not the plain figures 1 to %s" % total)
drawings = [d for d in t_line.split("\r") if d]
if "MBytes" in t_line:
    errors.append("plain figures on the terminal")
line = re.compile(r"^(\d+) / %s MB +(\d+)%%(  [0-9.]+ MB/s(  (\d+:)?\d+:\d\d left)?)?  0 unreadable sectors *$" % total)
percents = []
for d in drawings:
    m = line.match(d)
    if len(d) > 79 or not m:
        errors.append("drawing %r" % d)
    else:
        percents.append(int(m.group(2)))
if percents != sorted(percents) or not percents or percents[-1] != 100:
    errors.append("percents %s" % percents)
if not drawings or not drawings[-1].startswith("%s / %s MB  100%%" % (total, total)):
    errors.append("last drawing %r" % (drawings[-1] if drawings else None))
limit = int(millis) // 250 + 2
if len(drawings) > limit:
    errors.append("%d drawings in %s ms" % (len(drawings), millis))
if int(millis) > 1500 and not any("MB/s" in d and " left" in d for d in drawings):
    errors.append("no rate and time left in a run of %s ms" % millis)
print("; ".join(errors) or "ok")
PYEOF
)
    if [ "$result" = ok ]; then pass; else fail "$1: $result"; fi
}

# now_ms: milliseconds of the wall clock.
now_ms() { date +%s%3N; }

if [ "$MODE" = windows ]; then
    # --- Under Wine: a text card of 100 MiB on the terminal, and into a file ---
    truncate -s 100M text.img
    "$TOOLS/pty_run" '' tty-out wine "$TOOL" text.img 20240301 20240331 </dev/null
    run_tool file-out text.img 20240301 20240331
    # What the console shows, without its escape sequences and blanks, which it draws as it likes.
    shown=$(sed 's/\x1b\[[?0-9;]*[a-zA-Z]//g' tty-out | tr -d ' \r\n')
    [[ "$shown" == *"Scanningcard..."*"100/100MB100%"*"0unreadablesectors"*"Sortingfiles..."* ]] && pass ||
        fail "Wine terminal: no progress line of the whole card in: $shown"
    [[ "$shown" != *MBytes* ]] && pass || fail "Wine terminal: plain figures on the terminal"
    same_text "Wine into a file: the plain figures" \
        "${banner}Scanning card..."$'\n'"$(progress_lines 1 100)"$'\nSorting files...\nCannot find any files to sort.\n' file-out
    finish
    exit
fi

# --- A text card of 1 GiB, mostly empty, with a few lines of March 2024 ---
truncate -s 1G text.img
"$TOOLS/make_card" text-dense lines 65536 --seed 7 --month 202403 >/dev/null
dd if=lines of=text.img bs=1M seek=700 conv=notrunc status=none
mkdir tty file
cd tty
before=$(now_ms)
"$TOOLS/pty_run" '' out "$TOOL" ../text.img 20240301 20240331 </dev/null
status=$?
took=$(( $(now_ms) - before ))
cd ../file
"$TOOL" ../text.img 20240301 20240331 >out </dev/null
file_status=$?
cd ..
same_status "text card on a terminal" "$file_status"
check_terminal "text card" tty/out file/out $'Scanning card...\n' 1024 "$took"
same_file "text card: the day files" <(cat file/20*.txt) <(cat tty/20*.txt)
lines=$(cat tty/20*.txt | wc -l)
files=$(ls tty | grep -c '^20.*\.txt$')
grep -q "^Recovered $lines records into $files day files\.\$" tty/out && pass || fail "text card: no closing line of $lines records in $files day files"
[ -n "$(cat tty/202403*.txt 2>/dev/null)" ] && pass || fail "text card: no lines of March 2024 found"

# --- A binary card: the whole is the logging data after its first 128 KiB ---
"$TOOLS/make_card" binary bin.img manifest --sectors 4000 --seed 5
truncate -s $((0x20000 + 300 * 1048576)) bin.img
mkdir bin-tty bin-file
cd bin-tty
before=$(now_ms)
"$TOOLS/pty_run" '' out "$TOOL" ../bin.img 20240101 20240131 AB12 </dev/null
status=$?
took=$(( $(now_ms) - before ))
cd ../bin-file
"$TOOL" ../bin.img 20240101 20240131 AB12 >out </dev/null
file_status=$?
cd ..
same_status "binary card on a terminal" "$file_status"
check_terminal "binary card" bin-tty/out bin-file/out $'Scanning QelD card...\n' 300 "$took"
same_file "binary card: the upload lines" <(cat bin-file/AB12_*) <(cat bin-tty/AB12_*)

finish
