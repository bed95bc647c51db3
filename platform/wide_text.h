// UTF-8 and UTF-16 text, and the form of a Windows path that the wide file calls take beyond their
// usual length limit. Pure functions, built on every platform so that their tests run everywhere;
// only the platform/windows_*.cc files use them in the program, which keeps text in UTF-8 throughout.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The longest path that the Win32 file calls take without the \\?\ prefix: MAX_PATH less the
// 12 characters a directory's path leaves free for an 8.3 file name.
constexpr std::size_t longest_plain_path = 260 - 12;

// Returns the UTF-16 form of the UTF-8 `text`; a byte that starts no valid sequence becomes U+FFFD.
// An encoded lone surrogate (as utf8_from_utf16 writes it) becomes that surrogate again.
std::u16string utf16_from_utf8(std::string_view text);

// Returns the UTF-8 form of the UTF-16 `text`; a lone surrogate, which a Windows file name may hold,
// is encoded on its own in three bytes, so that the name converts back unchanged.
std::string utf8_from_utf16(std::u16string_view text);

// True when `path` is a device path (\\.\E:) or already in long form (\\?\...): the system takes it as it is.
bool is_device_or_long_form(std::u16string_view path);

// Returns the path to hand to the wide file calls for `given`, whose absolute form is `full` (empty when
// unknown): `given` itself when it is a device path, already in long form, or when `full` is within
// longest_plain_path; otherwise `full` with the \\?\ prefix (\\?\UNC\ for \\server\share\...).
std::u16string path_for_file_calls(std::u16string_view given, std::u16string_view full);

// Returns `path` without the \\?\ prefix when that names a drive (\\?\C:\...) or a share (\\?\UNC\...);
// other paths, \\?\Volume{...}\ among them, unchanged.
std::u16string without_long_form_prefix(std::u16string_view path);

}  // namespace platform
