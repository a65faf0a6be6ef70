/*
 * Answers questions about block devices by reading sysfs afresh on each call, with no state kept
 * between calls. Paths and device numbers are reduced to a kernel name, and class/block/<name> is
 * then resolved to the device's real folder. That folder's attribute files describe the device,
 * and its place in the tree tells the disk it belongs to and the bus it hangs on. partitions_of
 * and block_logical_block_size build on block_device_info, while the path and bus questions work
 * on the resolved folder directly.
 */
#include "os/sysfs_block.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace os {

namespace {

bool read_line(const std::string& path, std::string& out)
{
    std::ifstream in(path);
    return static_cast<bool>(std::getline(in, out));
}

template <typename T>
bool read_number(const std::string& path, T& out)
{
    // Extraction stops at the newline sysfs adds. When the file cannot be opened, out keeps the
    // caller's value.
    std::ifstream in(path);
    return static_cast<bool>(in >> out);
}

std::string real_path(const std::string& p)
{
    char buf[PATH_MAX];
    // Resolves every link and needs the whole path to exist; an empty result stands for any
    // failure.
    if (!realpath(p.c_str(), buf))
        return std::string();
    return buf;
}

std::string base_name(const std::string& p)
{
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string dir_name(const std::string& p)
{
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

std::vector<std::string> entries_of(const std::string& folder)
{
    // A folder that cannot be opened gives the same empty list as one without entries.
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d)
        return names;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::string block_name_from_path(const std::string& devicePath)
{
    std::string resolved = real_path(devicePath);
    // A node that is gone still gives a name: "/dev/sdb1" yields "sdb1".
    if (resolved.empty())
        resolved = devicePath;
    const std::string prefix = "/dev/";
    if (resolved.compare(0, prefix.size(), prefix) != 0 || resolved.size() == prefix.size())
        return std::string();
    std::string name = resolved.substr(prefix.size());
    // Kernel names hold "!" where a device name has "/" (cciss!c0d0).
    std::replace(name.begin(), name.end(), '/', '!');
    return name;
}

std::string block_device_name(const std::string& device, const std::string& sysRoot, bool* notBlock)
{
    if (notBlock)
        *notBlock = false;
    // Text without a slash is taken as a kernel name and returned without asking sysfs.
    if (device.find('/') == std::string::npos)
        return device;
    struct stat st {};
    // stat follows links, so a link to a node gives the number of the node itself.
    if (::stat(device.c_str(), &st) == 0) {
        if (!S_ISBLK(st.st_mode)) {
            if (notBlock)
                *notBlock = true;
            return std::string();
        }
        return block_name_for_devnum(st.st_rdev, sysRoot);
    }
    return block_name_from_path(device);
}

bool block_device_info(const std::string& name, BlockDeviceInfo& info, const std::string& sysRoot)
{
    // The name becomes one path component, so anything that could lead out of class/block is
    // refused.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    std::string entry = sysRoot + "/class/block/" + name;
    std::string dir = real_path(entry);
    if (dir.empty())
        return false;
    // Reset only once the entry is found: a failed call leaves the caller's info untouched, and a
    // reused one carries nothing over.
    info = BlockDeviceInfo();
    info.name = name;
    std::string dev;
    if (read_line(dir + "/dev", dev)) {
        unsigned ma = 0, mi = 0;
        // Both numbers must parse, as in "8:17"; otherwise major and minor stay 0.
        if (sscanf(dev.c_str(), "%u:%u", &ma, &mi) == 2) {
            info.major = ma;
            info.minor = mi;
        }
    }
    read_number(dir + "/size", info.sizeSectors);
    int ro = 0;
    if (read_number(dir + "/ro", ro))
        info.readOnly = ro != 0;
    int partition = 0;
    // Only a partition's folder has this file, so a failed read means a whole disk.
    if (read_number(dir + "/partition", partition) && partition > 0) {
        info.isPartition = true;
        info.partitionNumber = partition;
        read_number(dir + "/start", info.startSector);
        // A partition's folder sits inside its disk's folder.
        info.wholeDisk = base_name(dir_name(dir));
    } else {
        info.wholeDisk = name;
    }
    int removable = 0;
    // Read through wholeDisk because the attribute belongs to the disk; for sdb1 this is sdb's
    // file.
    if (read_number(sysRoot + "/class/block/" + info.wholeDisk + "/removable", removable))
        info.removable = removable != 0;
    // The kernel ends the path with a newline; a path can hold blanks.
    read_line(dir + "/loop/backing_file", info.backingFile);
    info.holders = entries_of(dir + "/holders");
    info.slaves = entries_of(dir + "/slaves");
    return true;
}

std::string block_name_for_devnum(dev_t devnum, const std::string& sysRoot)
{
    // sysfs keeps a link per device number, such as dev/block/8:17, whose target folder bears the
    // kernel name.
    std::string link =
        sysRoot + "/dev/block/" + std::to_string(major(devnum)) + ":" + std::to_string(minor(devnum));
    std::string dir = real_path(link);
    return dir.empty() ? std::string() : base_name(dir);
}

std::vector<std::string> list_block_devices(const std::string& sysRoot)
{
    return entries_of(sysRoot + "/class/block");
}

std::vector<std::string> partitions_of(const std::string& disk, const std::string& sysRoot)
{
    // Pairs sort by number first, which puts sda2 before sda10; sorting by name would swap them.
    std::vector<std::pair<int, std::string>> found;
    for (const std::string& n : list_block_devices(sysRoot)) {
        BlockDeviceInfo info;
        if (block_device_info(n, info, sysRoot) && info.isPartition && info.wholeDisk == disk)
            found.emplace_back(info.partitionNumber, n);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found)
        out.push_back(f.second);
    return out;
}

std::string block_sysfs_path(const std::string& name, const std::string& sysRoot)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::string();
    std::string dir = real_path(sysRoot + "/class/block/" + name);
    // The root is resolved too, so that real paths are compared with each other. The added "/"
    // keeps "/sys" from matching "/sysother".
    std::string root = real_path(sysRoot);
    if (dir.empty() || root.empty() || dir.size() <= root.size() || dir.compare(0, root.size() + 1, root + "/") != 0)
        return std::string();
    // Keeps the leading slash: root "/sys" and folder "/sys/devices/x/block/sdb" give
    // "/devices/x/block/sdb".
    return dir.substr(root.size());
}

uint32_t block_logical_block_size(const std::string& name, const std::string& sysRoot)
{
    BlockDeviceInfo info;
    uint32_t size = 0;
    // The queue folder belongs to the disk, hence wholeDisk. A size of 0 counts as no answer, so
    // callers can divide by the result.
    if (!block_device_info(name, info, sysRoot) ||
        !read_number(sysRoot + "/class/block/" + info.wholeDisk + "/queue/logical_block_size", size) || size == 0)
        return 512;
    return size;
}

bool disk_on_usb_or_mmc(const std::string& disk, const std::string& sysRoot)
{
    if (disk.empty() || disk.find('/') != std::string::npos || disk == "." || disk == "..")
        return false;
    std::string dir = real_path(sysRoot + "/class/block/" + disk);
    // The climb stops at this folder; a disk that lies outside it answers false.
    const std::string devices = real_path(sysRoot + "/devices");
    if (dir.empty() || devices.empty())
        return false;
    // Each device folder names its bus or class in its "subsystem" link; a
    // path name alone could be anything a driver chose.
    while (dir.size() > devices.size() && dir.compare(0, devices.size() + 1, devices + "/") == 0) {
        // A folder without the link gives an empty name and the climb goes on to its parent.
        std::string subsystem = base_name(real_path(dir + "/subsystem"));
        if (subsystem == "usb" || subsystem == "mmc" || subsystem == "mmc_host")
            return true;
        dir = dir_name(dir);
    }
    return false;
}

}  // namespace os
