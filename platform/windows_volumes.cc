// The platform layer on Windows: reading a card volume (a raw volume, a disk or an image file).
#include "platform/platform.h"
#include "platform/windows_common.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <windows.h>
// After windows.h, whose types it takes.
#include <winioctl.h>

namespace platform {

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

}  // namespace

// Asks the open disk or volume `handle` for its geometry, which a handle without read access may ask too;
// false for a file, or where the device does not say.
bool drive_geometry(HANDLE handle, DISK_GEOMETRY_EX& geometry)
{
    DWORD returned = 0;
    return DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof geometry,
                           &returned, nullptr) != 0;
}

namespace {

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

}  // namespace platform
