#pragma once
// Which block devices a program running with more rights than its user may
// open for that user: only the user's own removable media, never a disk that
// holds a volume of the running system. The same rule desktop disk services
// apply before they hand a raw device to a logged-in user.

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

#include "os/sysfs_block.h"

namespace os {

// Where a user sits: no session on a local seat, only sessions that are
// not the seat's active one, or the active session of a seat.
enum class SeatSession { None, Inactive, Active };

// A loop device's backing file as the kernel holds it.
struct LoopBacking {
    dev_t dev = 0;   // the file system the file lives on
    ino_t ino = 0;   // the file's inode there
    dev_t rdev = 0;  // the device a block device node stands for; 0 for a regular file
};

// Where the facts come from; tests point these at fixture files.
struct SystemTables {
    std::string sysRoot = "/sys";
    std::string mountinfo = "/proc/self/mountinfo";
    std::string swaps = "/proc/swaps";
    // Holds one file per seat while logind runs; absent or empty without it
    // (a container, CI): then nobody sits at the machine.
    std::string seatsDir = "/run/systemd/seats";
    // The user's sessions on local seats as logind tells them. Empty: asked
    // of logind (sd-login).
    std::function<SeatSession(uid_t)> seatSession;
    // The user's home folder; empty: the password database's.
    std::string home;
    // Userspace mount options (udisks2 marks its mounts "uhelper=udisks2").
    std::string utab = "/run/mount/utab";
    // What the kernel holds open behind a loop device (kernel name). Empty:
    // LOOP_GET_STATUS64 on the device node. Tests over fake sysfs trees
    // answer for their loops.
    std::function<bool(const std::string& loop, LoopBacking* backing)> loopBacking;
    // How long LOOP_GET_STATUS64 may take: the kernel asks the backing
    // file's file system, which on a hung one never answers. A loop that
    // does not answer in time has no known backing file.
    std::chrono::milliseconds loopLookupTimeout{5000};
};

// Where a loop device writes: the kernel's answer (LOOP_GET_STATUS64, or
// tables.loopBacking), or, for a caller without rights on the loop's node,
// the device numbers of the file sysfs names, which must still be reached
// by that name (never a " (deleted)" one). False when neither can be had.
bool loop_backing_for_check(const BlockDeviceInfo& loop, const SystemTables& tables, LoopBacking* out);

// The reasons a device is refused; the texts go into log lines.
extern const char* const kNotBlockDevice;    // "not a block device"
extern const char* const kUnknownDevice;     // "unknown device"
extern const char* const kNotRemovable;      // "not removable"
extern const char* const kBackingFileRefused;  // "backing file not open to the user"
extern const char* const kHoldsSystemVolume;   // "holds a volume of the running system"
extern const char* const kNoSeats;          // "no local seat on this machine"
extern const char* const kNoLocalSeat;       // "no session on a local seat"
extern const char* const kSessionInactive;   // "session on the local seat not active"
extern const char* const kMountedForOther;   // "mounted, not for this user"

struct DeviceAccess {
    bool allowed = false;
    std::string device;  // kernel name, when known
    std::string reason;  // one of the texts above; empty when allowed
    std::string detail;  // what exactly, e.g. "/home on sda2"
    explicit operator bool() const { return allowed; }
};

// Whether the user may have the block device at path opened with mode's
// access (O_RDONLY, O_WRONLY or O_RDWR; other flags are ignored) by a
// program with more rights. Allowed only when (a) it is removable media (its
// whole disk's "removable" is 1 or it hangs off a USB or MMC host), or a
// loop device whose backing file the user may open with the same access
// under the user's own rights, the file being told by the device and inode
// the kernel holds (never by sysfs's path text, which names a deleted file
// or one in another mount namespace just the same); (b) neither it nor its
// whole disk holds a volume of the running system; (c) no file system on it
// (on any partition, for a whole disk) is mounted other than for this user
// by the desktop's disk service (under /media/<user>/ or /run/media/<user>/,
// marked "uhelper=udisks2"): a raw read would pass every file's
// permissions; (d) the user is root, or has the active session of a local
// seat, as the desktop's disk service asks of its users: a machine without
// seats, or a user whose session is not the one in front of the seat, is
// refused. The device is told by its device number where the path is a
// device node, so a renamed node cannot pass for another device.
// The backing-file check switches the calling thread's effective ids for
// the moment of one open (the user's id and primary group; supplementary
// groups are the process's).
DeviceAccess device_access_allowed(const std::string& path, uid_t uid, int mode, const SystemTables& tables = {});

// Whether uid may ask a root service for anything: while logind runs (a
// seat in seatsDir), only with an active session on a local seat; without
// logind, only a uid with an account (a passwd entry).
bool uid_has_active_local_session(uid_t uid, const std::string& seatsDir = "/run/systemd/seats");

// True when a write to the device (a kernel name such as "sdb1", or a /dev
// path) could reach a volume of the running system: one mounted at "/",
// "/boot", "/boot/efi", "/home", "/usr" or "/var", the volume of the home
// folder, or an active swap area. The device counts with its whole disk and
// that disk's partitions, and with everything below them: the devices a
// device-mapper or md device is built on (sysfs "slaves") and the block
// device behind a loop device (told by the device number the kernel holds,
// never by the path text; a loop device over a regular file is that file's
// own disk). The system's volumes are followed down the same way, and a
// loop device among them also to the volume its file lives on. A disk any
// of whose members is part of a device-mapper or md device built beside it
// (sysfs "holders") counts too: that device may carry anything. A device
// sysfs does not know, or a loop device whose backing the kernel will not
// tell, counts as holding one: nobody can vouch for it. what, when given,
// names the volume found.
bool disk_holds_system_volume(const std::string& device, const std::string& home, const SystemTables& tables = {},
                              std::string* what = nullptr);

}  // namespace os
