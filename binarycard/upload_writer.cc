#include "binarycard/upload_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "services/console.h"

namespace {

// Lines are collected and handed to the file in pieces of about this size.
constexpr std::size_t write_chunk = 256 * 1024;

// Every line ends in CR LF, written as these bytes on every platform (files are binary).
constexpr char line_end[] = "\r\n";
constexpr std::size_t line_end_length = sizeof line_end - 1;

// Gives up looking for a free name after this many taken sequence numbers.
constexpr int max_sequence = 100000;

// Takes the whole lines among the first `size` pending bytes, which reached the current file, into the report.
void note_written_lines(UploadWriter& writer, std::size_t size)
{
    RunReport& report = *writer.report;
    const char* line = writer.pending.data();
    const char* const end = line + size;
    std::int64_t lines = 0;
    // Every line starts with its stamp; one without its line feed was not written whole.
    while (const void* line_feed = std::memchr(line, '\n', static_cast<std::size_t>(end - line))) {
        note_written_stamp(report, line);
        note_stored_day(report, line);
        note_file_stamp(report.files[writer.report_file], line);
        ++lines;
        line = static_cast<const char*>(line_feed) + 1;
    }
    report.files[writer.report_file].records += lines;
    report.records_written += lines;
}

// Hands the pending lines to the current file; false when they could not all be written. Only the lines
// that reached the file whole count as written.
bool flush_pending(UploadWriter& writer)
{
    if (writer.pending_size == 0) return true;
    const std::size_t kept = platform::write_lines(writer.file, writer.pending.data(), writer.pending_size);
    if (writer.report != nullptr) note_written_lines(writer, std::min(kept, writer.pending_size));
    const bool ok = kept == writer.pending_size;
    if (!ok && writer.report != nullptr) writer.report->files[writer.report_file].write_failed = true;
    writer.pending_size = 0;
    return ok;
}

// Creates the next upload file, never replacing one that exists already.
bool create_upload_file(UploadWriter& writer)
{
    const std::int64_t now = writer.clock->now();
    if (writer.created_any && now == writer.last_creation_second) {
        ++writer.sequence;
    } else {
        writer.last_creation_second = now;
        writer.sequence = 0;
    }
    writer.created_any = true;

    std::tm fields{};
    platform::utc_calendar(now, fields);
    char stamp[stamp_length + 1] = {};
    format_stamp(fields, stamp);

    for (; writer.sequence < max_sequence; ++writer.sequence) {
        char name[256];
        std::snprintf(name, sizeof name, "%s_%s_%02d.txt", writer.identifier.c_str(), stamp, writer.sequence);
        CreateResult result;
        writer.file = platform::create_new_file(writer.directory, name, result);
        if (result == CreateResult::created) {
            writer.line_count = 0;
            writer.file_name = name;
            if (writer.report != nullptr) writer.report_file = report_file_index(*writer.report, name);
            return true;
        }
        if (result == CreateResult::failed) break;
    }
    say("Cannot create Qel file\n");
    return false;
}

}  // namespace

UploadWriter make_upload_writer(const std::string& identifier, const std::string& directory, Clock& clock)
{
    UploadWriter writer;
    writer.identifier = identifier;
    writer.directory = directory;
    writer.clock = &clock;
    writer.pending = make_io_buffer(write_chunk + max_record_line_length + line_end_length);
    return writer;
}

bool write_record_line(UploadWriter& writer, const std::uint8_t* sector, const CardRecord& record)
{
    if (writer.store_failed) {
        say("Cannot write Qel file\n");
        return false;
    }
    if (writer.file != nullptr && writer.line_count >= max_lines_per_upload_file) {
        if (!close_upload_file(writer)) return false;
    }
    if (writer.file == nullptr && !create_upload_file(writer)) return false;

    char* line = writer.pending.data() + writer.pending_size;
    const std::size_t length = format_record_line(sector, record, writer.stamps, line);
    std::memcpy(line + length, line_end, line_end_length);
    writer.pending_size += length + line_end_length;
    ++writer.line_count;
    if (writer.report != nullptr) note_record_place(*writer.report, writer.sector_pos + static_cast<std::uint64_t>(record.start));

    if (writer.pending_size >= write_chunk && !flush_pending(writer)) {
        platform::close_file(writer.file);
        writer.file = nullptr;
        say("Cannot write Qel file\n");
        return false;
    }
    return true;
}

bool store_upload_lines_for_good(UploadWriter& writer)
{
    if (writer.file != nullptr && !flush_pending(writer)) {
        writer.store_failed = true;
        return false;
    }
    if (writer.file != nullptr && !writer.sync_file(writer.file, writer.file_name)) return false;
    for (const std::string& name : writer.unsynced) {
        OutputFile* file = platform::open_append_file(writer.directory, name);
        if (file == nullptr) return false;
        const bool synced = writer.sync_file(file, name);
        if (!platform::close_file(file) || !synced) return false;
    }
    writer.unsynced.clear();
    return true;
}

bool close_upload_file(UploadWriter& writer)
{
    if (writer.file == nullptr) return true;
    const bool written = flush_pending(writer);
    const bool closed = platform::close_file(writer.file);
    writer.file = nullptr;
    if (writer.syncing) writer.unsynced.push_back(writer.file_name);
    if (written && closed && !writer.store_failed) return true;
    say("Cannot write Qel file\n");
    return false;
}
