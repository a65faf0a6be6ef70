#pragma once
// OV::Volume: one mounted local file system (a mount whose source is a block
// device) with its place, name, type, sizes and the device nodes of its
// partition and whole disk; the engine copies these into its disk list and
// finds by them the volume that holds a path.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utility/icon_handle.h"

namespace orvane {

// Where the mount table and the block-device tree are read; tests point
// them at fixtures.
struct VolumeSources {
    std::string mountinfo = "/proc/self/mountinfo";
    std::string sysRoot = "/sys";
};

class Volume {
public:
    enum : int32_t { FsOther = 0, FsNtfs = 1, FsMsdos = 2, FsExfat = 4, FsHfs = 5 };

    // The empty record: empty texts, numbers 0, read-only, no icons.
    Volume() = default;
    Volume(const Volume&) = default;
    Volume& operator=(const Volume&) = default;

    static std::vector<Volume> mountedVolumes(const VolumeSources& sources = VolumeSources());
    // The listed volume mounted where the path's file system is; the empty
    // record when there is none or the path cannot be resolved.
    static Volume volumeForPath(const std::string& path, const VolumeSources& sources = VolumeSources());
    // Where the file system holding the path is mounted; empty when the
    // path cannot be resolved.
    static std::string mountPointForPath(const std::string& path, const VolumeSources& sources = VolumeSources());
    // The type number of a Linux file-system type name (FsOther when unknown).
    static int32_t fsTypeForName(const std::string& name);

    bool isValid() const { return !mountPoint_.empty(); }
    static bool sameMountPoint(const Volume& a, const Volume& b) { return a.mountPoint_ == b.mountPoint_; }

    std::string mountPoint() const { return mountPoint_; }
    std::string name() const { return name_; }
    int32_t fsType() const { return fsType_; }
    int32_t readOnly() const { return readOnly_; }
    uint64_t totalBytes() const { return totalBytes_; }
    uint64_t usedBytes() const { return usedBytes_; }
    std::string wholeDiskDevice() const { return wholeDiskDevice_; }
    std::string partitionDevice() const { return partitionDevice_; }
    // Small and large icon.
    std::pair<Icon, Icon> icons() const { return {smallIcon_, largeIcon_}; }

    void setMountPoint(const std::string& v) { mountPoint_ = v; }
    void setName(const std::string& v) { name_ = v; }
    void setFsType(int32_t v) { fsType_ = v; }
    void setReadOnly(int32_t v) { readOnly_ = v; }
    void setTotalBytes(uint64_t v) { totalBytes_ = v; }
    void setUsedBytes(uint64_t v) { usedBytes_ = v; }
    void setWholeDiskDevice(const std::string& v) { wholeDiskDevice_ = v; }
    void setPartitionDevice(const std::string& v) { partitionDevice_ = v; }
    void setIcons(const Icon& small, const Icon& large)
    {
        smallIcon_ = small;
        largeIcon_ = large;
    }

private:
    std::string mountPoint_;
    std::string name_;
    int32_t fsType_ = FsOther;
    int32_t readOnly_ = 1;
    uint64_t totalBytes_ = 0;
    uint64_t usedBytes_ = 0;
    std::string wholeDiskDevice_;
    std::string partitionDevice_;
    Icon smallIcon_;
    Icon largeIcon_;
};

// Fills list (emptied first) with the volumes a user would see: every mount
// whose source is a block device that the block-device tree knows, except
// one on /dev.
void VolumesPlatform_(std::vector<Volume>& list, const VolumeSources& sources = VolumeSources());

}  // namespace orvane
