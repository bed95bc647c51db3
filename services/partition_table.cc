#include "services/partition_table.h"

#include <array>
#include <cstring>
#include <vector>

#include "services/card_watch.h"
#include "services/io_buffer.h"

namespace {

constexpr std::uint64_t table_sector = 512;

// The master boot record: four entries of 16 bytes before the 0x55 0xAA signature.
constexpr std::size_t mbr_entries_at = 446;
constexpr int mbr_entry_count = 4;
constexpr std::size_t mbr_entry_size = 16;
constexpr std::uint8_t protective_type = 0xEE;

// The GPT header in the sector behind the master boot record, and its entries.
constexpr std::size_t gpt_header_at = 512;
constexpr std::size_t gpt_header_min = 92;
constexpr std::size_t gpt_entry_min = 128;
constexpr std::uint32_t gpt_entries_max = 1024;
// The basic data partition of Windows, as its type GUID lies on the card (first three fields little-endian).
constexpr std::array<std::uint8_t, 16> basic_data_type = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                                          0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t load32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t load64(const std::uint8_t* p) { return load32(p) | static_cast<std::uint64_t>(load32(p + 4)) << 32; }

// The CRC-32 that GPT headers and entry arrays carry (reflected, polynomial 0xEDB88320).
std::uint32_t crc32(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The partition types that Windows mounts as a drive letter with a FAT, exFAT or NTFS file system.
bool fitting_mbr_type(std::uint8_t type)
{
    switch (type) {
    case 0x01:  // FAT12
    case 0x04:  // FAT16 below 32 MiB
    case 0x06:  // FAT16
    case 0x07:  // exFAT or NTFS
    case 0x0B:  // FAT32
    case 0x0C:  // FAT32, LBA
    case 0x0E:  // FAT16, LBA
        return true;
    default:
        return false;
    }
}

// True when `sector` is the boot sector of a FAT, exFAT or NTFS volume: a volume written to the card
// without a partition table also ends its first sector in 0x55 0xAA.
bool looks_like_boot_sector(const std::uint8_t* sector)
{
    const bool jump = (sector[0] == 0xEB && sector[2] == 0x90) || sector[0] == 0xE9;
    if (!jump) return false;
    const std::uint16_t bytes_per_sector = load16(sector + 11);
    const bool bpb = bytes_per_sector == 512 || bytes_per_sector == 1024 || bytes_per_sector == 2048 ||
                     bytes_per_sector == 4096;
    // exFAT keeps its sector size elsewhere and zeros where the BPB would be; its name says what it is.
    return bpb || std::memcmp(sector + 3, "EXFAT   ", 8) == 0;
}

// A partition as a table lists it, in sectors.
struct ListedArea {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// True when none of `areas` overlaps another.
bool apart(const std::vector<ListedArea>& areas)
{
    for (std::size_t i = 0; i < areas.size(); ++i)
        for (std::size_t j = i + 1; j < areas.size(); ++j)
            if (areas[i].first < areas[j].first + areas[j].count && areas[j].first < areas[i].first + areas[i].count)
                return false;
    return true;
}

// True when `area` starts behind the table's first sector and ends within the card.
bool within_card(const ListedArea& area, std::uint64_t card_sectors, bool length_known)
{
    if (area.first == 0 || area.count == 0 || area.first + area.count < area.first) return false;
    return !length_known || area.first + area.count <= card_sectors;
}

// Finds the first basic data partition of the GPT in `head`; not found when the GPT is not whole and
// sound: its header and entries where the head holds them, both checksums right, its entries apart.
CardPartition find_gpt_partition(const std::uint8_t* head, std::size_t size, std::uint64_t card_sectors,
                                 bool length_known)
{
    if (size < gpt_header_at + table_sector) return {};
    const std::uint8_t* header = head + gpt_header_at;
    if (std::memcmp(header, "EFI PART", 8) != 0) return {};
    const std::uint32_t header_size = load32(header + 12);
    if (header_size < gpt_header_min || header_size > table_sector || load64(header + 24) != 1) return {};
    std::array<std::uint8_t, table_sector> copy{};
    std::memcpy(copy.data(), header, header_size);
    std::memset(copy.data() + 16, 0, 4);
    if (crc32(copy.data(), header_size) != load32(header + 16)) return {};
    const std::uint64_t entries_lba = load64(header + 72);
    const std::uint32_t entry_count = load32(header + 80);
    const std::uint32_t entry_size = load32(header + 84);
    if (entry_count == 0 || entry_count > gpt_entries_max || entry_size < gpt_entry_min || entry_size % 8 != 0 ||
        entry_size > table_sector || entries_lba < 2 || entries_lba > size / table_sector)
        return {};
    const std::uint64_t entries_at = entries_lba * table_sector;
    const std::uint64_t entries_size = static_cast<std::uint64_t>(entry_count) * entry_size;
    if (entries_at + entries_size > size) return {};
    const std::uint8_t* entries = head + entries_at;
    if (crc32(entries, static_cast<std::size_t>(entries_size)) != load32(header + 88)) return {};
    static constexpr std::array<std::uint8_t, 16> unused{};
    std::vector<ListedArea> listed;
    CardPartition partition;
    for (std::uint32_t i = 0; i < entry_count; ++i) {
        const std::uint8_t* entry = entries + static_cast<std::size_t>(i) * entry_size;
        if (std::memcmp(entry, unused.data(), unused.size()) == 0) continue;
        const std::uint64_t first = load64(entry + 32);
        const std::uint64_t last = load64(entry + 40);
        if (last < first) return {};
        const ListedArea area{first, last - first + 1};
        if (!within_card(area, card_sectors, length_known)) return {};
        listed.push_back(area);
        if (!partition.found && std::memcmp(entry, basic_data_type.data(), basic_data_type.size()) == 0)
            partition = CardPartition{true, static_cast<int>(i) + 1, first * table_sector, area.count * table_sector};
    }
    return apart(listed) ? partition : CardPartition{};
}

}  // namespace

CardPartition find_card_partition(const std::uint8_t* head, std::size_t size, std::uint64_t card_length,
                                  bool length_known)
{
    if (size < table_sector || head[510] != 0x55 || head[511] != 0xAA || looks_like_boot_sector(head)) return {};
    const std::uint64_t card_sectors = card_length / table_sector;
    std::vector<ListedArea> listed;
    bool protective = false;
    CardPartition partition;
    for (int i = 0; i < mbr_entry_count; ++i) {
        const std::uint8_t* entry = head + mbr_entries_at + static_cast<std::size_t>(i) * mbr_entry_size;
        // Boot code or a boot sector's text in place of a table rarely has a valid boot flag in every entry.
        if (entry[0] != 0x00 && entry[0] != 0x80) return {};
        const std::uint8_t type = entry[4];
        if (type == 0) continue;
        const ListedArea area{load32(entry + 8), load32(entry + 12)};
        if (type == protective_type) {
            // A protective entry may claim more than the card holds: it covers the disk, or as much as 32 bits tell.
            if (area.first != 1 || area.count == 0) return {};
            protective = true;
            continue;
        }
        if (!within_card(area, card_sectors, length_known)) return {};
        listed.push_back(area);
        if (!partition.found && fitting_mbr_type(type))
            partition = CardPartition{true, i + 1, area.first * table_sector, area.count * table_sector};
    }
    if (!apart(listed)) return {};
    // Behind a protective entry, the GPT is the table, as Windows reads it; the other entries only mirror it.
    if (protective) partition = find_gpt_partition(head, size, card_sectors, length_known);
    // A partition too small for the logger's volume says the table is not what it seems: the card is read whole.
    if (partition.found && partition.length < smallest_card_volume) return {};
    return partition;
}

CardPartition locate_card_partition(CardVolume& volume)
{
    std::uint64_t length = 0;
    const bool length_known = volume.length(length);
    // A card buffer, as a read given up on may still write into it.
    const IoBuffer head = make_card_buffer(partition_table_bytes);
    bool error = false;
    if (!volume.seek(0)) return {};
    const std::size_t got = volume.read(head.data(), head.size, error);
    // A card whose first sectors cannot be read is read as a volume: nothing says where a partition would be.
    if (error && got < table_sector) return {};
    return find_card_partition(reinterpret_cast<const std::uint8_t*>(head.data()), got, length, length_known);
}
