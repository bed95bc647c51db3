#!/usr/bin/env bash
# End-to-end tests of files the run does not own and of inputs that are not what they seem, one row
# of the table below each: a day file or a sort's new file that is a symbolic or a hard link, a
# temporary name that is an input's, an image shorter than its mapfile, an image cut short under
# --continue, a partition too small for a logger's volume, a day file too large to sort in memory,
# and a FIFO given as the card or as the image to go on with.
#
# Every row checks the console byte for byte and the exit code; that each file outside the run
# (a link's target, another name of a linked file, an input) is byte for byte as it was; and that
# each input and link is still there. Where records are missing, the run ends with exit 1 and a
# "Cannot read" line; where an input is refused, it is refused before the card is read.
#
# Windows (Wine): the rows of hard links and of temporaries, images and partitions. Wine shows a
# symbolic link of the Linux file system as the file it points to, not as a reparse point, and has
# no FIFOs, so those rows run natively only. The huge day file is a sparse file of a TiB; it is
# skipped on a machine that grants any allocation (overcommit without limit), where the sort would
# go on to read it.
#
#   foreign_files.sh native|windows TOOL TOOLS_DIR
set -u
MODE=$1
TOOL=$(realpath "$2")
TOOLS=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
prepare_mode

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# record_line STAMP: a record line of a text card, dated by its 12-digit STAMP YYMMDDhhmmss.
record_line() { printf '20%s0123456789ABCDEF012345\r\n' "$1"; }

# A text card: two records of 5 January, two of 15 March, between zeros.
{
    head -c 1000 /dev/zero
    record_line 240315120000
    record_line 240315110000
    record_line 240105080000
    record_line 240105070000
    head -c 1000 /dev/zero
} >text.img
# A binary card of 4 MiB, every sector full of records of January 2024.
binary_records=$("$TOOLS/make_card" binary-full binary.img 4M --month 202401) || exit 1

# le32 VALUE: the four bytes of VALUE, little-endian, as printf escapes.
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }

# The rows. Each row_NAME function prepares the current (empty) directory and sets:
#   args     the tool's arguments
#   expect   its console after the banner, and status its exit code
#   kept     files outside the run that must stay byte for byte as they were
#   still    inputs and links that must still be there afterwards
# and may set check to a function that checks more once the tool has run.

row_symbolic_link_day_file() {
    # A link planted in the output directory, pointing at a file of a shared directory.
    mkdir out
    echo "precious line" >precious.txt
    ln -s ../precious.txt out/20240315.txt
    args=(-C out ../text.img 20240101 20240331)
    status=1
    expect=$'Scanning card...\nCannot open output file.\n'
    kept=(precious.txt)
    still=(out/20240315.txt)
}

row_symbolic_link_sorted_copy() {
    # A link named as a sort's new file whose day file is missing: not put back, nothing read.
    mkdir out
    echo "precious line" >precious.txt
    ln -s ../precious.txt out/20240316.txt.sorting
    args=(-C out ../text.img 20240101 20240331)
    status=1
    expect=$'20240316.txt.sorting   \nCannot open file for reading.\n'
    kept=(precious.txt)
    still=(out/20240316.txt.sorting)
    check=no_day_files
}

row_hard_link_day_file_scanned() {
    # Another name of a file elsewhere (a backup made with cp -al), its last line torn, and records
    # of its day on the card: it is neither cut nor appended to.
    mkdir elsewhere out
    printf 'note one\nnote two, torn' >elsewhere/notes.txt
    ln elsewhere/notes.txt out/20240105.txt
    args=(-C out ../text.img 20240101 20240331)
    status=1
    expect=$'Scanning card...\nCannot open output file.\n'
    kept=(elsewhere/notes.txt)
    still=(out/20240105.txt)
}

row_hard_link_day_file_sorted() {
    # The same, of a day the card has no record of: the sort does not rewrite it.
    mkdir elsewhere out
    printf 'zz last\naa first\n' >elsewhere/notes.txt
    ln elsewhere/notes.txt out/20240101.txt
    args=(-C out ../text.img 20240101 20240331)
    status=1
    expect=$'Scanning card...\n\nSorting files...\n20240101.txt   \nCannot open file for reading.\n'
    kept=(elsewhere/notes.txt)
    still=(out/20240101.txt)
}

row_hard_link_sorted_copy() {
    # A sort's new file that has another name too, its day file missing: not put back, nothing read.
    mkdir elsewhere out
    printf 'note\n' >elsewhere/notes.txt
    ln elsewhere/notes.txt out/20240316.txt.sorting
    args=(-C out ../text.img 20240101 20240331)
    status=1
    expect=$'20240316.txt.sorting   \nCannot open file for reading.\n'
    kept=(elsewhere/notes.txt)
    still=(out/20240316.txt.sorting)
    check=no_day_files
}

row_report_temporary_is_the_card() {
    mkdir n out
    cp ../text.img n/r.json.new
    args=(-C out --report n/r.json n/r.json.new 20240101 20240331)
    status=1
    expect=$'Cannot write report file \'n/r.json\'.\n'
    kept=(n/r.json.new)
    still=(n/r.json.new)
}

row_report_temporary_of_someone_else() {
    # A file of the temporary's name that is no input: kept, and the report is written all the same.
    mkdir n out
    echo "someone else's" >n/r.json.new
    args=(-C out --report n/r.json ../text.img 20240101 20240331)
    status=0
    expect=$'Scanning card...\n\nSorting files...\n20240105.txt   \nReading file...\rSorting data...\rWriting file...\r20240315.txt   \nReading file...\rSorting data...\rWriting file...\rFinished.      \n'
    kept=(n/r.json.new)
    still=(n/r.json.new)
    check=report_written
}

row_map_temporary_is_the_mapfile() {
    mkdir n out
    printf '# Mapfile\n0x00000000     +               1\n#      pos        size  status\n0x00000000  0x%08X  +\n' \
        "$(stat -c %s ../text.img)" >n/Y.map.new
    args=(-C out --image n/Y --mapfile n/Y.map.new ../text.img 20240101 20240331)
    status=1
    expect=$'Cannot write mapfile \'n/Y.map\'.\n'
    kept=(n/Y.map.new)
    still=(n/Y.map.new)
    check=no_image
}

row_image_shorter_than_its_mapfile() {
    # An interrupted copy: the image holds the card's first MiB, its mapfile speaks of all four.
    head -c 1048576 ../binary.img >short.img
    printf '# Mapfile\n0x00100000     ?               1\n#      pos        size  status\n0x00000000  0x00100000  +\n0x00100000  0x00300000  ?\n' >short.map
    mkdir out
    args=(-C out --report r.json --mapfile short.map short.img 20240101 20240201 TEST)
    status=1
    local found=$((binary_records * 1792 / 7936))
    expect="Scanning QelD card..."$'\n'"Cannot read 6144 sectors of the card; the first at byte 1048576."$'\n\n'"$found records found, $found stored"$'\n'"Finished.      "$'\n'
    kept=(short.img short.map)
    still=(short.img short.map)
    check=report_unreadable
}

row_continue_image_cut_short() {
    # An image whose mapfile calls all four MiB read, cut to its first MiB afterwards.
    mkdir out
    head -c 1048576 ../binary.img >img
    printf '# Mapfile\n0x00400000     +               1\n#      pos        size  status\n0x00000000  0x00400000  +\n' >img.map
    args=(-C out --image img --continue ../binary.img 20240101 20240201 TEST)
    status=1
    expect=$'Cannot continue image file \'img\'.\n'
    kept=(img img.map)
    still=(img img.map)
    check=no_upload_files
}

row_partition_too_small() {
    # A master boot record whose only partition, of a FAT32 type, has 200 sectors: the card is read whole.
    cp ../binary.img part.img
    head -c 64 /dev/zero | dd of=part.img bs=1 seek=446 conv=notrunc status=none
    printf "\x00\x00\x00\x00\x0c\x00\x00\x00$(le32 2048)$(le32 200)" | dd of=part.img bs=1 seek=446 conv=notrunc status=none
    printf '\x55\xaa' | dd of=part.img bs=1 seek=510 conv=notrunc status=none
    mkdir out
    args=(-C out part.img 20240101 20240201 TEST)
    status=0
    expect="Scanning QelD card..."$'\n'"$(progress_lines 1 3)"$'\n'"$binary_records records found, $binary_records stored"$'\n'"Finished.      "$'\n'
    kept=(part.img)
    still=(part.img)
}

row_huge_day_file() {
    # A day file of a TiB (sparse) that no memory holds: left as it is, with the sort's message and a report.
    mkdir out
    truncate -s 1T out/20240101.txt
    args=(-C out --report r.json ../text.img 20240102 20240331)
    status=1
    expect=$'Scanning card...\n\nSorting files...\n20240101.txt   \nReading file...\rSorting data...\rCannot sort file: not enough memory.\n'
    kept=()
    still=(out/20240101.txt)
    check=huge_file_kept
}

row_fifo_card() {
    mkfifo card
    args=(card 20240101 20240331)
    status=1
    expect=$'Cannot open card.\n'
    kept=()
    still=(card)
}

row_fifo_continued_image() {
    mkdir out
    mkfifo img
    printf '# Mapfile\n0x00400000     +               1\n#      pos        size  status\n0x00000000  0x00400000  +\n' >img.map
    args=(-C out --image img --continue ../binary.img 20240101 20240201 TEST)
    status=1
    expect=$'Cannot continue image file \'img\'.\n'
    kept=(img.map)
    still=(img img.map)
}

# The further checks of some rows.
no_day_files() {
    if [ -z "$(find out -name '20??????.txt')" ]; then pass; else fail "$1: day files were written"; fi
}
no_upload_files() {
    if [ -z "$(find out -name 'TEST_*')" ]; then pass; else fail "$1: upload files were written"; fi
}
no_image() {
    if [ ! -e n/Y ] && [ ! -e n/Y.map ]; then pass; else fail "$1: an image or mapfile was made"; fi
}
report_written() {
    if grep -q '"exit_code": 0' n/r.json 2>/dev/null; then pass; else fail "$1: no report"; fi
}
report_unreadable() {
    if tr -d ' \n\r' <r.json | grep -q '"unreadable_sectors":\[{"offset":1048576,"count":6144}\]'; then
        pass
    else
        fail "$1: the report does not list the missing sectors as unreadable"
    fi
}
huge_file_kept() {
    # Still a TiB of holes alone: nothing was written into it.
    if [ "$(stat -c %s out/20240101.txt)" = 1099511627776 ] && [ "$(stat -c %b out/20240101.txt)" = 0 ] &&
        tr -d ' \n\r' <r.json | grep -q '"sort_failed":true'; then
        pass
    else
        fail "$1: the day file changed, or the report does not say its sort failed"
    fi
}

# The table: a row's name and where it runs (both, or native alone and why).
rows=(
    "symbolic_link_day_file native"
    "symbolic_link_sorted_copy native"
    "hard_link_day_file_scanned both"
    "hard_link_day_file_sorted both"
    "hard_link_sorted_copy both"
    "report_temporary_is_the_card both"
    "report_temporary_of_someone_else both"
    "map_temporary_is_the_mapfile both"
    "image_shorter_than_its_mapfile both"
    "continue_image_cut_short both"
    "partition_too_small both"
    "huge_day_file both"
    "fifo_card native"
    "fifo_continued_image native"
)

for row in "${rows[@]}"; do
    read -r name where <<<"$row"
    if [ "$where" = native ] && [ "$MODE" != native ]; then
        echo "SKIP [$MODE] $name: runs natively only (see the head of this script)"
        continue
    fi
    # A TiB of holes needs a file system that keeps them, and a system that refuses what it cannot give.
    if [ "$name" = huge_day_file ] && { [ "$(cat /proc/sys/vm/overcommit_memory 2>/dev/null)" = 1 ] ||
        ! truncate -s 1T probe 2>/dev/null; }; then
        rm -f probe
        echo "SKIP [$MODE] $name: this machine grants any allocation, or keeps no sparse files"
        continue
    fi
    rm -f probe
    mkdir "$name" && cd "$name" || exit 1
    args=() kept=() still=() check="" expect="" status=""
    "row_$name"
    for file in "${kept[@]}"; do cp -p "$file" "$file.before" 2>/dev/null || fail "$name: cannot copy $file"; done
    expected_status=$status
    # A FIFO that the tool waited on would hold it for ever: a run that does not end in time fails.
    if [ "$MODE" = native ]; then
        timeout 60 "$TOOL" "${args[@]}" >out.console </dev/null
        status=$?
    else
        run_tool out.console "${args[@]}"
    fi
    same_status "$name" "$expected_status"
    same_text "$name console" "${banner}${expect}" out.console
    for file in "${kept[@]}"; do same_file "$name: $file outside the run" "$file.before" "$file"; done
    for file in "${still[@]}"; do
        if [ -e "$file" ] || [ -L "$file" ]; then pass; else fail "$name: $file is gone"; fi
    done
    [ -n "$check" ] && "$check" "$name"
    cd "$work" || exit 1
    rm -rf "$name"
done

finish
