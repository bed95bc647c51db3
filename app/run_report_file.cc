#include "app/run_report_file.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "services/file_store.h"

namespace {

using Json = nlohmann::ordered_json;

// The bytes of an image's mapfile by what became of them.
Json totals_value(const MapTotals& totals)
{
    return {{"bytes_total", totals.total},
            {"bytes_read", totals.read},
            {"bytes_untried", totals.untried},
            {"bytes_failed", totals.failed},
            {"bytes_unreadable", totals.bad}};
}

// "YYYY-MM-DD" of the date argument "YYYYMMDD".
std::string dashed_date(const std::string& date)
{
    if (date.size() != 8) return date;
    return date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2);
}

// "YYYY-MM-DDThh:mm:ss" of the stamp "YYYYMMDDhhmmss"; null when there is none.
Json stamp_value(const std::string& stamp)
{
    if (stamp.size() != 14) return nullptr;
    return dashed_date(stamp.substr(0, 8)) + "T" + stamp.substr(8, 2) + ":" + stamp.substr(10, 2) + ":" +
           stamp.substr(12, 2);
}

// "YYYY-MM-DDThh:mm:ss" of the UTC time `seconds`, as the stamps read; null when the system cannot convert it.
Json utc_value(std::int64_t seconds)
{
    std::tm fields{};
    if (!platform::utc_calendar(seconds, fields)) return nullptr;
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    return text;
}

Json file_value(const ReportFile& file)
{
    Json value = {{"name", file.name}, {"records", file.records}};
    if (!file.day_file) return value;
    // A day file that was not sorted, or whose sorted content could not be stored, has no such count.
    value["lines_after_sort"] = file.lines_after_sort ? Json(*file.lines_after_sort) : Json(nullptr);
    if (file.sort_failed) value["sort_failed"] = true;
    return value;
}

// The options given, as an object: a value as given, or true for an option without one.
Json options_value(const std::vector<ReportOption>& options)
{
    Json value = Json::object();
    for (const ReportOption& option : options) value[option.name] = option.flag ? Json(true) : Json(option.value);
    return value;
}

// Where the records of the range were found when the card was sampled for them, whether their stretches were read
// before the rest of the card (they were not when they hold all of it), and when the card was sampled and the
// stretches were read, in seconds from the run's start (null when they were not read first, or not all).
Json range_first_value(const RunReport& report)
{
    Json stretches = Json::array();
    for (const RangeStretch& stretch : report.range_stretches)
        stretches.push_back({{"offset", stretch.offset}, {"bytes", stretch.bytes}});
    const auto seconds = [&report](std::int64_t at) {
        return static_cast<double>(at - report.started_steady) / 1000.0;
    };
    return {{"stretches", stretches},
            {"read_first", report.range_read_first},
            {"sampled_at_seconds", seconds(report.range_sampled_at)},
            {"read_by_seconds", report.range_done_at < 0 ? Json(nullptr) : Json(seconds(report.range_done_at))}};
}

}  // namespace

std::string tool_version()
{
    return std::to_string(RECOVERQELSD_VERSION_MAJOR) + "." + (RECOVERQELSD_VERSION_MINOR < 10 ? "0" : "") +
           std::to_string(RECOVERQELSD_VERSION_MINOR);
}

std::string report_json(const RunReport& report)
{
    Json runs = Json::array();
    for (const SectorRun& run : report.unreadable_sectors) runs.push_back({{"offset", run.offset}, {"count", run.count}});
    Json untried = Json::array();
    for (const SectorRun& run : report.untried_sectors) untried.push_back({{"offset", run.offset}, {"count", run.count}});
    // In name order, which for day and upload files is the order of their records; the run meets them in the
    // order of the card.
    std::vector<const ReportFile*> named;
    for (const ReportFile& file : report.files) named.push_back(&file);
    std::sort(named.begin(), named.end(), [](const ReportFile* a, const ReportFile* b) { return a->name < b->name; });
    Json files = Json::array();
    for (const ReportFile* file : named) files.push_back(file_value(*file));
    Json days = Json::array();
    for (const ReportDay& day : report.days) {
        const std::string digits = std::to_string(day.day);
        days.push_back({{"date", dashed_date(digits)}, {"records", day.records ? Json(*day.records) : Json(nullptr)}});
    }
    Json value = {
        {"version", tool_version()},
        {"card_kind", report.card_kind},
        {"start_date", dashed_date(report.start_date)},
        {"end_date", dashed_date(report.end_date)},
        {"card", {{"given", report.card_given}, {"opened", report.card_opened}}},
        {"bytes_total", report.bytes_total_known ? Json(report.bytes_total) : Json(nullptr)},
        {"bytes_scanned", report.bytes_scanned},
        {"unreadable_sectors", runs},
        {"untried_sectors", untried},
        {"records_found", report.records_found},
        {"records_in_range", report.records_in_range},
        {"records_written", report.records_written},
        {"duplicates_dropped", report.duplicates_dropped},
        {"crc_mismatches", report.crc_mismatches},
        {"files", files},
        {"first_record", stamp_value(report.first_record)},
        {"last_record", stamp_value(report.last_record)},
        {"interrupted", report.interrupted},
        {"card_lost_at", report.card_lost ? Json(report.card_lost_at) : Json(nullptr)},
    };
    // A continued run gives what its image held before it and holds after it, beside its own figures.
    if (report.continued)
        value["continued"] = {{"earlier_runs", totals_value(report.earlier_runs)},
                              {"all_runs", totals_value(report.all_runs)}};
    const Json rest = {
        {"exit_code", report.exit_code},
        {"started", iso_8601(report.started)},
        {"finished", iso_8601(report.finished)},
        {"seconds", report.seconds},
        {"arguments", report.arguments},
        {"identifier", report.identifier_given ? Json(report.identifier) : Json(nullptr)},
        {"options", options_value(report.options)},
        {"tool_version", tool_version()},
        {"days", days},
    };
    for (const auto& [key, member] : rest.items()) value[key] = member;
    // Members added since, after all the others so that a reader of the earlier ones finds them where they were.
    value["output_directory"] = report.output_directory;
    if (report.first_admitted && report.last_admitted)
        value["time_bounds"] = {{"first", utc_value(*report.first_admitted)}, {"last", utc_value(*report.last_admitted)}};
    if (report.card_size) value["card_size"] = *report.card_size;
    if (!report.card_model.empty()) value["card_model"] = report.card_model;
    if (!report.card_label.empty()) value["card_label"] = report.card_label;
    if (report.image_made) value["image_sha256"] = report.image_sha256.empty() ? Json(nullptr) : Json(report.image_sha256);
    if (report.range_sampled) value["range_first"] = range_first_value(report);
    // Names and paths that are not UTF-8 are kept readable rather than refused.
    return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool write_report_file(const std::string& path, const RunReport& report)
{
    return store_whole_file(path, report_json(report));
}
