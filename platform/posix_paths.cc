// The platform layer on Linux and other POSIX systems: the program's arguments and paths.
#include "platform/platform.h"

#include <filesystem>
#include <system_error>

namespace platform {

std::vector<std::string> utf8_arguments(int argc, char** argv)
{
    // The arguments are bytes as the shell handed them, UTF-8 in the usual locales: kept as they are.
    return std::vector<std::string>(argv, argv + argc);
}

std::string parent_directory(const std::string& path)
{
    return std::filesystem::path(path).parent_path().string();
}

std::string file_name(const std::string& path)
{
    return std::filesystem::path(path).filename().string();
}

std::string path_in_directory(const std::string& dir, const std::string& name)
{
    return dir.empty() ? name : dir + "/" + name;
}

std::string current_directory()
{
    std::error_code error;
    const std::filesystem::path path = std::filesystem::current_path(error);
    return error ? std::string() : path.string();
}

std::string absolute_directory(const std::string& dir)
{
    if (dir.empty()) return current_directory();
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(dir, error);
    if (error) return std::string();
    // "." and ".." are taken out of the text alone: exact for a path without links, as the current directory is.
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace platform
