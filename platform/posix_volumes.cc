// The platform layer on Linux and other POSIX systems: reading a card volume (a device or an image file).
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Frees memory from posix_memalign.
struct FreeMemory {
    void operator()(void* p) const { std::free(p); }
};

// Reads a file or a block device through one descriptor, and single sectors of a block device past the page cache.
class FileVolume final : public CardVolume {
public:
    // `direct_fd` reads the same device past the page cache, or is -1; `sector` is its logical sector size.
    FileVolume(int fd, int direct_fd, std::size_t sector) : fd_(fd), direct_fd_(direct_fd), sector_(sector)
    {
        // The end of a file or block device, found once; the read position stays at 0.
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        length_known_ = end != static_cast<off_t>(-1) && ::lseek(fd_, 0, SEEK_SET) == 0;
        length_ = length_known_ ? static_cast<std::uint64_t>(end) : 0;
    }
    ~FileVolume() override
    {
        ::close(fd_);
        if (direct_fd_ >= 0) ::close(direct_fd_);
    }

    bool seek(std::uint64_t offset) override
    {
        return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(-1);
    }

    std::size_t read(void* buffer, std::size_t size, bool& error) override
    {
        auto* out = static_cast<char*>(buffer);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(fd_, out + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) note_error();
            if (n < 0) error = true;
            // An end short of the volume's length loses the sectors after it: a failure, not the end.
            if (n == 0 && ends_early(::lseek(fd_, 0, SEEK_CUR))) error = true;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    bool length(std::uint64_t& bytes) override
    {
        bytes = length_;
        return length_known_;
    }

    std::size_t sector_size() override { return sector_; }

    // A block device read through the page cache fails a whole page when one of its
    // sectors fails; reading the device's own sectors directly loses only those.
    std::size_t read_alone(std::uint64_t offset, void* buffer, std::size_t size, bool& error) override
    {
        if (direct_fd_ < 0 || size == 0) return CardVolume::read_alone(offset, buffer, size, error);
        const std::uint64_t first = offset - offset % sector_;
        const std::uint64_t last = (offset + size + sector_ - 1) / sector_ * sector_;
        const std::size_t span = static_cast<std::size_t>(last - first);
        if (span > direct_capacity_) {
            void* memory = nullptr;
            if (::posix_memalign(&memory, std::max<std::size_t>(sector_, 4096), span) != 0) {
                return CardVolume::read_alone(offset, buffer, size, error);
            }
            direct_buffer_.reset(static_cast<char*>(memory));
            direct_capacity_ = span;
        }
        ssize_t got;
        do {
            got = ::pread(direct_fd_, direct_buffer_.get(), span, static_cast<off_t>(first));
        } while (got < 0 && errno == EINTR);
        if (got < 0 && errno == EINVAL) {
            // The device refuses direct reads after all: read through the cache from now on.
            ::close(direct_fd_);
            direct_fd_ = -1;
            return CardVolume::read_alone(offset, buffer, size, error);
        }
        if (got < 0) {
            note_error();
            error = true;
            return 0;
        }
        const std::size_t skip = static_cast<std::size_t>(offset - first);
        const std::size_t n = static_cast<std::size_t>(got) > skip ? std::min(size, static_cast<std::size_t>(got) - skip) : 0;
        std::memcpy(buffer, direct_buffer_.get() + skip, n);
        if (n < size && ends_early(static_cast<off_t>(offset + n))) error = true;
        return n;
    }

    bool gone() override { return gone_; }

private:
    // True when a read that ended at `position` ended before the volume's known length.
    bool ends_early(off_t position) const
    {
        return length_known_ && position != static_cast<off_t>(-1) && static_cast<std::uint64_t>(position) < length_;
    }

    // Notes whether the error of the failed call says that the device itself is gone.
    void note_error() { gone_ = errno == ENODEV || errno == ENXIO || errno == ENOMEDIUM; }

    int fd_;
    int direct_fd_;
    bool gone_ = false;
    std::size_t sector_;
    std::unique_ptr<char, FreeMemory> direct_buffer_;
    std::size_t direct_capacity_ = 0;
    std::uint64_t length_ = 0;
    bool length_known_ = false;
};

// Opens a second descriptor of the block device `path` that reads past the page cache,
// and gives the device's logical sector size; -1 where the device or the system offers none.
int open_direct(const std::string& path, std::size_t& sector)
{
#if defined(__linux__) && defined(O_DIRECT) && defined(BLKSSZGET)
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return -1;
    int size = 0;
    if (::ioctl(fd, BLKSSZGET, &size) != 0 || size <= 0 || (size & (size - 1)) != 0) {
        ::close(fd);
        return -1;
    }
    sector = static_cast<std::size_t>(size);
    return fd;
#else
    static_cast<void>(path);
    static_cast<void>(sector);
    return -1;
#endif
}

}  // namespace

std::unique_ptr<CardVolume> open_card_volume(const std::string& path)
{
    // Non-blocking, so that a FIFO cannot stall the open; only a file or a device is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    const bool readable_kind = stated && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
    if (!readable_kind || ::fcntl(fd, F_SETFL, O_RDONLY) != 0) {
        // The reason a terminal is told: a directory, or another kind of file (a FIFO), or the call's own.
        const int error = !stated || readable_kind ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::size_t sector = 512;
    const int direct_fd = S_ISBLK(st.st_mode) ? open_direct(path, sector) : -1;
    return std::make_unique<FileVolume>(fd, direct_fd, sector);
}

bool is_volume_file(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    errno = EISDIR;
    return false;
}

std::string last_error_text()
{
    return std::strerror(errno);
}

namespace {

// A read blocked in the kernel on a device that does not answer cannot be cancelled here;
// the thread is left to the end of the process.
class NoReadCanceller final : public ReadCanceller {
public:
    void cancel() override {}
};

}  // namespace

std::unique_ptr<ReadCanceller> make_read_canceller() { return std::make_unique<NoReadCanceller>(); }

}  // namespace platform
