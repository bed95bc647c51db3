// Stand-ins for the platform that unit tests hand to the recovery logic.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "services/card_reader.h"

// A card volume held in memory, whose chosen sectors cannot be read, as on a damaged card.
class MemoryVolume final : public CardVolume {
public:
    explicit MemoryVolume(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    bool seek(std::uint64_t offset) override;
    std::size_t read(void* buffer, std::size_t size, bool& error) override;
    bool length(std::uint64_t& bytes) override;
    bool refuse_seek = false;
    bool hide_length = false;             // the volume cannot tell its length, as some devices cannot
    std::uint64_t position = 0;
    std::size_t largest_read = 0;
    std::set<std::uint64_t> bad_sectors;  // numbers of the 512-byte sectors whose reads fail
    int failed_reads = 0;                 // reads that met a bad sector
    std::vector<int> whole_reads;         // by sector number: how often it was read whole and without failing
    bool gone_after_failure = false;      // every failed read says the device is gone
    bool dead_after_failure = false;      // after the first failed read, every read fails
    // The card drops out once it has served this many bytes: every read after fails, and the device says it is gone.
    std::uint64_t gone_after_bytes = UINT64_MAX;
    std::uint64_t served = 0;
    bool gone() override { return (gone_after_failure && failed_reads > 0) || served >= gone_after_bytes; }
    // A device of larger sectors reads alone whole sectors of this size, as a device does.
    std::size_t sector_bytes = 512;
    std::size_t sector_size() override { return sector_bytes; }
    std::size_t read_alone(std::uint64_t offset, void* buffer, std::size_t size, bool& error) override;

private:
    std::vector<std::uint8_t> bytes_;
};

// A volume that hands every call to another one, which it does not own: a way to lend a test's
// volume to something that takes ownership of its volume.
class BorrowedVolume final : public CardVolume {
public:
    explicit BorrowedVolume(CardVolume& volume) : volume_(volume) {}
    bool seek(std::uint64_t offset) override { return volume_.seek(offset); }
    std::size_t read(void* buffer, std::size_t size, bool& error) override { return volume_.read(buffer, size, error); }
    bool length(std::uint64_t& bytes) override { return volume_.length(bytes); }
    std::size_t read_alone(std::uint64_t offset, void* buffer, std::size_t size, bool& error) override
    {
        return volume_.read_alone(offset, buffer, size, error);
    }
    std::size_t sector_size() override { return volume_.sector_size(); }
    bool gone() override { return volume_.gone(); }

private:
    CardVolume& volume_;
};

// What reading a whole volume in every pass gave.
struct ReadOutcome {
    std::string bytes;     // the volume as given by the reader, '?' in every byte it did not give
    int given_twice = 0;   // bytes given more than once
};

// Reads `volume` from `offset` (0 or the start of logging data) with a fresh `reader` with `hooks`: its first
// pass in reads of `block` bytes, then the later passes.
ReadOutcome read_every_pass(CardVolume& volume, CardReader& reader, std::size_t block, std::uint64_t offset = 0,
                            const ReaderHooks& hooks = {});

// Keys typed in advance, handed out one per poll.
class ScriptedKeys final : public KeySource {
public:
    explicit ScriptedKeys(std::deque<int> keys = {}) : keys_(std::move(keys)) {}
    int next_key() override;
    bool interrupted() override;
    int polls = 0;
    int interrupt_at = -1;      // the interrupt check that first reports Ctrl-C; -1 for never
    int interrupt_checks = 0;

private:
    std::deque<int> keys_;
};

// A clock that reads `time` and steps on by `step` after every reading.
class FixedClock final : public Clock {
public:
    explicit FixedClock(std::int64_t time, std::int64_t step = 0) : time_(time), step_(step) {}
    std::int64_t now() override;

private:
    std::int64_t time_;
    std::int64_t step_;
};

// A fresh empty directory that is removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    // Returns the names of the regular files in the directory, sorted.
    std::vector<std::string> files() const;
    // Returns the content of the file `name` in the directory.
    std::string read(const std::string& name) const;
    // Writes `content` to the file `name` in the directory.
    void write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

using Bytes = std::vector<std::uint8_t>;

// Returns a card record with a correct checksum: time, length byte, `type` and
// `payload_size` payload bytes 0xA0, 0xA1, ...
Bytes record(std::uint32_t time, int payload_size, std::uint8_t type = 0x10);

// Returns a 512-byte sector of 0xFF with `records` placed back to back from offset `at`.
Bytes sector_with(const std::vector<Bytes>& records, int at = 0);

// Returns a binary card volume: 0x20000 bytes of zeros, then `sectors`.
Bytes card_with(const std::vector<Bytes>& sectors);

// Returns a text card of `size` bytes (the same for the same `seed`) of record lines of March 2024 among
// bytes that make walking them hard: runs of '2', "20" without a line, line feeds, hexadecimal digits and
// long stretches without a line feed. Natively each line has a day drawn of its own; under Wine the day
// drawn holds for a run of 40 lines, as a logger writes them, since there every change of day opens a day
// file through Wine's server at many times a native open's cost, and the tests would time the opens.
std::string tricky_text_card(std::size_t size, unsigned seed);

// Starts capturing standard output.
void capture_output();
// Stops capturing and returns what was printed since capture_output().
std::string captured_output();

// Returns local standard-time midnight of YYYYMMDD `date`, for building expectations.
std::int64_t midnight(const char* date);

// Sets the time zone `zone` (a TZ value) for as long as it lives, then puts the former one back.
class TimeZone {
public:
    explicit TimeZone(const char* zone);
    ~TimeZone();

private:
    bool had_zone_ = false;
    std::string former_;
};
