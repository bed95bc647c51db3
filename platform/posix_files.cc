// The platform layer on Linux and other POSIX systems: output and input files.
#include "platform/platform.h"
#include "platform/line_writes.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct OutputFile {
    int fd;
};

struct InputFile {
    int fd;
};

namespace platform {

namespace {

// Writes as much of `data` as the file takes, retrying on interrupted and partial writes; returns how much.
std::size_t write_all(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

OutputFile* create_new_file(const std::string& dir, const std::string& name, CreateResult& result)
{
    const std::string path = dir.empty() ? name : dir + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        result = errno == EEXIST ? CreateResult::exists : CreateResult::failed;
        return nullptr;
    }
    result = CreateResult::created;
    return new OutputFile{fd};
}

std::size_t write_lines(OutputFile* file, const char* data, std::size_t size)
{
    struct stat st {};
    const bool known = ::fstat(file->fd, &st) == 0;
    if (write_all(file->fd, data, size) == size) return size;
    // A full disk takes part of a large write, or refuses it whole while smaller ones still fit.
    // The file is cut back to where it was and the lines written again one at a time, so that
    // it keeps every whole line that fits and never part of one.
    if (!known || ::ftruncate(file->fd, st.st_size) != 0 || ::lseek(file->fd, st.st_size, SEEK_SET) < 0) return 0;
    const std::size_t lines = write_line_by_line(
        data, size, [file](const char* line, std::size_t length) { return write_all(file->fd, line, length); });
    if (lines == size) return size;
    const off_t keep = st.st_size + static_cast<off_t>(lines);
    if (::ftruncate(file->fd, keep) == 0) ::lseek(file->fd, keep, SEEK_SET);
    return lines;
}

bool close_file(OutputFile* file)
{
    const bool ok = ::close(file->fd) == 0;
    delete file;
    return ok;
}

OutputFile* open_append_file(const std::string& dir, const std::string& name)
{
    // Non-blocking, so that a FIFO of that name cannot stall the open; anything but a file is refused.
    // A symbolic link is not followed, and a file with another name (a hard link) is not written to either.
    const int fd = ::open(path_in_directory(dir, name).c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0) {
        ::close(fd);
        return nullptr;
    }
    return new OutputFile{fd};
}

OutputFile* open_existing_file(const std::string& dir, const std::string& name)
{
    const int fd = ::open(path_in_directory(dir, name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, O_WRONLY) != 0) {
        ::close(fd);
        return nullptr;
    }
    return new OutputFile{fd};
}

bool output_file_length(OutputFile* file, std::uint64_t& bytes)
{
    struct stat st {};
    if (::fstat(file->fd, &st) != 0 || st.st_size < 0) return false;
    bytes = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool sync_file(OutputFile* file)
{
    return ::fsync(file->fd) == 0;
}

InputFile* open_input_file(const std::string& dir, const std::string& name)
{
    // Non-blocking, so that a FIFO of that name cannot stall the open; it is refused below.
    const int fd = ::open(path_in_directory(dir, name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return new InputFile{fd};
}

InputFile* open_sole_input_file(const std::string& dir, const std::string& name)
{
    const int fd = ::open(path_in_directory(dir, name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return nullptr;
    }
    return new InputFile{fd};
}

bool is_sole_file(const std::string& dir, const std::string& name)
{
    struct stat st {};
    return ::lstat(path_in_directory(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

bool input_file_length(InputFile* file, std::uint64_t& bytes)
{
    struct stat st {};
    if (::fstat(file->fd, &st) != 0 || st.st_size < 0) return false;
    bytes = static_cast<std::uint64_t>(st.st_size);
    return true;
}

std::size_t read_input_file(InputFile* file, char* buffer, std::size_t size, bool& error)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(file->fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = true;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool seek_input_file(InputFile* file, std::uint64_t offset)
{
    return ::lseek(file->fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

void close_input_file(InputFile* file)
{
    ::close(file->fd);
    delete file;
}

bool can_open_for_writing(const std::string& dir, const std::string& name)
{
    const int fd = ::open(path_in_directory(dir, name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

OutputFile* create_new_file_like(const std::string& dir, const std::string& name, const std::string& model,
                                 CreateResult& result)
{
    result = CreateResult::failed;
    struct stat st {};
    if (::stat(path_in_directory(dir, model).c_str(), &st) != 0) return nullptr;
    const std::string path = path_in_directory(dir, name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) result = CreateResult::exists;
        return nullptr;
    }
    // Owner first, since a change of owner clears set-id bits. Only a privileged run
    // can give the file to another owner; otherwise it stays with the one who runs.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) static_cast<void>(!::fchown(fd, st.st_uid, st.st_gid));
    if (::fchmod(fd, st.st_mode & 07777) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return nullptr;
    }
    result = CreateResult::created;
    return new OutputFile{fd};
}

bool replace_file(const std::string& dir, const std::string& from, const std::string& to)
{
    return ::rename(path_in_directory(dir, from).c_str(), path_in_directory(dir, to).c_str()) == 0;
}

bool remove_file(const std::string& dir, const std::string& name)
{
    return ::unlink(path_in_directory(dir, name).c_str()) == 0;
}

std::size_t write_file_at(OutputFile* file, std::uint64_t offset, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(file->fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool set_file_size(OutputFile* file, std::uint64_t size)
{
    return ::ftruncate(file->fd, static_cast<off_t>(size)) == 0;
}

}  // namespace platform
