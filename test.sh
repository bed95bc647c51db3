#!/usr/bin/env bash
# Runs every test: the unit tests and the end-to-end tests, of the native
# build and of the Windows build under Wine, again in the checked builds
# (sanitizers), and the fuzz targets. Installs what is missing first.
#
# The builds and suites run in three lanes side by side, each lane one step at a time:
#   AddressSanitizer: build-asan/, the checked suites in it, the fuzz targets (build-fuzz/).
#   native and ThreadSanitizer: the native suites, build-tsan/, the checked suites in it.
#   Windows: build-windows/, the suites under Wine, the release packages.
# The first lane starts at once, beside the native build (build/); the other two start when
# that is done, since their suites use it and the test tools in build/tests. Every Wine step is
# in the Windows lane, so that one run at a time uses the Wine prefix (build-windows/wineprefix)
# and its drive letters. The steps that attach loop devices or list the machine's block devices
# take turns (one_at_a_time). A step's output is kept aside and printed whole when the step
# ends, under "== NAME".
set -u
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${native_packages[@]}" "${windows_packages[@]}" "${window_packages[@]}" "${card_image_packages[@]}" \
    "${damaged_card_packages[@]}" "${rescue_packages[@]}" "${report_packages[@]}" "${page_packages[@]}" "${package_packages[@]}" \
    "${fuzz_packages[@]}" || exit 1

jobs=$(nproc)
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
: >"$scratch/failed"
export WINEDEBUG=-all WINEPREFIX=$PWD/build-windows/wineprefix

# step NAME COMMAND...: runs COMMAND with its output in a file, then prints that whole under
# "== NAME" (how long it took, and when it ended since the start); a failure is noted for the
# summary. Returns COMMAND's exit status.
step() {
    local name=$1 log status start=$SECONDS
    shift
    log=$(mktemp "$scratch/step.XXXXXX")
    "$@" >"$log" 2>&1 </dev/null 8>&- 9>&-
    status=$?
    {
        flock 9
        printf '== %s (%d s, ended at %d:%02d)\n' "$name" $((SECONDS - start)) $((SECONDS / 60)) $((SECONDS % 60))
        cat "$log"
        [ "$status" -eq 0 ] || echo "$name" >>"$scratch/failed"
    } 9>>"$scratch/output.lock"
    rm -f "$log"
    return "$status"
}

# one_at_a_time LOCK COMMAND...: runs COMMAND while no other step runs under LOCK.
one_at_a_time() {
    local lock=$scratch/$1.lock
    shift
    { flock 8 && "$@" 8>&-; } 8>>"$lock"
}

# build DIR CMAKE-OPTION...: configures DIR with the tests and builds it.
build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DBUILD_TESTING=ON "$@" >/dev/null && cmake --build "$dir" -j"$jobs" >/dev/null
}

# Wine output goes to a file, not a pipe: its helpers keep a pipe open after the program ends.
wine_unit_tests() {
    wine build-windows/tests/unit_tests.exe --gtest_brief=1 >build-windows/unit_tests.log 2>&1
    local status=$?
    sed 's/\r$//' build-windows/unit_tests.log
    return $status
}

# The native tests again in a checked build, each command run through WRAPPER, which sets the
# checker's options: checked_tests LABEL WRAPPER BUILD_DIR.
checked_tests() {
    local label=$1 wrap=$2 dir=$3
    step "unit tests ($label)" "$wrap" "$dir/tests/unit_tests" --gtest_brief=1
    step "binary cards end to end ($label)" "$wrap" bash tests/e2e/binary_card.sh native "$dir/RecoverQelSD" "$dir/tests"
    step "text cards end to end ($label)" "$wrap" bash tests/e2e/text_card.sh native "$dir/RecoverQelSD"
    step "interrupts end to end ($label)" "$wrap" bash tests/e2e/interrupt.sh "$dir/RecoverQelSD"
    step "damaged cards end to end ($label)" one_at_a_time block-devices \
        "$wrap" bash tests/e2e/damaged_card.sh native "$dir/RecoverQelSD" "$dir/tests"
    step "images and mapfiles end to end ($label)" "$wrap" bash tests/e2e/image.sh native "$dir/RecoverQelSD" "$dir/tests"
    step "reports and recovery options end to end ($label)" one_at_a_time block-devices \
        "$wrap" bash tests/e2e/report.sh native "$dir/RecoverQelSD" "$dir/tests"
    step "two runs in one directory end to end ($label)" "$wrap" bash tests/e2e/directory_lock.sh native "$dir/RecoverQelSD" "$dir/tests"
    step "full disks end to end ($label)" "$wrap" bash tests/e2e/full_disk.sh native "$dir/RecoverQelSD" "$dir/tests"
    step "files the run does not own end to end ($label)" "$wrap" bash tests/e2e/foreign_files.sh native "$dir/RecoverQelSD" "$dir/tests"
}
# AddressSanitizer and UndefinedBehaviorSanitizer, then ThreadSanitizer for the threads that read
# the card ahead and store sorted day files. A report ends the program with exit code 86, which no
# test expects of the tool.
sanitized() { ASAN_OPTIONS=exitcode=86 UBSAN_OPTIONS=print_stacktrace=1:exitcode=86 "$@"; }
thread_checked() { TSAN_OPTIONS=exitcode=86:halt_on_error=1 "$@"; }

asan_lane() {
    step "AddressSanitizer build (build-asan/)" build build-asan -DRECOVERQEL_SANITIZE=ON &&
        checked_tests sanitizers sanitized build-asan
    step "fuzz targets, 15 s each" bash fuzz/run.sh 15
}

native_and_tsan_lane() {
    step "unit tests (native)" build/tests/unit_tests --gtest_brief=1
    step "binary cards end to end (native)" bash tests/e2e/binary_card.sh native build/RecoverQelSD build/tests
    step "text cards end to end (native)" bash tests/e2e/text_card.sh native build/RecoverQelSD
    step "interrupts end to end (native)" bash tests/e2e/interrupt.sh build/RecoverQelSD
    step "progress on a terminal end to end (native)" bash tests/e2e/progress.sh native build/RecoverQelSD build/tests
    # Not in the checked builds: a checked tool is too slow for the pace of the card.
    step "cards at a failing card's pace end to end (native)" bash tests/e2e/card_pace.sh build/RecoverQelSD build/tests
    step "the range read first at a card's pace end to end (native)" bash tests/e2e/range_first.sh build/RecoverQelSD build/tests
    step "damaged cards end to end (native)" one_at_a_time block-devices \
        bash tests/e2e/damaged_card.sh native build/RecoverQelSD build/tests
    step "images and mapfiles end to end (native)" bash tests/e2e/image.sh native build/RecoverQelSD build/tests
    step "what the terminal tells of failures and stops end to end (native)" \
        bash tests/e2e/guidance.sh native build/RecoverQelSD build/tests
    step "reports and recovery options end to end (native)" one_at_a_time block-devices \
        bash tests/e2e/report.sh native build/RecoverQelSD build/tests
    step "two runs in one directory end to end (native)" bash tests/e2e/directory_lock.sh native build/RecoverQelSD build/tests
    step "full disks end to end (native)" bash tests/e2e/full_disk.sh native build/RecoverQelSD build/tests
    step "pages of the run in a browser end to end (native)" one_at_a_time browser \
        bash tests/e2e/html_page.sh native build/RecoverQelSD build/tests
    step "files the run does not own end to end (native)" bash tests/e2e/foreign_files.sh native build/RecoverQelSD build/tests
    step "ThreadSanitizer build (build-tsan/)" build build-tsan -DRECOVERQEL_THREAD_SANITIZE=ON &&
        checked_tests ThreadSanitizer thread_checked build-tsan
}

# A program started under Wine when none runs in the prefix starts the prefix's server and its
# services again, which takes longer than most runs of the .exe: keep_wine_running keeps them
# up between the Wine steps (for five minutes after the last program, should the lane be cut
# short), let_wine_go ends them.
keep_wine_running() {
    { timeout 60 wineserver -w; wineserver -p300 && wineboot; } </dev/null >/dev/null 2>&1 8>&- 9>&-
}
let_wine_go() {
    { wineserver -k; timeout 60 wineserver -w; } </dev/null >/dev/null 2>&1 8>&- 9>&-
}

windows_lane() {
    # The Wine prefix is made while the Windows build runs.
    mkdir -p build-windows
    { [ -d "$WINEPREFIX/dosdevices" ] || wineboot -i >/dev/null 2>&1; } </dev/null 8>&- 9>&- &
    local wine_prefix=$!
    step "Windows build (build-windows/)" build build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
    local built=$?
    wait "$wine_prefix"
    if [ "$built" -eq 0 ]; then
        keep_wine_running
        step "unit tests (Windows, Wine)" wine_unit_tests
        step "binary cards end to end (Windows, Wine)" bash tests/e2e/binary_card.sh windows build-windows/RecoverQelSD.exe build/tests
        step "text cards end to end (Windows, Wine)" bash tests/e2e/text_card.sh windows build-windows/RecoverQelSD.exe
        step "progress on a terminal end to end (Windows, Wine)" bash tests/e2e/progress.sh windows build-windows/RecoverQelSD.exe build/tests
        step "damaged cards end to end (Windows, Wine)" bash tests/e2e/damaged_card.sh windows build-windows/RecoverQelSD.exe build/tests
        step "images and mapfiles end to end (Windows, Wine)" bash tests/e2e/image.sh windows build-windows/RecoverQelSD.exe build/tests
        step "what the terminal tells of failures and stops end to end (Windows, Wine)" \
            bash tests/e2e/guidance.sh windows build-windows/RecoverQelSD.exe build/tests
        step "reports and recovery options end to end (Windows, Wine)" bash tests/e2e/report.sh windows build-windows/RecoverQelSD.exe build/tests
        step "two runs in one directory end to end (Windows, Wine)" bash tests/e2e/directory_lock.sh windows build-windows/RecoverQelSD.exe build/tests
        step "full disks end to end (Windows, Wine)" bash tests/e2e/full_disk.sh windows build-windows/RecoverQelSD.exe build/tests
        step "pages of the run in a browser end to end (Windows, Wine)" one_at_a_time browser \
            bash tests/e2e/html_page.sh windows build-windows/RecoverQelSD.exe build/tests build/RecoverQelSD
        step "files the run does not own end to end (Windows, Wine)" bash tests/e2e/foreign_files.sh windows build-windows/RecoverQelSD.exe build/tests
        step "closing the console end to end (Windows, Wine)" bash tests/e2e/console_close.sh windows build-windows/RecoverQelSD.exe build/tests build-windows/tests
        step "day files held by another program end to end (Windows, Wine)" bash tests/e2e/held_file.sh windows build-windows/RecoverQelSD.exe build-windows/tests
        # The window test lets the server go itself, to start one on a display of its own.
        let_wine_go
        step "a window that stays open end to end (Windows, Wine)" bash tests/e2e/window_pause.sh windows build-windows/RecoverQelSD.exe build/tests
        step "release packages (.deb, .tar.gz, Windows zip)" bash tests/e2e/packages.sh build build-windows
    fi
}

asan_lane &
lanes=($!)
if step "native build (build/)" build build; then
    native_and_tsan_lane &
    lanes+=($!)
    windows_lane &
    lanes+=($!)
fi
wait "${lanes[@]}"

mapfile -t failed <"$scratch/failed"
if [ "${#failed[@]}" -ne 0 ]; then
    printf 'FAILED: %s\n' "${failed[@]}"
    exit 1
fi
echo "All tests passed."
