// Fuzz target: the partition table finder over arbitrary starts of a card.
//
// The input gives the card's length (or that it is unknown) and its first sectors; on request the
// checksums of a GPT in them are made right, so that the fuzzer reaches past them. Whatever the
// bytes, a partition the finder returns:
// - lies inside the card: it starts behind the table's first sector, on a sector boundary, and ends
//   within the card's length where that is known (with no overflow on the way);
// - is large enough to hold a logger's volume (smallest_card_volume), in whole sectors;
// - has the number of a table entry: 1 to 4 of a master boot record, at most the GPT's entry count.
// The same holds when the card is read from a volume of those bytes, whose length is known.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "services/partition_table.h"

namespace {

constexpr std::uint64_t sector = 512;
// The longest card that is made in memory to be read as a volume.
constexpr std::uint64_t max_volume = std::uint64_t{2} << 20;
// The GPT header lies in the second sector; its entries where the header says.
constexpr std::size_t header_at = 512;

std::uint32_t load32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store32(std::uint8_t* p, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The CRC-32 of GPT headers and entry arrays, written plainly here.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// Makes the checksums of the GPT in `head` right where the header and its entries lie within it.
void fix_gpt_checksums(std::vector<std::uint8_t>& head)
{
    if (head.size() < header_at + sector) return;
    std::uint8_t* header = head.data() + header_at;
    const std::uint64_t entries_lba = load32(header + 72) | static_cast<std::uint64_t>(load32(header + 76)) << 32;
    const std::uint64_t entries_size = static_cast<std::uint64_t>(load32(header + 80)) * load32(header + 84);
    if (entries_lba < head.size() / sector && entries_size <= head.size() - entries_lba * sector)
        store32(header + 88, crc32(head.data() + entries_lba * sector, static_cast<std::size_t>(entries_size)));
    const std::uint32_t header_size = load32(header + 12);
    if (header_size < 20 || header_size > sector) return;
    store32(header + 16, 0);
    store32(header + 16, crc32(header, header_size));
}

// Checks the properties of `found` for a card of `card_length` bytes (`length_known` false: unknown),
// whose GPT, if any, lists `gpt_entries` entries.
void check_partition(const CardPartition& found, std::uint64_t card_length, bool length_known,
                     std::uint32_t gpt_entries, const char* how)
{
    if (!found.found) return;
    const std::string detail = std::string(how) + ": partition " + std::to_string(found.number) + " at " +
                               std::to_string(found.offset) + ", " + std::to_string(found.length) + " bytes, card " +
                               (length_known ? std::to_string(card_length) : std::string("of unknown length"));
    require(found.offset >= sector && found.offset % sector == 0, "the partition starts in the table's sector or off a sector",
            detail);
    require(found.length % sector == 0, "the partition is no whole number of sectors", detail);
    require(found.length >= smallest_card_volume, "the partition is too small to hold a logger's volume", detail);
    require(found.offset + found.length > found.offset, "the partition's end overflows", detail);
    if (length_known) require(found.offset + found.length <= card_length, "the partition ends past the card", detail);
    const bool mbr_number = found.number >= 1 && found.number <= 4;
    const bool gpt_number = found.number >= 1 && static_cast<std::uint32_t>(found.number) <= gpt_entries;
    require(mbr_number || gpt_number, "the partition's number is no entry of the table", detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const bool length_known = input.ConsumeBool();
    const bool fix_checksums = input.ConsumeBool();
    // Mostly lengths that a card held in memory may have, sometimes any at all.
    const std::uint64_t card_length = input.ConsumeBool()
                                          ? input.ConsumeIntegral<std::uint64_t>()
                                          : input.ConsumeIntegralInRange<std::uint64_t>(0, max_volume);
    std::vector<std::uint8_t> head = input.ConsumeRemainingBytes<std::uint8_t>();
    if (fix_checksums) fix_gpt_checksums(head);
    const std::uint32_t gpt_entries = head.size() >= header_at + sector ? load32(head.data() + header_at + 80) : 0;

    check_partition(find_card_partition(head.data(), head.size(), card_length, length_known), card_length,
                    length_known, gpt_entries, "the table");

    // Read from a volume of these bytes: a card of the given length where that is small enough to hold
    // (zeros after the head), else one as long as the head.
    std::string content(head.begin(), head.end());
    if (length_known && card_length >= content.size() && card_length <= max_volume) content.resize(card_length, '\0');
    FuzzVolume volume(content);
    check_partition(locate_card_partition(volume), content.size(), true, gpt_entries, "the volume");
    return 0;
}
