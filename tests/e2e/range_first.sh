#!/usr/bin/env bash
# End-to-end tests of reading first where the records of the range lie, on cards served
# through FUSE at a card's pace. A card that fails near its front and then drops out still
# gives the records of the range wherever they lie; --range-first on a healthy card reads
# them early in the run and stores the same records as a run without it.
#
#   range_first.sh TOOL TOOLS_DIR
#
# KEEP_WORK=1 keeps the work directory.
set -u
MODE=native
TOOL=$(realpath "$1")
TOOLS=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
prepare_mode

work=$(mktemp -d)
mounted=""
cleanup() {
    unmount_served_cards
    if [ -n "${KEEP_WORK:-}" ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
cd "$work" || exit 1

mib=1048576

# field REPORT EXPRESSION: the value of the Python EXPRESSION over the JSON report r, as JSON.
field() { python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(json.dumps(eval("(" + sys.argv[2] + ")")))' "$1" "$2"; }

# is_ok NAME RESULT: passes when RESULT is "ok", fails saying RESULT otherwise.
is_ok() { if [ "$2" = ok ]; then pass; else fail "$1: $2"; fi; }

# The records of the range come from one image of each kind, the rest of the card from another
# whose records lie a year before the range: a card is the second with pieces of the first laid
# over it where the range is to lie.
"$TOOLS/make_card" text-dense text-out.img 128M --seed 4 --month 202303 >/dev/null
"$TOOLS/make_card" text-dense text-in.img 128M --seed 5 --month 202403 >/dev/null
"$TOOLS/make_card" binary-full binary-out.img 128M --seed 4 --month 202301 >/dev/null
"$TOOLS/make_card" binary-full binary-in.img 128M --seed 5 --month 202401 >/dev/null

# make_range_card KIND IMAGE MIB FROM-TO...: IMAGE, a card of MIB MiB of KIND (text or binary)
# whose records of the range lie in the mebibytes FROM to TO (TO excluded) of each piece.
make_range_card() {
    local kind=$1 image=$2 size=$3 piece
    shift 3
    head -c $((size * mib)) "$kind-out.img" >"$image"
    for piece in "$@"; do
        dd if="$kind-in.img" of="$image" bs=$mib skip="${piece%-*}" seek="${piece%-*}" \
            count=$((${piece#*-} - ${piece%-*})) conv=notrunc status=none
    done
}

# args_of KIND: the tool's arguments after the card for a card of KIND.
args_of() { if [ "$1" = text ]; then echo 20240301 20240331; else echo 20240101 20240201 AB12; fi; }

# --- A failing card that drops out: the range's records are read before it goes ---
# 64 MiB at 75 MB/s; 512 KiB failing from 10 MiB (about 15 %), each failing read taking 20 ms;
# the card drops out once it has served 60 % of its bytes. Read in card order, the card would be
# gone before the first pass came to the range in every placement below.
size=64
first=$((10 * mib / 512)) count=1024
placements=(
    "last-quarter 48-64"
    "middle 36-52"
    # A logger that wrapped round: the range at the card's end and again from its front,
    # there running on past the failing area.
    "wrapped 0-20 52-64"
)
for kind in text binary; do
    for placement in "${placements[@]}"; do
        read -r name pieces <<<"$placement"
        case_name="$kind card, range $name, failing and dropping out"
        make_range_card $kind card.img $size $pieces
        mkdir "$kind-$name-reference" "$kind-$name-failing"
        (cd "$kind-$name-reference" && run_tool out ../card.img $(args_of $kind))
        serve_card card.img "$(seq -s, $first $((first + count - 1)))" card FAILING_CARD_PACE=75000000 \
            FAILING_CARD_FAIL_MS=20 FAILING_CARD_DROP=$((size * mib * 60 / 100)):EIO
        (cd "$kind-$name-failing" && run_tool out ../card/card.img $(args_of $kind) --report report.json; exit $status)
        status=$?
        unserve_card card
        same_status "$case_name" 1
        reference=$(stored_lines "$kind-$name-reference" | wc -l)
        stored=$(comm -12 <(stored_lines "$kind-$name-reference") <(stored_lines "$kind-$name-failing") | wc -l)
        [ "$reference" -gt 0 ] && [ $((stored * 100)) -ge $((reference * 95)) ] && pass ||
            fail "$case_name: $stored of the $reference records of the range stored"
        # Nothing stored that a run on the whole card does not store, and nothing twice.
        is_ok "$case_name: records not of the range, or stored twice" \
            "$(comm -13 <(stored_lines "$kind-$name-reference") <(stored_lines "$kind-$name-failing") |
               awk 'END { print NR ? NR " such lines" : "ok" }')"
        is_ok "$case_name: the card was lost, and its range read first" "$(field "$kind-$name-failing/report.json" '
            "ok" if r["card_lost_at"] is not None and r.get("range_first", {}).get("read_first")
            else "card lost at %s, range first %s" % (r["card_lost_at"], r.get("range_first"))' | tr -d '"')"
        rm -f card.img
    done
done

# --- --range-first on a healthy card: the range's records early, the same records as without ---
# 128 MiB at 90 MB/s, about 1.5 s read in card order; the range lies from 104 to 116 MiB. Read first,
# it is read by about 15 % of the run; in card order it would be by 90 %.
size=128
for kind in text binary; do
    case_name="$kind card, --range-first, healthy"
    make_range_card $kind card.img $size 104-116
    mkdir "$kind-plain" "$kind-first"
    (cd "$kind-plain" && run_tool out ../card.img $(args_of $kind))
    rm -f reads.log
    serve_card card.img "" card FAILING_CARD_PACE=90000000 FAILING_CARD_LOG="$work/reads.log"
    (cd "$kind-first" && run_tool out ../card/card.img $(args_of $kind) --range-first --report report.json; exit $status)
    status=$?
    unserve_card card
    same_status "$case_name" 0
    [ "$(stored_lines "$kind-plain" | wc -l)" -gt 0 ] && pass || fail "$case_name: no records of the range on the card"
    same_file "$case_name: the records of a run without the option" <(stored_lines "$kind-plain") <(stored_lines "$kind-first")
    # The stretches hold the range and little more: a sample step (128 KiB here) and a sector each side.
    is_ok "$case_name: the stretches read first" "$(field "$kind-first/report.json" '
        ((lambda s: "ok" if r["range_first"]["read_first"] and s and s[0][0] <= 104 * 2**20 and s[-1][1] >= 116 * 2**20
                          and all(a[1] >= b[0] for a, b in zip(s, s[1:]))
                          and sum(b - a for a, b in s) <= 12 * 2**20 + 4 * 128 * 1024
                   else "stretches %s" % r["range_first"]["stretches"])
        ([(x["offset"], x["offset"] + x["bytes"]) for x in r["range_first"]["stretches"]]))' | tr -d '"')"
    # The report tells when the stretches were all read, within the run. (How early, in seconds, is the bench's to
    # measure: on a loaded machine the samples' reads wait on the processors, not on the card.)
    is_ok "$case_name: the report tells when the range was read" "$(field "$kind-first/report.json" '
        "ok" if r["range_first"]["read_by_seconds"] is not None and 0 <= r["range_first"]["read_by_seconds"] <= r["seconds"]
        else "read by %s s of %s s" % (r["range_first"]["read_by_seconds"], r["seconds"])' | tr -d '"')"
    # By the card's own count, which no load changes: when the last byte of the range was served, at most 35 % of
    # all the bytes the run read had been, the card serving each byte at its pace.
    is_ok "$case_name: the range served within the first 35 % of the bytes read" \
        "$(awk -v from=$((104 * mib)) -v to=$((116 * mib)) '
            $3 == "ok" { served += $2; if ($1 < to && $1 + $2 > from) by = served }
            END { print (by && by <= 0.35 * served) ? "ok" : "served by " by " of " served " bytes" }' reads.log)"
    rm -f card.img
done

finish
