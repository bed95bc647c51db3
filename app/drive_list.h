// --list: the drives and devices that can hold a card, one a line.
#pragma once

#include <string>

#include "platform/platform.h"

// Returns the line of `drive` without its line end: name, type, size, and what else is known.
std::string drive_line(const DriveInfo& drive);

// True when `drive` could hold a card: a device of 0 bytes (an empty slot, a detached loop device) cannot.
bool worth_listing(const DriveInfo& drive);

// Prints the line of every drive and device the platform finds that could hold a card.
void print_drive_list();
