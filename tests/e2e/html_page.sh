#!/usr/bin/env bash
# End-to-end tests of the --html page, rendered by a real browser (Debian's chromium,
# headless, with the network off): on a healthy text card, a binary card and a failing
# card, the figures in the rendered page equal those of the run's report, the days marked
# empty are exactly those without records, the card map's unreadable cells lie where the
# failing sectors are, nothing is fetched and the screenshot is not blank. A run with
# --html prints and writes what the same run without it does. In the Windows mode the
# .exe's pages are compared with those of the native tool, byte for byte but for the
# times of the run.
#
#   html_page.sh native|windows TOOL TOOLS_DIR [NATIVE_TOOL]
#
# NATIVE_TOOL (the Windows mode only): the native build, whose pages the .exe's must equal.
# KEEP=1 keeps the work directory.
# SHOT=FILE copies the screenshot of the text card's page to FILE (the picture in the README).
set -u
MODE=$1
TOOL=$(realpath "$2")
TOOLS=$(realpath "$3")
NATIVE_TOOL=""
[ -n "${4:-}" ] && NATIVE_TOOL=$(realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
prepare_mode

if ! command -v chromium >/dev/null; then
    echo "SKIP html pages: chromium is not installed"
    exit 0
fi
if [ "$MODE" = windows ] && [ -z "$NATIVE_TOOL" ]; then
    echo "html_page.sh: the Windows mode needs the native tool to compare with" >&2
    exit 1
fi

work=$(mktemp -d)
mounted=""
cleanup() {
    unmount_served_cards
    [ -n "${KEEP:-}" ] && echo "work directory kept: $work" || rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
# Job control, so that a run in the background gets SIGINT as a terminal's Ctrl-C would deliver it.
set -m

# The browser without a network: every name resolves to nothing and every request goes to a
# proxy on a port where nothing listens; its own background requests are switched off as far
# as it allows, and each run has a profile of its own.
browser() {
    local profile
    profile=$(mktemp -d "$work/profile.XXXXXX")
    timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir="$profile" \
        --proxy-server=127.0.0.1:9 --host-resolver-rules="MAP * ~NOTFOUND" --disable-background-networking \
        --disable-component-update --disable-sync --disable-default-apps --no-pings --disable-extensions "$@" \
        2>>"$work/browser.log"
}

# render DIR: the page DIR/page.html as the browser shows it: DIR/dom.html, DIR/shot.png and
# the browser's log of its network requests, DIR/net.json.
render() {
    local page
    page=$(realpath "$1/page.html")
    browser --log-net-log="$work/$1/net.json" --dump-dom "file://$page" >"$1/dom.html"
    browser --hide-scrollbars --window-size=1000,1400 --screenshot="$work/$1/shot.png" "file://$page" >/dev/null
}

# check_page NAME DIR CHECK-OPTIONS...: renders DIR's page and checks it against DIR/report.json.
check_page() {
    local name=$1 dir=$2
    shift 2
    render "$dir"
    if [ ! -s "$dir/dom.html" ] || [ ! -s "$dir/shot.png" ]; then
        fail "$name: the browser rendered nothing"
        tail -5 "$work/browser.log"
        return
    fi
    if python3 "$here/page_check.py" "$dir/dom.html" "$dir/report.json" "$dir/shot.png" "$dir/net.json" "$@" \
        >"$dir/check.out"; then
        pass
    else
        fail "$name: the rendered page"
        sed 's/^/    /' "$dir/check.out"
    fi
}

# without_times PAGE: the page without the rows that hold the times of the run, and with the
# time of writing and the number in upload file names left out: the number starts again at
# 00 each second, so a run that crosses a second names its files differently.
without_times() { grep -v -E '<td id="(started|finished|duration)">' "$1" | sed -E 's/AB12_[0-9]{14}_[0-9]{2}/AB12_NAME/g'; }

# same_as_native NAME DIR ARGS...: in the Windows mode, runs the native tool with ARGS in
# DIR-native/ and compares its page with DIR's, the times of the run left out.
same_as_native() {
    local name=$1 dir=$2
    shift 2
    [ "$MODE" = windows ] || return 0
    mkdir "$dir-native"
    (cd "$dir-native" && "$NATIVE_TOOL" "$@" >out </dev/null)
    same_file "$name: the page of the .exe equals the native one but for the times" \
        <(without_times "$dir-native/page.html") <(without_times "$dir/page.html")
}

# compare_plain NAME DIR ARGS...: runs the tool with ARGS in DIR-plain/ without the page and the
# report; the console, exit code and files must equal those of DIR's run, which had them.
compare_plain() {
    local name=$1 dir=$2 page_status=$status
    shift 2
    mkdir "$dir-plain"
    (cd "$dir-plain" && run_tool out "$@"; printf "%s" "$status" >status)
    same_text "$name: the exit code without the page" "$page_status" "$dir-plain/status"
    same_file "$name: the console without the page" <(without_progress "$dir-plain/out") <(without_progress "$dir/out")
    local f
    for f in "$dir-plain"/*.txt; do
        [ -e "$f" ] || continue
        # Upload files are named after the time of writing; their records are compared.
        case "${f##*/}" in
        AB12_*) ;;
        *) same_file "$name: ${f##*/} without the page" "$f" "$dir/${f##*/}" ;;
        esac
    done
    same_file "$name: the records without the page" <(cat "$dir-plain"/*.txt 2>/dev/null | sort) \
        <(cat "$dir"/*.txt 2>/dev/null | sort)
}

# text_card IMAGE LINES EMPTY-DAYS: a text card of LINES record lines of March 2024, none on the
# days EMPTY-DAYS (day numbers, space-separated); the lines in runs of 40 of a day, the days out of order.
text_card() {
    awk -v lines="$2" -v empty=" $3 " 'BEGIN { srand(4); for (i = 0; i < lines; i++) { d = 1 + int(i / 40) % 31;
        if (index(empty, " " d " ")) continue;
        printf "202403%02d%02d%02d%02d0A0102030405060708090A\r\n", d, i % 24, i % 60, int(rand() * 60) } }' >"$1"
}

# --- A healthy text card: three days without records ---
text_card text.img 30000 "5 6 17"
mkdir text && cd text && run_tool out ../text.img 20240301 20240331 --report report.json --html page.html
cd ..
same_status "text card" 0
check_page "text card" text --empty 2024-03-05,2024-03-06,2024-03-17
grep -q 'No records on 3 days of the range: 5, 6 and 17 March 2024.' text/dom.html && pass ||
    fail "text card: the days without records in words"
[ -n "${SHOT:-}" ] && [ "$MODE" = native ] && cp text/shot.png "$SHOT"
compare_plain "text card" text ../text.img 20240301 20240331
same_as_native "text card" text ../text.img 20240301 20240331 --report report.json --html page.html

# --- A binary card, over a range longer than the records' month: the days after it are empty ---
"$TOOLS/make_card" binary card.img manifest --sectors 6000 --seed 7
mkdir binary && cd binary && run_tool out ../card.img 20240101 20240210 AB12 --report report.json --html page.html
cd ..
same_status "binary card" 0
check_page "binary card" binary
compare_plain "binary card" binary ../card.img 20240101 20240210 AB12
same_as_native "binary card" binary ../card.img 20240101 20240210 AB12 --report report.json --html page.html
# The page's days agree with the records of the card's manifest that fall in the range.
python3 - manifest binary/report.json "$(utc_seconds '2024-01-01 00:00:00')" "$(utc_seconds '2024-02-10 00:00:00')" \
    >binary/manifest-days <<'EOF'
import collections, json, sys
manifest, report, start, end = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
days = collections.Counter()
for line in open(manifest):
    t = int(line.split()[0])
    # The range as the tool has it: from the start date's midnight to the end date's first second.
    if start <= t <= end:
        days["%04d-%02d-%02d" % tuple(__import__("time").gmtime(t)[:3])] += 1
print(all(d["records"] == days.get(d["date"], 0) for d in json.load(open(report))["days"]))
EOF
same_text "binary card: the report's days are the manifest's" $'True\n' binary/manifest-days

# --- A failing card: sectors that cannot be read, served through FUSE ---
failing="2000,2001,2002,$(seq -s, 5000 5059)"
text_card failing.img 220000 "9"
if [ "$MODE" = native ]; then
    # Stopped by Ctrl-C while the later passes try the failing sectors one by one: those tried are
    # unreadable, the others were left untried.
    serve_card failing.img "$failing" card FAILING_CARD_FAIL_MS=100 FAILING_CARD_LOG="$work/card.log"
    mkdir stopped && cd stopped
    "$TOOL" ../card/card.img 20240301 20240331 --report report.json --html page.html >out </dev/null &
    pid=$!
    for _ in $(seq 600); do [ "$(grep -c ' 512 failed' "$work/card.log" 2>/dev/null)" -ge 5 ] && break; sleep 0.1; done
    kill -s INT "$pid"
    wait "$pid"
    status=$?
    cd ..
    unserve_card card
    same_status "failing card stopped by Ctrl-C" 1
    grep -q '"interrupted": true' stopped/report.json && pass || fail "failing card stopped by Ctrl-C: not interrupted"
    check_page "failing card stopped by Ctrl-C" stopped --stopped --empty 2024-03-09 --failing "$failing"
    grep -q 'data-state="unreadable"' stopped/dom.html && pass || fail "failing card stopped by Ctrl-C: no unreadable cell"
else
    # The .exe reads the failing card to its end; its page is the native tool's.
    serve_card failing.img "$failing" card
    mkdir failing && cd failing && run_tool out ../card/card.img 20240301 20240331 --report report.json --html page.html
    cd ..
    same_status "failing card" 1
    check_page "failing card" failing --empty 2024-03-09 --failing "$failing"
    same_as_native "failing card" failing ../card/card.img 20240301 20240331 --report report.json --html page.html
    unserve_card card
fi

# --- The page is refused before the card is read, like the report ---
mkdir refused && cd refused
cp ../text.img .
run_tool out text.img 20240301 20240331 --report r.json --html r.json
same_status "a page in the report's place" 1
same_text "a page in the report's place: console" "${banner}Cannot write page file 'r.json'."$'\n' out
run_tool out text.img 20240301 20240331 --html 20240301.txt
same_text "a page in a day file's place: console" "${banner}Cannot write page file '20240301.txt'."$'\n' out
run_tool out text.img 20240301 20240331 --html text.img
same_text "a page in the card's place: console" "${banner}Cannot write page file 'text.img'."$'\n' out
same_text "refused pages: nothing written" $'out\ntext.img\n' <(ls | grep -v 'wine-stderr$')
cd ..

finish
