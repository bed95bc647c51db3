/*
 * Keeps one entry per day-file name that a text scan opened, and answers the sorting pass from it.
 * An entry's verdict is fixed at the first opening. Later lookups decide whether a file can skip
 * sorting, or count the files that held earlier lines.
 */
#include "textcard/written_day_files.h"

WrittenDayFile* follow_opened_day_file(WrittenDayFiles& written, const std::string& name, bool length_known,
                                       std::uint64_t length)
{
    const auto found = written.files.find(name);
    // A name seen before keeps its first verdict, so reopening a file that now holds this scan's
    // lines stays followed.
    if (found != written.files.end()) return found->second.followed ? &found->second : nullptr;
    // Beyond the capacity, a name first seen now may still have been opened, empty, before.
    if (written.files.size() >= written.capacity) return nullptr;
    WrittenDayFile& file = written.files[name];
    // An unknown length makes the file neither followed nor counted as holding earlier lines.
    file.followed = length_known && length == 0;
    file.held_lines = length_known && length > 0;
    return file.followed ? &file : nullptr;
}

const WrittenDayFile* day_file_in_order(const WrittenDayFiles* written, const std::string& name, bool drop_repeats)
{
    if (written == nullptr) return nullptr;
    const auto found = written->files.find(name);
    if (found == written->files.end()) return nullptr;
    const WrittenDayFile& file = found->second;
    if (!file.followed || !file.in_order || (drop_repeats && file.repeats)) return nullptr;
    return &file;
}

std::size_t day_files_held_before(const WrittenDayFiles& written)
{
    std::size_t count = 0;
    for (const auto& [name, file] : written.files)
        if (file.held_lines) ++count;
    return count;
}
