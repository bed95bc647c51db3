#!/usr/bin/env python3
"""Checks a run's page as a browser rendered it against the run's report.

    page_check.py DOM REPORT SCREENSHOT NETLOG [--empty DAYS] [--failing SECTORS] [--stopped]

DOM is the page as the browser's --dump-dom gave it, REPORT the run's JSON report,
SCREENSHOT the browser's PNG of the page and NETLOG its --log-net-log file. DAYS are the
dates (YYYY-MM-DD, comma-separated) that must be marked as without records; SECTORS the
numbers of the card's failing 512-byte sectors. Prints one line per fault; exit code 1 when any.
"""
import html.parser
import json
import struct
import sys
import zlib

faults = []


def fault(text):
    faults.append(text)


class Page(html.parser.HTMLParser):
    """The elements of the page that carry its figures."""

    def __init__(self):
        super().__init__()
        self.buckets = []
        self.cells = []
        self.files = []
        self.ids = {}
        self.open_id = None
        self.more_files = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "g" and a.get("class") == "bucket":
            self.buckets.append(a)
        elif tag == "g" and "data-state" in a:
            self.cells.append(a)
        elif tag == "tr" and a.get("class") == "file":
            self.files.append(a)
        if a.get("id") == "more-files":
            self.more_files = a
        if "id" in a:
            self.ids[a["id"]] = {"attrs": a, "text": ""}
            self.open_id = a["id"]

    def handle_endtag(self, tag):
        if tag in ("td", "span", "p"):
            self.open_id = None

    def handle_data(self, data):
        if self.open_id is not None:
            self.ids[self.open_id]["text"] += data


def png_pixels(path):
    """The PNG's width, height, bytes per pixel and its unfiltered rows."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour = header[:4]
    bpp = {2: 3, 6: 4, 0: 1, 4: 2}[colour] * depth // 8
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = row[i - bpp] if i >= bpp else 0
            up = prev[i]
            upleft = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                row[i] = (row[i] + left) & 255
            elif kind == 2:
                row[i] = (row[i] + up) & 255
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - upleft
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - upleft)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else upleft
                row[i] = (row[i] + pred) & 255
        rows.append(row)
        prev = row
    return width, height, bpp, rows


def check_screenshot(path):
    width, height, bpp, rows = png_pixels(path)
    colours, dark = set(), 0
    for row in rows[::4]:
        for x in range(0, width * bpp, bpp * 4):
            pixel = bytes(row[x:x + 3])
            colours.add(pixel)
            if sum(pixel) < 600:
                dark += 1
    if len(colours) < 4 or dark < 100:
        fault("the screenshot is blank: %d colours, %d pixels not white" % (len(colours), dark))


def check_network(path):
    text = open(path).read().rstrip()
    try:
        log = json.loads(text)
    except ValueError:
        # A log the browser did not close ends inside its list of events.
        log = json.loads(text.rstrip(",") + "]}")
    # Requests made for the page carry its file:// origin; the browser's own background ones do not.
    fetched = {e["params"]["url"] for e in log["events"]
               if "file://" in e.get("params", {}).get("network_isolation_key", "") and "url" in e["params"]}
    # The page's own file is no fetch.
    fetched = {u for u in fetched if not u.startswith("file://")}
    if fetched:
        fault("the page fetched: " + ", ".join(sorted(fetched)))


def overlaps(begin, end, runs):
    return any(begin < off + count * 512 and off < end for off, count in runs)


def main():
    args = sys.argv[1:]
    dom, report_path, screenshot, netlog = args[:4]
    options, stopped, rest = {}, False, args[4:]
    while rest:
        if rest[0] == "--stopped":
            stopped, rest = True, rest[1:]
        else:
            options[rest[0]], rest = rest[1], rest[2:]
    report = json.load(open(report_path))
    page = Page()
    page.feed(open(dom, encoding="utf-8").read())

    # The days: every day's bar and records as the report has them.
    days = {d["date"]: d["records"] for d in report["days"]}
    if not page.buckets:
        fault("no bars of days")
    per_day = all(b["data-first"] == b["data-last"] for b in page.buckets)
    if per_day:
        shown = {b["data-first"]: int(b["data-records"]) for b in page.buckets}
        expected = {d: (r or 0) for d, r in days.items()}
        if shown != expected:
            fault("records per day: page %s, report %s" % (shown, expected))
        marked = sorted(b["data-first"] for b in page.buckets if b["data-empty-days"] == "1")
    else:
        marked = None
    without = sorted(d for d, r in days.items() if r == 0)
    if marked is not None and marked != without:
        fault("days marked empty %s, the report's days without records %s" % (marked, without))
    if "--empty" in options:
        wanted = sorted(options["--empty"].split(",")) if options["--empty"] else []
        if without != wanted:
            fault("days without records %s, expected %s" % (without, wanted))
    total = sum(r for r in days.values() if r)
    if sum(int(b["data-records"]) for b in page.buckets) != total:
        fault("the bars' records differ from the report's days")
    if int(page.ids["records-total"]["text"]) != total:
        fault("records total %s, the report's days %d" % (page.ids["records-total"]["text"], total))
    if int(page.ids["empty-days"]["attrs"]["data-count"]) != len(without):
        fault("the empty days counted in words differ from the report")
    if sum(int(b["data-empty-days"]) for b in page.buckets) != len(without):
        fault("the bars' empty days differ from the report")

    # The files, in the report's order with its records.
    shown_files = [(f["data-name"], int(f["data-records"])) for f in page.files]
    report_files = [(f["name"], f["records"]) for f in report["files"]]
    if shown_files != report_files[:len(shown_files)] or (len(shown_files) < len(report_files) and page.more_files is None):
        fault("files: page %s, report %s" % (shown_files, report_files))
    if int(page.ids["exit-code"]["text"]) != report["exit_code"]:
        fault("exit code %s, report %d" % (page.ids["exit-code"]["text"], report["exit_code"]))
    ended = page.ids["ended"]["text"]
    if report["interrupted"] != ("stopped by the operator" in ended):
        fault("how it ended: '%s', the report's interrupted %s" % (ended, report["interrupted"]))

    # The card map: unreadable cells exactly where the report's unreadable sectors are, and those among
    # the failing sectors; records in the cells as many as were written.
    unreadable = [(r["offset"], r["count"]) for r in report["unreadable_sectors"]]
    untried = [(r["offset"], r["count"]) for r in report["untried_sectors"]]
    failing = [(int(s) * 512, 1) for s in options.get("--failing", "").split(",") if s]
    if not page.cells:
        fault("no card map")
    for cell in page.cells:
        begin, end = int(cell["data-begin"]), int(cell["data-end"])
        is_unreadable = cell["data-state"] == "unreadable"
        if is_unreadable != overlaps(begin, end, unreadable):
            fault("cell %d-%d is %s against the report" % (begin, end, cell["data-state"]))
        if is_unreadable and failing and not overlaps(begin, end, failing):
            fault("unreadable cell %d-%d holds no failing sector" % (begin, end))
        if cell["data-state"] == "not-read" and not stopped:
            fault("cell %d-%d not read in a run that was not stopped" % (begin, end))
        if cell["data-state"] == "not-read" and not overlaps(begin, end, untried) and end <= report["bytes_scanned"]:
            fault("cell %d-%d not read where the run tried every sector" % (begin, end))
        if stopped and begin >= report["bytes_scanned"] and cell["data-state"] not in ("not-read", "unreadable"):
            fault("cell %d-%d after where the run stopped is %s" % (begin, end, cell["data-state"]))
    placed = sum(int(c["data-records"]) for c in page.cells)
    if placed != report["records_written"]:
        fault("records in the map %d, written %d" % (placed, report["records_written"]))
    if cells_end := (int(page.cells[-1]["data-end"]) if page.cells else 0):
        if report["bytes_total"] is not None and cells_end != report["bytes_total"]:
            fault("the map ends at %d, the card at %s" % (cells_end, report["bytes_total"]))

    check_screenshot(screenshot)
    check_network(netlog)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
