#include "app/run.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <deque>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "app/arguments.h"
#include "app/card_kind_hint.h"
#include "app/drive_list.h"
#include "app/options.h"
#include "app/output_clash.h"
#include "app/outputs_on_card.h"
#include "app/reading_aids.h"
#include "app/run_summary.h"
#include "app/run_report_file.h"
#include "services/card_watch.h"
#include "services/console.h"
#include "services/map_totals.h"
#include "services/partition_table.h"
#include "services/file_store.h"
#include "services/progress_line.h"
#include "services/run_page.h"
#include "services/run_report.h"
#include "binarycard/card_record.h"
#include "binarycard/sector_scan.h"
#include "binarycard/upload_writer.h"
#include "platform/platform.h"
#include "textcard/day_sort.h"
#include "textcard/text_scan.h"

namespace {

// Opens the card, to be read on a thread of its own so that a stop (`stop_requested`) is honoured
// while a read hangs; nullptr after printing why not.
std::unique_ptr<CardVolume> open_card(const RunParams& params, StopCheck stop_requested)
{
    std::unique_ptr<CardVolume> volume = platform::open_card_volume(params.volume_path);
    if (!volume) {
        const std::string reason = platform::last_error_text();
        say("Cannot open card.\n");
        say_on_terminal("Cannot open '%s': %s.\n", params.volume_path.c_str(), reason.c_str());
        return nullptr;
    }
    return watch_card_volume(std::move(volume), std::move(stop_requested));
}

// True when `options` have the run's account written out, as a report file or a page; a report kept
// only for the lines that end a run on a terminal leaves out what costs time and only they would show.
bool account_written(const RunOptions& options)
{
    return !options.report_path.empty() || !options.html_path.empty();
}

// Takes what the system tells of the card `volume` opened for `params` into `report`, when one is written
// out as `options` ask: its length, and for a device the model and label that the drive listing gives it.
void note_card_facts(CardVolume& volume, const RunParams& params, const RunOptions& options, RunReport* report)
{
    if (report == nullptr || !account_written(options)) return;
    std::uint64_t length = 0;
    if (volume.length(length)) report->card_size = length;
    // An image file is no drive: the listing is not asked.
    StorageDevice device;
    if (!platform::card_device(params.volume_path, device)) return;
    const std::vector<DriveInfo> drives = platform::list_drives();
    const DriveInfo* drive = card_drive(drives, params.volume_path);
    if (drive == nullptr) return;
    report->card_model = drive->model;
    report->card_label = drive->label;
}

// The progress line that shows a read of the card that does not return, once the scan has made one: the
// wait for the read tells it the time waited.
struct HangView {
    ProgressLine* line = nullptr;
};

// The stop check of a watched card that also shows the wait for a read on `view`'s line.
StopCheck showing_waits(std::shared_ptr<HangView> view, StopCheck stop_requested)
{
    return [view = std::move(view), stop_requested = std::move(stop_requested)](std::chrono::milliseconds waited) {
        if (view->line != nullptr) progress_waiting(*view->line, waited.count());
        return stop_requested(waited);
    };
}

// The console keys of a binary scan, looked at both by the scan and, once a read of the card has
// not returned for a while, by the thread waiting for it. Keys taken there are queued for the scan,
// so that on a card that answers each progress line still reads one key; an Escape among them
// stops the read that hangs.
class SharedKeys final : public KeySource {
public:
    explicit SharedKeys(std::unique_ptr<KeySource> keys) : keys_(std::move(keys)) {}
    int next_key() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queued_.empty()) return keys_->next_key();
        const int key = queued_.front();
        queued_.pop_front();
        return key;
    }
    bool interrupted() override { return keys_->interrupted(); }
    // True when Ctrl-C asks for a stop, or when Escape does once a read has been waited for a second.
    bool stop_requested(std::chrono::milliseconds waited)
    {
        if (keys_->interrupted()) return true;
        if (waited < hung_read) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        for (int key = keys_->next_key(); key != -1; key = keys_->next_key()) queued_.push_back(key);
        return std::find(queued_.begin(), queued_.end(), escape_key) != queued_.end();
    }

private:
    static constexpr int escape_key = 27;
    // A healthy card answers a read well within this; one that does not is failing or hangs.
    static constexpr std::chrono::milliseconds hung_read{1000};
    std::unique_ptr<KeySource> keys_;
    std::mutex mutex_;
    std::deque<int> queued_;
};

int run_binary_card(const RunParams& params, const RunOptions& options, const std::string& heading,
                    const std::string& continue_command, RunReport* report)
{
    SharedKeys keys(platform::open_console_keys());
    const auto hang_view = std::make_shared<HangView>();
    const std::unique_ptr<CardVolume> volume = open_card(
        params, showing_waits(hang_view, [&keys](std::chrono::milliseconds waited) { return keys.stop_requested(waited); }));
    if (!volume) return 1;
    note_card_facts(*volume, params, options, report);
    const bool told_kind = tell_other_card_kind(*volume, true, params.identifier);
    ReadingAids aids;
    if (!start_reading_aids(options, heading, *volume, aids)) return 1;
    // A card read whole has a partition table before the logger's volume, whose offsets count from its partition.
    const CardPartition partition = locate_card_partition(*volume);
    if (partition.found)
        say("Reading partition %d of the card, from byte %" PRIu64 ".\n", partition.number, partition.offset);
    UploadWriter writer = make_upload_writer(params.identifier, options.output_dir, platform::system_clock());
    writer.report = report;
    ProgressLine progress = console_progress_line();
    hang_view->line = &progress;
    CardSigns signs;
    const int result = scan_binary_card(*volume, params.start_bound, params.end_bound, keys, writer,
                                        reader_hooks(aids), report, partition, &progress, &signs);
    hang_view->line = nullptr;
    // Below the scan's last lines: why nothing of the range was found, when the card tells.
    tell_after_scan(signs, true, told_kind, params.identifier);
    const bool image_whole = finish_reading_aids(aids);
    note_image_totals(aids, report);
    note_image_digest(aids, report);
    tell_what_is_left(aids, continue_command);
    return image_whole ? result : 1;
}

// What a text run hands back for the lines a terminal shows at its end.
struct TextRunOutcome {
    bool sorted = false;           // the day files were sorted: the run got to "Finished."
    std::size_t held_before = 0;   // day files that held lines before the scan appended to them
};

// The lock file of a directory of day files where the system needs one; its name is never that of a day file.
constexpr const char* day_file_lock_name = "RecoverQelSD.lock";
// How often a waiting run tries the lock again.
constexpr int lock_retry_milliseconds = 100;

// Locks the directory `dir` of day files for a text run, so that no other run appends to or
// rewrites a day file until this one has sorted them; waits while another run holds it. Where
// the directory cannot be locked at all, the run goes on without. False when Ctrl-C ended the wait.
bool lock_day_file_directory(const std::string& dir, DirectoryLock*& lock)
{
    LockResult result = platform::try_lock_directory(dir, day_file_lock_name, lock);
    if (result != LockResult::busy) return true;
    say("Waiting for another run in this directory...\n");
    while (result == LockResult::busy) {
        if (platform::interrupt_requested()) {
            say("Processing terminated\n");
            return false;
        }
        platform::wait_milliseconds(lock_retry_milliseconds);
        result = platform::try_lock_directory(dir, day_file_lock_name, lock);
    }
    return true;
}

// Sorts the day files a scan left in `written`; returns the exit code, 0 only when the scan was `complete`,
// and notes in `outcome` when the sort ran to its end.
int sort_scanned(const RunOptions& options, bool complete, RunReport* report, WrittenDayFiles& written,
                 TextRunOutcome& outcome)
{
    // A closing console leaves seconds: the day files hold whole lines as the scan left them, and
    // the next run in this directory sorts them; the report and the mapfile are written meanwhile.
    if (platform::closing_requested()) return 1;
    // What could be read is sorted even when some sectors could not.
    DaySortSetup sort_setup;
    sort_setup.directory = options.output_dir;
    sort_setup.unique = options.unique;
    sort_setup.report = report;
    sort_setup.written = &written;
    // A stop asked during the scan was honoured by it, and the day files written so far are still sorted;
    // one asked during the sort stops the sort, as does a closing console at any time. (A second Ctrl-C
    // ends the process at once.)
    const bool stopped_in_scan = platform::interrupt_requested();
    sort_setup.interrupted = [stopped_in_scan] {
        return platform::closing_requested() || (!stopped_in_scan && platform::interrupt_requested());
    };
    if (sort_day_files(sort_setup) != 0) return 1;
    say("Finished.      \n");
    outcome.sorted = true;
    return complete ? 0 : 1;
}

// Scans the card into day files and sorts them; returns the exit code, and in `outcome` what the run's
// end tells. `told_kind`: the card was said to be a binary one before the scan.
int scan_and_sort(std::unique_ptr<CardVolume> volume, HangView& hang_view, const RunParams& params,
                  const RunOptions& options, const std::string& heading, const std::string& continue_command,
                  RunReport* report, bool told_kind, TextRunOutcome& outcome)
{
    // Passed from the scan to the sort, which need not read back the day files the scan filled in order.
    WrittenDayFiles written;
    ReadingAids aids;
    if (!start_reading_aids(options, heading, *volume, aids)) return 1;
    TextScanSetup scan_setup;
    scan_setup.directory = options.output_dir;
    scan_setup.check_crc = options.check_crc;
    scan_setup.count_crc_mismatches = account_written(options);
    scan_setup.report = report;
    scan_setup.reader_hooks = reader_hooks(aids);
    scan_setup.written = &written;
    ProgressLine progress = console_progress_line();
    scan_setup.progress = &progress;
    CardSigns signs;
    scan_setup.signs = &signs;
    hang_view.line = &progress;
    const int scanned = scan_text_card(*volume, params.days, scan_setup);
    hang_view.line = nullptr;
    // Below the scan's last lines, before the sort: why nothing of the range was found, when the card tells.
    if (scanned != text_scan_failed) tell_after_scan(signs, false, told_kind, params.identifier);
    const bool image_whole = finish_reading_aids(aids);
    note_image_totals(aids, report);
    note_image_digest(aids, report);
    // The card is read to its end and closed before the day files are sorted.
    volume.reset();
    if (scanned == text_scan_failed) return 1;
    outcome.held_before = day_files_held_before(written);
    const int result = sort_scanned(options, scanned == text_scan_complete && image_whole, report, written, outcome);
    // Last, where the operator looks: what a run that stopped left of the card, and how to go on.
    tell_what_is_left(aids, continue_command);
    return result;
}

// Reads a text card into day files and sorts them; returns the exit code, and what the end of the run tells in `outcome`.
int run_text_card(const RunParams& params, const RunOptions& options, const std::string& heading,
                  const std::string& continue_command, RunReport* report, TextRunOutcome& outcome)
{
    const auto hang_view = std::make_shared<HangView>();
    std::unique_ptr<CardVolume> volume = open_card(
        params, showing_waits(hang_view, [](std::chrono::milliseconds) { return platform::interrupt_requested(); }));
    if (!volume) return 1;
    note_card_facts(*volume, params, options, report);
    const bool told_kind = tell_other_card_kind(*volume, false, params.identifier);
    DirectoryLock* lock = nullptr;
    if (!lock_day_file_directory(options.output_dir, lock)) {
        if (report != nullptr) report->interrupted = true;
        return 1;
    }
    // Before the scan appends to a day file that a run ended mid-way left only as its sorted copy.
    const int result = put_back_sorted_copies(options.output_dir)
                           ? scan_and_sort(std::move(volume), *hang_view, params, options, heading, continue_command, report,
                                           told_kind, outcome)
                           : 1;
    platform::release_directory_lock(lock);
    return result;
}

// True when a new file can be created in `dir` (empty: the current directory): one is made and removed.
// A file of the probe's name that exists already is left alone, and the directory taken for writable.
bool can_create_files_in(const std::string& dir)
{
    const char* const probe = "RecoverQelSD.probe";
    CreateResult result = CreateResult::failed;
    OutputFile* file = platform::create_new_file(dir, probe, result);
    if (result == CreateResult::exists) return true;
    if (file == nullptr) return false;
    platform::close_file(file);
    platform::remove_file(dir, probe);
    return true;
}

// Checks the options that depend on the arguments; prints the first failure and returns false.
bool check_run_options(const RunParams& params, const RunOptions& options)
{
    // Upload files are streamed out record by record; there is no bounded way to know every line written.
    if (params.binary_card && options.unique) {
        say("Invalid option '--unique'.\n");
        return false;
    }
    if (!options.output_dir.empty() && !platform::is_directory(options.output_dir)) {
        say("Cannot open output directory '%s'.\n", options.output_dir.c_str());
        return false;
    }
    // Nothing may land on the card being read, not even the probe below; nor replace a file the run needs.
    if (!check_outputs_off_card(params, options) || !check_output_clashes(params, options)) return false;
    // What the run would find only at its first record, or after the whole scan, is found before the card is read.
    if (!can_create_files_in(options.output_dir)) {
        say(params.binary_card ? "Cannot create Qel file\n" : "Cannot open output file.\n");
        return false;
    }
    if (!options.report_path.empty()) {
        const std::string report_dir = platform::parent_directory(options.report_path);
        if (!report_dir.empty() && !platform::is_directory(report_dir)) {
            say("Cannot write report file.\n");
            return false;
        }
    }
    if (!options.html_path.empty()) {
        const std::string page_dir = platform::parent_directory(options.html_path);
        if (!page_dir.empty() && !platform::is_directory(page_dir)) {
            say("Cannot write page file.\n");
            return false;
        }
    }
    return true;
}

// The report's account of the command line `argc`/`argv`.
RunReport start_report(const RunParams& params, const ParsedCommandLine& command_line, int argc,
                       const char* const* argv)
{
    const std::vector<const char*>& positional = command_line.positional;
    RunReport report;
    report.arguments.assign(argv + std::min(argc, 1), argv + argc);
    report.identifier_given = params.binary_card;
    report.identifier = params.identifier;
    report.options = given_options(command_line.options);
    report.card_kind = params.binary_card ? "binary" : "text";
    report.card_given = positional[1];
    report.card_opened = params.volume_path;
    report.start_date = positional[2];
    report.end_date = positional[3];
    if (params.binary_card) {
        start_day_counts(report, params.days);
        // The window the scan compares record times with; one holding no record time alone admits none.
        const TimeWindow window = time_window(params.start_bound, params.end_bound);
        if (window.first != card_record_detail::no_record_time) {
            report.first_admitted = window.first;
            report.last_admitted = std::int64_t{window.first} + window.span;
        }
    }
    return report;
}

}  // namespace

int run_program(int argc, const char* const* argv)
{
    // The run's start, for the report: a wall-clock time to show and a steady one to measure.
    const std::int64_t started = platform::system_clock().now();
    const std::int64_t started_steady = platform::steady_millisecond_clock().now();
    platform::prepare_process();
    say("RecoverQelSD V%d.%02d - recovers logged records from data logger SD cards\n\n",
        RECOVERQELSD_VERSION_MAJOR, RECOVERQELSD_VERSION_MINOR);
    const ParsedCommandLine command_line = parse_command_line(argc, argv);
    if (!command_line.invalid_option.empty()) {
        say("Invalid option '%s'.\n", command_line.invalid_option.c_str());
        return 1;
    }
    const RunOptions& options = command_line.options;
    if (options.help) {
        print_usage();
        print_option_help();
        return 0;
    }
    if (options.version) return 0;
    if (options.list) {
        print_drive_list();
        return 0;
    }
    RunParams params;
    if (!check_arguments(static_cast<int>(command_line.positional.size()), command_line.positional.data(), params))
        return 1;
    if (!check_run_options(params, options)) return 1;
    const std::string heading = mapfile_heading(argc, argv);
    const std::string continue_command =
        continue_command_line(std::vector<std::string>(argv, argv + argc), options.continue_image);
    RunReport report = start_report(params, command_line, argc, argv);
    report.started = local_time_at(started);
    report.started_steady = started_steady;
    const std::string output_directory = platform::absolute_directory(options.output_dir);
    report.output_directory = !output_directory.empty() ? output_directory
                              : options.output_dir.empty() ? std::string(".")
                                                           : options.output_dir;
    // The page shows what the report tells, so either one has the scans fill it.
    const bool accounted = account_written(options);
    // A text run on a terminal ends with the days the report counts, so it has the scan fill one too.
    const bool summarised = !params.binary_card && platform::stdout_is_terminal();
    RunReport* kept = accounted || summarised ? &report : nullptr;
    TextRunOutcome text_outcome;
    // A text run reads no key, yet a terminal must not echo the keys typed while it goes on (Escape would show
    // as "^[" amid its lines): the console's keys are taken without echo until the run ends, as a binary run
    // takes them for Escape. Ctrl-C still asks for a stop, and the terminal is put back however the run ends.
    const std::unique_ptr<KeySource> quiet_keys = params.binary_card ? nullptr : platform::open_console_keys();
    int exit_code = 1;
    // Whatever ends the card's run early, the run says why, and its report is still written; the files it
    // wrote are whole, as each is stored whole before it counts.
    try {
        exit_code = params.binary_card ? run_binary_card(params, options, heading, continue_command, kept)
                                       : run_text_card(params, options, heading, continue_command, kept, text_outcome);
    } catch (const std::bad_alloc&) {
        say("Cannot go on: not enough memory.\n");
    } catch (const std::exception& failure) {
        say("Cannot go on: %s.\n", failure.what());
    }
    if (kept != nullptr) {
        report.exit_code = exit_code;
        report.finished = local_time_at(platform::system_clock().now());
        report.seconds = static_cast<double>(platform::steady_millisecond_clock().now() - started_steady) / 1000.0;
        note_range_days(report, params.days, params.binary_card);
    }
    if (!options.report_path.empty() && !write_report_file(options.report_path, report)) {
        say("Cannot write report file.\n");
        exit_code = 1;
    }
    if (!options.html_path.empty()) {
        // The page shows the exit code the run ends with, after the report's store.
        report.exit_code = exit_code;
        if (!store_whole_file(options.html_path, run_page_html(report, RunPageFacts{tool_version(), options.output_dir}))) {
            say("Cannot write page file.\n");
            exit_code = 1;
        }
    }
    // Last, below every line the run has always printed: what the run recovered, on a terminal.
    if (summarised && text_outcome.sorted) tell_text_run_summary(report, text_outcome.held_before, options.unique);
    return exit_code;
}
