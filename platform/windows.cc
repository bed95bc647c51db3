// The platform layer on Windows: the C runtime's calls, and Win32 for raw volumes. The program keeps
// text in UTF-8; every path is handed to the system's wide calls in UTF-16, and read back from them.
#include "platform/platform.h"
#include "platform/line_writes.h"
#include "platform/wide_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, whose types it takes.
#include <shellapi.h>
#include <winioctl.h>

struct OutputFile {
    int fd;
};

struct InputFile {
    int fd;
};

struct DirectoryLock {
    HANDLE handle;
};

namespace platform {

namespace {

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

// Set by the first Ctrl-C, Ctrl-Break or console close; the scans poll it and stop in good order.
volatile LONG interrupt_seen = 0;

// Set when the console closes, the user logs off or the system shuts down: the process has
// only seconds left, so the run skips what can wait for the next run.
volatile LONG closing_seen = 0;

// Set by the main thread once every file of the run is closed; a closing console waits for it.
HANDLE files_closed_event = nullptr;

// How long a closing console is held open for the files to be closed: within the five
// seconds Windows grants before it ends the process.
constexpr DWORD close_wait_milliseconds = 4000;

// The first interrupt only asks the scan to stop; for a second Ctrl-C the default
// handling ends the process at once. When the console closes, or the user logs off or the
// system shuts down, the process ends as soon as this returns, so it waits until the main
// thread has stopped and closed its files, buffered lines written.
BOOL WINAPI note_interrupt(DWORD event)
{
    const bool first = InterlockedExchange(&interrupt_seen, 1) == 0;
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        InterlockedExchange(&closing_seen, 1);
        if (files_closed_event != nullptr) WaitForSingleObject(files_closed_event, close_wait_milliseconds);
        return TRUE;
    }
    return first ? TRUE : FALSE;
}

}  // namespace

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

void prepare_process()
{
    // A pulled card, a reader that lost contact or an empty slot must fail the call that meets it,
    // not stop the run at a "No Disk" box that nobody may be there to answer.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    files_closed_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(note_interrupt, TRUE);
}

bool interrupt_requested()
{
    return interrupt_seen != 0;
}

bool closing_requested()
{
    return closing_seen != 0;
}

bool system_error_boxes_off()
{
    const UINT wanted = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;
    return (GetErrorMode() & wanted) == wanted;
}

namespace {

// Ends a synchronous read of the thread it was made on; a card that does not answer would
// otherwise hold that thread, and the end of the process, for as long as the driver waits.
class ThreadReadCanceller final : public ReadCanceller {
public:
    ThreadReadCanceller()
    {
        // CancelSynchronousIo needs a real handle of the thread, with the right to end it.
        if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread_, THREAD_TERMINATE,
                             FALSE, 0))
            thread_ = nullptr;
    }
    ~ThreadReadCanceller() override
    {
        if (thread_ != nullptr) CloseHandle(thread_);
    }
    void cancel() override
    {
        if (thread_ != nullptr) CancelSynchronousIo(thread_);
    }

private:
    HANDLE thread_ = nullptr;
};

}  // namespace

std::unique_ptr<ReadCanceller> make_read_canceller() { return std::make_unique<ThreadReadCanceller>(); }

void files_closed()
{
    if (files_closed_event != nullptr) SetEvent(files_closed_event);
}

void wait_milliseconds(int milliseconds)
{
    Sleep(static_cast<DWORD>(milliseconds));
}

void* allocate_pages(std::size_t size)
{
    return VirtualAlloc(nullptr, size == 0 ? 1 : size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void free_pages(void* pages, std::size_t)
{
    if (pages != nullptr) VirtualFree(pages, 0, MEM_RELEASE);
}

namespace {

// True when standard output is a console, which shows characters rather than storing bytes.
bool stdout_is_console()
{
    static const bool console = [] {
        DWORD mode = 0;
        return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    }();
    return console;
}

}  // namespace

void write_stdout(const char* text, std::size_t size, bool flush)
{
    if (!stdout_is_console()) {
        // A file or a pipe gets the UTF-8 bytes as printed.
        std::fwrite(text, 1, size, stdout);
        if (flush) std::fflush(stdout);
        return;
    }
    // A console is handed the characters themselves: the runtime would pass it the bytes to be read in a
    // code page, where a name in another script would show as other letters. Line ends become CR LF, as
    // the runtime's text mode writes them.
    std::fflush(stdout);
    std::wstring shown;
    for (const wchar_t c : wide(std::string_view(text, size))) {
        if (c == L'\n') shown += L'\r';
        shown += c;
    }
    const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t done = 0;
    while (done < shown.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(shown.size() - done, 16384));
        // A character in two units goes in one call.
        if (done + chunk < shown.size() && shown[done + chunk - 1] >= 0xD800 && shown[done + chunk - 1] <= 0xDBFF) --chunk;
        DWORD written = 0;
        if (!WriteConsoleW(console, shown.data() + done, chunk, &written, nullptr) || written == 0) break;
        done += written;
    }
}

namespace {

// True when `handle` is the console itself: a character device that takes console modes
// (the NUL device and serial ports are character devices too, but no consoles).
bool is_console(HANDLE handle)
{
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR &&
           GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

ConsoleFacts console_facts()
{
    ConsoleFacts facts;
    // The call gives the number of attached processes even when the list has no room for them all.
    DWORD ids[2] = {};
    facts.processes = static_cast<int>(GetConsoleProcessList(ids, 2));
    facts.input_is_console = is_console(GetStdHandle(STD_INPUT_HANDLE));
    facts.output_is_console = is_console(GetStdHandle(STD_OUTPUT_HANDLE));
    // A console created hidden, or one that serves a terminal of another system (a program
    // run under a compatibility layer from a shell), has a window nobody sees.
    const HWND window = GetConsoleWindow();
    facts.window_shown = window != nullptr && IsWindowVisible(window) != 0;
    return facts;
}

void wait_for_console_line()
{
    // Keys typed during the run and never read (the scan looks at one key per mebibyte) must not end the wait at once.
    FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE));
    // The console's own line editing echoes what is typed; Enter ends the line, and Ctrl-C or a closed input ends the wait.
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
}

namespace {

// Reads a raw volume, a disk or an image file through one handle. Raw volumes and
// disks take only whole sectors at sector-aligned offsets into aligned memory, so
// every read of the handle is a multiple of `alignment` bytes at such an offset,
// into a page-aligned buffer, and callers are served from that buffer.
class HandleVolume final : public CardVolume {
public:
    HandleVolume(HANDLE handle, std::uint64_t length, bool length_known, std::size_t sector)
        : handle_(handle), length_(length), length_known_(length_known), alignment(sector),
          buffer_(static_cast<char*>(VirtualAlloc(nullptr, chunk, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)))
    {
    }

    ~HandleVolume() override
    {
        if (buffer_ != nullptr) VirtualFree(buffer_, 0, MEM_RELEASE);
        CloseHandle(handle_);
    }

    bool valid() const { return buffer_ != nullptr; }

    bool length(std::uint64_t& bytes) override
    {
        bytes = length_;
        return length_known_;
    }

    std::size_t sector_size() override { return alignment; }

    bool seek(std::uint64_t offset) override
    {
        const std::uint64_t aligned = offset - offset % alignment;
        LARGE_INTEGER position;
        position.QuadPart = static_cast<LONGLONG>(aligned);
        if (!SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN)) return false;
        handle_offset_ = aligned;
        begin_ = end_ = 0;
        skip_ = static_cast<std::size_t>(offset - aligned);
        ended_ = false;
        return true;
    }

    std::size_t read(void* buffer, std::size_t size, bool& error) override
    {
        auto* out = static_cast<char*>(buffer);
        std::size_t done = 0;
        while (done < size) {
            if (begin_ == end_ && !fill(size - done, error)) break;
            const std::size_t n = std::min(size - done, end_ - begin_);
            std::memcpy(out + done, buffer_ + begin_, n);
            begin_ += n;
            done += n;
        }
        return done;
    }

    bool gone() override { return gone_; }

private:
    static constexpr std::size_t chunk = 4u << 20;

    // Reads into the buffer what serves the next `wanted` bytes, in whole sectors and at most
    // one chunk; false at the end of the volume, or on a failure, which sets `error`.
    bool fill(std::size_t wanted, bool& error)
    {
        while (!ended_) {
            // Small requests stay small, so that reading one sector alone touches no other sector.
            const std::size_t span = skip_ + wanted;
            DWORD request = static_cast<DWORD>(std::min(chunk, (span + alignment - 1) / alignment * alignment));
            if (length_known_) {
                if (handle_offset_ >= length_) break;
                // A device's length is a whole number of sectors, so this stays a sector multiple.
                request = static_cast<DWORD>(std::min<std::uint64_t>(request, length_ - handle_offset_));
            }
            DWORD got = 0;
            if (!ReadFile(handle_, buffer_, request, &got, nullptr)) {
                // Past the end is the end, but an end short of the known length loses the sectors
                // after it (a volume whose file system ends early, where the system would not let
                // reads go further): that, like any other failure, is the caller's to handle.
                const DWORD code = GetLastError();
                if (code == ERROR_HANDLE_EOF && !(length_known_ && handle_offset_ < length_)) break;
                gone_ = code == ERROR_DEVICE_NOT_CONNECTED || code == ERROR_NOT_READY ||
                        code == ERROR_NO_MEDIA_IN_DRIVE || code == ERROR_DEV_NOT_EXIST ||
                        code == ERROR_MEDIA_CHANGED || code == ERROR_DEVICE_REMOVED;
                error = true;
                return false;
            }
            // Short of the known length, an empty read is a failure, and a short one is no end.
            if (got == 0 && length_known_ && handle_offset_ < length_) {
                error = true;
                return false;
            }
            if (got == 0) break;
            handle_offset_ += got;
            begin_ = skip_ < got ? skip_ : got;
            skip_ -= begin_;
            end_ = got;
            if (got < request && !(length_known_ && handle_offset_ < length_)) ended_ = true;
            if (begin_ < end_) return true;
        }
        ended_ = true;
        return false;
    }

    HANDLE handle_;
    std::uint64_t length_;
    bool length_known_;
    // Raw volumes take whole sectors at sector offsets: every handle read keeps to these.
    const std::size_t alignment;
    bool gone_ = false;
    char* buffer_;
    std::uint64_t handle_offset_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t skip_ = 0;
    bool ended_ = false;
};

// The byte length of an open volume, disk or file; false when the handle cannot tell.
bool volume_length(HANDLE handle, std::uint64_t& length)
{
    GET_LENGTH_INFORMATION info{};
    DWORD returned = 0;
    if (DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &returned, nullptr)) {
        length = static_cast<std::uint64_t>(info.Length.QuadPart);
        return true;
    }
    LARGE_INTEGER size{};
    if (GetFileSizeEx(handle, &size)) {
        length = static_cast<std::uint64_t>(size.QuadPart);
        return true;
    }
    return false;
}

// Asks the open disk or volume `handle` for its geometry, which a handle without read access may ask too;
// false for a file, or where the device does not say.
bool drive_geometry(HANDLE handle, DISK_GEOMETRY_EX& geometry)
{
    DWORD returned = 0;
    return DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof geometry,
                           &returned, nullptr) != 0;
}

// The logical sector size of an open disk or volume; 512 for a file, or where the device does not say.
std::size_t sector_size(HANDLE handle)
{
    DISK_GEOMETRY_EX geometry{};
    if (!drive_geometry(handle, geometry)) return 512;
    const DWORD size = geometry.Geometry.BytesPerSector;
    // A sector size the reads can keep to: a power of two, and no larger than a chunk.
    if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return 512;
    return size;
}

class SystemClock final : public Clock {
public:
    std::int64_t now() override { return static_cast<std::int64_t>(_time64(nullptr)); }
};

// Keys from the console; _getch never echoes.
class ConsoleKeys final : public KeySource {
public:
    int next_key() override { return _kbhit() ? _getch() : -1; }
};

}  // namespace

std::unique_ptr<CardVolume> open_card_volume(const std::string& path)
{
    // Shared for reading and writing: Windows keeps its own handles on a mounted volume.
    const HANDLE handle = CreateFileW(file_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    // Only a file or a device is read: a pipe would wait for a writer.
    if (GetFileType(handle) == FILE_TYPE_PIPE) {
        CloseHandle(handle);
        return nullptr;
    }
    // Lets reads reach the last sectors of a volume, beyond what its file system claims.
    DWORD returned = 0;
    DeviceIoControl(handle, FSCTL_ALLOW_EXTENDED_DASD_IO, nullptr, 0, nullptr, 0, &returned, nullptr);
    std::uint64_t length = 0;
    const bool length_known = volume_length(handle, length);
    auto volume = std::make_unique<HandleVolume>(handle, length, length_known, sector_size(handle));
    if (!volume->valid()) return nullptr;
    return volume;
}

std::string last_error_text()
{
    const DWORD error = GetLastError();
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring reason = length != 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
    if (text != nullptr) LocalFree(text);
    // The system ends its texts with a full stop and a line end; the caller puts its own.
    while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r' || reason.back() == L' ' ||
                               reason.back() == L'.'))
        reason.pop_back();
    if (reason.empty()) {
        char code[32];
        std::snprintf(code, sizeof code, "error %lu", static_cast<unsigned long>(error));
        return code;
    }
    return narrow(reason);
}

bool is_volume_file(const std::string& path)
{
    const std::wstring name = file_path(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return true;
        SetLastError(ERROR_DIRECTORY);
        return false;
    }
    // Devices such as \\.\PhysicalDrive1 have no attributes; ask for a handle instead.
    const HANDLE device = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return false;
    CloseHandle(device);
    return true;
}

std::int64_t local_standard_midnight(int year, int month, int day)
{
    std::tm fields{};
    fields.tm_mday = day;
    fields.tm_mon = month - 1;
    fields.tm_year = year - 1900;
    fields.tm_isdst = 0;
    return static_cast<std::int64_t>(_mktime64(&fields));
}

bool utc_calendar(std::int64_t seconds, std::tm& fields)
{
    const __time64_t t = static_cast<__time64_t>(seconds);
    return _gmtime64_s(&fields, &t) == 0;
}

Clock& system_clock()
{
    static SystemClock clock;
    return clock;
}

std::unique_ptr<KeySource> open_console_keys()
{
    return std::make_unique<ConsoleKeys>();
}

OutputFile* create_new_file(const std::string& dir, const std::string& name, CreateResult& result)
{
    const std::string path = dir.empty() ? name : dir + "\\" + name;
    int fd = -1;
    // Binary: the caller writes CR LF itself, and the runtime hands each buffer to WriteFile
    // whole instead of translating it through a small buffer of its own.
    const errno_t error = _wsopen_s(&fd, file_path(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                                    _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (error != 0 || fd < 0) {
        result = error == EEXIST ? CreateResult::exists : CreateResult::failed;
        return nullptr;
    }
    result = CreateResult::created;
    return new OutputFile{fd};
}

namespace {

// Writes as much of `data` as the file takes; returns how much.
std::size_t write_all(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const std::size_t rest = size - done;
        const unsigned chunk = rest > (1u << 30) ? (1u << 30) : static_cast<unsigned>(rest);
        const int n = _write(fd, data + done, chunk);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

std::size_t write_lines(OutputFile* file, const char* data, std::size_t size)
{
    const __int64 before = _filelengthi64(file->fd);
    if (write_all(file->fd, data, size) == size) return size;
    // A full disk takes part of a large write, or refuses it whole while smaller ones still fit.
    // The file is cut back to where it was and the lines written again one at a time, so that
    // it keeps every whole line that fits and never part of one. Output files are binary, so
    // the bytes in the file are the bytes handed over.
    if (before < 0 || _chsize_s(file->fd, before) != 0 || _lseeki64(file->fd, before, SEEK_SET) < 0) return 0;
    const std::size_t lines = write_line_by_line(
        data, size, [file](const char* line, std::size_t length) { return write_all(file->fd, line, length); });
    if (lines == size) return size;
    const __int64 keep = before + static_cast<__int64>(lines);
    if (_chsize_s(file->fd, keep) == 0) _lseeki64(file->fd, keep, SEEK_SET);
    return lines;
}

bool close_file(OutputFile* file)
{
    const bool ok = _close(file->fd) == 0;
    delete file;
    return ok;
}

namespace {

// The attributes a rewritten file takes over from the one it replaces.
constexpr DWORD kept_attributes =
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

namespace {

// True when the file open on `handle` is a regular file of one name: no directory or device, no
// reparse point (a symbolic link or junction, opened as itself), and no second name (a hard link).
bool is_sole_handle(HANDLE handle)
{
    // Asked as two file queries rather than GetFileInformationByHandle, which also asks the volume for its
    // serial number: a question to the volume's driver that costs far more than the open itself, made at
    // every open of a day file.
    FILE_ATTRIBUTE_TAG_INFO attributes{};
    FILE_STANDARD_INFO standard{};
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &attributes, sizeof attributes) ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
        return false;
    }
    constexpr DWORD not_plain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    return (attributes.FileAttributes & not_plain) == 0 && !standard.Directory && standard.NumberOfLinks == 1;
}

// Opens `path` as itself, never through a reparse point, with `access` and `disposition`, shared as the runtime's
// _SH_DENYNO shares; gives a runtime descriptor of `flags` for it when it is a regular file of one name, -1 otherwise.
int open_sole_descriptor(const std::wstring& path, DWORD access, DWORD disposition, int flags)
{
    const HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    if (!is_sole_handle(handle)) {
        CloseHandle(handle);
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (fd < 0) CloseHandle(handle);
    return fd;
}

}  // namespace

OutputFile* open_append_file(const std::string& dir, const std::string& name)
{
    const int fd = open_sole_descriptor(file_path(path_in_directory(dir, name)), GENERIC_WRITE, OPEN_ALWAYS,
                                        _O_WRONLY | _O_APPEND | _O_BINARY);
    return fd < 0 ? nullptr : new OutputFile{fd};
}

OutputFile* open_existing_file(const std::string& dir, const std::string& name)
{
    int fd = -1;
    const errno_t error =
        _wsopen_s(&fd, file_path(path_in_directory(dir, name)).c_str(), _O_WRONLY | _O_BINARY, _SH_DENYNO, 0);
    return error != 0 || fd < 0 ? nullptr : new OutputFile{fd};
}

bool output_file_length(OutputFile* file, std::uint64_t& bytes)
{
    const __int64 length = _filelengthi64(file->fd);
    if (length < 0) return false;
    bytes = static_cast<std::uint64_t>(length);
    return true;
}

bool sync_file(OutputFile* file)
{
    return _commit(file->fd) == 0;
}

std::vector<std::string> find_entries(const std::string& dir, const char* pattern)
{
    std::vector<std::string> names;
    struct _wfinddata64i32_t entry {};
    const intptr_t search = _wfindfirst64i32(file_path(path_in_directory(dir, pattern)).c_str(), &entry);
    if (search == -1) return names;
    do {
        names.push_back(narrow(entry.name));
    } while (_wfindnext64i32(search, &entry) == 0);
    _findclose(search);
    return names;
}

InputFile* open_input_file(const std::string& dir, const std::string& name)
{
    int fd = -1;
    const std::wstring path = file_path(path_in_directory(dir, name));
    if (_wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO, 0) != 0 || fd < 0)
        return nullptr;
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        _close(fd);
        return nullptr;
    }
    return new InputFile{fd};
}

InputFile* open_sole_input_file(const std::string& dir, const std::string& name)
{
    const int fd = open_sole_descriptor(file_path(path_in_directory(dir, name)), GENERIC_READ, OPEN_EXISTING,
                                        _O_RDONLY | _O_BINARY);
    return fd < 0 ? nullptr : new InputFile{fd};
}

bool is_sole_file(const std::string& dir, const std::string& name)
{
    const HANDLE handle = CreateFileW(file_path(path_in_directory(dir, name)).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool sole = is_sole_handle(handle);
    CloseHandle(handle);
    return sole;
}

bool input_file_length(InputFile* file, std::uint64_t& bytes)
{
    const __int64 length = _filelengthi64(file->fd);
    if (length < 0) return false;
    bytes = static_cast<std::uint64_t>(length);
    return true;
}

std::size_t read_input_file(InputFile* file, char* buffer, std::size_t size, bool& error)
{
    std::size_t done = 0;
    while (done < size) {
        const std::size_t left = size - done;
        const unsigned chunk = left > (1u << 30) ? (1u << 30) : static_cast<unsigned>(left);
        const int n = _read(file->fd, buffer + done, chunk);
        if (n < 0) error = true;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool seek_input_file(InputFile* file, std::uint64_t offset)
{
    return _lseeki64(file->fd, static_cast<__int64>(offset), SEEK_SET) >= 0;
}

void close_input_file(InputFile* file)
{
    _close(file->fd);
    delete file;
}

bool can_open_for_writing(const std::string& dir, const std::string& name)
{
    const HANDLE handle = CreateFileW(file_path(path_in_directory(dir, name)).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return true;
    }
    // Held by another program that does not share it: it can be written once that program lets
    // go, which replacing it waits for (a read-only file is refused with another error).
    const DWORD error = GetLastError();
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

OutputFile* create_new_file_like(const std::string& dir, const std::string& name, const std::string& model,
                                 CreateResult& result)
{
    result = CreateResult::failed;
    const DWORD model_attributes = GetFileAttributesW(file_path(path_in_directory(dir, model)).c_str());
    if (model_attributes == INVALID_FILE_ATTRIBUTES) return nullptr;
    const std::wstring path = file_path(path_in_directory(dir, name));
    int fd = -1;
    const errno_t error = _wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYNO,
                                    _S_IREAD | _S_IWRITE);
    if (error != 0 || fd < 0) {
        if (error == EEXIST) result = CreateResult::exists;
        return nullptr;
    }
    const DWORD attributes = model_attributes & kept_attributes;
    if (!SetFileAttributesW(path.c_str(), attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL)) {
        _close(fd);
        _wunlink(path.c_str());
        return nullptr;
    }
    result = CreateResult::created;
    return new OutputFile{fd};
}

namespace {

// The waits between tries to replace a file that another program holds: about three seconds in all.
constexpr DWORD replace_waits_milliseconds[] = {50, 100, 200, 400, 800, 1500};

// True when a failed replacement may succeed once another program lets go of the file: a viewer,
// a sync client, a backup tool or a virus scanner that opened it without letting it be deleted.
bool held_by_another_program(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_USER_MAPPED_FILE;
}

}  // namespace

bool replace_file(const std::string& dir, const std::string& from, const std::string& to)
{
    const std::wstring source = file_path(path_in_directory(dir, from));
    const std::wstring target = file_path(path_in_directory(dir, to));
    for (const DWORD wait : replace_waits_milliseconds) {
        if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        if (!held_by_another_program(GetLastError())) return false;
        Sleep(wait);
    }
    return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool remove_file(const std::string& dir, const std::string& name)
{
    return _wunlink(file_path(path_in_directory(dir, name)).c_str()) == 0;
}

std::size_t write_file_at(OutputFile* file, std::uint64_t offset, const char* data, std::size_t size)
{
    if (_lseeki64(file->fd, static_cast<__int64>(offset), SEEK_SET) < 0) return 0;
    // Image bytes are no lines: a failed write is cut back by the image's writer, to whole sectors.
    return write_all(file->fd, data, size);
}

bool set_file_size(OutputFile* file, std::uint64_t size)
{
    return _chsize_s(file->fd, static_cast<__int64>(size)) == 0;
}

namespace {

class SteadyClock final : public Clock {
public:
    std::int64_t now() override { return static_cast<std::int64_t>(GetTickCount64() / 1000); }
};

}  // namespace

Clock& steady_clock()
{
    static SteadyClock clock;
    return clock;
}

namespace {

class SteadyMillisecondClock final : public Clock {
public:
    std::int64_t now() override { return static_cast<std::int64_t>(GetTickCount64()); }
};

}  // namespace

Clock& steady_millisecond_clock()
{
    static SteadyMillisecondClock clock;
    return clock;
}

bool local_calendar(std::int64_t seconds, std::tm& fields)
{
    const __time64_t t = static_cast<__time64_t>(seconds);
    return _localtime64_s(&fields, &t) == 0;
}

bool stdout_is_terminal()
{
    return stdout_is_console();
}


bool is_directory(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(file_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

namespace {

const char* drive_type_name(UINT type)
{
    switch (type) {
    case DRIVE_REMOVABLE: return "removable";
    case DRIVE_FIXED: return "fixed";
    case DRIVE_REMOTE: return "network";
    case DRIVE_CDROM: return "cd-rom";
    case DRIVE_RAMDISK: return "ram disk";
    case DRIVE_NO_ROOT_DIR: return "no volume";
    default: return "unknown";
    }
}

// Opens the device `path` for queries: with read access where allowed (for its length), else without.
HANDLE open_device(const std::string& path, bool& readable)
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const std::wstring name = wide(path);
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    readable = handle != INVALID_HANDLE_VALUE;
    if (!readable) handle = CreateFileW(name.c_str(), 0, share, nullptr, OPEN_EXISTING, 0, nullptr);
    return handle;
}

// Fills the length of the open device `handle`, when it tells it.
void query_length(HANDLE handle, DriveInfo& drive)
{
    GET_LENGTH_INFORMATION length{};
    DWORD returned = 0;
    if (DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned, nullptr)) {
        drive.size_known = true;
        drive.size = static_cast<std::uint64_t>(length.Length.QuadPart);
    }
}

// Fills the size of the disk `handle`, which a handle without read access (no administrator) can ask too.
void query_disk_size(HANDLE handle, DriveInfo& drive)
{
    DISK_GEOMETRY_EX geometry{};
    if (drive_geometry(handle, geometry)) {
        drive.size_known = true;
        drive.size = static_cast<std::uint64_t>(geometry.DiskSize.QuadPart);
    }
}

// The number of the physical drive that holds the volume of `letter`; -1 when it is not one disk.
int disk_of_letter(char letter)
{
    bool readable = false;
    const HANDLE handle = open_device(std::string("\\\\.\\") + letter + ":", readable);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    VOLUME_DISK_EXTENTS extents{};
    DWORD returned = 0;
    const bool one_disk = DeviceIoControl(handle, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents,
                                          sizeof extents, &returned, nullptr) &&
                          extents.NumberOfDiskExtents == 1;
    CloseHandle(handle);
    return one_disk ? static_cast<int>(extents.Extents[0].DiskNumber) : -1;
}

// Fills whether the open device `handle` holds removable media, and its model name.
void query_storage(HANDLE handle, DriveInfo& drive)
{
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    alignas(8) char buffer[1024] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer, sizeof buffer - 1,
                         &returned, nullptr) ||
        returned < sizeof(STORAGE_DEVICE_DESCRIPTOR))
        return;
    const auto* descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buffer);
    drive.removable = descriptor->RemovableMedia ? 1 : 0;
    if (descriptor->ProductIdOffset != 0 && descriptor->ProductIdOffset < returned) {
        drive.model = buffer + descriptor->ProductIdOffset;
        while (!drive.model.empty() && drive.model.back() == ' ') drive.model.pop_back();
    }
}

// The drive of `letter`, with what the system tells of its volume.
DriveInfo describe_drive_letter(char letter)
{
    DriveInfo drive;
    drive.path = std::string(1, letter) + ":";
    const std::string root = drive.path + "\\";
    const UINT type = GetDriveTypeW(wide(root).c_str());
    drive.type = drive_type_name(type);
    if (type == DRIVE_REMOVABLE) drive.removable = 1;
    if (type == DRIVE_FIXED) drive.removable = 0;
    // A network share has no raw volume to ask, and asking a disconnected one for its volume can
    // take as long as the network does to give up: only local drives are asked.
    if (type == DRIVE_REMOTE || type == DRIVE_NO_ROOT_DIR) return drive;
    wchar_t label[MAX_PATH + 1] = {};
    wchar_t file_system[MAX_PATH + 1] = {};
    if (GetVolumeInformationW(wide(root).c_str(), label, MAX_PATH + 1, nullptr, nullptr, nullptr, file_system,
                              MAX_PATH + 1)) {
        drive.label = narrow(label);
        drive.file_system = narrow(file_system);
    }
    bool readable = false;
    const HANDLE handle = open_device("\\\\.\\" + drive.path, readable);
    if (handle != INVALID_HANDLE_VALUE) {
        if (readable) query_length(handle, drive);
        CloseHandle(handle);
    }
    ULARGE_INTEGER total{};
    if (!drive.size_known && GetDiskFreeSpaceExW(wide(root).c_str(), nullptr, &total, nullptr)) {
        drive.size_known = true;
        drive.size = total.QuadPart;
    }
    return drive;
}

// Physical drives are numbered from 0; numbers can be left free when disks are removed.
constexpr int max_physical_drives = 32;

}  // namespace

std::vector<DriveInfo> list_drives()
{
    // A drive without media must not pop up a message box, whether or not the process was prepared.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    std::vector<DriveInfo> drives;
    std::vector<std::pair<int, std::string>> letters_on_disks;
    const DWORD letters = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        if (!(letters & (DWORD{1} << i))) continue;
        const char letter = static_cast<char>('A' + i);
        drives.push_back(describe_drive_letter(letter));
        if (drives.back().type != "network" && drives.back().type != "no volume")
            letters_on_disks.emplace_back(disk_of_letter(letter), drives.back().path);
    }
    for (int n = 0; n < max_physical_drives; ++n) {
        DriveInfo drive;
        drive.path = "\\\\.\\PhysicalDrive" + std::to_string(n);
        drive.type = "disk";
        bool readable = false;
        const HANDLE handle = open_device(drive.path, readable);
        if (handle == INVALID_HANDLE_VALUE) continue;
        if (readable) query_length(handle, drive);
        if (!drive.size_known) query_disk_size(handle, drive);
        query_storage(handle, drive);
        CloseHandle(handle);
        for (const auto& [disk, letter] : letters_on_disks)
            if (disk == n) drive.mount_points.push_back(letter);
        drives.push_back(drive);
    }
    return drives;
}

LockResult try_lock_directory(const std::string& dir, const std::string& name, DirectoryLock*& lock)
{
    lock = nullptr;
    const std::wstring path = file_path(path_in_directory(dir, name));
    // A new lock file that no one else may open, deleted when it is closed: the system closes it when the
    // process ends in any way, so neither the lock nor the file outlives the run.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | DELETE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        lock = new DirectoryLock{handle};
        return LockResult::locked;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return LockResult::unavailable;
    // The file is there: another run's lock, or the lock file that older versions left in place. Opened
    // with no sharing, it is the lock as well while held, also against a run of such a version; a file
    // found this way is kept, since it cannot be told for certain that no such run is about to open it.
    handle = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        lock = new DirectoryLock{handle};
        return LockResult::locked;
    }
    // A run that ends between the two opens has just deleted its lock file: the next try takes the lock.
    const DWORD error = GetLastError();
    return error == ERROR_SHARING_VIOLATION || error == ERROR_FILE_NOT_FOUND ? LockResult::busy
                                                                            : LockResult::unavailable;
}

void release_directory_lock(DirectoryLock* lock)
{
    if (lock == nullptr) return;
    CloseHandle(lock->handle);
    delete lock;
}

bool file_identity(const std::string& path, FileIdentity& identity)
{
    // No access asked for: the identity of a file that others hold open, or that is read-only, is still told.
    const HANDLE handle = CreateFileW(file_path(path.empty() ? "." : path).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    if (!known) return false;
    identity.volume = info.dwVolumeSerialNumber;
    identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

bool same_entry_name(const std::string& a, const std::string& b)
{
    // Compared as the file system compares names: ordinal, upper case and lower case alike in every script.
    const std::wstring first = wide(a);
    const std::wstring second = wide(b);
    return CompareStringOrdinal(first.c_str(), static_cast<int>(first.size()), second.c_str(),
                                static_cast<int>(second.size()), TRUE) == CSTR_EQUAL;
}

namespace {

// The name of the volume mounted at `mount_point` ("E:\"); the mount point itself, in upper case, where
// the system gives the volume no name (a network drive).
std::string volume_at(const std::string& mount_point)
{
    wchar_t name[MAX_PATH] = {};
    if (GetVolumeNameForVolumeMountPointW(wide(mount_point).c_str(), name, MAX_PATH)) return narrow(name);
    std::string upper = mount_point;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

}  // namespace

bool card_device(const std::string& path, StorageDevice& device)
{
    // Only a drive's volume, \\.\E:, lies under a file system that an output could be on.
    if (path.size() != 6 || path.compare(0, 4, "\\\\.\\") != 0 || path[5] != ':') return false;
    device.device = volume_at(path.substr(4, 2) + "\\");
    device.disk.clear();
    return true;
}

bool directory_device(const std::string& dir, StorageDevice& device)
{
    // The mount point is no longer than the path it is found for, which may be long.
    const std::wstring full = full_path_of(wide(dir.empty() ? "." : dir));
    if (full.empty()) return false;
    const std::wstring asked = wide_of(path_for_file_calls(units_of(full), units_of(full)));
    std::wstring mount_point(asked.size() + 2, L'\0');
    if (!GetVolumePathNameW(asked.c_str(), mount_point.data(), static_cast<DWORD>(mount_point.size()))) return false;
    mount_point.resize(std::wcslen(mount_point.c_str()));
    // Named as the card's drive is, without the prefix of a long path, so that the two compare.
    device.device = volume_at(narrow(wide_of(without_long_form_prefix(units_of(mount_point)))));
    device.disk.clear();
    return true;
}

}  // namespace platform
