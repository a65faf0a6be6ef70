// Mounted volumes from the kernel's mount table: only mounts of block
// devices count as local volumes (network shares, pseudo and memory file
// systems have no device node), sizes come from statfs, and sysfs names the
// whole disk under a partition.

#include "engine/media/volume.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include "os/child_call.h"
#include "os/diagnostics.h"
#include "os/mountinfo.h"
#include "os/sysfs_block.h"

namespace orvane {

namespace {

std::string last_component(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The device node of a kernel name ("cciss!c0d0" lives at /dev/cciss/c0d0).
std::string device_node(std::string kernelName)
{
    std::replace(kernelName.begin(), kernelName.end(), '!', '/');
    return "/dev/" + kernelName;
}

// What sysfs knows of a mount's source; false when the source is no block
// device. A source without its own sysfs entry ("/dev/root") is found by the
// device number the mount table gives.
bool source_device(const os::MountEntry& m, const std::string& sysRoot, os::BlockDeviceInfo& info)
{
    if (m.source.compare(0, 5, "/dev/") != 0)
        return false;
    std::string name = os::block_name_from_path(m.source);
    if (!name.empty() && os::block_device_info(name, info, sysRoot))
        return true;
    if (m.major == 0)
        return false;
    name = os::block_name_for_devnum(makedev(m.major, m.minor), sysRoot);
    return !name.empty() && os::block_device_info(name, info, sysRoot);
}

// A mounted card that stopped answering can hold statfs for as long as it
// likes (FAT counts its free clusters on the first call): on a card, a loop
// device or another disk that can go, the call is made by a child process
// where it cannot hold the disk list, and a volume that does not answer has
// no sizes. A fixed disk's is made here, at a fraction of the cost.
constexpr std::chrono::milliseconds kSizesLimit{5000};

void fill_sizes(Volume& v, bool mayStall)
{
    struct statfs st;
    if (mayStall ? !os::statfs_within(v.mountPoint(), kSizesLimit, &st) : ::statfs(v.mountPoint().c_str(), &st) != 0)
        return;
    // f_frsize is the unit the block counts are in; f_bsize only a hint.
    int64_t unit = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
    int64_t total = unit * static_cast<int64_t>(st.f_blocks);
    if (total <= 0)
        return;
    v.setTotalBytes(static_cast<uint64_t>(total));
    v.setUsedBytes(static_cast<uint64_t>(total - unit * static_cast<int64_t>(st.f_bfree)));
}

}  // namespace

int32_t Volume::fsTypeForName(const std::string& name)
{
    static const struct {
        const char* name;
        int32_t type;
    } kTypes[] = {
        {"vfat", FsMsdos},  {"msdos", FsMsdos}, {"exfat", FsExfat}, {"ntfs", FsNtfs},
        {"ntfs3", FsNtfs},  {"fuseblk", FsNtfs}, {"hfsplus", FsHfs}, {"hfs", FsHfs},
    };
    for (const auto& t : kTypes)
        if (name == t.name)
            return t.type;
    return FsOther;
}

void VolumesPlatform_(std::vector<Volume>& list, const VolumeSources& sources)
{
    list.clear();
    for (const os::MountEntry& m : os::read_mountinfo(sources.mountinfo)) {
        if (m.mountPoint == "/dev")
            continue;
        os::BlockDeviceInfo device;
        if (!source_device(m, sources.sysRoot, device))
            continue;
        Volume v;
        v.setMountPoint(m.mountPoint);
        // Desktops mount a card under its label, so the folder's name is
        // what the file manager shows.
        v.setName(m.mountPoint == "/" ? m.mountPoint : last_component(m.mountPoint));
        v.setWholeDiskDevice(device_node(device.wholeDisk));
        v.setPartitionDevice(device_node(device.name));
        int32_t type = Volume::fsTypeForName(m.fsType);
        if (type == Volume::FsOther)
            debugLog("%s: Unknown fs type name: %s", "VolumesPlatform_", m.fsType.c_str());
        v.setFsType(type);
        v.setReadOnly(m.readOnly ? 1 : 0);
        fill_sizes(v, device.removable || device.major == 7 || !device.backingFile.empty() ||
                          os::disk_on_usb_or_mmc(device.wholeDisk, sources.sysRoot));
        const char* icon = device.removable ? "drive-removable-media" : "drive-harddisk";
        v.setIcons(std::make_shared<IconHandle>(icon), std::make_shared<IconHandle>(icon));
        list.push_back(std::move(v));
    }
}

std::vector<Volume> Volume::mountedVolumes(const VolumeSources& sources)
{
    std::vector<Volume> list;
    VolumesPlatform_(list, sources);
    return list;
}

std::string Volume::mountPointForPath(const std::string& path, const VolumeSources& sources)
{
    char resolved[PATH_MAX];
    if (path.empty() || !realpath(path.c_str(), resolved))
        return std::string();
    const std::string p = resolved;
    std::string best;
    for (const os::MountEntry& m : os::read_mountinfo(sources.mountinfo)) {
        const std::string& mp = m.mountPoint;
        bool holds = mp == "/" || p == mp || (p.compare(0, mp.size(), mp) == 0 && p.size() > mp.size() &&
                                              p[mp.size()] == '/');
        if (holds && mp.size() >= best.size())
            best = mp;
    }
    return best;
}

Volume Volume::volumeForPath(const std::string& path, const VolumeSources& sources)
{
    std::string mountPoint = mountPointForPath(path, sources);
    if (mountPoint.empty())
        return Volume();
    for (const Volume& v : mountedVolumes(sources))
        if (v.mountPoint() == mountPoint)
            return v;
    return Volume();
}

}  // namespace orvane
