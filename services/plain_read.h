// One plain block read of a card volume: the read that the reader makes while no sector has
// failed nearby, as a value that can be handed to the card's reading thread and back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// One plain block read at the reader's position. It is planned and taken on the reader's thread
// (card_reader.h) and made wherever the volume is read, so that the reader's state stays on its thread.
struct PlainRead {
    void* buffer = nullptr;
    std::size_t asked = 0;        // bytes the caller asked for
    std::size_t size = 0;         // bytes to read: fewer than asked before an area not to be read
    std::uint64_t position = 0;   // volume offset of the first byte
    bool seek_first = false;      // the volume's own position must be set first
    std::size_t got = 0;          // bytes read
    bool error = false;           // the read (or its seek) failed
    bool seeked = false;          // the seek was made and succeeded
};

// Makes the planned read on `volume`; touches nothing else, so it may run on another thread.
void make_plain_read(CardVolume& volume, PlainRead& read);
