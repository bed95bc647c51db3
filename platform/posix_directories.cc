// The platform layer on Linux and other POSIX systems: directories: their entries, the identity of
// files in them, and the lock of a directory for one run.
#include "platform/platform.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct DirectoryLock {
    int fd;         // the locked directory
    int legacy_fd;  // the lock file of an older version of the tool, locked as well; -1 when there is none
};

namespace platform {

namespace {

// Wildcard match where '?' stands for exactly one byte, '*' for any run of bytes, and every other byte for itself.
bool matches_pattern(const char* name, const char* pattern)
{
    for (; *pattern != '\0'; ++name, ++pattern) {
        if (*pattern == '*') {
            for (const char* rest = name;; ++rest) {
                if (matches_pattern(rest, pattern + 1)) return true;
                if (*rest == '\0') return false;
            }
        }
        if (*name == '\0') return false;
        if (*pattern != '?' && *pattern != *name) return false;
    }
    return *name == '\0';
}

}  // namespace

std::vector<std::string> find_entries(const std::string& dir, const char* pattern)
{
    std::vector<std::string> names;
    DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
    if (listing == nullptr) return names;
    while (const dirent* entry = ::readdir(listing))
        if (matches_pattern(entry->d_name, pattern)) names.emplace_back(entry->d_name);
    ::closedir(listing);
    return names;
}

bool is_directory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Tries once, without waiting, to take the exclusive lock of the open descriptor `fd`.
LockResult lock_now(int fd)
{
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return LockResult::locked;
    return errno == EWOULDBLOCK ? LockResult::busy : LockResult::unavailable;
}

// Opens the lock file `name` in `dir` that an older version of the tool left, without creating it;
// -1 when there is none or it is no regular file.
int open_legacy_lock_file(const std::string& dir, const std::string& name)
{
    const int fd = ::open(path_in_directory(dir, name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    ::close(fd);
    return -1;
}

}  // namespace

LockResult try_lock_directory(const std::string& dir, const std::string& name, DirectoryLock*& lock)
{
    lock = nullptr;
    // The directory itself is locked, so that the lock leaves no file behind.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return LockResult::unavailable;
    const LockResult result = lock_now(fd);
    if (result != LockResult::locked) {
        ::close(fd);
        return result;
    }
    // Older versions locked the file `name` instead and left it in place. Where it is there, it is locked
    // too, so that a run of such a version still working here is waited for; the file is never removed,
    // since it cannot be told for certain that no such run is about to take it.
    int legacy_fd = open_legacy_lock_file(dir, name);
    if (legacy_fd >= 0) {
        const LockResult legacy = lock_now(legacy_fd);
        if (legacy != LockResult::locked) {
            ::close(legacy_fd);
            legacy_fd = -1;
        }
        if (legacy == LockResult::busy) {
            ::close(fd);
            return LockResult::busy;
        }
    }
    lock = new DirectoryLock{fd, legacy_fd};
    return LockResult::locked;
}

void release_directory_lock(DirectoryLock* lock)
{
    if (lock == nullptr) return;
    if (lock->legacy_fd >= 0) ::close(lock->legacy_fd);
    ::close(lock->fd);
    delete lock;
}

bool file_identity(const std::string& path, FileIdentity& identity)
{
    struct stat st {};
    if (::stat(path.empty() ? "." : path.c_str(), &st) != 0) return false;
    identity.volume = static_cast<std::uint64_t>(st.st_dev);
    identity.index = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

bool same_entry_name(const std::string& a, const std::string& b)
{
    return a == b;
}

}  // namespace platform
