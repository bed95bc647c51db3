// The platform layer on Windows: directories: their entries, the identity of files in them,
// and the lock of a directory for one run.
#include "platform/platform.h"
#include "platform/windows_common.h"

#include <io.h>
#include <windows.h>

struct DirectoryLock {
    HANDLE handle;
};

namespace platform {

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

bool is_directory(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(file_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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

}  // namespace platform
