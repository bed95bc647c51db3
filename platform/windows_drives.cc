// The platform layer on Windows: the drives of the machine, and the device that a card or a
// directory lies on.
#include "platform/platform.h"
#include "platform/wide_text.h"
#include "platform/windows_common.h"

#include <cwchar>

#include <windows.h>
// After windows.h, whose types it takes.
#include <winioctl.h>

namespace platform {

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

// The name of the physical drive `path` names (\\.\PhysicalDriveN in any case) as the drive list
// gives it, in `name`; false when `path` names none.
bool physical_drive_name(const std::string& path, std::string& name)
{
    const std::string prefix = "\\\\.\\PhysicalDrive";
    if (path.size() <= prefix.size() || path.size() > prefix.size() + 3) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(path[i]) != lower(prefix[i])) return false;
    for (std::size_t i = prefix.size(); i < path.size(); ++i)
        if (path[i] < '0' || path[i] > '9') return false;
    name = prefix + path.substr(prefix.size());
    return true;
}

}  // namespace

bool card_device(const std::string& path, StorageDevice& device)
{
    // A whole disk is the device its name tells. A directory's device is a volume, never named so, so no
    // output is refused as lying on the disk.
    std::string disk;
    if (physical_drive_name(path, disk)) {
        device.device = disk;
        device.disk.clear();
        return true;
    }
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
