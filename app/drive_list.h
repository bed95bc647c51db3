// --list: the drives and devices that can hold a card, one a line.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

// Returns the line of `drive` without its line end: name, type, size, and what else is known.
std::string drive_line(const DriveInfo& drive);

// True when `drive` could hold a card: a device of 0 bytes (an empty slot, a detached loop device) cannot.
bool worth_listing(const DriveInfo& drive);

// Returns the drive of `drives` that the card `volume_path` opens, by its name ("E:" for "\\.\E:") or by the
// device both name; nullptr when none is.
const DriveInfo* card_drive(const std::vector<DriveInfo>& drives, const std::string& volume_path);

// Prints the line of every drive and device the platform finds that could hold a card.
void print_drive_list();
