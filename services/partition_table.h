// Cards read whole: an image of a whole disk, or the disk's device itself, starts with a
// partition table, and the logger's volume lies in one of its partitions. The volume's
// offsets count from the first byte of that partition, so the binary scan must know where it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// The partition that holds the logger's volume on a card read whole.
struct CardPartition {
    bool found = false;        // the card starts with a partition table that lists a partition of a fitting type
    int number = 0;            // that partition's number in the table, from 1
    std::uint64_t offset = 0;  // card offset of its first byte
    std::uint64_t length = 0;  // its length in bytes
};

// How much of the card's start find_card_partition needs: the master boot record, the GPT
// header behind it and the 128 GPT entries of the usual layout.
constexpr std::size_t partition_table_bytes = 34 * 512;

// The least a partition must hold to be the logger's volume: its logging data starts at byte 0x20000,
// and holds at least one sector. A table whose fitting partition is smaller is in doubt.
constexpr std::uint64_t smallest_card_volume = 0x20000 + 512;

// Finds, in `head` (the card's first `size` bytes), the partition that a drive letter would show:
// the first one of a FAT, exFAT or NTFS type in the master boot record, or the first basic data
// partition of a GPT behind a protective one. Not found whenever the first sector might not be a
// partition table: a volume's own boot sector, entries that do not fit the card (`card_length`, when
// `length_known`) or overlap, a GPT whose checksums fail, no partition of a fitting type, or one too
// small to hold the logger's volume (smallest_card_volume).
CardPartition find_card_partition(const std::uint8_t* head, std::size_t size, std::uint64_t card_length,
                                  bool length_known);

// Reads the start of `volume` and finds the logger's partition in it; not found when it cannot be read.
CardPartition locate_card_partition(CardVolume& volume);
