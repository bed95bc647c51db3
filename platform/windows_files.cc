// The platform layer on Windows: output and input files, through the C runtime's descriptors.
#include "platform/platform.h"
#include "platform/line_writes.h"
#include "platform/windows_common.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

struct OutputFile {
    int fd;
};

struct InputFile {
    int fd;
};

namespace platform {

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

}  // namespace platform
