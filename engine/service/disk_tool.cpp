#include "engine/service/disk_tool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#include "engine/service/erase_image.h"
#include "os/block_device.h"
#include "os/mountinfo.h"
#include "os/sysfs_block.h"
#include "os/udisks.h"
#include "utility/fs.h"
#include "utility/process.h"

// <linux/fs.h> clashes with <sys/mount.h>; the disk sequence number's
// request as the kernel defines it.
#ifndef BLKGETDISKSEQ
#define BLKGETDISKSEQ _IOR(0x12, 128, uint64_t)
#endif

namespace orvane {

namespace {

int fail(std::string& output, const std::string& text)
{
    output = "Error: " + text + "\n";
    return 1;
}

bool direct_rights(const DiskToolSystem& system)
{
    return system.privileged < 0 ? ::geteuid() == 0 : system.privileged != 0;
}

// The disk sysfs shows under this name now.
DiskIdentity sysfs_identity(const std::string& name, const std::string& sys)
{
    DiskIdentity id;
    os::BlockDeviceInfo info;
    if (!os::block_device_info(name, info, sys))
        return id;
    id.number = makedev(info.major, info.minor);
    std::ifstream in(sys + "/class/block/" + name + "/diskseq");
    uint64_t sequence = 0;
    if (in >> sequence)
        id.sequence = sequence;
    return id;
}

bool same_disk(const DiskIdentity& a, const DiskIdentity& b)
{
    return a.number == b.number && a.sequence == b.sequence;
}

std::string not_checked_disk(const std::string& device)
{
    return device + " is no longer the disk that was checked";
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
    if (os::disk_holds_system_volume(name, homeOf(system), system.tables))
        return fail(output, device + " holds a volume of the running system");
    if (system.expect.known() && !same_disk(sysfs_identity(name, sys), system.expect))
        return fail(output, not_checked_disk(device));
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
    // A table that cannot be read is no proof that nothing is mounted.
    std::vector<os::MountEntry> table;
    if (!os::read_mountinfo(system.tables.mountinfo, table))
        return fail(output, "cannot read the mount table " + system.tables.mountinfo);
    std::reverse(table.begin(), table.end());
    const bool direct = direct_rights(system);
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

// Waits until the kernel shows the disk's first partition; its node, or
// empty after a while.
std::string wait_for_partition(const std::string& disk, const std::string& sys)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        for (const std::string& p : os::partitions_of(disk, sys)) {
            os::BlockDeviceInfo info;
            if (os::block_device_info(p, info, sys) && info.partitionNumber == 1)
                return "/dev/" + p;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::string();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The disk's first partition once the kernel shows it, opened for writing
// (shared: its maker takes it for itself) and checked to be a partition of
// the disk with that identity: the node's number is the one sysfs gives the
// partition, and the disk sequence it reports is the disk's. -1 when none
// appears in time.
int open_new_partition(const std::string& disk, const DiskIdentity& identity, const std::string& sys)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        for (const std::string& p : os::partitions_of(disk, sys)) {
            os::BlockDeviceInfo info;
            if (!os::block_device_info(p, info, sys) || info.partitionNumber != 1 || info.wholeDisk != disk)
                continue;
            const int fd = ::open(("/dev/" + p).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0)
                continue;
            struct stat st {};
            uint64_t sequence = 0;
            if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) &&
                st.st_rdev == makedev(info.major, info.minor) && same_disk(sysfs_identity(disk, sys), identity) &&
                (identity.sequence == 0 ||
                 (::ioctl(fd, BLKGETDISKSEQ, &sequence) == 0 && sequence == identity.sequence)))
                return fd;
            ::close(fd);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The disk a descriptor is open on now.
DiskIdentity descriptor_identity(int fd)
{
    DiskIdentity id;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
        return id;
    id.number = st.st_rdev;
    uint64_t sequence = 0;
    if (::ioctl(fd, BLKGETDISKSEQ, &sequence) == 0)
        id.sequence = sequence;
    return id;
}

// How a tool is handed a descriptor of ours: it opens this very node.
std::string fd_path(int fd)
{
    return "/dev/fd/" + std::to_string(fd);
}

// The partition table re-read by partx on the disk open in fd.
bool partx_update(int fd, const DiskToolPrograms& programs, std::string& error, bool* leftBehind = nullptr)
{
    return runToolStep(programs.partx, {"-u", fd_path(fd)}, nullptr, error, programs.tableLimit, {fd}, leftBehind);
}

// The whole disk's node opened for writing, by itself: only a block device
// with the number sysfs gives the disk (and, when the caller checked one,
// that very disk). -1 with errno.
int open_disk_node(const std::string& device, const std::string& disk, const DiskToolSystem& system)
{
    const std::string& sys = system.tables.sysRoot;
    os::BlockDeviceInfo info;
    if (!os::block_device_info(disk, info, sys)) {
        errno = ENODEV;
        return -1;
    }
    // A disk that has just appeared or changed is read for a moment by the
    // system's probers (udev, the desktop's disk service, our own media
    // layer), which makes the exclusive open fail with EBUSY: a few tries.
    int fd = -1;
    for (int tries = 0;; ++tries) {
        fd = ::open(device.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
        if (fd >= 0 || errno != EBUSY || tries == 40)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != makedev(info.major, info.minor) ||
        (system.expect.known() && !descriptorIsDisk(fd, system.expect))) {
        ::close(fd);
        errno = ENODEV;
        return -1;
    }
    return fd;
}

// What the new table and file system will be, made and checked before the
// disk is written: a tool missing or refusing (a label too long, a disk too
// small) stops the erase here. As root a disk whose sectors are not 512
// bytes is formatted by the tools on the device itself; what they will be
// asked (the size, the label) is still tried in a file first, and nothing
// is kept (prepared false).
bool prepare_erase(int fd, const std::string& fs, const std::string& label, const std::string& scheme, bool direct,
                   EraseImage& image, bool& prepared, std::string& output)
{
    prepared = false;
    const int64_t size = os::device_size_bytes(fd);
    const int sectorSize = os::device_block_size(fd);
    std::string error;
    if (size <= 0 || sectorSize <= 0) {
        fail(output, std::string("cannot read the disk's size: ") + std::strerror(errno));
        return false;
    }
    const bool trial = direct && sectorSize != 512;
    if (!image.prepare(fs, label, scheme, static_cast<uint64_t>(size), trial ? 512 : sectorSize, error)) {
        fail(output, error);
        return false;
    }
    prepared = !trial;
    return true;
}

// The disk open for writing the way the erase will write it: as root its
// node; otherwise the node for a user allowed to write it, else a
// descriptor from the desktop's disk service (polkit may ask the user).
int open_for_erase(const std::string& device, const std::string& disk, const DiskToolSystem& system,
                   std::string& output)
{
    int fd = -1;
    std::string error;
    if (direct_rights(system)) {
        fd = open_disk_node(device, disk, system);
        if (fd < 0)
            fail(output, errno == ENODEV && system.expect.known()
                             ? not_checked_disk(device)
                             : "cannot open " + device + " for writing: " + std::strerror(errno));
        return fd;
    }
    if (system.privileged < 0)
        fd = open_disk_node(device, disk, system);
    if (fd < 0)
        fd = os::udisks_open_device_for_writing(disk, O_EXCL, error);
    if (fd < 0) {
        fail(output, "cannot open " + device + " for writing: " + error);
        return fd;
    }
    if (system.expect.known() && !descriptorIsDisk(fd, system.expect)) {
        ::close(fd);
        fail(output, not_checked_disk(device));
        return -1;
    }
    return fd;
}

// Without root: the disk's descriptor comes from the desktop's disk service
// (polkit may ask the user), or from the node itself for a user allowed to
// write it; the new table and file system go through it, and the service
// has the kernel read the table again.
int erase_through_descriptor(const std::string& fs, const std::string& label, const std::string& scheme,
                             const std::string& device, const std::string& disk, const DiskToolSystem& system,
                             std::string& output)
{
    const int fd = open_for_erase(device, disk, system, output);
    if (fd < 0)
        return 1;
    EraseImage image;
    bool prepared = false;
    if (!prepare_erase(fd, fs, label, scheme, false, image, prepared, output)) {
        ::close(fd);
        return 1;
    }
    std::string error;
    const bool written = image.writeTo(fd, error);
    ::close(fd);
    if (!written)
        return fail(output, error);
    // The table and file system are on the disk now; without a re-read the
    // system sees them when the card next appears.
    std::string ignored;
    if (os::udisks_rescan(disk, ignored))
        wait_for_partition(disk, system.tables.sysRoot);
    output.clear();
    return 0;
}

// As root: the tools write the disk and its new partition themselves. They
// are handed the checked disk itself, a descriptor of ours as /dev/fd/N,
// never its path; what the kernel puts behind a node can still change (a
// card swapped in its reader, a loop device bound again), so the disk's
// identity is checked again after each tool and a change ends the erase
// before anything more is written. When a step fails after the table was
// written, the prepared table and file system are written through the
// whole disk instead, so the card is never left without a file system.
int erase_directly(const std::string& fs, const std::string& label, const std::string& scheme,
                   const std::string& device, const std::string& disk, const DiskToolSystem& system,
                   std::string& output)
{
    EraseImage image;
    bool prepared = false;
    DiskIdentity identity;
    int fd = -1;
    {
        const int held = open_for_erase(device, disk, system, output);
        if (held < 0)
            return 1;
        const bool checked = prepare_erase(held, fs, label, scheme, true, image, prepared, output);
        identity = descriptor_identity(held);
        // sfdisk refuses a disk someone holds exclusively: the tools get a
        // shared descriptor of the node just checked.
        if (checked)
            fd = ::open(fd_path(held).c_str(), O_RDWR | O_CLOEXEC);
        ::close(held);
        if (!checked)
            return 1;
        if (fd < 0 || !identity.known() || !descriptorIsDisk(fd, identity)) {
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            return fail(output, fd < 0 ? "cannot open " + device + " again: " + std::strerror(error)
                                       : not_checked_disk(device));
        }
    }
    const DiskToolPrograms programs = diskToolPrograms();
    bool leftBehind = false;  // a tool that did not go may still write
    auto finish = [&](int status) {
        ::close(fd);
        return status;
    };

    std::string error;
    const std::string script = eraseTableScript(fs, scheme);
    bool made = runToolStep(programs.sfdisk, {"--wipe", "always", "--wipe-partitions", "always", fd_path(fd)},
                            &script, error, programs.tableLimit, {fd}, &leftBehind);
    if (made && !leftBehind && descriptorIsDisk(fd, identity)) {
        // sfdisk's own re-read does not always bring the partition up; a
        // partx that fails is not a failure while the partition appears.
        std::string ignored;
        partx_update(fd, programs, ignored, &leftBehind);
        const int partition = !leftBehind && descriptorIsDisk(fd, identity)
                                  ? open_new_partition(disk, identity, system.tables.sysRoot)
                                  : -1;
        if (leftBehind) {
            error = ignored;
        } else if (partition < 0) {
            error = "the new partition of " + device + " did not appear";
        } else {
            std::vector<std::string> mkfs;
            if (fs == "fat32") {
                mkfs = {"-F", "32"};
                if (!label.empty())
                    mkfs.insert(mkfs.end(), {"-n", label});
            } else if (!label.empty()) {
                mkfs = {"-L", label};
            }
            mkfs.push_back(fd_path(partition));
            made = runToolStep(fs == "fat32" ? programs.mkfsVfat : programs.mkfsExfat, mkfs, nullptr, error,
                               programs.formatLimit, {partition}, &leftBehind);
            ::close(partition);
            if (made && descriptorIsDisk(fd, identity)) {
                output.clear();
                return finish(0);
            }
        }
    }
    // Another disk behind the node by now: not a byte more for it.
    if (!descriptorIsDisk(fd, identity))
        return finish(fail(output, not_checked_disk(device)));
    if (!prepared || leftBehind)
        return finish(fail(output, error));
    std::string again;
    // Only while nothing else holds the disk: a volume the system mounted
    // meanwhile must not be written under it.
    DiskToolSystem checked = system;
    checked.expect = identity;
    const int whole = open_disk_node(fd_path(fd), disk, checked);
    if (whole < 0)
        return finish(fail(output, error + "; cannot open " + device + " again: " + std::strerror(errno)));
    const bool written = image.writeTo(whole, again);
    ::close(whole);
    if (!written)
        return finish(fail(output, error + "; " + again));
    std::string ignored;
    partx_update(fd, programs, ignored);
    output.clear();
    return finish(0);
}

// The arguments of eraseDisk and checkEraseDisk, and what can be told of
// them without the disk: a whole disk, not the running system's, the tools.
int erase_arguments(const std::vector<std::string>& args, const DiskToolSystem& system, std::string& disk,
                    std::string& output)
{
    if (args.size() != 5)
        return fail(output, args[0] + " takes a file system, a label, a scheme and a device");
    const std::string& fs = args[1];
    const std::string& scheme = args[3];
    if (fs != "fat32" && fs != "exfat")
        return fail(output, "unsupported file system " + fs);
    if (scheme != "MBRFormat" && scheme != "GPTFormat")
        return fail(output, "unsupported partition scheme " + scheme);
    if (int status = whole_disk(args[4], system, false, disk, output))
        return status;
    if (!eraseToolsPresent(fs, output))
        return 1;
    return 0;
}

int erase_disk(const std::vector<std::string>& args, std::string& output, const DiskToolSystem& system)
{
    std::string disk;
    if (int status = erase_arguments(args, system, disk, output))
        return status;
    const std::string& fs = args[1];
    const std::string& label = args[2];
    const std::string& scheme = args[3];
    const std::string& device = args[4];
    if (int status = unmount_all(disk, system, output))
        return status;
    if (direct_rights(system))
        return erase_directly(fs, label, scheme, device, disk, system, output);
    return erase_through_descriptor(fs, label, scheme, device, disk, system, output);
}

// Everything eraseDisk checks before it writes, writing nothing: a caller
// that clears the disk first (a secure format) asks this before it does.
int check_erase_disk(const std::vector<std::string>& args, std::string& output, const DiskToolSystem& system)
{
    std::string disk;
    if (int status = erase_arguments(args, system, disk, output))
        return status;
    const int fd = open_for_erase(args[4], disk, system, output);
    if (fd < 0)
        return 1;
    EraseImage image;
    bool prepared = false;
    const bool checked = prepare_erase(fd, args[1], args[2], args[3], direct_rights(system), image, prepared, output);
    ::close(fd);
    if (!checked)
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

namespace {

std::mutex g_defaultMutex;
DiskToolSystem g_default;

}  // namespace

DiskToolSystem defaultDiskToolSystem()
{
    std::lock_guard<std::mutex> lock(g_defaultMutex);
    return g_default;
}

void setDefaultDiskToolSystemForTests(const DiskToolSystem& system)
{
    std::lock_guard<std::mutex> lock(g_defaultMutex);
    g_default = system;
}

bool eraseToolsPresent(const std::string& fileSystem, std::string& output)
{
    output.clear();
    const DiskToolPrograms programs = diskToolPrograms();
    for (const std::string& tool :
         {programs.sfdisk, programs.partx, fileSystem == "exfat" ? programs.mkfsExfat : programs.mkfsVfat})
        if (::access(tool.c_str(), X_OK) != 0) {
            fail(output, tool + " is not installed");
            return false;
        }
    return true;
}

bool diskToolMakesVolume(const std::string& fileSystem, std::string& output)
{
    output.clear();
    refuse_file_system(fileSystem, output);
    return false;
}

bool rereadPartitionTable(const std::string& device, std::string& output, const DiskToolSystem& system)
{
    output.clear();
    std::string error;
    if (direct_rights(system)) {
        const DiskToolPrograms programs = diskToolPrograms();
        if (runToolStep(programs.partx, {"-u", device}, nullptr, error, programs.tableLimit))
            return true;
    } else if (os::udisks_rescan(device, error)) {
        return true;
    }
    fail(output, "cannot re-read the partition table of " + device + ": " + error);
    return false;
}

std::string homeOf(const DiskToolSystem& system)
{
    if (!system.tables.home.empty())
        return system.tables.home;
    return user_home_directory().str();
}

std::string diskToolReason(const std::string& output)
{
    const char* const blanks = " \t\r\n";
    const size_t a = output.find_first_not_of(blanks);
    if (a == std::string::npos)
        return std::string();
    std::string reason = output.substr(a, output.find_last_not_of(blanks) - a + 1);
    if (reason.rfind("Error: ", 0) == 0)
        reason.erase(0, 7);
    return reason;
}

bool checkDiskForRewrite(const std::string& device, std::string& output, DiskIdentity* identity,
                         const DiskToolSystem& system)
{
    output.clear();
    std::string name;
    if (whole_disk(device, system, false, name, output) != 0)
        return false;
    if (identity) {
        *identity = sysfs_identity(name, system.tables.sysRoot);
        if (!identity->known()) {
            fail(output, device + " is not a whole disk");
            return false;
        }
    }
    return true;
}

std::function<int(const std::vector<std::string>& args, std::string& output)> diskToolFor(
    const DiskIdentity& checked)
{
    DiskToolSystem system = defaultDiskToolSystem();
    system.expect = checked;
    return [system](const std::vector<std::string>& args, std::string& output) {
        return runDiskTool(args, output, system);
    };
}

bool descriptorIsDisk(int fd, const DiskIdentity& identity)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != identity.number)
        return false;
    if (identity.sequence == 0)
        return true;
    uint64_t sequence = 0;
    return ::ioctl(fd, BLKGETDISKSEQ, &sequence) == 0 && sequence == identity.sequence;
}

int runDiskTool(const std::vector<std::string>& args, std::string& output, const DiskToolSystem& system)
{
    output.clear();
    if (args.empty())
        return fail(output, "no command");
    if (args[0] == "eraseDisk")
        return erase_disk(args, output, system);
    if (args[0] == "checkEraseDisk")
        return check_erase_disk(args, output, system);
    if (args[0] == "unmountDisk")
        return unmount_disk(args, output, system);
    if (args[0] == "partitionDisk")
        return partition_disk(args, output);
    if (args[0] == "eraseVolume")
        return erase_volume(args, output);
    return fail(output, "unknown command " + args[0]);
}

}  // namespace orvane
