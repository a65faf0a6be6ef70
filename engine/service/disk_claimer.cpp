#include "engine/service/disk_claimer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "engine/runtime/privhelper.h"
#include "os/block_device.h"
#include "os/mountinfo.h"
#include "os/sysfs_block.h"
#include "os/udisks.h"
#include "utility/console_log.h"

namespace orvane {

DiskClaimer::DiskClaimer(const std::string& diskPath, const DiskToolSystem& system)
    : diskPath_(diskPath), system_(system)
{
    claim();
}

DiskClaimer::~DiskClaimer()
{
    unclaim();
}

// The descriptor, or -1 with errno.
int DiskClaimer::openExclusive()
{
    int fd = ::open(diskPath_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd == -1 && errno == EACCES && ovprivhelper_is_started())
        fd = ovprivhelper_open(diskPath_.c_str(), O_RDONLY | O_EXCL, 0);
    if (fd == -1 && errno == EACCES) {
        // A user without rights on the node claims it the way a format gets
        // its disk: the desktop's disk service opens it exclusively once
        // polkit agrees (it may ask the user). The claim is for writing.
        std::string error;
        fd = os::udisks_open_device_for_writing(diskPath_, O_EXCL, error);
        if (fd == -1) {
            failure_ = "this user may not open " + diskPath_ + (error.empty() ? "" : " (" + error + ")") +
                       "; an administrator's polkit rule allowing the disk service's open-device action, "
                       "or running as root, would allow it";
            errno = EACCES;
        }
    }
    return fd;
}

bool DiskClaimer::claim()
{
    if (claimed_)
        return true;
    failure_.clear();
    log::print(6, "***** Claiming disk ****");

    // Only a whole disk can be claimed: the claim has to cover every
    // partition on it.
    const std::string& sys = system_.tables.sysRoot;
    os::BlockDeviceInfo info;
    const std::string name = os::block_device_name(diskPath_, sys);
    if (name.empty() || !os::block_device_info(name, info, sys) || info.isPartition || info.wholeDisk != name) {
        log::print(3, "Couldn't make disk for %s", diskPath_);
        return false;
    }

    // Nothing of the running system's disk is unmounted or held, through
    // whatever layers it lies below.
    std::string refusal;
    if (!checkDiskForRewrite(diskPath_, refusal, &identity_, system_)) {
        failure_ = diskToolReason(refusal);
        log::print(3, "Couldn't claim %s: %s", diskPath_, failure_);
        return false;
    }

    int fd = openExclusive();
    if (fd == -1 && errno == EBUSY) {
        // A mounted partition holds the disk. The disk tool refuses disks of
        // the running system before it unmounts anything, and a disk other
        // than the one just checked.
        DiskToolSystem checked = system_;
        checked.expect = identity_;
        std::string output;
        if (runDiskTool({"unmountDisk", diskPath_}, output, checked) != 0) {
            failure_ = diskToolReason(output);
            log::print(3, "Couldn't claim %s: %s", diskPath_, failure_);
            return false;
        }
        fd = openExclusive();
    }
    if (fd == -1) {
        if (failure_.empty())
            failure_ = errno == EBUSY ? busyReason() : diskPath_ + ": " + std::strerror(errno);
        log::print(3, "Couldn't claim %s: %s", diskPath_, failure_);
        return false;
    }
    if (!descriptorIsDisk(fd, identity_)) {
        ::close(fd);
        failure_ = diskPath_ + " is no longer the disk that was checked";
        return false;
    }
    fd_ = fd;
    claimed_ = true;
    return true;
}

// What holds the disk when nothing of it could be unmounted any more: a
// volume of it still mounted (mounted again meanwhile, or in a way the
// unmount does not see), a device built on it, else some program.
std::string DiskClaimer::busyReason() const
{
    const std::string& sys = system_.tables.sysRoot;
    const std::string disk = os::block_device_name(diskPath_, sys);
    std::vector<std::string> members{disk};
    for (const std::string& p : os::partitions_of(disk, sys))
        members.push_back(p);
    std::vector<os::MountEntry> table;
    os::read_mountinfo(system_.tables.mountinfo, table);
    for (const std::string& m : members) {
        os::BlockDeviceInfo info;
        if (!os::block_device_info(m, info, sys))
            continue;
        for (const os::MountEntry& e : table)
            if (e.major == info.major && e.minor == info.minor)
                return "the volume at " + e.mountPoint + " is still mounted from " + diskPath_;
        if (!info.holders.empty())
            return "/dev/" + info.holders.front() + " is built on " + (m == disk ? diskPath_ : "/dev/" + m);
    }
    return diskPath_ + " is in use by another program";
}

uint64_t DiskClaimer::size() const
{
    if (!claimed_)
        return 0;
    const int64_t bytes = os::device_size_bytes(fd_);
    return bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
}

void DiskClaimer::unclaim()
{
    if (!claimed_)
        return;
    log::print(6, "***** Unclaiming disk ****");
    claimed_ = false;
    ::close(fd_);
    fd_ = -1;
}

}  // namespace orvane
