// The platform layer on Windows: the program's arguments, paths, and the text of the wide
// calls. The program keeps text in UTF-8; every path is handed to the system's wide calls in UTF-16, and
// read back from them.
#include "platform/platform.h"
#include "platform/wide_text.h"
#include "platform/windows_common.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include <windows.h>
// After windows.h, whose types it takes.
#include <shellapi.h>

namespace platform {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 code units");

// The UTF-16 code units of the wide `text`.
std::u16string_view units_of(std::wstring_view text)
{
    return std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

// The wide string of the UTF-16 code units `units`.
std::wstring wide_of(std::u16string_view units)
{
    return std::wstring(units.begin(), units.end());
}

// The UTF-16 form of the UTF-8 `text`, as the wide calls take it.
std::wstring wide(std::string_view text)
{
    return wide_of(utf16_from_utf8(text));
}

// The UTF-8 form of the UTF-16 `text` that a wide call gave.
std::string narrow(std::wstring_view text)
{
    return utf8_from_utf16(units_of(text));
}

// The absolute form of the UTF-16 `path`; empty when the system cannot make it.
std::wstring full_path_of(const std::wstring& path)
{
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return std::wstring();
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return std::wstring();
    full.resize(length);
    return full;
}

// The UTF-8 `path` as the wide file calls take it: in UTF-16, and, when its absolute form is longer than
// those calls take as it is, that form with the \\?\ prefix, which lifts the limit of MAX_PATH.
std::wstring file_path(const std::string& path)
{
    const std::wstring given = wide(path);
    if (is_device_or_long_form(units_of(given))) return given;
    return wide_of(path_for_file_calls(units_of(given), units_of(full_path_of(given))));
}

std::vector<std::string> utf8_arguments(int argc, char** argv)
{
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** wide_arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide_arguments != nullptr) {
        for (int i = 0; i < count; ++i) arguments.push_back(narrow(wide_arguments[i]));
        LocalFree(wide_arguments);
        return arguments;
    }
    // Without the wide command line, the runtime's arguments are in the ANSI code page.
    for (int i = 0; i < argc; ++i) {
        const int length = MultiByteToWideChar(CP_ACP, 0, argv[i], -1, nullptr, 0);
        std::wstring text(length > 0 ? static_cast<std::size_t>(length) : 1, L'\0');
        if (length > 0) MultiByteToWideChar(CP_ACP, 0, argv[i], -1, text.data(), length);
        text.resize(text.size() - 1);
        arguments.push_back(narrow(text));
    }
    return arguments;
}

std::string parent_directory(const std::string& path)
{
    return narrow(std::filesystem::path(wide(path)).parent_path().wstring());
}

std::string file_name(const std::string& path)
{
    return narrow(std::filesystem::path(wide(path)).filename().wstring());
}

std::string path_in_directory(const std::string& dir, const std::string& name)
{
    // As every file call joins them: "D:" with a name is the root of D:, not its current directory.
    return dir.empty() ? name : dir + "\\" + name;
}

std::string current_directory()
{
    std::error_code error;
    const std::filesystem::path path = std::filesystem::current_path(error);
    return error ? std::string() : narrow(path.wstring());
}

std::string absolute_directory(const std::string& dir)
{
    if (dir.empty()) return current_directory();
    // Joined to a name as every file call joins it, so that "D:" is the root of D:, not its current directory.
    const std::wstring full = full_path_of(wide(path_in_directory(dir, ".")));
    return full.empty() ? std::string() : narrow(full);
}

}  // namespace platform
