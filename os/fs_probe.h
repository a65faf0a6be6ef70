#pragma once
// What a block device holds: a file system (type code, journal, UUID,
// name), a partition table, or a member of a RAID or volume group.
// libblkid reads the device; when the device cannot be opened (a user
// without read rights), udev's database answers with what its own probe
// found. The probe tool prints the result; it runs in a process of its own
// so that a hostile superblock cannot bring down the application.

#include <cstdint>
#include <optional>
#include <string>

#include "os/system_roots.h"
#include "os/udev_db.h"

namespace os {

// File-system type codes the media layer works with.
enum : uint32_t {
    FS_TYPE_EXT2 = 0,
    FS_TYPE_EXT3 = 1,  // ext3 and ext4: journaled
    FS_TYPE_HFS = 2,
    FS_TYPE_HFS_PLUS = 3,
    FS_TYPE_UFS = 6,
    FS_TYPE_ISO9660 = 7,
    FS_TYPE_UDF = 9,
    FS_TYPE_FAT = 10,
    FS_TYPE_NTFS = 11,
    FS_TYPE_ZFS = 12,
    FS_TYPE_EXFAT = 13,
    FS_TYPE_APFS = 15,
    FS_TYPE_UNKNOWN = 0x7fff,  // something, but no file system we know
    FS_TYPE_NONE = 0x8000,     // a partition table or a RAID/volume-group member
};

struct FsProbeResult {
    std::optional<uint32_t> fstype;   // absent: nothing recognised
    std::optional<bool> journaled;    // known for the ext family only
    std::string uuid;                 // volume UUID ("" when none)
    std::string name;                 // volume label, valid UTF-8 without control characters
    std::string genuuid;              // partition-table id: identity of a disk without a volume UUID
    std::optional<bool> hardwareLocked;  // the device is read-only (a card's lock switch)
};

// The code for a libblkid / udev type name and usage ("filesystem", "raid"...).
uint32_t fs_type_code(const std::string& type, const std::string& usage);

// Probes the device or image file at path. False, with a reason in *error,
// when it cannot be opened or read; a device holding nothing known is a
// success with no fstype.
bool probe_path(const std::string& path, FsProbeResult& out, std::string* error = nullptr);

// What libblkid finds on the device or file at path, under the names udev
// gives the same facts: ID_FS_TYPE, ID_FS_USAGE, ID_FS_UUID, ID_FS_LABEL_ENC,
// ID_PART_TABLE_TYPE and _UUID, ID_PART_ENTRY_SCHEME, _TYPE, _UUID, _NAME
// and _NUMBER (for a partition). Used where udev's database has no entry.
bool blkid_properties(const std::string& path, UdevProperties& out, std::string* error = nullptr);

// Properties as "KEY=VALUE" lines, a value's backslashes and control
// characters as "\xNN" (the probe tool's identity answer), and back: false
// for text that is not such lines.
std::string identity_text(const UdevProperties& props);
bool parse_identity_text(const std::string& text, UdevProperties& out);

// The probe result from udev's ID_FS_* and ID_PART_TABLE_* properties.
FsProbeResult probe_result_from_udev(const UdevProperties& props);

// Probes the block device with this kernel name ("sdb1"): <dev>/<name> when
// it can be opened, else udev's database entry for the device number sysfs
// gives. False for a name that is no plain kernel name, or a device neither
// source knows.
bool probe_block_device(const std::string& name, FsProbeResult& out, const SystemRoots& roots = {},
                        std::string* error = nullptr);

// Text from a medium made safe to show and store: invalid UTF-8 replaced by
// U+FFFD, control characters dropped.
std::string clean_medium_text(const std::string& text);

}  // namespace os
