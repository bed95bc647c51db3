/*
 * Makes a planned read: clears its results, seeks only when asked, and sets the error without
 * reading if that seek fails.
 */
#include "services/plain_read.h"

void make_plain_read(CardVolume& volume, PlainRead& read)
{
    read.got = 0;
    read.error = false;
    read.seeked = false;
    if (read.seek_first) {
        read.seeked = volume.seek(read.position);
        if (!read.seeked) {
            read.error = true;
            return;
        }
    }
    read.got = volume.read(read.buffer, read.size, read.error);
}
