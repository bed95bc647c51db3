#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "binarycard/sector_scan.h"
#include "services/partition_table.h"
#include "tests/test_support.h"

namespace {

constexpr std::uint64_t sector = 512;
// A card of 64 MiB, as a table of these tests lists its partitions.
constexpr std::uint64_t card_sectors = 131072;
constexpr std::uint64_t card_length = card_sectors * sector;

void put32(Bytes& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put64(Bytes& bytes, std::size_t at, std::uint64_t value)
{
    put32(bytes, at, static_cast<std::uint32_t>(value));
    put32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

// The CRC-32 of GPT, computed with a table here, apart from the tool's own.
std::uint32_t table_crc32(const std::uint8_t* data, std::size_t size)
{
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

TEST(PartitionTable, TheTestsChecksumIsTheStandardCrc32)
{
    const char* check = "123456789";
    EXPECT_EQ(table_crc32(reinterpret_cast<const std::uint8_t*>(check), 9), 0xCBF43926u);
}

// One entry of a master boot record.
struct MbrEntry {
    std::uint8_t boot = 0x00;
    std::uint8_t type = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

// The first sectors of a card whose master boot record lists `entries` behind some boot code.
Bytes mbr_head(const std::vector<MbrEntry>& entries)
{
    Bytes head(partition_table_bytes, 0);
    const std::uint8_t code[] = {0xFA, 0x33, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C};  // cli; xor ax,ax; ...
    std::memcpy(head.data(), code, sizeof code);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = 446 + 16 * i;
        head[at] = entries[i].boot;
        head[at + 4] = entries[i].type;
        put32(head, at + 8, entries[i].first);
        put32(head, at + 12, entries[i].count);
    }
    head[510] = 0x55;
    head[511] = 0xAA;
    return head;
}

// Type GUIDs of GPT entries as they lie on the card.
const std::array<std::uint8_t, 16> basic_data = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                                 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
const std::array<std::uint8_t, 16> efi_system = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                                 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
const std::array<std::uint8_t, 16> linux_data = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                                 0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};

// One entry of a GPT: its type and first and last sector.
struct GptEntry {
    std::array<std::uint8_t, 16> type{};
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// The first sectors of a card with a protective master boot record and a GPT of 128 entries at sector 2.
Bytes gpt_head(const std::vector<GptEntry>& entries)
{
    Bytes head = mbr_head({{0x00, 0xEE, 1, static_cast<std::uint32_t>(card_sectors - 1)}});
    const std::size_t entries_at = 2 * sector;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = entries_at + 128 * i;
        std::memcpy(head.data() + at, entries[i].type.data(), 16);
        head[at + 16] = static_cast<std::uint8_t>(i + 1);  // a unique GUID of sorts
        put64(head, at + 32, entries[i].first);
        put64(head, at + 40, entries[i].last);
    }
    const std::size_t header = sector;
    std::memcpy(head.data() + header, "EFI PART", 8);
    put32(head, header + 8, 0x00010000);
    put32(head, header + 12, 92);
    put64(head, header + 24, 1);
    put64(head, header + 32, card_sectors - 1);
    put64(head, header + 40, 34);
    put64(head, header + 48, card_sectors - 34);
    put64(head, header + 72, 2);
    put32(head, header + 80, 128);
    put32(head, header + 84, 128);
    put32(head, header + 88, table_crc32(head.data() + entries_at, 128 * 128));
    put32(head, header + 16, table_crc32(head.data() + header, 92));
    return head;
}

// The first sector of a FAT32 volume written to the card without a partition table; the bytes where a
// table would stand look like one that lists a FAT32 partition, as boot code might by chance.
Bytes fat32_boot_sector()
{
    Bytes head = mbr_head({{0x00, 0x0C, 2048, 4096}});
    const std::uint8_t start[] = {0xEB, 0x58, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0', 0x00, 0x02, 0x08};
    std::memcpy(head.data(), start, sizeof start);
    return head;
}

// The first sector of an exFAT volume, with the same bytes where a table would stand.
Bytes exfat_boot_sector()
{
    Bytes head = mbr_head({{0x00, 0x07, 2048, 4096}});
    const std::uint8_t start[] = {0xEB, 0x76, 0x90, 'E', 'X', 'F', 'A', 'T', ' ', ' ', ' ', 0x00, 0x00, 0x00};
    std::memcpy(head.data(), start, sizeof start);
    return head;
}

// Random bytes ending in the boot signature.
Bytes garbage()
{
    Bytes head(partition_table_bytes);
    std::uint32_t state = 12345;
    for (std::uint8_t& b : head) {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 16);
    }
    head[510] = 0x55;
    head[511] = 0xAA;
    return head;
}

// `head` with the byte at `at` changed by `delta`.
Bytes altered(Bytes head, std::size_t at, int delta)
{
    head[at] = static_cast<std::uint8_t>(head[at] + delta);
    return head;
}

struct HeadCase {
    const char* name;
    Bytes head;
    bool length_known;
    CardPartition expected;  // found, number, offset and length in bytes
};

constexpr CardPartition none{};

CardPartition at_sectors(int number, std::uint64_t first, std::uint64_t count)
{
    return CardPartition{true, number, first * sector, count * sector};
}

TEST(PartitionTable, FindsThePartitionADriveLetterWouldShow)
{
    const Bytes fat32_mbr = mbr_head({{0x80, 0x0C, 2048, 129024}});
    Bytes fat32_without_jump = fat32_boot_sector();
    fat32_without_jump[0] = 0xFA;
    const std::vector<HeadCase> cases = {
        {"MBR with one FAT32 partition", fat32_mbr, true, at_sectors(1, 2048, 129024)},
        {"MBR: the first fitting type, after a Linux one",
         mbr_head({{0x00, 0x83, 2048, 8192}, {0x00, 0x0B, 10240, 4096}, {0x00, 0x06, 14336, 4096}}), true,
         at_sectors(2, 10240, 4096)},
        {"MBR: exFAT or NTFS", mbr_head({{0x00, 0x07, 8192, 65536}}), true, at_sectors(1, 8192, 65536)},
        {"MBR: FAT16 in the fourth entry", mbr_head({{}, {}, {}, {0x00, 0x0E, 63, 1000}}), true,
         at_sectors(4, 63, 1000)},
        {"MBR with only an unfitting type", mbr_head({{0x00, 0x83, 2048, 129024}}), true, none},
        {"MBR with only an extended partition", mbr_head({{0x00, 0x0F, 2048, 129024}}), true, none},
        {"MBR that lists nothing", mbr_head({}), true, none},
        {"MBR entry past the card's end", mbr_head({{0x00, 0x0C, 2048, card_sectors - 2047}}), true, none},
        {"MBR entry past the end of a card of unknown length", mbr_head({{0x00, 0x0C, 2048, card_sectors}}), false,
         at_sectors(1, 2048, card_sectors)},
        {"MBR entry over the table itself", mbr_head({{0x00, 0x0C, 0, 4096}}), true, none},
        {"MBR entry of no sectors", mbr_head({{0x00, 0x0C, 2048, 0}}), true, none},
        {"MBR entries that overlap", mbr_head({{0x00, 0x0C, 2048, 8192}, {0x00, 0x83, 8000, 1000}}), true, none},
        {"MBR with a bad boot flag", mbr_head({{0x01, 0x0C, 2048, 8192}}), true, none},
        {"MBR with a bad boot flag in an empty entry", mbr_head({{0x00, 0x0C, 2048, 8192}, {0x20, 0, 0, 0}}), true,
         none},
        {"MBR without its signature", altered(fat32_mbr, 511, 1), true, none},
        {"bare FAT32 volume's boot sector", fat32_boot_sector(), true, none},
        {"bare exFAT volume's boot sector", exfat_boot_sector(), true, none},
        {"the same bytes without the jump", fat32_without_jump, true, at_sectors(1, 2048, 4096)},
        {"garbage", garbage(), true, none},
        {"zeros", Bytes(partition_table_bytes, 0), true, none},
        {"GPT with a basic data partition", gpt_head({{basic_data, 2048, 129023}}), true,
         at_sectors(1, 2048, 129023 - 2048 + 1)},
        {"GPT: basic data after an EFI system partition",
         gpt_head({{efi_system, 2048, 4095}, {linux_data, 4096, 8191}, {basic_data, 8192, 131000}}), true,
         at_sectors(3, 8192, 131000 - 8192 + 1)},
        {"GPT with only a Linux partition", gpt_head({{linux_data, 2048, 129023}}), true, none},
        {"GPT with a bad header checksum", altered(gpt_head({{basic_data, 2048, 129023}}), 512 + 16, 1), true, none},
        {"GPT with a bad entries checksum", altered(gpt_head({{basic_data, 2048, 129023}}), 1024 + 40, 1), true,
         none},
        {"GPT entry past the card's end", gpt_head({{basic_data, 2048, card_sectors}}), true, none},
        {"GPT entries that overlap", gpt_head({{basic_data, 2048, 8191}, {linux_data, 8191, 9000}}), true, none},
        {"protective MBR without a GPT", mbr_head({{0x00, 0xEE, 1, card_sectors - 1}}), true, none},
        // A logger's volume holds records from byte 0x20000 on: a fitting partition smaller puts the table in doubt.
        {"MBR whose fitting partition has 200 sectors", mbr_head({{0x00, 0x0C, 2048, 200}}), true, none},
        {"MBR whose fitting partition ends where records would start", mbr_head({{0x00, 0x0C, 2048, 256}}), true,
         none},
        {"MBR whose fitting partition holds one sector of records", mbr_head({{0x00, 0x0C, 2048, 257}}), true,
         at_sectors(1, 2048, 257)},
        {"MBR: a small fitting partition before a large one",
         mbr_head({{0x00, 0x0C, 2048, 200}, {0x00, 0x0C, 4096, 65536}}), true, none},
        {"GPT whose basic data partition has 200 sectors", gpt_head({{basic_data, 2048, 2247}}), true, none},
    };
    for (const HeadCase& c : cases) {
        const CardPartition got = find_card_partition(c.head.data(), c.head.size(), card_length, c.length_known);
        EXPECT_EQ(got.found, c.expected.found) << c.name;
        EXPECT_EQ(got.number, c.expected.number) << c.name;
        EXPECT_EQ(got.offset, c.expected.offset) << c.name;
        EXPECT_EQ(got.length, c.expected.length) << c.name;
    }
}

TEST(PartitionTable, AHybridTableIsReadAsItsGpt)
{
    // A FAT32 entry beside the protective one: Windows goes by the GPT, which lists no basic data partition.
    Bytes head = gpt_head({{linux_data, 2048, 129023}});
    const Bytes hybrid = mbr_head({{0x00, 0xEE, 1, 2047}, {0x00, 0x0C, 2048, 129024}});
    std::memcpy(head.data() + 446, hybrid.data() + 446, 64);
    EXPECT_FALSE(find_card_partition(head.data(), head.size(), card_length, true).found);
}

TEST(PartitionTable, NeedsWhatItLooksAtWhole)
{
    const Bytes mbr = mbr_head({{0x00, 0x0C, 2048, 4096}});
    // A master boot record alone is enough; a GPT needs its header and entries.
    EXPECT_TRUE(find_card_partition(mbr.data(), 512, card_length, true).found);
    EXPECT_FALSE(find_card_partition(mbr.data(), 511, card_length, true).found);
    const Bytes gpt = gpt_head({{basic_data, 2048, 4095}});
    EXPECT_TRUE(find_card_partition(gpt.data(), gpt.size(), card_length, true).found);
    EXPECT_FALSE(find_card_partition(gpt.data(), gpt.size() - 1, card_length, true).found);
    EXPECT_FALSE(find_card_partition(gpt.data(), 1024, card_length, true).found);
}

// A card of `length` bytes that starts with `head`.
Bytes card_starting_with(const Bytes& head, std::uint64_t length)
{
    Bytes card(static_cast<std::size_t>(length), 0);
    std::copy(head.begin(), head.end(), card.begin());
    return card;
}

TEST(PartitionTable, ReadsTheStartOfTheCard)
{
    // A card of 8 MiB, the size its table is checked against, with one FAT32 partition from 1 MiB to its end.
    const Bytes head = mbr_head({{0x00, 0x0C, 2048, 14336}});
    MemoryVolume card(card_starting_with(head, 8 << 20));
    const CardPartition found = locate_card_partition(card);
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.offset, 1u << 20);
    EXPECT_EQ(found.length, 7u << 20);
    // The same table on a card too small for it.
    MemoryVolume small(card_starting_with(head, 4 << 20));
    EXPECT_FALSE(locate_card_partition(small).found);
    // A table that cannot be read is no table.
    MemoryVolume unreadable(card_starting_with(head, 8 << 20));
    unreadable.bad_sectors = {0};
    EXPECT_FALSE(locate_card_partition(unreadable).found);
    // A volume of one sector holds a whole master boot record.
    MemoryVolume one_sector(Bytes(head.begin(), head.begin() + 512));
    one_sector.hide_length = true;
    EXPECT_TRUE(locate_card_partition(one_sector).found);
}

constexpr std::int64_t start_bound = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr std::int64_t end_bound = 1706659200;    // 2024-01-31 00:00:00 UTC

TEST(PartitionTable, TheScanCountsFromThePartitionAndEndsWithIt)
{
    // A volume of logging data with a record in its own leading area, which is never read.
    Bytes volume = card_with({sector_with({record(start_bound, 2)}), sector_with({record(start_bound + 60, 3)}),
                              sector_with({record(end_bound + 1, 1)})});
    const Bytes hidden = sector_with({record(start_bound, 4)});
    std::copy(hidden.begin(), hidden.end(), volume.begin() + 0x1000);
    // The whole card: the table, a gap holding records where the volume's logging data would start if it
    // counted from the card's first byte, the volume at 1 MiB, and records behind its end.
    const std::uint64_t first = 2048;
    const std::uint64_t count = volume.size() / sector;
    Bytes card = card_starting_with(mbr_head({{0x00, 0x0C, static_cast<std::uint32_t>(first),
                                               static_cast<std::uint32_t>(count)}}),
                                    (first + count + 8) * sector);
    for (std::uint64_t at = 0x20000; at < first * sector; at += sector) {
        const Bytes gap = sector_with({record(start_bound + 1, 1)});
        std::copy(gap.begin(), gap.end(), card.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::copy(volume.begin(), volume.end(), card.begin() + static_cast<std::ptrdiff_t>(first * sector));
    for (std::uint64_t at = (first + count) * sector; at < card.size(); at += sector) {
        const Bytes behind = sector_with({record(start_bound + 2, 1)});
        std::copy(behind.begin(), behind.end(), card.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // What the volume gives when read alone...
    std::string alone_console;
    std::string alone_files;
    {
        TempDir dir;
        FixedClock clock(1733800000);
        UploadWriter writer = make_upload_writer("AB12", dir.path(), clock);
        ScriptedKeys keys;
        MemoryVolume alone(volume);
        capture_output();
        EXPECT_EQ(scan_binary_card(alone, start_bound, end_bound, keys, writer), 0);
        alone_console = captured_output();
        for (const std::string& name : dir.files()) alone_files += dir.read(name);
    }
    EXPECT_EQ(alone_console, "Scanning QelD card...\n\n3 records found, 2 stored\nFinished.      \n");

    // ...the whole card gives too, through its partition; the report counts in card offsets.
    TempDir dir;
    FixedClock clock(1733800000);
    UploadWriter writer = make_upload_writer("AB12", dir.path(), clock);
    ScriptedKeys keys;
    MemoryVolume whole(card);
    const CardPartition partition = locate_card_partition(whole);
    ASSERT_TRUE(partition.found);
    RunReport report;
    capture_output();
    EXPECT_EQ(scan_binary_card(whole, start_bound, end_bound, keys, writer, {}, &report, partition), 0);
    EXPECT_EQ(captured_output(), alone_console);
    std::string files;
    for (const std::string& name : dir.files()) files += dir.read(name);
    EXPECT_EQ(files, alone_files);
    EXPECT_EQ(report.records_found, 3);
    EXPECT_TRUE(report.bytes_total_known);
    EXPECT_EQ(report.bytes_total, card.size());
    EXPECT_EQ(report.bytes_scanned, (first + count) * sector);
    // Nothing behind the partition was read.
    EXPECT_LE(whole.position, (first + count) * sector);
}

}  // namespace
