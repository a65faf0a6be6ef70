#include "engine/service/disk_tool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#include "os/mountinfo.h"
#include "os/sysfs_block.h"
#include "os/udisks.h"
#include "utility/fs.h"
#include "utility/process.h"

namespace orvane {

namespace {

const char* const kSfdisk = "/usr/sbin/sfdisk";
const char* const kPartx = "/usr/bin/partx";
const char* const kMkfsVfat = "/usr/sbin/mkfs.vfat";
const char* const kMkfsExfat = "/usr/sbin/mkfs.exfat";
// Basic data partition: what other systems take for a FAT or exFAT volume.
const char* const kGptDataType = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

int fail(std::string& output, const std::string& text)
{
    output = "Error: " + text + "\n";
    return 1;
}

std::string base_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A tool's terminal output as one line: lines trimmed, empty ones dropped,
// the rest joined by "; ".
std::string one_line(const std::string& text)
{
    std::string out, line;
    auto flush = [&] {
        size_t a = line.find_first_not_of(" \t\r");
        size_t b = line.find_last_not_of(" \t\r");
        if (a != std::string::npos)
            out += (out.empty() ? "" : "; ") + line.substr(a, b - a + 1);
        line.clear();
    };
    for (char c : text) {
        if (c == '\n')
            flush();
        else
            line += c;
    }
    flush();
    return out;
}

// Runs one step; false with the error line in output when it fails.
bool step(const std::string& tool, const std::vector<std::string>& args, const std::string* input, std::string& output)
{
    std::string text;
    int status = input ? Process::run(tool, args, *input, text) : Process::run(tool, args, text);
    if (status == 0)
        return true;
    fail(output, base_name(tool) + " failed (" + std::to_string(status) + "): " + one_line(text));
    return false;
}

std::string home_of(const DiskToolSystem& system)
{
    if (!system.tables.home.empty())
        return system.tables.home;
    return user_home_directory().str();
}

// The whole disk named by device, or a status with the error line.
int whole_disk(const std::string& device, const DiskToolSystem& system, bool partitionAllowed, std::string& name,
               std::string& output)
{
    const std::string& sys = system.tables.sysRoot;
    os::BlockDeviceInfo info;
    // Only a device node's path: the tools would read a bare name relative
    // to the working folder.
    name = device.empty() || device[0] != '/' ? std::string() : os::block_device_name(device, sys);
    if (name.empty() || !os::block_device_info(name, info, sys) || (info.isPartition && !partitionAllowed))
        return fail(output, device + " is not a whole disk");
    name = info.wholeDisk;
    if (os::disk_holds_system_volume(name, home_of(system), system.tables))
        return fail(output, device + " holds a volume of the running system");
    return 0;
}

// Unmounts every mount of the disk and its partitions, newest first.
int unmount_all(const std::string& disk, const DiskToolSystem& system, std::string& output)
{
    const std::string& sys = system.tables.sysRoot;
    std::set<dev_t> numbers;
    std::vector<std::string> members{disk};
    for (const std::string& p : os::partitions_of(disk, sys))
        members.push_back(p);
    for (const std::string& m : members) {
        os::BlockDeviceInfo info;
        if (os::block_device_info(m, info, sys))
            numbers.insert(makedev(info.major, info.minor));
    }
    std::vector<os::MountEntry> table = os::read_mountinfo(system.tables.mountinfo);
    std::reverse(table.begin(), table.end());
    const bool direct = system.privileged < 0 ? ::geteuid() == 0 : system.privileged != 0;
    std::set<std::string> done;
    for (const os::MountEntry& e : table) {
        const dev_t number = makedev(e.major, e.minor);
        if (!numbers.count(number))
            continue;
        if (direct) {
            if (::umount2(e.mountPoint.c_str(), 0) != 0)
                return fail(output, "cannot unmount " + e.mountPoint + ": " + std::strerror(errno));
            continue;
        }
        // The disk service unmounts a device, all its mounts at once.
        const std::string name = os::block_name_for_devnum(number, sys);
        if (!done.insert(name).second)
            continue;
        std::string error;
        if (!os::udisks_unmount(name, error))
            return fail(output, "cannot unmount " + e.mountPoint + ": " + error);
    }
    return 0;
}

// The node of the disk's first partition, once the kernel shows it.
std::string wait_for_partition(const std::string& disk, const std::string& sys)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        for (const std::string& p : os::partitions_of(disk, sys)) {
            os::BlockDeviceInfo info;
            struct stat st {};
            const std::string node = "/dev/" + p;
            if (os::block_device_info(p, info, sys) && info.partitionNumber == 1 &&
                ::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
                st.st_rdev == makedev(info.major, info.minor))
                return node;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::string();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int erase_disk(const std::vector<std::string>& args, std::string& output, const DiskToolSystem& system)
{
    if (args.size() != 5)
        return fail(output, "eraseDisk takes a file system, a label, a scheme and a device");
    const std::string& fs = args[1];
    const std::string& label = args[2];
    const std::string& scheme = args[3];
    const std::string& device = args[4];
    if (fs != "fat32" && fs != "exfat")
        return fail(output, "unsupported file system " + fs);
    if (scheme != "MBRFormat" && scheme != "GPTFormat")
        return fail(output, "unsupported partition scheme " + scheme);

    std::string disk;
    if (int status = whole_disk(device, system, false, disk, output))
        return status;
    if (int status = unmount_all(disk, system, output))
        return status;

    std::string script;
    if (scheme == "MBRFormat")
        script = std::string("label: dos\nstart=1MiB, type=") + (fs == "fat32" ? "c" : "7") + "\n";
    else
        script = std::string("label: gpt\nstart=1MiB, type=") + kGptDataType + "\n";
    if (!step(kSfdisk, {"--wipe", "always", "--wipe-partitions", "always", device}, &script, output))
        return 1;
    // sfdisk's own re-read does not always bring the partition up.
    std::string ignored;
    Process::run(kPartx, {"-u", device}, ignored);
    const std::string partition = wait_for_partition(disk, system.tables.sysRoot);
    if (partition.empty())
        return fail(output, "the new partition of " + device + " did not appear");

    std::vector<std::string> mkfs;
    if (fs == "fat32") {
        mkfs = {"-F", "32"};
        if (!label.empty())
            mkfs.insert(mkfs.end(), {"-n", label});
    } else if (!label.empty()) {
        mkfs = {"-L", label};
    }
    mkfs.push_back(partition);
    if (!step(fs == "fat32" ? kMkfsVfat : kMkfsExfat, mkfs, nullptr, output))
        return 1;
    output.clear();
    return 0;
}

int unmount_disk(const std::vector<std::string>& args, std::string& output, const DiskToolSystem& system)
{
    if (args.size() != 2)
        return fail(output, "unmountDisk takes a device");
    std::string disk;
    if (int status = whole_disk(args[1], system, true, disk, output))
        return status;
    if (int status = unmount_all(disk, system, output))
        return status;
    output.clear();
    return 0;
}

// Journaled HFS+ is the only file system these two are asked for, and no
// maker of it exists here.
int refuse_file_system(const std::string& fs, std::string& output)
{
    if (fs == "JHFS+")
        return fail(output, "JHFS+ is not supported on this system");
    return fail(output, "unsupported file system " + fs);
}

int partition_disk(const std::vector<std::string>& args, std::string& output)
{
    if (args.size() != 7)
        return fail(output, "partitionDisk takes a device, a count, a scheme, a file system, a name and a size");
    return refuse_file_system(args[4], output);
}

int erase_volume(const std::vector<std::string>& args, std::string& output)
{
    if (args.size() != 4)
        return fail(output, "eraseVolume takes a file system, a name and a device");
    return refuse_file_system(args[1], output);
}

}  // namespace

int runDiskTool(const std::vector<std::string>& args, std::string& output, const DiskToolSystem& system)
{
    output.clear();
    if (args.empty())
        return fail(output, "no command");
    if (args[0] == "eraseDisk")
        return erase_disk(args, output, system);
    if (args[0] == "unmountDisk")
        return unmount_disk(args, output, system);
    if (args[0] == "partitionDisk")
        return partition_disk(args, output);
    if (args[0] == "eraseVolume")
        return erase_volume(args, output);
    return fail(output, "unknown command " + args[0]);
}

}  // namespace orvane
