// The seam between the recovery logic and the operating system. Everything
// that touches a device, a file, the clock, the keyboard or the console is
// declared here; the platform/posix_*.cc files implement it on Linux and other POSIX
// systems, the platform/windows_*.cc files on Windows, one file for each concept.
// The card logic sees only these declarations, so tests can hand it an
// in-memory volume, a fixed clock and scripted keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

// A card volume: a readable byte stream over a whole raw volume or image.
class CardVolume {
public:
    virtual ~CardVolume() = default;
    // Moves the read position to byte `offset`; false when the volume refuses.
    virtual bool seek(std::uint64_t offset) = 0;
    // Reads up to `size` bytes, looping on short reads; fewer only at the end, or on an error, which sets `error`.
    virtual std::size_t read(void* buffer, std::size_t size, bool& error) = 0;
    // Gives the volume's length in bytes; false when it cannot tell.
    virtual bool length(std::uint64_t& bytes) = 0;
    // Reads up to `size` bytes at `offset` past any cache, so that a failure costs no more than the device's
    // own sectors that it touches; sets `error` on a failure. The read position is unknown afterwards.
    virtual std::size_t read_alone(std::uint64_t offset, void* buffer, std::size_t size, bool& error)
    {
        if (!seek(offset)) {
            error = true;
            return 0;
        }
        return read(buffer, size, error);
    }
    // Returns the device's logical sector size in bytes, the least it reads alone; 512 for an image file.
    virtual std::size_t sector_size() { return 512; }
    // True when the last failed read said that the device itself is gone (unplugged, no medium).
    virtual bool gone() { return false; }
    // True once a call was given up on because a stop was asked for while it did not return.
    virtual bool abandoned() { return false; }
};

// A source of key presses that never waits.
class KeySource {
public:
    virtual ~KeySource() = default;
    // Returns the code of the next pending key, or -1 when no key is pending.
    virtual int next_key() = 0;
    // True once the operator has asked the program to stop (Ctrl-C).
    virtual bool interrupted();
};

// The wall clock, in seconds since 1970-01-01 00:00:00 UTC.
class Clock {
public:
    virtual ~Clock() = default;
    // Returns the current time in whole seconds since the epoch.
    virtual std::int64_t now() = 0;
};

// An output file opened by the platform layer.
struct OutputFile;

// An input file opened by the platform layer.
struct InputFile;

// How an attempt to create a new file ended.
enum class CreateResult { created, exists, failed };

// A drive or device that can hold a card, as the drive list shows it.
struct DriveInfo {
    std::string path;          // what to name on the command line: "E:", "\\.\PhysicalDrive1", "/dev/sdb"
    std::string type;          // "removable", "fixed", "network", ... for drive letters; "disk" or "partition" otherwise
    bool size_known = false;
    std::uint64_t size = 0;    // bytes
    int removable = -1;        // 1 removable, 0 not, -1 unknown
    std::string label;         // the volume label; empty when none or unknown
    std::string file_system;   // e.g. "FAT32"; empty when unknown
    std::string model;         // the device's model name; empty when unknown
    std::vector<std::string> mount_points;  // where its file system can be found: directories, or drive letters
};
// Which file a path names: equal for every path, link and spelling of one file.
struct FileIdentity {
    std::uint64_t volume = 0;  // the device (POSIX) or the volume's serial number (Windows)
    std::uint64_t index = 0;   // the file's number on that volume
    bool operator==(const FileIdentity&) const = default;
};

// The device that a file system, or a card, lies on; equal names are one device.
struct StorageDevice {
    std::string device;  // "MAJ:MIN" on Linux; the volume's name on Windows
    std::string disk;    // when the device is a partition, the disk it is part of; empty otherwise
};

// What the console of the process is, for telling a window opened for this program alone
// (a double-click in Explorer) from a prompt, a script or redirected input and output.
struct ConsoleFacts {
    int processes = 0;               // processes attached to the console; 0 when there is none, or no such count
    bool input_is_console = false;   // standard input is read from the console itself
    bool output_is_console = false;  // standard output is written to the console itself
    bool window_shown = false;       // the console has a window on the screen, not a hidden one or a terminal's
};

// An exclusive lock on a directory, which leaves no file in it once released or once the process ends.
struct DirectoryLock;

// How an attempt to lock a directory ended: taken, held by another process, or not to be had there.
enum class LockResult { locked, busy, unavailable };

namespace platform {

// Tells the processor that the calling thread is looking, in a loop, for another thread's
// step, so that the loop takes less from the processor and from a thread that shares its core.
inline void pause_in_wait_loop()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Returns `size` bytes (at least one) of fresh memory starting on a page boundary, taken straight from the
// system so that freeing it gives it back; nullptr when there is none.
void* allocate_pages(std::size_t size);

// Gives back memory of `size` bytes that allocate_pages returned.
void free_pages(void* pages, std::size_t size);

// Returns the program's arguments in UTF-8, its name first: on Windows taken from the system's UTF-16
// command line, so that a name outside the ANSI code page arrives whole; elsewhere `argv` as given.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Returns the directory part of the UTF-8 `path` by the system's path syntax; empty for a bare name.
std::string parent_directory(const std::string& path);

// Returns the last part of the UTF-8 `path`: the name of the file in its directory.
std::string file_name(const std::string& path);

// Returns the UTF-8 path of `name` in the directory `dir` (empty: the current one).
std::string path_in_directory(const std::string& dir, const std::string& name);

// Returns the absolute UTF-8 path of the current directory; empty when the system cannot tell it.
std::string current_directory();

// Returns the absolute UTF-8 path of the directory `dir` (empty: the current one) as the file calls resolve it
// against the current directory, "." and ".." taken out; empty when the system cannot tell it.
std::string absolute_directory(const std::string& dir);

// Prepares the process at start: Ctrl-C asks for a stop in good order, a write beyond a
// file size limit fails with an error instead of ending the process, and a device without
// its medium fails the call that meets it instead of asking the user in a message box.
void prepare_process();

// True when the system shows no message box for a failing device or a missing disk, but fails the call.
bool system_error_boxes_off();

// True once the operator has interrupted the program (Ctrl-C, SIGTERM, console close).
bool interrupt_requested();

// True once the process is about to be ended within seconds (its console closed, the user logging
// off, the system shutting down): then only what cannot wait for the next run is done.
bool closing_requested();

// Cancels, from another thread, the synchronous read that the thread which made it is blocked in.
class ReadCanceller {
public:
    virtual ~ReadCanceller() = default;
    // Asks the system to end the blocked read with an error; does nothing where the system cannot.
    virtual void cancel() = 0;
};

// Returns a canceller of the reads of the calling thread.
std::unique_ptr<ReadCanceller> make_read_canceller();

// Tells a handler of a closing console, which holds the process open meanwhile, that every file is closed.
void files_closed();

// Waits about `milliseconds`; an interrupt may end the wait early.
void wait_milliseconds(int milliseconds);

// Returns what the console of the process is; on systems without consoles of their own, none.
ConsoleFacts console_facts();

// Waits until the operator ends a line at the console (Enter), or input ends.
void wait_for_console_line();

// Writes `size` bytes of UTF-8 text to standard output: to a console as the characters they encode,
// elsewhere as the bytes themselves; flushes at once when `flush` is set.
void write_stdout(const char* text, std::size_t size, bool flush);

// Opens the volume or image at `path` for raw reading; nullptr when it cannot, or when it is neither a regular
// file nor a device (a FIFO is refused before anything waits on it).
std::unique_ptr<CardVolume> open_card_volume(const std::string& path);

// True when `path` names an existing file or device that is not a directory.
bool is_volume_file(const std::string& path);

// The system's reason, in its own words, why the last call of this thread that failed did fail
// (open_card_volume, is_volume_file, create_new_file); call it before anything else may fail.
std::string last_error_text();

// Returns local standard-time midnight (no daylight saving) of the day, in epoch seconds.
std::int64_t local_standard_midnight(int year, int month, int day);

// Fills `fields` with the UTC calendar fields of `seconds`; false when it cannot convert.
bool utc_calendar(std::int64_t seconds, std::tm& fields);

// Returns the system clock.
Clock& system_clock();

// Returns the console keyboard; while it lives, keys are read without echo or waiting.
std::unique_ptr<KeySource> open_console_keys();

// Creates `name` in directory `dir` (empty: the current one) for output of bytes unchanged
// (line ends included), never replacing a file.
OutputFile* create_new_file(const std::string& dir, const std::string& name, CreateResult& result);

// Writes all `size` bytes to `file`; when they cannot all be written (a full disk), keeps as many of their
// whole lines as fit, never part of one. Returns how many of the bytes are in the file: `size` when all were
// written, else those of the whole lines kept, or 0 when it cannot tell which are.
std::size_t write_lines(OutputFile* file, const char* data, std::size_t size);

// Writes all `size` bytes to `file` as write_lines() does; false when they could not all be written.
inline bool write_file(OutputFile* file, const char* data, std::size_t size)
{
    return write_lines(file, data, size) == size;
}

// Flushes and closes `file`; false when anything written could not be stored.
bool close_file(OutputFile* file);

// Opens `name` in `dir` (empty: the current one) for appending bytes unchanged, creating it when missing; nullptr
// when it cannot, or when `name` is not a regular file of that one name (a symbolic link, a file with another name
// as well, on Windows any reparse point, a FIFO), so that nothing is ever written through it to a file elsewhere.
OutputFile* open_append_file(const std::string& dir, const std::string& name);

// Opens the existing file `name` in `dir` (empty: the current one) for writing at offsets, keeping its
// bytes and never creating it; nullptr when it cannot or when it is no regular file.
OutputFile* open_existing_file(const std::string& dir, const std::string& name);

// Gives the length in bytes of the open output file `file`; false when it cannot tell.
bool output_file_length(OutputFile* file, std::uint64_t& bytes);

// Forces everything written to `file` onto the storage device; false when it cannot.
bool sync_file(OutputFile* file);

// Returns the names of the entries in `dir` (directories included) that the platform's wildcard search yields for `pattern`
// ('?' one character, '*' any run of them), unordered; empty when none match or `dir` cannot be searched.
std::vector<std::string> find_entries(const std::string& dir, const char* pattern);

// Opens `name` in `dir` for reading its bytes unchanged; nullptr when it cannot or when it is no regular file.
InputFile* open_input_file(const std::string& dir, const std::string& name);

// Opens `name` in `dir` for reading as open_input_file() does, but only a regular file of that one name: nullptr
// for a symbolic link, a file with another name as well (a hard link), or on Windows any reparse point.
InputFile* open_sole_input_file(const std::string& dir, const std::string& name);

// True when `name` in `dir` is a regular file of that one name itself: no symbolic link, no file with another
// name as well, on Windows no reparse point.
bool is_sole_file(const std::string& dir, const std::string& name);

// Gives the length in bytes of the open file `file`; false when it cannot tell.
bool input_file_length(InputFile* file, std::uint64_t& bytes);

// Reads up to `size` bytes of `file` into `buffer`, looping on short reads; fewer only at the end of
// the file, or on a read error, which sets `error`.
std::size_t read_input_file(InputFile* file, char* buffer, std::size_t size, bool& error);

// Moves the read position of `file` to byte `offset`; false when it cannot.
bool seek_input_file(InputFile* file, std::uint64_t offset);

// Closes `file`.
void close_input_file(InputFile* file);

// True when `name` in `dir` can be opened for writing; the check leaves the file as it was.
bool can_open_for_writing(const std::string& dir, const std::string& name);

// Creates `name` in `dir` for binary output with the permissions of the file `model` there, never replacing a file.
OutputFile* create_new_file_like(const std::string& dir, const std::string& name, const std::string& model,
                                 CreateResult& result);

// Renames `from` over `to` in `dir` in one step, so that `to` holds either its old or its new content; false when it cannot.
bool replace_file(const std::string& dir, const std::string& from, const std::string& to);

// Deletes the file `name` in `dir`; false when it cannot.
bool remove_file(const std::string& dir, const std::string& name);

// Writes `size` bytes at byte `offset` of `file`; returns how many were written from `offset` on, fewer than
// `size` only when a write failed (a full disk).
std::size_t write_file_at(OutputFile* file, std::uint64_t offset, const char* data, std::size_t size);

// Sets the length of `file` to `size` bytes, cutting it or extending it with zeros; false when it cannot.
bool set_file_size(OutputFile* file, std::uint64_t size);

// Returns a clock in whole seconds that never goes back, for measuring intervals.
Clock& steady_clock();

// Returns a clock in milliseconds that never goes back, for pacing what is redrawn on the console.
Clock& steady_millisecond_clock();

// Fills `fields` with the local calendar fields of `seconds`, daylight saving applied; false when it cannot convert.
bool local_calendar(std::int64_t seconds, std::tm& fields);

// True when standard output is a terminal (a console on Windows), not a file or a pipe.
bool stdout_is_terminal();
// True when `path` names an existing directory.
bool is_directory(const std::string& path);

// Gives the identity of the existing file or directory `path` (empty: the current directory); false when there is none.
bool file_identity(const std::string& path, FileIdentity& identity);

// True when the names `a` and `b` name one entry of a directory: byte for byte, on Windows in any case.
bool same_entry_name(const std::string& a, const std::string& b);

// Gives the device that the card `path` opens when that is a device, not an image file; false otherwise.
bool card_device(const std::string& path, StorageDevice& device);

// Gives the device holding the file system of the existing directory `dir` (empty: the current one);
// false when it cannot tell.
bool directory_device(const std::string& dir, StorageDevice& device);

// Returns the drives and block devices of the machine that can hold a card, in the system's order.
std::vector<DriveInfo> list_drives();
// Tries once, without waiting, to lock `dir` (empty: the current one); sets `lock` when locked. The lock ends
// with the process at the latest. `name` is the lock file that Windows holds, which is deleted when the lock
// ends; a file of that name left by an older version is locked as well and kept.
LockResult try_lock_directory(const std::string& dir, const std::string& name, DirectoryLock*& lock);

// Releases `lock`.
void release_directory_lock(DirectoryLock* lock);

}  // namespace platform

inline bool KeySource::interrupted()
{
    return platform::interrupt_requested();
}
