#!/usr/bin/env bash
# Times RecoverQelSD on large card images, each case beside its floor in alternating
# rounds (each round runs the tool and its floor once, in turn), and prints a markdown
# table: median wall time, throughput, peak resident memory, the floor's median, the
# ratio to it and whether it meets the case's goal. The floor is what the machine needs
# at least for the case's work:
#   read   dd bs=1M reading the page-cached image
#   copy   that, then `cp` of the day files the tool writes into a fresh directory
#          (copy+sync: the same floor, and beside it that copy with every file forced
#          onto the disk, as the tool forces each day file it rewrites before it
#          replaces the old one: what storing the sorted files safely costs at least)
#   split  that, then `split -l 4097` of all the upload lines the tool writes
# The straightforward reference text scan (bench/reference_text_scan.cc) can be
# timed on the two text cases where nothing is in range, and the Windows build
# under Wine beside the native one.
#
# The pace-* cases read a card at a card's pace rather than from the page cache: the
# image is served through FUSE by the test card (tests/tools/failing_card.cc, one
# request at a time, each read taking the time it takes at the pace), and the floor is
#   dd     dd bs=1M reading the same served card
#   rescue GNU ddrescue imaging the same served card into a fresh file with its plain
#          invocation (`ddrescue CARD IMAGE MAPFILE`: no retries, each failing sector
#          tried alone once in its trim or scrape), for the card with a failing area;
#          dd of the healthy card served alike is timed beside it for reference
#   plain  the tool without --range-first on the same served card, for the *-range-first
#          cases: what sampling the card for the range costs where the range is all of it
#          (dd of the same card is timed beside them for reference)
# One checked run of each program goes first, on the card served with its log of reads,
# which says how often each read the failing area.
#
#   bench/run.sh
#
# Environment (all optional):
#   BENCH_IMAGES     directory of the images and of the scratch output directories
#                    (default build-bench/images); it needs about 5 GiB for the
#                    images (and 768 MiB for those of the pace-* cases), and the
#                    in-range cases up to 2.7 GB for each run's output (about 20 GB
#                    for the in-range binary case with the default 5 runs).
#   BENCH_SIZE_MIB   image size in MiB (default 1024).
#   BENCH_PACE_SIZE_MIB  image size of the pace-* cases in MiB (default 256).
#   BENCH_PACE_RATE  the served card's pace in bytes per second (default 90000000).
#   BENCH_PACE_RUNS  timed rounds of the pace-* cases (default 3, after one warm-up round).
#   BENCH_RUNS       timed rounds (default 5, after one warm-up round); the
#                    cases that write nothing take three times as many, as each run is
#                    short and one slow run moves the median of a few.
#   BENCH_CASES      the cases to run, by name (default all):
#                    text-random text-dense-none text-years-all text-month-all
#                    binary-full-none binary-full-all binary-empty
#                    pace-binary pace-text-ordered pace-text-month pace-failing
#                    pace-binary-range-first pace-text-range-first pace-text-range-late
#                    scattered-failures
#   BENCH_REFERENCE  1 (default) to time the reference text scan too, 0 not to.
#   BENCH_WINE       1 to time the Windows build (build-bench-windows/RecoverQelSD.exe)
#                    under Wine beside the native build too; 0 (default) not to.
#
# Images are made once with the project's image builder and kept; one of the
# right size is not made again. Every run of the tool starts in an empty
# scratch directory; the outputs of a case's runs are kept until the case is
# over, then removed. Exit code 0 when every case ran and gave the expected
# output (goals met or not), 1 otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/packages.sh
ensure_packages cmake make g++ libgtest-dev hyperfine time

build=$root/build-bench
images=${BENCH_IMAGES:-$build/images}
size_mib=${BENCH_SIZE_MIB:-1024}
runs=${BENCH_RUNS:-5}
cases=${BENCH_CASES:-text-random text-dense-none text-years-all text-month-all binary-full-none binary-full-all binary-empty \
    pace-binary pace-text-ordered pace-text-month pace-failing pace-binary-range-first pace-text-range-first \
    pace-text-range-late scattered-failures}
pace_size_mib=${BENCH_PACE_SIZE_MIB:-256}
pace_rate=${BENCH_PACE_RATE:-90000000}
pace_runs=${BENCH_PACE_RUNS:-3}
with_reference=${BENCH_REFERENCE:-1}
with_wine=${BENCH_WINE:-0}
size=$((size_mib * 1024 * 1024))
pace_size=$((pace_size_mib * 1024 * 1024))
# The failing area of pace-failing: 512 KiB from 100 MiB (from the middle of a card smaller
# than 128 MiB), each failing read taking 20 ms, as a card retrying a bad sector does.
fail_start=$((pace_size_mib >= 128 ? 100 * 1024 * 1024 : pace_size / 2))
fail_bytes=$((512 * 1024))
fail_ms=20
# Whether any page-cached case is to run, and any pace-* case.
with_cached=0 with_pace=0
case " $cases " in *" text-"* | *" binary-"*) with_cached=1 ;; esac
case " $cases " in *" pace-"*) with_pace=1 ;; esac
if [ "$with_pace" = 1 ]; then
    ensure_packages "${damaged_card_packages[@]}" "${rescue_packages[@]}"
    [ -c /dev/fuse ] || { echo "The pace-* cases need FUSE (/dev/fuse)" >&2; exit 1; }
fi
mkdir -p "$images"
images=$(cd "$images" && pwd)
scratch=$images/scratch
kept=$images/kept
logs=$build/bench-logs
mkdir -p "$logs"

echo "Building the Release binary in $build ..." >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
targets=(RecoverQelSD make_card reference_text_scan)
[ "$with_pace" = 0 ] || targets+=(failing_card)
case " $cases " in *" scattered-failures "*) targets+=(scattered_failures) ;; esac
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null
tool=$build/RecoverQelSD
make_card=$build/tests/make_card
failing_card=$build/tests/failing_card
reference=$build/bench/reference_text_scan
exe=
if [ "$with_wine" = 1 ]; then
    ensure_packages "${windows_packages[@]}"
    echo "Building the Windows Release binary in $build-windows ..." >&2
    cmake -S . -B "$build-windows" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
    cmake --build "$build-windows" -j"$(nproc)" --target RecoverQelSD >/dev/null
    exe=$build-windows/RecoverQelSD.exe
    export WINEDEBUG=-all WINEPREFIX=$build-windows/wineprefix
    [ -d "$WINEPREFIX/dosdevices" ] || wineboot -i >/dev/null 2>&1
    # A fresh prefix leaves Wine's own processes busy for a while; the first case waits for them.
    wineserver -w
fi

fresh_scratch() { rm -rf "$scratch" && mkdir -p "$scratch"; }

# The reference scan must find what the tool finds: compare their day files on a
# small dense image, over a range that cuts the month (the tool sorts its day
# files, the reference leaves them in card order).
check_reference() {
    local dir=$scratch/check img=$scratch/check/dense.img f
    fresh_scratch
    mkdir -p "$dir/tool" "$dir/reference"
    "$make_card" text-dense "$img" 8M --seed 5 >/dev/null
    (cd "$dir/tool" && "$tool" "$img" 20240105 20240125 >/dev/null)
    (cd "$dir/reference" && "$reference" "$img" 20240105 20240125 >/dev/null)
    # Day files only: the tool also leaves its empty lock file in the directory.
    local names
    names=$(cd "$dir/tool" && ls -- *.txt 2>/dev/null) || true
    if [ -z "$names" ] || [ "$names" != "$(cd "$dir/reference" && ls -- *.txt 2>/dev/null)" ]; then
        echo "reference check: the day files differ in name" >&2
        return 1
    fi
    for f in "$dir"/tool/*.txt; do
        LC_ALL=C sort "$dir/reference/${f##*/}" | cmp -s - "$f" || {
            echo "reference check: ${f##*/} differs" >&2
            return 1
        }
    done
    rm -rf "$scratch"
}

# make_image NAME MODE BYTES [OPTIONS...]: makes $images/NAME.img of BYTES bytes unless it is there
# at that size; NAME.count holds the number of records the builder put in it.
make_image() {
    local img=$images/$1.img mode=$2 bytes=$3
    shift 3
    if [ -f "$img" ] && [ -f "$img.count" ] && [ "$(stat -c %s "$img")" -eq "$bytes" ]; then return 0; fi
    echo "Making $img ..." >&2
    rm -f "$img.count"
    "$make_card" "$mode" "$img" "$bytes" --seed 1 "$@" >"$img.count.new"
    mv "$img.count.new" "$img.count"
}

# median_of TIMES NAME: the median in seconds of the command called NAME, from the
# "name,seconds" lines that timed_rounds writes.
median_of() {
    awk -F, -v name="$2" '$1 == name { print $2 }' "$1" | sort -g |
        awk '{ t[NR] = $1 } END { if (NR) print (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2) }'
}

# untimed_commands TIMES HYPERFINE_COMMANDS...: prints " NAME" for each command named with -n
# that has no time in TIMES, so that a case none of whose rounds could be timed is reported
# as failed rather than given a row of zero times marked as meeting its goal.
untimed_commands() {
    local times=$1
    shift
    while [ $# -gt 1 ]; do
        [ "$1" = -n ] && ! grep -q "^$2," "$times" && printf ' %s' "$2"
        shift
    done
    return 0
}

# timed_rounds ROUNDS TIMES LOG HYPERFINE_ARGS...: times every command once in each of ROUNDS
# rounds, after one warm-up round, the commands in turn within a round; writes "name,seconds"
# for every timed run to TIMES and hyperfine's output to LOG. Alternating the commands,
# rather than all runs of one command and then all of the next, lets a machine whose speed
# changes over a minute or two (a virtual machine slow at times to hand out fresh pages,
# a neighbour's load) slow the tool and its floor alike, so that the ratio stays steady.
timed_rounds() {
    local rounds=$1 times=$2 log=$3 round csv
    shift 3
    csv=$times.round
    : >"$times"
    : >"$log"
    for ((round = 0; round <= rounds; round++)); do
        echo "-- round $round of $rounds (round 0 is the warm-up)" >>"$log"
        # A round that hyperfine could not finish must not pass on the round before's times.
        if ! hyperfine --style basic -i --runs 1 --export-csv "$csv" "$@" >>"$log" 2>&1; then
            echo "Round $round of $rounds could not be timed and is left out of the medians; see $log" >&2
            continue
        fi
        # hyperfine's CSV: command,mean,... with one run, the mean is that run's time.
        [ "$round" -eq 0 ] || awk -F, 'NR > 1 { print $1 "," $2 }' "$csv" >>"$times"
    done
    rm -f "$csv"
}

rows=()
notes=()
failed=()

# Moves the scratch directory of the last run aside, into $trash, and starts an empty one.
# Outputs are removed only when a case is over: on ext4, creating thousands of files right
# after deleting thousands makes every create scan past the recently freed inodes, which
# would time the benchmark's own clean-up rather than the tool.
trash=$images/trash
rotate_scratch="mkdir -p '$trash' && { [ ! -d '$scratch' ] || mv '$scratch' \"\$(mktemp -d -p '$trash')\"; } && mkdir '$scratch'"
# Before a run that writes much, the outputs kept aside are dropped from the page cache
# (written out first), so that every run finds the same free memory rather than having
# to reclaim the runs before it; as root only.
drop_cache="sync && { [ ! -w /proc/sys/vm/drop_caches ] || echo 1 >/proc/sys/vm/drop_caches; }"

# run_case NAME IMAGE GOAL FLOOR REFERENCE EXPECT ARGS...: one checked run of the tool first
# (its peak memory, and its output kept as what the floor copies), then the tool, dd and the
# floor timed in alternating rounds (and the reference scan and the .exe under Wine when asked).
run_case() {
    local name=$1 img=$images/$2.img goal=$3 floor=$4 reference_too=$5 expect=$6
    shift 6
    local args="$*" times=$logs/$name.times count
    count=$(cat "$img.count")
    echo "== $name" >&2
    cat "$img" >/dev/null

    # The checked run: peak resident memory, and the output the floor copies.
    rm -rf "$kept" && mkdir -p "$kept/out"
    local status=0
    (cd "$kept/out" && /usr/bin/time -f %M -o "$logs/$name.rss" "$tool" "$img" $args >"$logs/$name.out") || status=$?
    local problem written
    written=$(find "$kept/out" -maxdepth 1 -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f\n", s }')
    problem=$(check_output "$expect" "$status" "$count" "$logs/$name.out" "$written") || true
    [ -n "$problem" ] && failed+=("$name: $problem")
    # The floor's copy reads what it copies from the page cache, as the tool reads the image.
    local floor_command="dd if='$img' of=/dev/null bs=1M" floor_source=
    case $floor in
        copy | copy+sync)
            floor_command+=" 2>/dev/null && cp -r '$kept/out' '$scratch/copy'"
            floor_source="find '$kept/out' -type f -exec cat {} + >/dev/null" ;;
        split)
            cat "$kept"/out/*.txt >"$kept/lines"
            rm -rf "$kept/out"
            floor_command+=" 2>/dev/null && cd '$scratch' && split -a 5 -l 4097 '$kept/lines'"
            floor_source="cat '$kept/lines' >/dev/null" ;;
    esac

    local warm="cat '$img' >/dev/null && sync"
    [ "$floor" != read ] && warm="$drop_cache && $warm"
    local commands=(-n tool "cd '$scratch' && '$tool' '$img' $args")
    local prepares=(--prepare "$rotate_scratch && $warm")
    if [ "$floor" != read ]; then
        commands+=(-n floor "$floor_command")
        prepares+=(--prepare "$rotate_scratch && $warm && $floor_source")
    fi
    if [ "$floor" = copy+sync ]; then
        commands+=(-n synced "$floor_command && sync '$scratch'/copy/*")
        prepares+=(--prepare "$rotate_scratch && $warm && $floor_source")
    fi
    commands+=(-n dd "dd if='$img' of=/dev/null bs=1M")
    prepares+=(--prepare "$warm")
    if [ "$reference_too" = yes ] && [ "$with_reference" = 1 ]; then
        commands+=(-n reference "cd '$scratch' && '$reference' '$img' $args")
        prepares+=(--prepare "$rotate_scratch && $warm")
    fi
    if [ -n "$exe" ]; then
        # Into a file, not /dev/null: Wine takes about thirty system calls for each write to a
        # character device, which would time Wine's console handling rather than the tool.
        commands+=(-n wine "cd '$scratch' && wine '$exe' '$img' $args >'$logs/$name.wine.out'")
        prepares+=(--prepare "$rotate_scratch && $warm")
    fi
    local case_runs=$runs
    [ "$floor" = read ] && case_runs=$((runs * 3))
    timed_rounds "$case_runs" "$times" "$logs/$name.txt" "${prepares[@]}" "${commands[@]}"
    rm -rf "$scratch" "$trash" "$kept"
    # Lets the deletion and the write-back settle before the next case is timed.
    sync
    sleep 5

    local untimed
    untimed=$(untimed_commands "$times" "${commands[@]}")
    if [ -n "$untimed" ]; then
        failed+=("$name: not timed in any round:$untimed; see $logs/$name.txt")
        return
    fi

    local tool_median dd_median floor_median rss_kib floor_label
    tool_median=$(median_of "$times" tool)
    dd_median=$(median_of "$times" dd)
    floor_median=$dd_median
    floor_label="dd"
    case $floor in
        copy | copy+sync) floor_median=$(median_of "$times" floor); floor_label="dd + cp" ;;
        split) floor_median=$(median_of "$times" floor); floor_label="dd + split" ;;
    esac
    rss_kib=$(tail -n 1 "$logs/$name.rss")  # after "Command exited with non-zero status" when it failed
    rows+=("$(awk -v c="$name" -v t="$tool_median" -v f="$floor_median" -v l="$floor_label" -v r="$rss_kib" \
        -v s="$size" -v g="$goal" 'BEGIN {
        ratio = t / f
        printf "| %s | RecoverQelSD | %.3f s | %.0f MB/s | %.1f MiB | %s | %.3f s | %.2fx | at most %sx | %s |",
               c, t, s / t / 1e6, r / 1024, l, f, ratio, g, (ratio <= g ? "yes" : "**no**")
    }')")
    if [ "$floor" != read ]; then
        rows+=("$(awk -v c="$name" -v t="$dd_median" -v s="$size" 'BEGIN {
            printf "| %s | dd alone | %.3f s | %.0f MB/s | | | | | | |", c, t, s / t / 1e6
        }')")
    fi
    if [ "$floor" = copy+sync ]; then
        local synced_median
        synced_median=$(median_of "$times" synced)
        rows+=("$(awk -v c="$name" -v t="$synced_median" -v m="$tool_median" -v s="$size" 'BEGIN {
            printf "| %s | dd + cp + sync of each file | %.3f s | %.0f MB/s | | | | tool: %.2fx of this | | |",
                   c, t, s / t / 1e6, m / t
        }')")
    fi
    if [ "$reference_too" = yes ] && [ "$with_reference" = 1 ]; then
        local ref_median
        ref_median=$(median_of "$times" reference)
        rows+=("$(awk -v c="$name" -v t="$ref_median" -v f="$floor_median" -v s="$size" 'BEGIN {
            printf "| %s | straightforward reference scan | %.3f s | %.0f MB/s | | dd | %.3f s | %.1fx | | |",
                   c, t, s / t / 1e6, f, t / f
        }')")
    fi
    if [ -n "$exe" ]; then
        local wine_median
        wine_median=$(median_of "$times" wine)
        rows+=("$(awk -v c="$name" -v t="$wine_median" -v f="$floor_median" -v l="$floor_label" -v s="$size" 'BEGIN {
            printf "| %s | RecoverQelSD.exe under Wine | %.3f s | %.0f MB/s | | %s | %.3f s | %.2fx | | |",
                   c, t, s / t / 1e6, l, f, t / f
        }')")
        notes+=("$(awk -v c="$name" -v w="$wine_median" -v t="$tool_median" 'BEGIN {
            printf "- %s: the .exe under Wine takes %.3f s where the native build takes %.3f s (%.2fx)", c, w, t, w / t
        }')")
    fi
}

# The failing_card processes serving cards, by mount point; every card still served is
# unmounted when the script ends, however it ends. Ctrl-C ends the script too: the tool and
# ddrescue stop on it and exit with a status of their own, which bash alone would go past.
declare -A served=()
trap 'for dir in "${!served[@]}"; do unserve "$dir"; done' EXIT
trap 'exit 130' INT

# serve IMAGE SECTORS DIR [NAME=VALUE...]: serves IMAGE as DIR/card.img through FUSE with the
# card's settings NAME=VALUE (FAILING_CARD_PACE=... and the others failing_card.cc describes)
# and SECTORS (comma-separated, may be empty) failing, one request at a time (-s) as a card
# serves them; its messages go to DIR.log. Fails when the card could not be mounted.
serve() {
    local image=$1 sectors=$2 dir=$3
    shift 3
    mkdir -p "$dir"
    env "$@" "$failing_card" "$image" "$sectors" "$dir" -f -s 2>"$dir.log" &
    served[$dir]=$!
    for _ in $(seq 100); do
        [ -e "$dir/card.img" ] && return 0
        kill -0 "${served[$dir]}" 2>/dev/null || break
        sleep 0.05
    done
    echo "The card $image could not be served on $dir:" >&2
    cat "$dir.log" >&2
    unserve "$dir"
    return 1
}

# unserve DIR: unmounts the card served on DIR, waits for its process to end and removes DIR.
unserve() {
    local dir=$1 pid=${served[$1]:-}
    fusermount3 -u "$dir" 2>/dev/null || fusermount3 -uz "$dir" 2>/dev/null || true
    if [ -n "$pid" ]; then
        # The process ends with its mount; one whose mount never came up is ended here.
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    unset "served[$dir]"
    rmdir "$dir" 2>/dev/null || true
}

# read_summary LOG: what the served card's log says of one program's reads: how many succeeded
# and failed, and how often the failing sectors were tried alone.
read_summary() {
    awk -v ms="$fail_ms" '
        $3 == "failed" {
            failed++
            if ($2 == 512) { alone++; tries[$1]++ } else blocks++
            next
        }
        $2 > 0 { reads++; if ($2 == 512) good_alone++ }
        END {
            if (!failed) { printf "%d reads, none failed", reads; exit }
            most = 0
            for (s in tries) { sectors++; if (tries[s] > most) most = tries[s] }
            printf "%d reads that succeeded (%d of a single sector); %d that failed (%.2f s of the card at %s ms each): %d of more than a sector, %d of a single sector, on %d sectors, each tried alone at most %d time%s",
                   reads, good_alone, failed, failed * ms / 1000, ms, blocks, alone, sectors, most, most == 1 ? "" : "s"
        }' "$1"
}

# checked_pace_run NAME IMAGE SECTORS EXPECT ARGS SETTING...: serves IMAGE on $images/mnt-NAME
# with SETTINGs, logging its reads into $logs/NAME.reads, runs the tool on it with ARGS in an
# empty directory, timed by /usr/bin/time into $logs/NAME.rss, and adds to `failed` what is wrong
# with its output. Leaves the card served; false, with the case in `failed`, when it could not be.
checked_pace_run() {
    local name=$1 img=$2 sectors=$3 expect=$4 args=$5
    shift 5
    fresh_scratch
    rm -rf "$kept" && mkdir -p "$kept/out"
    : >"$logs/$name.reads"
    serve "$img" "$sectors" "$images/mnt-$name" "$@" FAILING_CARD_LOG="$logs/$name.reads" || {
        failed+=("$name: the card could not be served")
        return 1
    }
    local status=0 problem written
    (cd "$kept/out" && /usr/bin/time -f '%M %e %U %S' -o "$logs/$name.rss" \
        "$tool" "$images/mnt-$name/card.img" $args >"$logs/$name.out") || status=$?
    written=$(find "$kept/out" -maxdepth 1 -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f\n", s }')
    problem=$(check_output "$expect" "$status" "$(cat "$img.count")" "$logs/$name.out" "$written") || true
    [ -n "$problem" ] && failed+=("$name: $problem")
    return 0
}

# settle_after_rounds NAME TIMES HYPERFINE_COMMANDS...: removes the rounds' outputs and lets the
# disk settle before the next case; false, with the case in `failed`, when a command was timed in
# no round.
settle_after_rounds() {
    local name=$1 times=$2 untimed
    shift 2
    rm -rf "$scratch" "$trash"
    sync
    sleep 2
    untimed=$(untimed_commands "$times" "$@")
    [ -z "$untimed" ] && return 0
    failed+=("$name: not timed in any round:$untimed; see $logs/$name.txt")
    return 1
}

# note_checked_run NAME READS: the checked run's time, processor time and reads among the notes.
note_checked_run() {
    notes+=("$(awk -v c="$1" -v u="$(tail -n 1 "$logs/$1.rss")" 'BEGIN {
        split(u, r, " ")
        printf "- %s: the checked run took %.2f s, of it %.2f s user and %.2f s system time", c, r[2], r[3], r[4]
    }')")
    notes+=("  - the tool's reads: $2")
}

# run_pace_case NAME IMAGE GOAL EXPECT SECTORS ARGS...: the tool reads the image served through
# FUSE at the pace, timed against dd of the same served card in alternating rounds; when SECTORS
# (comma-separated) fail, against ddrescue imaging it, with dd of the healthy card for reference.
# Checked runs first, on the card served with its log of reads: the tool's peak memory and
# processor time, whether its output is right, and what it (and ddrescue) read.
run_pace_case() {
    local name=$1 img=$images/$2.img goal=$3 expect=$4 sectors=$5
    shift 5
    local args="$*" times=$logs/$name.times mnt=$images/mnt-$name healthy=$images/mnt-$name-healthy
    local card=$images/mnt-$name/card.img settings=(FAILING_CARD_PACE="$pace_rate")
    [ -z "$sectors" ] || settings+=(FAILING_CARD_FAIL_MS="$fail_ms")
    echo "== $name" >&2
    cat "$img" >/dev/null

    # The checked runs, on the card logging its reads.
    checked_pace_run "$name" "$img" "$sectors" "$expect" "$args" "${settings[@]}" || return
    local reads_tool reads_rescue=
    reads_tool=$(read_summary "$logs/$name.reads")
    if [ -n "$sectors" ]; then
        cp "$logs/$name.reads" "$logs/$name.tool.reads"
        : >"$logs/$name.reads"
        mkdir -p "$kept/rescue"
        (cd "$kept/rescue" && ddrescue "$card" card.img card.map >"$logs/$name.ddrescue.out" 2>&1) ||
            failed+=("$name: ddrescue failed; see $logs/$name.ddrescue.out")
        cp "$kept/rescue/card.map" "$logs/$name.ddrescue.map" 2>/dev/null || true
        mv "$logs/$name.reads" "$logs/$name.ddrescue.reads"
        reads_rescue=$(read_summary "$logs/$name.ddrescue.reads")
    fi
    unserve "$mnt"
    rm -rf "$kept"

    # The timed rounds, on the card served without its log; each run starts in an empty
    # directory, with the outputs before it written out and the image read back.
    serve "$img" "$sectors" "$mnt" "${settings[@]}" || { failed+=("$name: the card could not be served"); return; }
    local warm="$drop_cache && cat '$img' >/dev/null"
    local commands=(-n tool "cd '$scratch' && '$tool' '$card' $args")
    local prepares=(--prepare "$rotate_scratch && $warm")
    if [ -n "$sectors" ]; then
        serve "$img" "" "$healthy" FAILING_CARD_PACE="$pace_rate" || {
            failed+=("$name: the healthy card could not be served")
            unserve "$mnt"
            return
        }
        commands+=(-n rescue "cd '$scratch' && ddrescue '$card' card.img card.map")
        prepares+=(--prepare "$rotate_scratch && $warm")
        commands+=(-n dd "dd if='$healthy/card.img' of=/dev/null bs=1M")
    else
        commands+=(-n dd "dd if='$card' of=/dev/null bs=1M")
    fi
    prepares+=(--prepare "$warm")
    timed_rounds "$pace_runs" "$times" "$logs/$name.txt" "${prepares[@]}" "${commands[@]}"
    unserve "$mnt"
    [ -z "$sectors" ] || unserve "$healthy"
    settle_after_rounds "$name" "$times" "${commands[@]}" || return
    local tool_median dd_median floor_median floor_label="dd of the served card" usage
    tool_median=$(median_of "$times" tool)
    dd_median=$(median_of "$times" dd)
    floor_median=$dd_median
    if [ -n "$sectors" ]; then
        floor_median=$(median_of "$times" rescue)
        floor_label="ddrescue of the served card"
    fi
    usage=$(tail -n 1 "$logs/$name.rss")  # after "Command exited with non-zero status" when it failed
    rows+=("$(awk -v c="$name" -v t="$tool_median" -v f="$floor_median" -v l="$floor_label" -v u="$usage" \
        -v s="$pace_size" -v g="$goal" 'BEGIN {
        split(u, r, " ")
        ratio = t / f
        printf "| %s | RecoverQelSD | %.3f s | %.1f MB/s | %.1f MiB | %s | %.3f s | %.3fx | at most %sx | %s |",
               c, t, s / t / 1e6, r[1] / 1024, l, f, ratio, g, (ratio <= g ? "yes" : "**no**")
    }')")
    if [ -n "$sectors" ]; then
        rows+=("$(awk -v c="$name" -v t="$dd_median" -v s="$pace_size" 'BEGIN {
            printf "| %s | dd of the healthy card, for reference | %.3f s | %.1f MB/s | | | | | | |", c, t, s / t / 1e6
        }')")
    fi
    note_checked_run "$name" "$reads_tool"
    [ -z "$reads_rescue" ] || notes+=("  - ddrescue's reads: $reads_rescue")
}

# run_pace_option_case NAME IMAGE GOAL EXPECT OPTION ARGS...: the tool with OPTION reads the image
# served through FUSE at the pace, timed against the tool without it on the same served card in
# alternating rounds, with dd of that card for reference. A checked run with OPTION first, on the
# card served with its log of reads: the tool's peak memory and processor time, whether its output
# is right, and what it read.
run_pace_option_case() {
    local name=$1 img=$images/$2.img goal=$3 expect=$4 option=$5
    shift 5
    local args="$*" times=$logs/$name.times mnt=$images/mnt-$name
    local card=$images/mnt-$name/card.img
    echo "== $name" >&2
    cat "$img" >/dev/null

    # The checked run, on the card logging its reads.
    checked_pace_run "$name" "$img" "" "$expect" "$args $option --report $logs/$name.report.json" \
        FAILING_CARD_PACE="$pace_rate" || return
    local reads_tool
    reads_tool=$(read_summary "$logs/$name.reads")
    unserve "$mnt"
    rm -rf "$kept"

    # The timed rounds, on the card served without its log, as run_pace_case times them.
    serve "$img" "" "$mnt" FAILING_CARD_PACE="$pace_rate" || { failed+=("$name: the card could not be served"); return; }
    local warm="$drop_cache && cat '$img' >/dev/null"
    local commands=(-n tool "cd '$scratch' && '$tool' '$card' $args $option")
    local prepares=(--prepare "$rotate_scratch && $warm")
    commands+=(-n plain "cd '$scratch' && '$tool' '$card' $args")
    prepares+=(--prepare "$rotate_scratch && $warm")
    commands+=(-n dd "dd if='$card' of=/dev/null bs=1M")
    prepares+=(--prepare "$warm")
    timed_rounds "$pace_runs" "$times" "$logs/$name.txt" "${prepares[@]}" "${commands[@]}"
    unserve "$mnt"
    settle_after_rounds "$name" "$times" "${commands[@]}" || return
    local tool_median plain_median dd_median usage
    tool_median=$(median_of "$times" tool)
    plain_median=$(median_of "$times" plain)
    dd_median=$(median_of "$times" dd)
    usage=$(tail -n 1 "$logs/$name.rss")  # after "Command exited with non-zero status" when it failed
    rows+=("$(awk -v c="$name" -v o="$option" -v t="$tool_median" -v f="$plain_median" -v u="$usage" \
        -v s="$pace_size" -v g="$goal" 'BEGIN {
        split(u, r, " ")
        ratio = t / f
        printf "| %s | RecoverQelSD %s | %.3f s | %.1f MB/s | %.1f MiB | RecoverQelSD without it | %.3f s | %.3fx | at most %sx | %s |",
               c, o, t, s / t / 1e6, r[1] / 1024, f, ratio, g, (ratio <= g ? "yes" : "**no**")
    }')")
    rows+=("$(awk -v c="$name" -v t="$dd_median" -v f="$plain_median" -v s="$pace_size" 'BEGIN {
        printf "| %s | dd of the served card, for reference | %.3f s | %.1f MB/s | | | | tool without it: %.3fx of this | | |",
               c, t, s / t / 1e6, f / t
    }')")
    note_checked_run "$name" "$reads_tool"
    notes+=("  - its report: $(python3 -c 'import json, sys
r = json.load(open(sys.argv[1])).get("range_first")
print("no sampling" if r is None else "%d stretches of %d bytes in all, read first: %s; sampled at %.3f s" %
      (len(r["stretches"]), sum(s["bytes"] for s in r["stretches"]), "yes" if r["read_first"] else "no (they hold all of the card)",
       r["sampled_at_seconds"]))' "$logs/$name.report.json" 2>&1)")
}

# run_range_time_case NAME IMAGE ARGS...: the tool with --range-first reads the image, whose records
# of the range lie in its last quarter, served through FUSE at the pace: a warm-up round and $pace_runs
# timed ones, each in an empty directory. Each run's report tells when the stretches of the range were
# all read; the median of that time against the median of the whole run's is held against 35 %.
run_range_time_case() {
    local name=$1 img=$images/$2.img
    shift 2
    local args="$*" mnt=$images/mnt-$name times=$logs/$name.times round status
    echo "== $name" >&2
    cat "$img" >/dev/null
    serve "$img" "" "$mnt" FAILING_CARD_PACE="$pace_rate" || { failed+=("$name: the card could not be served"); return; }
    : >"$times"
    for round in $(seq 0 "$pace_runs"); do
        bash -c "$rotate_scratch && $drop_cache && cat '$img' >/dev/null"
        status=0
        (cd "$scratch" && "$tool" "$mnt/card.img" $args --range-first --report "$logs/$name.report.json" \
            >"$logs/$name.out") || status=$?
        if [ "$status" -ne 0 ]; then
            failed+=("$name: exit $status; see $logs/$name.out")
            break
        fi
        [ "$round" -eq 0 ] && continue
        python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))
f = r.get("range_first") or {}
if not f.get("read_first") or f.get("read_by_seconds") is None:
    sys.exit(1)
print("range,%s\nwhole,%s" % (f["read_by_seconds"], r["seconds"]))' "$logs/$name.report.json" >>"$times" || {
            failed+=("$name: the range was not read first; see $logs/$name.report.json")
            break
        }
    done
    unserve "$mnt"
    settle_after_rounds "$name" "$times" -n range -n whole || return
    local range_median whole_median
    range_median=$(median_of "$times" range)
    whole_median=$(median_of "$times" whole)
    rows+=("$(awk -v c="$name" -v t="$range_median" -v f="$whole_median" 'BEGIN {
        ratio = t / f
        printf "| %s | RecoverQelSD --range-first: the range read by | %.3f s | | | the whole run | %.3f s | %.3fx | at most 0.35x | %s |",
               c, t, f, ratio, (ratio <= 0.35 ? "yes" : "**no**")
    }')")
}

# check_output EXPECT STATUS COUNT OUTFILE WRITTEN: prints what is wrong with the checked run,
# if anything. COUNT is the number of records in the image, WRITTEN the bytes of the files
# the run left; every record in range makes a 38-byte line (CR LF included).
check_output() {
    local expect=$1 status=$2 count=$3 out=$4 written=$5 lines=$(($3 * 38))
    case $expect in
        text-failing)
            # Every line but those in the failing area (and the two across its edges), whose sectors
            # are reported; exit 1, as after any sector that could not be read.
            [ "$status" -eq 1 ] && [ "$written" -lt "$lines" ] && [ "$written" -ge $((lines - fail_bytes - 76)) ] &&
                grep -aq "Cannot read $((fail_bytes / 512)) sectors of the card; the first at byte $fail_start\\." "$out" ||
                echo "expected exit 1, $((fail_bytes / 512)) sectors reported and the $lines bytes of lines but the failing area's (exit $status, $written bytes)" ;;
        text-none)
            [ "$status" -eq 1 ] && grep -q 'Cannot find any files to sort' "$out" && [ "$written" -eq 0 ] ||
                echo "expected no line in range and exit 1 (exit $status, $written bytes written)" ;;
        text-all)
            [ "$status" -eq 0 ] && grep -q 'Finished' "$out" && [ "$written" -eq "$lines" ] ||
                echo "expected exit 0 and $lines bytes of day files (exit $status, $written bytes)" ;;
        binary-none)
            [ "$status" -eq 0 ] && grep -q "^$count records found, 0 stored" "$out" && [ "$written" -eq 0 ] ||
                echo "expected $count records found, none stored (exit $status, $written bytes written)" ;;
        binary-all)
            [ "$status" -eq 0 ] && grep -q "^$count records found, $count stored" "$out" && [ "$written" -eq "$lines" ] ||
                echo "expected $count records found and stored in $lines bytes (exit $status, $written bytes)" ;;
    esac
}

if [ "$with_reference" = 1 ]; then
    echo "Checking the reference scan against the tool ..." >&2
    check_reference || failed+=("reference check")
fi

for c in $cases; do
    case $c in
        text-random) make_image text-random text-random "$size" ;;
        text-dense-none | text-month-all) make_image text-dense text-dense "$size" ;;
        text-years-all) make_image text-years text-years "$size" --month 202101 ;;
        binary-full-*) make_image binary-full binary-full "$size" ;;
        binary-empty) make_image binary-empty binary-empty "$size" ;;
        pace-binary) make_image pace-binary binary-full "$pace_size" --month 202401 ;;
        pace-text-ordered) make_image pace-text-years text-years "$pace_size" --month 202101 ;;
        pace-text-month | pace-failing | pace-text-range-first) make_image pace-text-dense text-dense "$pace_size" --month 202403 ;;
        pace-binary-range-first) make_image pace-binary binary-full "$pace_size" --month 202401 ;;
        pace-text-range-late)
            make_image pace-text-dense text-dense "$pace_size" --month 202403
            make_image pace-text-earlier text-dense "$pace_size" --month 202303
            # Three quarters of a card of March 2023, then the last quarter of one of March 2024.
            if [ "$(stat -c %s "$images/pace-text-late.img" 2>/dev/null)" != "$pace_size" ]; then
                head -c $((pace_size / 4 * 3)) "$images/pace-text-earlier.img" >"$images/pace-text-late.img.new"
                tail -c $((pace_size / 4)) "$images/pace-text-dense.img" >>"$images/pace-text-late.img.new"
                mv "$images/pace-text-late.img.new" "$images/pace-text-late.img"
            fi ;;
    esac
done

for c in $cases; do
    case $c in
        text-random) run_case "$c" text-random 2 read yes text-none 20300101 20300131 ;;
        text-dense-none) run_case "$c" text-dense 5 read yes text-none 20300101 20300131 ;;
        # Lines of 3.4 years in time order: about 1,270 small day files, written in order.
        text-years-all) run_case "$c" text-years 1.5 copy no text-all 20200101 20301231 ;;
        # A month of lines in runs from random moments: 31 day files of about 29 MB, filled out
        # of order, appended to during the scan and then rewritten sorted.
        text-month-all) run_case "$c" text-dense 2 copy+sync no text-all 20240101 20240131 ;;
        binary-full-none) run_case "$c" binary-full 2 read no binary-none 20300101 20300131 BNCH ;;
        binary-full-all) run_case "$c" binary-full 1.2 split no binary-all 20231231 20240202 BNCH ;;
        binary-empty) run_case "$c" binary-empty 1.3 read no binary-none 20300101 20300131 BNCH ;;
        # Every sector holds records of the month: about 4,350 upload files of 4,096 lines.
        pace-binary) run_pace_case "$c" pace-binary 1.05 binary-all "" 20240101 20240201 AB12 ;;
        # Lines of about ten months in time order: about 320 day files, each written in order.
        pace-text-ordered) run_pace_case "$c" pace-text-years 1.05 text-all "" 20200101 20301231 ;;
        # A month of lines in runs from random moments: 31 day files, sorted after the last read.
        pace-text-month) run_pace_case "$c" pace-text-dense 1.1 text-all "" 20240301 20240331 ;;
        # The same card with a failing area.
        pace-failing) run_pace_case "$c" pace-text-dense 1.1 text-failing \
            "$(seq -s, $((fail_start / 512)) $(((fail_start + fail_bytes) / 512 - 1)))" 20240301 20240331 ;;
        # The cards of pace-binary and pace-text-month with --range-first: the range is all of the card, so
        # the card is sampled and then read in card order as without the option; the sampling is the cost.
        pace-binary-range-first) run_pace_option_case "$c" pace-binary 1.03 binary-all --range-first 20240101 20240201 AB12 ;;
        pace-text-range-first) run_pace_option_case "$c" pace-text-dense 1.03 text-all --range-first 20240301 20240331 ;;
        # A card whose range lies in its last quarter: how early --range-first has read it.
        pace-text-range-late) run_range_time_case "$c" pace-text-late 20240301 20240331 ;;
        # The bookkeeping of 20,000 scattered bad sectors against 20, per failing read, on a card in memory.
        scattered-failures)
            echo "Running $c ..." >&2
            if "$build/bench/scattered_failures" 20 20000 >"$logs/$c.txt"; then
                notes+=("scattered-failures (a 64 MiB card in memory read through every pass into an image):")
                while IFS= read -r line; do notes+=("    $line"); done <"$logs/$c.txt"
            else
                failed+=("$c")
            fi ;;
        *) failed+=("unknown case $c") ;;
    esac
done

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
echo
echo "Processor: $cpu ($(nproc) cores)."
[ "$with_cached" = 0 ] || cat <<EOF
Images of $size_mib MiB, page-cached; median of $runs rounds after a warm-up round
($((runs * 3)) for the cases that write nothing);
every command of a case timed once in each round, in turn; ratio = tool median / floor median; peak RSS
from \`/usr/bin/time -f %M\` in one more run, whose output was checked (and served as what the floor copies).
EOF
[ "$with_pace" = 0 ] || cat <<EOF
The pace-* cases: images of $pace_size_mib MiB served through FUSE by tests/tools/failing_card (one request at a
time) at $pace_rate bytes/s from the page-cached image; median of $pace_runs rounds after a warm-up round; the
checked run on the card logging its reads (pace-failing: $((fail_bytes / 1024)) KiB failing from byte $fail_start,
each failing read taking $fail_ms ms).
EOF
cat <<EOF

| case | program | median time | throughput | peak RSS | floor | floor median | ratio to floor | goal | met |
|---|---|---|---|---|---|---|---|---|---|
EOF
printf '%s\n' "${rows[@]}"
if [ "${#notes[@]}" -gt 0 ]; then
    echo
    printf '%s\n' "${notes[@]}"
fi
echo
echo "Machine: $(nproc) cores, $cpu,"\
     "$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) RAM, kernel $(uname -r),"\
     "load average at the end $(cut -d' ' -f1-3 /proc/loadavg);"\
     "commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD 2>/dev/null || echo ' (with uncommitted changes)'); $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "hyperfine logs and the checked runs' console output: $logs"

if [ "${#failed[@]}" -ne 0 ]; then
    printf 'FAILED: %s\n' "${failed[@]}" >&2
    exit 1
fi
