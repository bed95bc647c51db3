// The platform layer on Linux and other POSIX systems: the drives of the machine, and the device that
// a card or a directory lies on.
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

namespace {

// The first line of the small attribute file `path`, without trailing blanks; empty when it cannot be read.
std::string read_attribute(const std::string& path)
{
    std::string text;
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return text;
    char line[256];
    if (std::fgets(line, sizeof line, file) != nullptr) text = line;
    std::fclose(file);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
    return text;
}

// The device `dev` and, when the system lists it as a partition, the disk it is part of.
StorageDevice storage_device(dev_t dev)
{
    StorageDevice device;
    device.device = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
#ifdef __linux__
    const std::string sys = "/sys/dev/block/" + device.device;
    if (::access((sys + "/partition").c_str(), F_OK) == 0) device.disk = read_attribute(sys + "/../dev");
#endif
    return device;
}

// The names in directory `path`, sorted, without "." and "..".
std::vector<std::string> directory_names(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Fills the size of the block device whose sysfs directory is `sys`: its "size" counts 512-byte units.
void read_block_size(const std::string& sys, DriveInfo& drive)
{
    const std::string size = read_attribute(sys + "/size");
    if (size.empty()) return;
    char* end = nullptr;
    const unsigned long long units = std::strtoull(size.c_str(), &end, 10);
    if (end == size.c_str()) return;
    drive.size_known = true;
    drive.size = units * 512;
}

// The value of hexadecimal digit `c`, or -1.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A name from the mount table or the label links, with their escapes undone: "\040" (octal, the
// mount table's) and "\x20" (hexadecimal, the label links') for a space, and the like.
std::string unescape_name(const std::string& field)
{
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x' && hex_digit(field[i + 2]) >= 0 &&
                   hex_digit(field[i + 3]) >= 0) {
            text += static_cast<char>(hex_digit(field[i + 2]) * 16 + hex_digit(field[i + 3]));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// Where a device's file system is mounted, and as what.
struct Mounts {
    std::vector<std::pair<std::string, std::string>> by_device;  // "major:minor" and mount point, in table order
    std::vector<std::pair<std::string, std::string>> types;      // "major:minor" and file system type
};

// The mount table of this process's view of the system.
Mounts read_mounts()
{
    Mounts mounts;
    FILE* file = std::fopen("/proc/self/mountinfo", "r");
    if (file == nullptr) return mounts;
    char line[4096];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::vector<std::string> fields;
        for (char* field = std::strtok(line, " \n"); field != nullptr; field = std::strtok(nullptr, " \n"))
            fields.emplace_back(field);
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
        mounts.by_device.emplace_back(fields[2], unescape_name(fields[4]));
        mounts.types.emplace_back(fields[2], *(dash + 1));
    }
    std::fclose(file);
    return mounts;
}

// The volume labels the system knows, by device name ("sdb1").
std::vector<std::pair<std::string, std::string>> read_labels()
{
    std::vector<std::pair<std::string, std::string>> labels;
    const std::string dir = "/dev/disk/by-label";
    for (const std::string& label : directory_names(dir)) {
        char target[4096];
        const ssize_t n = ::readlink((dir + "/" + label).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        const char* slash = std::strrchr(target, '/');
        labels.emplace_back(slash != nullptr ? slash + 1 : target, unescape_name(label));
    }
    return labels;
}

// Fills where the block device of sysfs directory `sys` and name `name` is mounted, its file system and label.
void read_mount_details(const std::string& sys, const std::string& name, const Mounts& mounts,
                        const std::vector<std::pair<std::string, std::string>>& labels, DriveInfo& drive)
{
    const std::string device = read_attribute(sys + "/dev");
    for (const auto& [number, point] : mounts.by_device)
        if (!device.empty() && number == device &&
            std::find(drive.mount_points.begin(), drive.mount_points.end(), point) == drive.mount_points.end())
            drive.mount_points.push_back(point);
    for (const auto& [number, type] : mounts.types)
        if (!device.empty() && number == device && drive.file_system.empty()) drive.file_system = type;
    for (const auto& [owner, label] : labels)
        if (owner == name) drive.label = label;
}

}  // namespace

std::vector<DriveInfo> list_drives()
{
    const std::string root = "/sys/block";
    const Mounts mounts = read_mounts();
    const auto labels = read_labels();
    std::vector<DriveInfo> drives;
    for (const std::string& name : directory_names(root)) {
        const std::string sys = root + "/" + name;
        DriveInfo disk;
        disk.path = "/dev/" + name;
        disk.type = "disk";
        read_block_size(sys, disk);
        const std::string removable = read_attribute(sys + "/removable");
        if (!removable.empty()) disk.removable = removable == "1" ? 1 : 0;
        disk.model = read_attribute(sys + "/device/model");
        read_mount_details(sys, name, mounts, labels, disk);
        drives.push_back(disk);
        // A partition is a subdirectory that has a "partition" attribute.
        for (const std::string& part : directory_names(sys)) {
            const std::string part_sys = sys + "/" + part;
            if (read_attribute(part_sys + "/partition").empty()) continue;
            DriveInfo partition;
            partition.path = "/dev/" + part;
            partition.type = "partition";
            read_block_size(part_sys, partition);
            partition.removable = disk.removable;
            read_mount_details(part_sys, part, mounts, labels, partition);
            drives.push_back(partition);
        }
    }
    return drives;
}

bool card_device(const std::string& path, StorageDevice& device)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    device = storage_device(st.st_rdev);
    return true;
}

bool directory_device(const std::string& dir, StorageDevice& device)
{
    struct stat st {};
    if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return false;
    device = storage_device(st.st_dev);
    return true;
}

}  // namespace platform
