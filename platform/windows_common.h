// What the files of the Windows platform layer (platform/windows_*.cc) share among themselves. It is
// no part of the seam: the rest of the program includes platform/platform.h alone.
#pragma once

#include <string>
#include <string_view>

#include <windows.h>
// After windows.h, whose types it takes.
#include <winioctl.h>

namespace platform {

// Text and paths between the program's UTF-8 and the UTF-16 of the wide calls; windows_paths.cc defines them.

// Returns the UTF-16 code units of the wide `text`.
std::u16string_view units_of(std::wstring_view text);

// Returns the wide string of the UTF-16 code units `units`.
std::wstring wide_of(std::u16string_view units);

// Returns the UTF-16 form of the UTF-8 `text`, as the wide calls take it.
std::wstring wide(std::string_view text);

// Returns the UTF-8 form of the UTF-16 `text` that a wide call gave.
std::string narrow(std::wstring_view text);

// Returns the absolute form of the UTF-16 `path`; empty when the system cannot make it.
std::wstring full_path_of(const std::wstring& path);

// Returns the UTF-8 `path` as the wide file calls take it, in its long form (\\?\) when it is longer
// than they take as it is.
std::wstring file_path(const std::string& path);

// Asks the open disk or volume `handle` for its geometry, which a handle without read access may ask too;
// false for a file, or where the device does not say. windows_volumes.cc defines it.
bool drive_geometry(HANDLE handle, DISK_GEOMETRY_EX& geometry);

}  // namespace platform
