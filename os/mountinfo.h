#pragma once
// The mount table from /proc/self/mountinfo, with the kernel's octal
// escapes (\040 for a blank...) undone.

#include <string>
#include <sys/types.h>
#include <vector>

namespace os {

struct MountEntry {
    int id = 0;
    int parentId = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;        // the mounted folder of the file system
    std::string mountPoint;
    std::string options;     // per-mount options
    std::string fsType;
    std::string source;      // e.g. /dev/sdb1, or "none"
    std::string superOptions;
    bool readOnly = false;   // mounted or super block read-only
};

std::string unescape_mount_field(const std::string& field);
// Parses mountinfo text; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(const std::string& text);
std::vector<MountEntry> read_mountinfo(const std::string& path = "/proc/self/mountinfo");
// The same, telling a table that cannot be read (false) from an empty one.
bool read_mountinfo(const std::string& path, std::vector<MountEntry>& out);

// Whether a comma-separated option list holds option.
bool has_mount_option(const std::string& list, const std::string& option);

// The entries whose device number is rdev (a block device's st_rdev).
std::vector<MountEntry> mounts_of_device(dev_t rdev, const std::vector<MountEntry>& table);

// The kernel names of the block device a mount entry stands on: by its
// device number, then by its source path (file systems such as btrfs report
// an anonymous number; a LUKS or LVM volume is mounted from
// /dev/mapper/<name>, which only its number ties to dm-N). A source that
// does not exist counts by its name under /dev. Empty when neither names a
// block device.
std::vector<std::string> mount_block_names(const MountEntry& e, const std::string& sysRoot = "/sys");

}  // namespace os

namespace os {

// Tells when the mount table changes: the kernel flags the mountinfo file
// with POLLPRI (and POLLERR) on every mount and unmount. Watch fd() for
// POLLPRI in a poll loop or run loop, or call wait(); then read the table
// again. A path that is no mount table (a fixture file) never fires.
class MountTableWatch {
public:
    explicit MountTableWatch(const std::string& path = "/proc/self/mountinfo");
    ~MountTableWatch();
    MountTableWatch(const MountTableWatch&) = delete;
    MountTableWatch& operator=(const MountTableWatch&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Waits up to timeoutMs (-1: without limit) for a change; true when the
    // table changed since the watch was opened or last fired.
    bool wait(int timeoutMs);

private:
    int fd_ = -1;
};

}  // namespace os
