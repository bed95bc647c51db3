// Small files that must never be seen half written: mapfiles and run reports.
#pragma once

#include <string>

// Returns the name under which store_whole_file() writes the new content of `path` at its `attempt`th
// try (from 0): `path` with ".new", and from the second try on a number after it.
std::string fresh_file_name(const std::string& path, int attempt);

// Stores `text` as the whole content of the file `path`: written and synced in a file it creates new
// beside it (never over a file that exists, whoever left it), then renamed over it, so that `path` holds
// its old or its new content at every moment, even when the run is killed; false when it could not
// (nothing it created is left behind then).
bool store_whole_file(const std::string& path, const std::string& text);
