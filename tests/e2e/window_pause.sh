#!/usr/bin/env bash
# End-to-end test of the window that stays open (Windows, under Wine): a program started in a
# console window of its own, as a double-click in Explorer starts it, waits for Enter after its
# last line, with its files written and closed, and ends with its own exit code once Enter is
# pressed. The window is drawn on a virtual X display and Enter is typed into it. That a run
# from a terminal or with redirected input does not wait, the other Wine tests show: they
# would hang.
#
#   window_pause.sh windows TOOL TOOLS_DIR
set -u
MODE=$1
TOOL=$(realpath "$2")
TOOLS=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
only_on_windows "a window that stays open: a Windows console window"
prepare_mode

if ! command -v xvfb-run >/dev/null || ! command -v xdotool >/dev/null; then
    echo "SKIP a window that stays open: no virtual X display (xvfb-run, xdotool) on this machine"
    exit 0
fi
# The test itself runs on a display of its own. Wine's server of this prefix is let go before
# and after, so that its windows are drawn on that display and nothing later looks for it.
# A program that another test left behind would keep that server: it is ended after a minute.
let_wine_go() { timeout 60 wineserver -w || { wineserver -k 2>/dev/null; timeout 10 wineserver -w; }; }
if [ -z "${WINDOW_PAUSE_DISPLAY:-}" ]; then
    let_wine_go
    WINDOW_PAUSE_DISPLAY=1 xvfb-run -a bash "$0" "$@"
    status=$?
    wineserver -k 2>/dev/null
    let_wine_go
    exit $status
fi

work=$(mktemp -d)
run=""
cleanup() {
    [ -n "$run" ] && kill "$run" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

# seconds_until SECONDS COMMAND...: true once COMMAND succeeds, tried every tenth of a second for SECONDS.
seconds_until() {
    local tries=$(($1 * 10))
    shift
    for ((; tries > 0; tries--)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

running() { kill -0 "$run" 2>/dev/null; }
ended() { ! running; }

# in_own_window NAME DONE EXPECTED-STATUS ARGS...: starts the tool in NAME/ in a console window of its
# own and checks that it still runs 3 s after the file DONE appeared (it waits for Enter), that Enter
# typed into its window ends it, and that it ends with EXPECTED-STATUS. DONE empty: 5 s after the start.
in_own_window() {
    local name=$1 done=$2 expected=$3 window
    shift 3
    mkdir "$name" && cd "$name"
    # "start /wait" opens a new console for the program alone, and gives back its exit code.
    wine cmd /c start /wait "$(winepath -w "$TOOL")" "$@" >/dev/null 2>wine-stderr </dev/null &
    run=$!
    if [ -n "$done" ]; then
        seconds_until 120 test -s "$done" || fail "$name: $done not written within 120 s"
    fi
    sleep "$([ -n "$done" ] && echo 3 || echo 5)"
    if running; then pass; else fail "$name: ended without waiting for Enter"; fi
    window=""
    seconds_until 30 xdotool search --onlyvisible --name 'RecoverQelSD' >window-ids && window=$(head -1 window-ids)
    if [ -n "$window" ]; then
        xdotool windowfocus --sync "$window"
        xdotool key Return
        if seconds_until 30 ended; then pass; else fail "$name: still running 30 s after Enter"; fi
    else
        fail "$name: no window of its own on the display"
    fi
    wait "$run"
    status=$?
    run=""
    same_status "$name: exit code after Enter" "$expected"
    cd ..
}

# A double-click with no arguments: the usage stays on the screen until Enter.
wine "$TOOL" >usage.raw 2>/dev/null </dev/null
usage_status=$?
in_own_window usage "" "$usage_status"

# A whole run: its files and its report are written before the wait.
"$TOOLS/make_card" binary-full card.img 4M --seed 5 --month 202401 >/dev/null
mkdir prompt && (cd prompt && run_tool out ../card.img 20240101 20240131 AB12; exit $status)
status=$?
same_status "a run from the prompt" 0
in_own_window window report.json 0 ../card.img 20240101 20240131 AB12 --report report.json
same_file "window: the records of the run from the prompt" <(cat prompt/AB12_*) <(cat window/AB12_* 2>/dev/null)

finish
