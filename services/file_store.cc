#include "services/file_store.h"

#include "platform/platform.h"

namespace {

// How many names beside the file are tried for its new content.
constexpr int fresh_name_attempts = 100;

}  // namespace

std::string fresh_file_name(const std::string& path, int attempt)
{
    return path + ".new" + (attempt == 0 ? std::string() : std::to_string(attempt));
}

bool store_whole_file(const std::string& path, const std::string& text)
{
    for (int attempt = 0; attempt < fresh_name_attempts; ++attempt) {
        // Always a new file: one of that name, a leftover of a run killed while storing or anyone else's,
        // is neither written over nor deleted; the next name is tried instead.
        const std::string fresh = fresh_file_name(path, attempt);
        CreateResult result = CreateResult::failed;
        OutputFile* file = platform::create_new_file("", fresh, result);
        if (result == CreateResult::exists) continue;
        if (file == nullptr) return false;
        bool stored = platform::write_file(file, text.data(), text.size());
        stored = platform::sync_file(file) && stored;
        stored = platform::close_file(file) && stored;
        stored = stored && platform::replace_file("", fresh, path);
        // Only the file this call created is deleted.
        if (!stored) platform::remove_file("", fresh);
        return stored;
    }
    return false;
}
