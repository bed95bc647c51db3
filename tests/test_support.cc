#include "tests/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "services/card_reader.h"
#include "services/read_passes.h"

#include "services/dates.h"

namespace fs = std::filesystem;

bool MemoryVolume::seek(std::uint64_t offset)
{
    // A refused seek leaves position unchanged. Any other offset is accepted, and one past the end
    // makes later reads return 0 bytes without an error.
    if (refuse_seek) return false;
    position = offset;
    return true;
}

std::size_t MemoryVolume::read(void* buffer, std::size_t size, bool& error)
{
    // Counted for every request, including the ones that fail.
    largest_read = std::max(largest_read, size);
    // Once the card is dead or has served gone_after_bytes, every read fails with nothing copied,
    // and each such failure adds to failed_reads, which gone() reads.
    if ((dead_after_failure && failed_reads > 0) || served >= gone_after_bytes) {
        ++failed_reads;
        error = true;
        return 0;
    }
    // At or past the end, a read returns 0 bytes and sets no error.
    if (position >= bytes_.size()) return 0;
    std::size_t n = std::min<std::uint64_t>(size, bytes_.size() - position);
    // A read stops where the first bad sector in its way begins.
    const auto bad = bad_sectors.lower_bound(position / 512);
    // lower_bound gives the first bad sector at or after the one holding position. Example:
    // position 1000, size 2048, bad sector 3 starting at byte 1536 gives n = 536; those bytes are
    // copied and error is set. Had position been 1600, inside sector 3, n would be 0.
    if (bad != bad_sectors.end() && *bad * 512 < position + n) {
        n = static_cast<std::size_t>(std::max<std::uint64_t>(*bad * 512, position) - position);
        error = true;
        ++failed_reads;
    }
    std::memcpy(buffer, bytes_.data() + position, n);
    // whole_reads grows to one entry per sector, counting a short last sector, before any entry is
    // counted.
    if (whole_reads.size() < (bytes_.size() + 511) / 512) whole_reads.resize((bytes_.size() + 511) / 512);
    // A sector counts as read whole when the read holds all of it (the volume's last one may be short).
    for (std::uint64_t s = (position + 511) / 512; s * 512 < position + n; ++s)
        if (std::min<std::uint64_t>(s * 512 + 512, bytes_.size()) <= position + n) ++whole_reads[s];
    position += n;
    served += n;
    return n;
}

ReadOutcome read_every_pass(CardVolume& volume, CardReader& reader, std::size_t block, std::uint64_t offset,
                            const ReaderHooks& hooks)
{
    bool positioned = false;
    // The hooks are set only after start_card_reader returns, so positioning runs without them.
    reader = start_card_reader(volume, offset, positioned);
    reader.hooks = hooks;
    EXPECT_TRUE(positioned);
    ReadOutcome outcome;
    std::vector<int> given;
    // Places a piece at its position in the volume, fills any gap before it with '?', and counts
    // every byte that an earlier piece already gave.
    const auto take = [&](std::uint64_t pos, const char* data, std::size_t size) {
        if (outcome.bytes.size() < pos + size) {
            outcome.bytes.resize(pos + size, '?');
            given.resize(pos + size);
        }
        for (std::size_t i = 0; i < size; ++i) {
            outcome.bytes[pos + i] = data[i];
            if (given[pos + i]++ != 0) ++outcome.given_twice;
        }
    };
    // The first-pass buffer holds at least 512 bytes, whatever block size is asked for.
    std::vector<char> buffer(std::max<std::size_t>(block, 512));
    for (int calls = 0;; ++calls) {
        // After ten million calls the loop ends with a failure, rather than hanging, if the reader
        // never reports the end.
        if (calls == 10000000) {
            ADD_FAILURE() << "the first pass never reached the end";
            break;
        }
        // A first-pass piece carries no position of its own, so its bytes go where the reader's
        // position was before the call.
        const std::uint64_t pos = reader.position;
        const CardPiece piece = read_card(reader, buffer.data(), block);
        take(pos, buffer.data(), piece.bytes);
        if (piece.end) break;
    }
    std::vector<char> later(std::max<std::size_t>(block, 1 << 20));
    for (int calls = 0;; ++calls) {
        if (calls == 10000000) {
            ADD_FAILURE() << "the later passes never ended";
            break;
        }
        // Later pieces come with their own position and may land on bytes already given, which is
        // what given_twice counts.
        const LaterPiece piece = read_later(reader, later.data(), later.size());
        if (piece.done) break;
        take(piece.pos, later.data(), piece.bytes);
    }
    finish_card_reading(reader);
    std::uint64_t length = 0;
    // Padding to the reported length marks as '?' any bytes no pass gave, including those after
    // the last byte given; a volume that hides its length gets no padding.
    if (volume.length(length) && outcome.bytes.size() < length) outcome.bytes.resize(length, '?');
    // The outcome starts at offset, so its indexes count from where reading began.
    outcome.bytes.erase(0, offset);
    return outcome;
}

std::size_t MemoryVolume::read_alone(std::uint64_t offset, void* buffer, std::size_t size, bool& error)
{
    // With 512-byte sectors the base class's read_alone is used unchanged.
    if (sector_bytes == 512) return CardVolume::read_alone(offset, buffer, size, error);
    // The device reads the whole sectors that the request touches, and fails them whole.
    const std::uint64_t first = offset - offset % sector_bytes;
    // The span is widened to whole sectors, but not past the volume's end unless the request
    // itself goes past it. Example: sector_bytes 4096, offset 5000, size 100, volume 10000 bytes:
    // first is 4096, last is 8192, skip is 904, and at most 100 bytes are copied.
    const std::uint64_t last = std::min<std::uint64_t>((offset + size + sector_bytes - 1) / sector_bytes * sector_bytes,
                                                       std::max<std::uint64_t>(bytes_.size(), offset + size));
    std::vector<std::uint8_t> span(static_cast<std::size_t>(last - first));
    const std::size_t got = CardVolume::read_alone(first, span.data(), span.size(), error);
    // An error anywhere in the widened span fails the whole request, with nothing copied.
    if (error) return 0;
    const std::size_t skip = static_cast<std::size_t>(offset - first);
    // A span that came back shorter than skip yields no bytes.
    const std::size_t n = got > skip ? std::min(size, got - skip) : 0;
    std::memcpy(buffer, span.data() + skip, n);
    return n;
}

bool MemoryVolume::length(std::uint64_t& bytes)
{
    // A hidden length is reported as a failure, with 0 in bytes.
    bytes = hide_length ? 0 : bytes_.size();
    return !hide_length;
}

int ScriptedKeys::next_key()
{
    // Every call counts as a poll, including calls after the keys run out, which return -1.
    ++polls;
    if (keys_.empty()) return -1;
    const int key = keys_.front();
    keys_.pop_front();
    return key;
}

bool ScriptedKeys::interrupted()
{
    // interrupt_checks advances only while an interrupt is set up. From the check numbered
    // interrupt_at, counting from 0, every check reports an interrupt. Example: interrupt_at 2
    // gives false, false, then true on every later check.
    return interrupt_at >= 0 && interrupt_checks++ >= interrupt_at;
}

std::int64_t FixedClock::now()
{
    // The time is returned before stepping, so the first reading is the time given to the
    // constructor.
    const std::int64_t t = time_;
    time_ += step_;
    return t;
}

TempDir::TempDir()
{
    // The generator is seeded once for all directories. A name that already exists makes
    // create_directory return false, and another name is drawn.
    static std::mt19937_64 random{std::random_device{}()};
    for (;;) {
        const fs::path candidate = fs::temp_directory_path() / ("recoverqel-test-" + std::to_string(random()));
        if (fs::create_directory(candidate)) {
            path_ = candidate.string();
            return;
        }
    }
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Owner permissions are added back first, so a test that removed them does not stop remove_all
    // from deleting the contents; errors are ignored, since a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::files() const
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    // Directory iteration has no set order, so the names are sorted to keep results stable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string TempDir::read(const std::string& name) const
{
    std::ifstream in(fs::path(path_) / name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void TempDir::write(const std::string& name, const std::string& content) const
{
    std::ofstream out(fs::path(path_) / name, std::ios::binary);
    out << content;
}

void capture_output()
{
    testing::internal::CaptureStdout();
}

std::string captured_output()
{
    return testing::internal::GetCapturedStdout();
}

std::int64_t midnight(const char* date)
{
    return parse_date(date);
}

Bytes record(std::uint32_t time, int payload_size, std::uint8_t type)
{
    // Layout: the time as four little-endian bytes, a length byte of payload_size + 1, the type,
    // the payload, and a final checksum byte.
    Bytes r = {static_cast<std::uint8_t>(time), static_cast<std::uint8_t>(time >> 8),
               static_cast<std::uint8_t>(time >> 16), static_cast<std::uint8_t>(time >> 24),
               static_cast<std::uint8_t>(payload_size + 1), type};
    for (int i = 0; i < payload_size; ++i) r.push_back(static_cast<std::uint8_t>(0xA0 + i));
    std::uint8_t sum = 0x55;
    for (std::uint8_t b : r) sum = static_cast<std::uint8_t>(sum + b);
    // The checksum makes 0x55 plus every byte of the record, itself included, come to 0 modulo
    // 256. Example: time 0, type 0x10, no payload: 0x55 + 0x01 + 0x10 = 0x66, so the checksum is
    // 0x9A.
    r.push_back(static_cast<std::uint8_t>(-sum));
    return r;
}

Bytes sector_with(const std::vector<Bytes>& records, int at)
{
    // Unused bytes stay 0xFF. The records must fit in the 512 − at bytes that are left, since
    // nothing checks their size.
    Bytes sector(512, 0xFF);
    for (const Bytes& r : records) {
        std::memcpy(sector.data() + at, r.data(), r.size());
        at += static_cast<int>(r.size());
    }
    return sector;
}

Bytes card_with(const std::vector<Bytes>& sectors)
{
    // The 0x20000 zero bytes of the header area come first, 256 sectors of 512, so the first
    // sector given starts at byte 0x20000.
    Bytes card(0x20000, 0);
    for (const Bytes& s : sectors) card.insert(card.end(), s.begin(), s.end());
    return card;
}

namespace {

// Sets or clears the environment's TZ and has the C library read it again.
void set_zone(const char* zone)
{
#ifdef _WIN32
    // On Windows, an empty value removes TZ from the environment.
    _putenv_s("TZ", zone != nullptr ? zone : "");
    _tzset();
#else
    if (zone != nullptr) setenv("TZ", zone, 1);
    else unsetenv("TZ");
    tzset();
#endif
}

}  // namespace

TimeZone::TimeZone(const char* zone)
{
    if (const char* current = std::getenv("TZ"); current != nullptr) {
        had_zone_ = true;
        // The value is copied because the pointer that getenv returns may not survive setting TZ.
        former_ = current;
    }
    set_zone(zone);
}

TimeZone::~TimeZone()
{
    // A zone that was unset before is unset again, rather than set to an empty value.
    set_zone(had_zone_ ? former_.c_str() : nullptr);
}

std::string tricky_text_card(std::size_t size, unsigned seed)
{
#ifdef _WIN32
    constexpr unsigned lines_per_day = 40;
#else
    constexpr unsigned lines_per_day = 1;
#endif
    std::mt19937 random(seed);
    const char pieces[][8] = {"2", "22", "220", "20", "\n", "0", "A", "x", "\r\n", "2020"};
    std::string card;
    unsigned lines = 0;
    unsigned day = 1;
    while (card.size() < size) {
        // Of the 16 possible picks, 9 give a record line, 6 give a piece from pieces, and 1 gives
        // a run of up to 299 copies of one byte.
        const unsigned pick = random() % 16;
        if (pick < 9) {
            // A day is drawn for every line, so that the card is the same but for the days whatever the run length.
            const unsigned drawn = 1 + static_cast<unsigned>(random() % 28);
            if (lines++ % lines_per_day == 0) day = drawn;
            const unsigned hour = static_cast<unsigned>(random() % 24);
            const unsigned minute = static_cast<unsigned>(random() % 60);
            const unsigned second = static_cast<unsigned>(random() % 60);
            // Day, hour, minute and second are each below 100, so the 38-character line and its
            // terminating NUL fit in 40 bytes.
            char line[40];
            std::snprintf(line, sizeof line, "202403%02u%02u%02u%02u0A0102030405060708090A\r\n", day, hour, minute,
                          second);
            card += line;
        } else if (pick < 15) {
            card += pieces[random() % std::size(pieces)];
        } else {
            card.append(random() % 300, "2x0y"[random() % 4]);
        }
    }
    // The last piece may run past size and is cut, so the card can end inside a line.
    card.resize(size);
    return card;
}
