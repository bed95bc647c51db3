// Reading ahead on a second thread: the same pieces and reader state as plain reads,
// and no trace of a block that was read ahead but never asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "services/card_reader.h"
#include "services/card_watch.h"
#include "services/io_buffer.h"
#include "services/read_ahead.h"
#include "tests/test_support.h"

namespace {

Bytes numbered_bytes(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 512);
    return bytes;
}

// What a whole read of a volume gave: every byte read, each run stepped over as
// its length in '#' marks, and the reader's state at the end.
struct ReadOutcome {
    std::string stream;
    std::uint64_t position = 0;
    std::int64_t skipped_sectors = 0;
    std::vector<std::pair<std::uint64_t, std::int64_t>> runs;
};

void note_piece(ReadOutcome& outcome, const char* bytes, const CardPiece& piece)
{
    outcome.stream.append(bytes, piece.bytes);
    outcome.stream.append(piece.skipped, '#');
}

void note_reader(ReadOutcome& outcome, const CardReader& reader)
{
    outcome.position = reader.position;
    outcome.skipped_sectors = reader.skipped_sectors;
    for (const SectorRun& run : reader.unreadable_runs) outcome.runs.emplace_back(run.offset, run.count);
}

ReadOutcome read_plainly(MemoryVolume& volume, std::size_t block)
{
    bool positioned = false;
    CardReader reader = start_card_reader(volume, 0, positioned);
    std::vector<char> buffer(block);
    ReadOutcome outcome;
    for (int calls = 0; calls < 100000; ++calls) {
        const CardPiece piece = read_card(reader, buffer.data(), block);
        note_piece(outcome, buffer.data(), piece);
        if (piece.end) break;
    }
    note_reader(outcome, reader);
    return outcome;
}

// `volume` read on a reading thread of its own, as a run reads the card.
std::unique_ptr<CardVolume> watched(CardVolume& volume)
{
    return watch_card_volume(std::make_unique<BorrowedVolume>(volume), nullptr);
}

// Reads as the scans do: each block into one of two buffers while the next is read into the other;
// `started` counts the reads that went ahead.
ReadOutcome read_with_read_ahead(MemoryVolume& memory, std::size_t block, int& started)
{
    const std::unique_ptr<CardVolume> volume = watched(memory);
    bool positioned = false;
    CardReader reader = start_card_reader(*volume, 0, positioned);
    IoBuffer buffers[2] = {make_io_buffer(block), make_io_buffer(block)};
    ReadOutcome outcome;
    {
        ReadAhead ahead(reader);
        ahead.always = true;
        int current = 0;
        for (int calls = 0; calls < 100000; ++calls) {
            const CardPiece piece = read_card_ahead(ahead, buffers[current].data(), block);
            if (!piece.end && read_ahead(ahead, buffers[1 - current].data(), block)) ++started;
            note_piece(outcome, buffers[current].data(), piece);
            if (piece.end) break;
            current = 1 - current;
        }
    }
    note_reader(outcome, reader);
    return outcome;
}

TEST(ReadAhead, GivesWhatPlainReadsGiveAroundUnreadableSectors)
{
    struct Case {
        std::size_t size;
        std::size_t block;
        std::set<std::uint64_t> bad_sectors;
        bool hide_length;
    };
    const std::vector<Case> cases = {
        {64 * 512, 4096, {}, false},
        {64 * 512 + 100, 4096, {}, false},           // a short last block
        {64 * 512, 4096, {5, 6, 40, 63}, false},     // failures inside blocks and in the last sector
        {64 * 512, 1000, {0, 9, 10, 11, 33}, true},  // blocks that cut sectors, length unknown
        {8 * 512, 512, {1, 2, 3, 4, 5, 6, 7}, false},
    };
    for (const Case& c : cases) {
        MemoryVolume plain(numbered_bytes(c.size));
        MemoryVolume ahead(numbered_bytes(c.size));
        for (MemoryVolume* volume : {&plain, &ahead}) {
            volume->bad_sectors = c.bad_sectors;
            volume->hide_length = c.hide_length;
        }
        const ReadOutcome expected = read_plainly(plain, c.block);
        int started = 0;
        const ReadOutcome got = read_with_read_ahead(ahead, c.block, started);
        const std::string label = "size " + std::to_string(c.size) + ", block " + std::to_string(c.block);
        EXPECT_GT(started, 0) << label;
        EXPECT_TRUE(got.stream == expected.stream) << label;
        EXPECT_EQ(got.position, expected.position) << label;
        EXPECT_EQ(got.skipped_sectors, expected.skipped_sectors) << label;
        EXPECT_EQ(got.runs, expected.runs) << label;
        EXPECT_EQ(ahead.failed_reads, plain.failed_reads) << label;
    }
}

// A volume whose every read takes `pause`, as a card at its own pace.
class SlowVolume final : public CardVolume {
public:
    SlowVolume(CardVolume& volume, std::chrono::microseconds pause) : volume_(volume), pause_(pause) {}
    bool seek(std::uint64_t offset) override { return volume_.seek(offset); }
    std::size_t read(void* buffer, std::size_t size, bool& error) override
    {
        std::this_thread::sleep_for(pause_);
        return volume_.read(buffer, size, error);
    }
    bool length(std::uint64_t& bytes) override { return volume_.length(bytes); }
    std::size_t read_alone(std::uint64_t offset, void* buffer, std::size_t size, bool& error) override
    {
        std::this_thread::sleep_for(pause_);
        return volume_.read_alone(offset, buffer, size, error);
    }
    bool gone() override { return volume_.gone(); }

private:
    CardVolume& volume_;
    std::chrono::microseconds pause_;
};

// On a card whose reads take long, every block after the first is read ahead, however little time the
// caller spends on a block: the caller then never waits for a read it could have overlapped.
TEST(ReadAhead, ASlowCardIsReadAheadWhateverTheWalkTakes)
{
    MemoryVolume memory(numbered_bytes(32 * 4096));
    SlowVolume slow(memory, std::chrono::milliseconds(2));
    const std::unique_ptr<CardVolume> volume = watch_card_volume(std::make_unique<BorrowedVolume>(slow), nullptr);
    bool positioned = false;
    CardReader reader = start_card_reader(*volume, 0, positioned);
    IoBuffer buffers[2] = {make_io_buffer(4096), make_io_buffer(4096)};
    ReadAhead ahead(reader);
    int blocks = 0;
    int started = 0;
    for (int current = 0;; current = 1 - current) {
        const CardPiece piece = read_card_ahead(ahead, buffers[current].data(), 4096);
        if (piece.end) break;
        ++blocks;
        if (read_ahead(ahead, buffers[1 - current].data(), 4096)) ++started;
    }
    EXPECT_EQ(blocks, 32);
    EXPECT_GE(started, blocks - 1);
}

TEST(ReadAhead, ABlockReadForAnotherPlaceOrSizeIsReadAgainWhereAsked)
{
    const Bytes bytes = numbered_bytes(16 * 512);
    MemoryVolume memory(bytes);
    const std::unique_ptr<CardVolume> volume = watched(memory);
    bool positioned = false;
    CardReader reader = start_card_reader(*volume, 0, positioned);
    std::vector<char> first(2048), second(2048);
    ReadAhead ahead(reader);
    ahead.always = true;
    ASSERT_TRUE(read_ahead(ahead, first.data(), 2048));
    // Asked into another buffer: the bytes come there, from the same place.
    CardPiece piece = read_card_ahead(ahead, second.data(), 2048);
    ASSERT_EQ(piece.bytes, 2048u);
    EXPECT_EQ(std::memcmp(second.data(), bytes.data(), 2048), 0);
    // Asked for fewer bytes than were read ahead: the next read starts right after them.
    read_ahead(ahead, first.data(), 2048);
    piece = read_card_ahead(ahead, first.data(), 1024);
    ASSERT_EQ(piece.bytes, 1024u);
    EXPECT_EQ(std::memcmp(first.data(), bytes.data() + 2048, 1024), 0);
    piece = read_card_ahead(ahead, first.data(), 1024);
    ASSERT_EQ(piece.bytes, 1024u);
    EXPECT_EQ(std::memcmp(first.data(), bytes.data() + 3072, 1024), 0);
    EXPECT_EQ(reader.position, 4096u);
}

TEST(ReadAhead, ABlockNeverAskedForLeavesTheReaderAsItWas)
{
    const Bytes bytes = numbered_bytes(16 * 512);
    MemoryVolume memory(bytes);
    memory.bad_sectors = {12};
    const std::unique_ptr<CardVolume> volume = watched(memory);
    bool positioned = false;
    CardReader reader = start_card_reader(*volume, 0, positioned);
    std::vector<char> buffer(4096);
    {
        ReadAhead ahead(reader);
        ahead.always = true;
        ASSERT_EQ(read_card_ahead(ahead, buffer.data(), 4096).bytes, 4096u);
        // The block with the bad sector is read ahead, then dropped as when a scan stops.
        ASSERT_TRUE(read_ahead(ahead, buffer.data(), 4096));
    }
    EXPECT_EQ(reader.position, 4096u);
    EXPECT_EQ(reader.skipped_sectors, 0);
    EXPECT_TRUE(reader.unreadable_runs.empty());
    // The reader goes on from where it was, whatever the volume's own position.
    const CardPiece piece = read_card(reader, buffer.data(), 2048);
    ASSERT_EQ(piece.bytes, 2048u);
    EXPECT_EQ(std::memcmp(buffer.data(), bytes.data() + 4096, 2048), 0);
}

// A volume whose reads from byte `hang_at` on do not return until `release` is set.
class HangingVolume final : public CardVolume {
public:
    HangingVolume(Bytes bytes, std::uint64_t hang_at, std::shared_ptr<std::atomic<bool>> release)
        : memory_(std::move(bytes)), hang_at_(hang_at), release_(std::move(release))
    {
    }
    bool seek(std::uint64_t offset) override { return memory_.seek(offset); }
    bool length(std::uint64_t& bytes) override { return memory_.length(bytes); }
    std::size_t read(void* buffer, std::size_t size, bool& error) override
    {
        while (memory_.position >= hang_at_ && !release_->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return memory_.read(buffer, size, error);
    }

private:
    MemoryVolume memory_;
    std::uint64_t hang_at_;
    std::shared_ptr<std::atomic<bool>> release_;
};

TEST(ReadAhead, AStopEndsTheWaitForABlockThatDoesNotCome)
{
    const auto release = std::make_shared<std::atomic<bool>>(false);
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    // The hanging volume goes with the reading thread, which may outlive the test.
    const std::unique_ptr<CardVolume> volume =
        watch_card_volume(std::make_unique<HangingVolume>(numbered_bytes(16 * 512), 4096, release),
                          [stop](std::chrono::milliseconds) { return stop->load(); });
    bool positioned = false;
    CardReader reader = start_card_reader(*volume, 0, positioned);
    const IoBuffer buffers[2] = {make_card_buffer(4096), make_card_buffer(4096)};
    ReadAhead ahead(reader);
    ahead.always = true;
    ASSERT_EQ(read_card_ahead(ahead, buffers[0].data(), 4096).bytes, 4096u);
    ASSERT_TRUE(read_ahead(ahead, buffers[1].data(), 4096));
    stop->store(true);
    const CardPiece piece = read_card_ahead(ahead, buffers[1].data(), 4096);
    EXPECT_EQ(piece.bytes, 0u);
    EXPECT_TRUE(piece.end);
    EXPECT_TRUE(reader.stopped);
    EXPECT_TRUE(volume->abandoned());
    EXPECT_TRUE(card_read_abandoned());
    // Nothing more is read from a volume given up on.
    EXPECT_EQ(read_card(reader, buffers[0].data(), 4096).bytes, 0u);
    release->store(true);
}

}  // namespace
