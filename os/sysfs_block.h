#pragma once
// Block devices as sysfs describes them: whole disks and their partitions,
// found under <sysRoot>/class/block (sysRoot is "/sys" outside tests).
// Linux names (sda1, mmcblk0p1, nvme0n1p2, loop0p1) differ too much for a
// prefix rule; sysfs knows which disk a partition belongs to.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace os {

struct BlockDeviceInfo {
    std::string name;       // kernel name, e.g. "sdb1"
    std::string wholeDisk;  // the disk it belongs to, e.g. "sdb" (itself for a disk)
    bool isPartition = false;
    int partitionNumber = 0;
    unsigned major = 0;
    unsigned minor = 0;
    uint64_t startSector = 0;   // 512-byte sectors from the disk's start (partitions)
    uint64_t sizeSectors = 0;   // 512-byte sectors
    bool removable = false;
    bool readOnly = false;
    std::string backingFile;           // a loop device's file ("loop/backing_file"); empty otherwise
    std::vector<std::string> holders;  // devices built on this one (dm, md), sorted
    std::vector<std::string> slaves;   // devices this one is built on (dm, md), sorted
};

// The kernel name of a device path: links are resolved, then the part after
// "/dev/". Empty when the path is not under /dev.
std::string block_name_from_path(const std::string& devicePath);

// The kernel name of a device given as a kernel name or a path. A device
// node is told by its device number, so a renamed node cannot pass for
// another device; a path that does not exist falls back to its name under
// /dev. Empty for a number sysfs does not know, and for an existing path
// that is no block device (then notBlock is set).
std::string block_device_name(const std::string& device, const std::string& sysRoot = "/sys",
                              bool* notBlock = nullptr);

// Reads what sysfs says of one block device; false when it has no entry.
bool block_device_info(const std::string& name, BlockDeviceInfo& info, const std::string& sysRoot = "/sys");

// Kernel name of the block device with this device number; empty when none.
std::string block_name_for_devnum(dev_t devnum, const std::string& sysRoot = "/sys");

// Every block device sysfs lists, disks and partitions, sorted by name.
std::vector<std::string> list_block_devices(const std::string& sysRoot = "/sys");

// The partitions of a whole disk, sorted by partition number.
std::vector<std::string> partitions_of(const std::string& disk, const std::string& sysRoot = "/sys");

// The device's path below the sysfs root, as device events name it
// ("/devices/pci0000:00/.../block/sdb/sdb1"); empty when sysfs has no such
// device or its folder lies outside the root.
std::string block_sysfs_path(const std::string& name, const std::string& sysRoot = "/sys");

// The disk's logical block size (queue/logical_block_size); 512 when sysfs
// does not say. A partition answers its disk's.
uint32_t block_logical_block_size(const std::string& name, const std::string& sysRoot = "/sys");

// True when the disk's sysfs device path runs through a USB device or an
// MMC/SD host: a card reader, a camera, a stick, a built-in SD slot.
bool disk_on_usb_or_mmc(const std::string& disk, const std::string& sysRoot = "/sys");

}  // namespace os
