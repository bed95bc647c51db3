// Serves an image file through FUSE as card.img, failing with EIO every read that
// touches one of the chosen 512-byte sectors, as a damaged card does.
//
//   failing_card IMAGE SECTORS MOUNTPOINT [FUSE OPTIONS...]
//
// SECTORS is a comma-separated list of sector numbers (may be empty). Reads go straight
// to this program (direct_io), so every failure reaches the reader as it happens. A read
// that starts before a failing sector returns the good bytes before it (a short read); a
// read that starts on one fails.
//
// Settings from the environment:
//
//   FAILING_CARD_HOLD=SECTOR:FILE  a read that reaches sector SECTOR or beyond waits until
//       FILE exists: a card that stalls where a test wants it to.
//   FAILING_CARD_PACE=RATE  reads are served at RATE bytes per second (90000000 for a
//       90 MB/s card): a read that returns N bytes takes N/RATE seconds. The time is
//       kept on one clock across reads, so up to 5 ms lost since the last read finished
//       is made up and a reader reading back to back sees RATE over many reads; a read
//       after a pause may thus be up to 5 ms quicker than N/RATE.
//   FAILING_CARD_FAIL_MS=MS  every failing read takes MS milliseconds (may be fractional)
//       from when it reaches the card before it returns its error, as a card retrying a
//       bad sector does.
//   FAILING_CARD_DROP=BYTES:ERRNO  the card drops out: once BYTES bytes in total have
//       been served, every later read fails with ERRNO (EIO, ENODEV, ENXIO, ENOMEDIUM or
//       a number), after the failing-read time. The read that reaches BYTES is served
//       whole. The file stays there with its size.
//   FAILING_CARD_HANG=SECTOR:SECONDS  the first read that reaches sector SECTOR or beyond
//       sleeps SECONDS (may be fractional) before it is served; later reads are not held.
//   FAILING_CARD_LOG=FILE  appends one line per read to FILE, written as it is served:
//       "OFFSET SIZE ok" with SIZE the bytes returned (fewer than asked when the read
//       stopped at a failing sector, 0 at the end of the card), or "OFFSET SIZE failed"
//       with SIZE the bytes asked for.
//
// Reads are served one at a time, as a card serves them: the pace, the failing-read
// time, the hang and the log assume it. Mount with -s (single-threaded) for that; with
// several FUSE threads the reads still take turns (only a held read waits aside), but
// the kernel may send them in any order. With -s, a held or hanging read also holds
// every other request to the mount, getattr included.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

const char card_path[] = "/card.img";
int image_fd = -1;
off_t image_size = 0;
std::set<off_t> bad_sectors;
off_t hold_sector = -1;
std::string hold_file;

// The card's behaviour in time; all set once in main from the environment.
double pace_rate = 0;           // bytes per second; 0 serves at once
int64_t fail_ns = 0;            // how long a failing read takes
int64_t drop_after = -1;        // bytes served before the card drops out; -1 never
int drop_errno = EIO;           // the error of every read once the card dropped out
off_t hang_sector = -1;         // the first read reaching it hangs; -1 never
int64_t hang_ns = 0;            // how long that read hangs
FILE* read_log = nullptr;       // one line per read, or none

// What the card has done so far, guarded by card_mutex so reads take turns.
std::mutex card_mutex;
int64_t card_clock = 0;         // when the card finished its last read (monotonic ns)
int64_t served_bytes = 0;       // bytes returned by all reads so far
bool hung = false;              // whether the hanging read has happened

// How far a paced read may start before it arrived, making up time lost since the last
// one finished: the request's trip through the kernel, sleeps that woke late and the
// machine's hiccups, so the rate holds over many reads (with 1 ms a 90 MB/s card read
// back to back gave 88 MB/s here). A longer pause is the reader's and is not made up.
const int64_t pace_slack_ns = 5 * 1000 * 1000;

// The shortest sleep worth taking; sleeps here woke 50 to 300 microseconds late.
const int64_t shortest_sleep_ns = 200 * 1000;

// The monotonic clock in nanoseconds.
int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Sleeps until the monotonic clock reaches `due_ns`.
void sleep_until(int64_t due_ns)
{
    const timespec due{static_cast<time_t>(due_ns / 1000000000), static_cast<long>(due_ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

// Makes a read that reached the card at `arrived_ns` last `duration_ns` on the card's
// clock, starting when the last read finished but no earlier than `slack_ns` before it
// arrived, and sleeps until it is done. A wait shorter than shortest_sleep_ns is left on
// the clock for the next read to serve: such a sleep wakes about that much too late, so
// small reads that each slept would be far slower than the pace.
void take_time(int64_t arrived_ns, int64_t duration_ns, int64_t slack_ns)
{
    const int64_t earliest = arrived_ns - slack_ns;
    card_clock = (card_clock > earliest ? card_clock : earliest) + duration_ns;
    if (card_clock - now_ns() >= shortest_sleep_ns) sleep_until(card_clock);
}

// Appends one line for a read to the log, if there is one.
void log_read(off_t offset, size_t size, bool ok)
{
    if (read_log == nullptr) return;
    std::fprintf(read_log, "%lld %zu %s\n", static_cast<long long>(offset), size, ok ? "ok" : "failed");
    std::fflush(read_log);
}

// Fails a read of `size` bytes at `offset`, which reached the card at `arrived_ns`, with
// `error` after the failing-read time.
int fail_read(int64_t arrived_ns, off_t offset, size_t size, int error)
{
    take_time(arrived_ns, fail_ns, 0);
    log_read(offset, size, false);
    return -error;
}

// Waits while a read up to `end` reaches the held sector and the hold file is missing.
void wait_for_hold(off_t end)
{
    if (hold_sector < 0 || end <= hold_sector * 512) return;
    struct stat st {};
    const timespec pause{0, 50 * 1000 * 1000};
    while (stat(hold_file.c_str(), &st) != 0) nanosleep(&pause, nullptr);
}

int card_getattr(const char* path, struct stat* st, fuse_file_info*)
{
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, card_path) != 0) return -ENOENT;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = image_size;
    return 0;
}

int card_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, card_path + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int card_open(const char* path, fuse_file_info* info)
{
    if (std::strcmp(path, card_path) != 0) return -ENOENT;
    if ((info->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    info->direct_io = 1;
    return 0;
}

int card_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*)
{
    const size_t asked = size;
    if (offset < image_size && static_cast<off_t>(size) > image_size - offset)
        size = static_cast<size_t>(image_size - offset);
    if (offset < image_size) wait_for_hold(offset + static_cast<off_t>(size));
    const std::lock_guard<std::mutex> turn(card_mutex);
    int64_t arrived = now_ns();
    if (drop_after >= 0 && served_bytes >= drop_after) return fail_read(arrived, offset, asked, drop_errno);
    if (offset >= image_size) {
        log_read(offset, 0, true);
        return 0;
    }
    if (hang_sector >= 0 && !hung && offset + static_cast<off_t>(size) > hang_sector * 512) {
        hung = true;
        sleep_until(arrived + hang_ns);
        arrived = now_ns();
    }
    const auto bad = bad_sectors.lower_bound(offset / 512);
    if (bad != bad_sectors.end() && *bad * 512 < offset + static_cast<off_t>(size)) {
        // The good bytes before the damage come back; the read that starts on it fails.
        if (*bad * 512 <= offset) return fail_read(arrived, offset, asked, EIO);
        size = static_cast<size_t>(*bad * 512 - offset);
    }
    const ssize_t n = pread(image_fd, buffer, size, offset);
    if (n < 0) return fail_read(arrived, offset, asked, errno);
    if (pace_rate > 0) take_time(arrived, static_cast<int64_t>(static_cast<double>(n) * 1e9 / pace_rate), pace_slack_ns);
    served_bytes += n;
    log_read(offset, static_cast<size_t>(n), true);
    return static_cast<int>(n);
}

// Reads a non-negative number from `text` up to `end` (or its end); false if it is not one.
bool parse_number(const char* text, const char* end, double& value)
{
    if (end == nullptr) end = text + std::strlen(text);
    char* stop = nullptr;
    value = std::strtod(text, &stop);
    return stop == end && stop != text && value >= 0;
}

// The errno a name such as "ENODEV", or a number, stands for; 0 if neither.
int parse_errno(const char* text)
{
    static const struct { const char* name; int value; } names[] = {
        {"EIO", EIO}, {"ENODEV", ENODEV}, {"ENXIO", ENXIO}, {"ENOMEDIUM", ENOMEDIUM}};
    for (const auto& entry : names)
        if (std::strcmp(text, entry.name) == 0) return entry.value;
    double value = 0;
    return parse_number(text, nullptr, value) && value >= 1 && value < 512 && value == static_cast<int>(value)
               ? static_cast<int>(value)
               : 0;
}

// Reads the card's settings from the environment; false, with a message, if one is malformed.
bool read_settings()
{
    double value = 0;
    if (const char* pace = std::getenv("FAILING_CARD_PACE")) {
        if (!parse_number(pace, nullptr, value) || value == 0) {
            std::fprintf(stderr, "failing_card: FAILING_CARD_PACE=%s is not a rate in bytes per second\n", pace);
            return false;
        }
        pace_rate = value;
    }
    if (const char* fail = std::getenv("FAILING_CARD_FAIL_MS")) {
        if (!parse_number(fail, nullptr, value)) {
            std::fprintf(stderr, "failing_card: FAILING_CARD_FAIL_MS=%s is not milliseconds\n", fail);
            return false;
        }
        fail_ns = static_cast<int64_t>(value * 1e6);
    }
    if (const char* drop = std::getenv("FAILING_CARD_DROP")) {
        const char* colon = std::strchr(drop, ':');
        drop_errno = colon == nullptr ? 0 : parse_errno(colon + 1);
        if (colon == nullptr || !parse_number(drop, colon, value) || drop_errno == 0) {
            std::fprintf(stderr, "failing_card: FAILING_CARD_DROP=%s is not BYTES:ERRNO\n", drop);
            return false;
        }
        drop_after = static_cast<int64_t>(value);
    }
    if (const char* hang = std::getenv("FAILING_CARD_HANG")) {
        const char* colon = std::strchr(hang, ':');
        double seconds = 0;
        if (colon == nullptr || !parse_number(hang, colon, value) || !parse_number(colon + 1, nullptr, seconds)) {
            std::fprintf(stderr, "failing_card: FAILING_CARD_HANG=%s is not SECTOR:SECONDS\n", hang);
            return false;
        }
        hang_sector = static_cast<off_t>(value);
        hang_ns = static_cast<int64_t>(seconds * 1e9);
    }
    if (const char* log = std::getenv("FAILING_CARD_LOG")) {
        read_log = std::fopen(log, "a");
        if (read_log == nullptr) {
            std::fprintf(stderr, "failing_card: cannot open FAILING_CARD_LOG=%s: %s\n", log, std::strerror(errno));
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: failing_card IMAGE SECTORS MOUNTPOINT [FUSE OPTIONS...]\n");
        return 2;
    }
    image_fd = open(argv[1], O_RDONLY);
    if (image_fd < 0) {
        std::fprintf(stderr, "failing_card: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    image_size = lseek(image_fd, 0, SEEK_END);
    for (const char* p = argv[2]; *p;) {
        char* end = nullptr;
        bad_sectors.insert(std::strtoll(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
    }
    if (const char* hold = std::getenv("FAILING_CARD_HOLD")) {
        const char* colon = std::strchr(hold, ':');
        if (colon != nullptr) {
            hold_sector = std::strtoll(hold, nullptr, 10);
            hold_file = colon + 1;
        }
    }
    if (!read_settings()) return 2;
    fuse_operations operations{};
    operations.getattr = card_getattr;
    operations.readdir = card_readdir;
    operations.open = card_open;
    operations.read = card_read;
    std::vector<char*> fuse_args = {argv[0], argv[3]};
    for (int i = 4; i < argc; ++i) fuse_args.push_back(argv[i]);
    const int status = fuse_main(static_cast<int>(fuse_args.size()), fuse_args.data(), &operations, nullptr);
    if (read_log != nullptr) std::fclose(read_log);
    return status;
}
