#!/usr/bin/env bash
# End-to-end tests of the command line and the binary-card path on card images.
#
#   binary_card.sh native|windows TOOL TOOLS_DIR
#
# TOOL is build/RecoverQelSD or build-windows/RecoverQelSD.exe; TOOLS_DIR holds
# the native make_card and pty_run. The Windows mode runs the .exe under Wine
# in a private prefix beside the .exe.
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

start_2024_01_01=$(utc_seconds '2024-01-01 00:00:00')
end_2024_01_31=$(utc_seconds '2024-01-31 00:00:00')

# in_range MANIFEST START END: the record lines of the manifest in range, as an upload file holds them.
in_range() { awk -v s="$2" -v e="$3" '$1 >= s && $1 <= e { printf "%s\r\n", $2 }' "$1"; }

# summary FOUND STORED: the closing lines, without the last line end (which $(...) would drop).
summary() { printf '\n%d records found, %d stored\nFinished.      ' "$1" "$2"; }

# check_upload_files NAME DIR IDENT EXPECTED FIRST_SECOND LAST_SECOND:
# the upload files in DIR, in name order, hold EXPECTED; each but the last
# holds 4097 lines; their names carry a creation stamp within the run and
# sequence numbers that count up within one second.
check_upload_files() {
    local name=$1 dir=$2 ident=$3 expected=$4 first=$5 last=$6
    local files=() f stamp seq previous_stamp="" previous_seq=-1 lines
    mapfile -t files < <(cd "$dir" && ls | grep -E "^${ident}_20[0-9]{12}_[0-9]{2,}\.txt$" | LC_ALL=C sort)
    if [ "${#files[@]}" -eq 0 ]; then fail "$name: no upload file"; return; fi
    (cd "$dir" && cat "${files[@]}") >"$work/all-uploads"
    same_file "$name: upload content" "$expected" "$work/all-uploads"
    for ((i = 0; i < ${#files[@]}; i++)); do
        f=${files[$i]}
        lines=$(wc -l <"$dir/$f")
        if [ "$i" -lt $((${#files[@]} - 1)) ] && [ "$lines" -ne 4097 ]; then fail "$name: $f has $lines lines"; fi
        stamp=${f#"${ident}_20"}
        stamp=${stamp%%_*}
        seq=${f##*_}
        seq=$((10#${seq%.txt}))
        local t
        t=$(utc_seconds "20${stamp:0:2}-${stamp:2:2}-${stamp:4:2} ${stamp:6:2}:${stamp:8:2}:${stamp:10:2}")
        if [ "$t" -lt "$first" ] || [ "$t" -gt "$last" ]; then fail "$name: $f not stamped within the run"; fi
        if [ "$stamp" = "$previous_stamp" ]; then
            [ "$seq" -eq $((previous_seq + 1)) ] || fail "$name: $f does not follow sequence $previous_seq"
        fi
        previous_stamp=$stamp
        previous_seq=$seq
    done
    pass
}

# --- The command line ---
run_tool out
same_text "no arguments" "${banner}Use: RecoverQelSD DriveLetter StartDate EndDate [ QelD_Ident ]
     Start and end date format YYYYMMDD
     Specify 4-character ID for QelD cards
" out
same_status "no arguments" 1

run_tool out ee 20240101 20240131
same_text "bad drive" "${banner}Invalid drive specifier 'ee'."$'\n' out
same_status "bad drive" 1

"$TOOLS/make_card" binary card.img manifest --sectors 6000 --seed 7
run_tool out card.img 2020+1+1 20240131 AB12
same_text "bad start date" "${banner}Invalid start date '2020+1+1'"$'\n' out
run_tool out card.img 20240101 20240131 ../x
same_text "identifier leaving the directory" "${banner}Invalid QelD identifier '../x'"$'\n' out
same_status "identifier leaving the directory" 1
if ls | grep -q '^\.\./x\|_20'; then fail "a refused identifier wrote a file"; fi

run_tool out R 20240101 20240131 AB12
same_text "drive without a card" "${banner}Cannot open card."$'\n' out
same_status "drive without a card" 1

# --- A realistic card, read from its image ---
in_range manifest "$start_2024_01_01" "$end_2024_01_31" >expected-uploads
found=$(wc -l <manifest)
stored=$(awk -v s="$start_2024_01_01" -v e="$end_2024_01_31" '$1 >= s && $1 <= e' manifest | wc -l)
mib=$((6000 * 512 / 1048576))
expected_console="${banner}Scanning QelD card..."$'\n'"$(progress_lines 1 $mib)$(summary "$found" "$stored")"$'\n'

mkdir run1 && cd run1
before=$(date +%s)
run_tool out ../card.img 20240101 20240131 AB12
after=$(date +%s)
same_text "sample card console" "$expected_console" out
same_status "sample card" 0
check_upload_files "sample card" . AB12 ../expected-uploads "$before" "$after"
md5sum AB12_* >../first-run.md5

# A second run in the same directory adds files and never touches the first ones.
before=$(date +%s)
run_tool out2 ../card.img 20240101 20240131 AB12
after=$(date +%s)
same_text "second run console" "$expected_console" out2
if md5sum --quiet -c ../first-run.md5 >/dev/null; then pass; else fail "second run changed the first run's files"; fi
mkdir ../second && for f in AB12_*; do grep -qF " $f" ../first-run.md5 || mv "$f" ../second/; done
check_upload_files "second run" ../second AB12 ../expected-uploads "$before" "$after"
cd ..

# --- The card named by its drive letter ---
mkdir letter && cd letter
if [ "$MODE" = windows ]; then
    ln -sfn "$work/card.img" "$WINEPREFIX/dosdevices/q::"
    run_tool out q: 20240101 20240131 AB12
    rm -f "$WINEPREFIX/dosdevices/q::"
else
    ln -s ../card.img '\\.\Q:'
    run_tool out q: 20240101 20240131 AB12
    rm -f '\\.\Q:'
fi
same_text "drive letter console" "$expected_console" out
check_upload_files "drive letter" . AB12 ../expected-uploads 0 9999999999
cd ..

# --- Date bounds are local standard-time midnights; record times are UTC ---
# zone, offset of its standard time east of UTC in hours, start date. Standard time is the
# smaller of a zone's two offsets, also where the zone's data calls winter time a negative
# saving (Irish time); the Windows runtime reads the zone from TZ in its own notation
# (three-letter names, its own rules of daylight saving).
zones=("UTC0 0 20240701" "JST-9 9 20240701" "CET-1CEST 1 20240701" "EST5EDT -5 20240701")
if [ "$MODE" = native ]; then
    zones+=("Europe/Dublin 0 20240115" "Europe/Dublin 0 20240701" "Europe/London 0 20240701"
        "Europe/Berlin 1 20240701" "Australia/Sydney 10 20240115")
else
    zones+=("GMT0IST 0 20240115" "GMT0IST 0 20240701")
fi
for zone in "${zones[@]}"; do
    set -- $zone
    day=$(date -u -d "$3" +%Y-%m-%d)
    start=$(($(utc_seconds "$day 00:00:00") - $2 * 3600))
    end=$((start + 86400))
    dir="tz-${1//\//-}-$3"
    mkdir "$dir" && cd "$dir"
    "$TOOLS/make_card" binary tz.img tz-manifest --sectors 1 --seed 3 \
        --times "$((start - 3600)),$((start - 1)),$start,$((start + 43200)),$end,$((end + 1))"
    in_range tz-manifest "$start" "$end" >expected
    TZ=$1 run_tool out tz.img "$3" "$(date -u -d "$day + 1 day" +%Y%m%d)" TZ01
    same_text "time zone $1 from $3 console" "${banner}Scanning QelD card..."$'\n'"$(summary 6 3)"$'\n' out
    check_upload_files "time zone $1 from $3" . TZ01 expected 0 9999999999
    cd ..
done

# --- A write that fails (file size limit) is reported, never taken for success ---
# The native tool ignores the signal of the limit itself; Wine is spared it here.
mkdir full && cd full
(if [ "$MODE" = windows ]; then trap '' XFSZ; fi; ulimit -f 64; run_tool out ../card.img 20240101 20240131 AB12; exit $status)
status=$?
tr '\r' '\n' <out | grep -v ' MBytes$' >messages
same_text "file size limit" "${banner}Scanning QelD card..."$'\n'"Cannot write Qel file"$'\n'"Cannot store FTP record"$'\n' messages
same_status "file size limit" 1
cd ..

# --- A volume beyond 4 GiB: 64-bit byte counter and progress figures ---
mkdir large && cd large
"$TOOLS/make_card" binary small.img small-manifest --sectors 64 --seed 11
size_mib=4100
truncate -s $((0x20000 + size_mib * 1048576)) large.img
# The small card's sectors, placed behind the first 4097 MiB of logging data.
dd if=small.img of=large.img bs=512 skip=256 count=64 seek=$((256 + 4097 * 2048)) conv=notrunc status=none
in_range small-manifest "$start_2024_01_01" "$end_2024_01_31" >expected
run_tool out large.img 20240101 20240131 BIG4
same_text "large volume console" "${banner}Scanning QelD card..."$'\n'"$(progress_lines 1 $size_mib)$(summary "$(wc -l <small-manifest)" "$(wc -l <expected)")"$'\n' out
check_upload_files "large volume" . BIG4 expected 0 9999999999
cd ..

# --- Cards imaged whole: a partition table before the logger's volume ---
# The sample card's volume (its whole sectors) copied into a partition at 1 MiB of a larger
# image, as sfdisk writes the table of a whole disk; bytes behind the partition that hold
# records too (the sample card's partial sector, and more) must not be read.
mkdir whole && cd whole
volume_sectors=$(($(stat -c %s ../card.img) / 512))
whole_bytes=$(((2048 + volume_sectors + 64) * 512))
partitioned() {  # partitioned IMAGE TABLE: IMAGE of the whole card, with the sfdisk script TABLE
    truncate -s "$whole_bytes" "$1"
    printf '%s\n' "$2" | sfdisk -q "$1" >/dev/null || fail "sfdisk $1"
    dd if=../card.img of="$1" bs=512 seek=2048 conv=notrunc status=none
    dd if=../card.img of="$1" bs=512 skip=256 count=64 seek=$((2048 + volume_sectors)) conv=notrunc status=none
}
partitioned mbr.img "start=2048, size=$volume_sectors, type=c"
partitioned gpt.img "label: gpt
first-lba: 34
start=40, size=2008, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B
start=2048, size=$volume_sectors, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
# whole_console NUMBER: the console of the sample card read from partition NUMBER at 1 MiB.
whole_console() { printf '%sReading partition %d of the card, from byte 1048576.\n' "$banner" "$1"; }
for table in mbr:1 gpt:2; do
    image=${table%:*}
    mkdir "$image" && cd "$image"
    run_tool out ../"$image".img 20240101 20240131 AB12
    same_text "whole card ($image) console" "$(whole_console "${table#*:}")"$'\n'"${expected_console#"$banner"}" out
    same_status "whole card ($image)" 0
    check_upload_files "whole card ($image)" . AB12 ../../expected-uploads 0 9999999999
    cd ..
done

# A volume whose first sector is a FAT32 boot sector (which ends in 0x55 0xAA too) is no table.
mkfs.fat -F 32 -S 512 -s 1 -C fat.img $((40 * 1024)) >/dev/null 2>&1 || fail "mkfs.fat"
cp ../card.img fat-card.img
dd if=fat.img of=fat-card.img bs=512 count=1 conv=notrunc status=none
mkdir fat && cd fat
run_tool out ../fat-card.img 20240101 20240131 AB12
same_text "volume with a FAT32 boot sector console" "$expected_console" out
check_upload_files "volume with a FAT32 boot sector" . AB12 ../../expected-uploads 0 9999999999
cd ..

# --image of a whole card holds the whole card; its mapfile counts in card offsets, and
# --mapfile and --continue read the image as the card.
mkdir image && cd image
run_tool out --image whole.img ../mbr.img 20240101 20240131 AB12
same_text "whole card imaged: console" "$(whole_console 1)"$'\n'"${expected_console#"$banner"}" out
same_file "whole card imaged: the image" ../mbr.img whole.img
if grep -qE "^0x00000000 +$(printf '0x%08X' "$whole_bytes") +\+$" whole.img.map; then pass; else fail "whole card imaged: mapfile"; cat whole.img.map; fi
check_upload_files "whole card imaged" . AB12 ../../expected-uploads 0 9999999999
cd ..
# An earlier run that read the card up to byte `cut` (within the partition's logging data).
cut=$(((2048 + 256 + 3000) * 512))
head -c "$cut" mbr.img >half.img
truncate -s "$whole_bytes" half.img
printf '# Mapfile\n0x%X ? 1\n0x0 0x%X +\n0x%X 0x%X ?\n' "$cut" "$cut" "$cut" $((whole_bytes - cut)) >half.img.map
mkdir mapfile && cd mapfile
run_tool out --mapfile ../half.img.map ../half.img 20240101 20240131 AB12
same_status "whole card, half read: --mapfile" 1
unread=$(((whole_bytes - cut) / 512 - 64))
if grep -qF "Cannot read $unread sectors of the card; the first at byte $cut." out; then pass; else fail "whole card, half read: unread sectors"; cat out; fi
cd ..
mkdir continued && cd continued
cp ../half.img ../half.img.map .
run_tool out --image half.img --continue ../mbr.img 20240101 20240131 AB12
same_status "whole card, half read: --continue" 0
same_file "whole card, half read: the image continued" ../mbr.img half.img
cd ..
# Between them, the two runs found and stored every record once.
found_twice=$(cat mapfile/out continued/out | tr '\r' '\n' | awk '/records found/ { f += $1; s += $4 } END { print f, s }')
if [ "$found_twice" = "$found $stored" ]; then pass; else fail "whole card, half read: counts $found_twice, expected $found $stored"; fi
cat mapfile/AB12_* continued/AB12_* >both-uploads
same_file "whole card, half read: records" ../expected-uploads both-uploads
cd ..

# --- Escape on a terminal (Linux: a pseudo-terminal, keys typed before the scan) ---
# The keys come from the terminal and the console goes to a file, whose plain progress figures
# show the mebibyte at which Escape was seen.
if [ "$MODE" = native ]; then
    mkdir keys && cd keys
    truncate -s $((0x20000 + 10 * 1048576)) blank.img
    for keys in '\e:1' 'ab\e:3' 'x\e[A\e:3' '\eOP\e:2'; do
        typed=${keys%:*}
        at=${keys##*:}
        "$TOOLS/pty_run" --output-file "$typed" out "$TOOL" blank.img 20240101 20240131 KEYS
        status=$?
        same_text "keys $typed console" "${banner}Scanning QelD card..."$'\n'"$(progress_lines 1 "$at")"$'\nProcessing terminated\r'"$(summary 0 0)"$'\n' out
        same_status "keys $typed (0, and the terminal restored)" 0
    done
    "$TOOLS/pty_run" --output-file 'abc' out "$TOOL" blank.img 20240101 20240131 KEYS
    status=$?
    same_text "other keys console" "${banner}Scanning QelD card..."$'\n'"$(progress_lines 1 10)$(summary 0 0)"$'\n' out
    same_status "other keys" 0
    cd ..
fi

finish
