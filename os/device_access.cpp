#include "os/device_access.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <vector>

#include "os/child_call.h"
#include "os/mount_utab.h"
#include "os/mountinfo.h"
#include "os/sysfs_block.h"
#include "os/thread_ids.h"

namespace os {

const char* const kNotBlockDevice = "not a block device";
const char* const kUnknownDevice = "unknown device";
const char* const kNotRemovable = "not removable";
const char* const kBackingFileRefused = "backing file not open to the user";
const char* const kHoldsSystemVolume = "holds a volume of the running system";
const char* const kNoSeats = "no local seat on this machine";
const char* const kNoLocalSeat = "no session on a local seat";
const char* const kSessionInactive = "session on the local seat not active";
const char* const kMountedForOther = "mounted, not for this user";

namespace {

bool user_entry(uid_t uid, gid_t* gid, std::string* home, std::string* name = nullptr)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    if (gid)
        *gid = found->pw_gid;
    if (home)
        *home = found->pw_dir ? found->pw_dir : "";
    if (name)
        *name = found->pw_name ? found->pw_name : "";
    return true;
}

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

enum class LoopAnswer { Known, Unknown, NoAnswer };

// The backing file's identity as the kernel holds it: LOOP_GET_STATUS64 on
// the loop's own node, which must be the device sysfs numbers. The kernel
// asks the backing file's file system for the file's attributes, which
// waits for ever on a hung one (a network share gone, a FUSE server that
// stopped answering): the call is made in a child process, given up on
// after the limit.
LoopAnswer kernel_loop_backing(const BlockDeviceInfo& loop, std::chrono::milliseconds limit, LoopBacking* out)
{
    const std::string node = "/dev/" + loop.name;
    const char* path = node.c_str();
    const dev_t want = makedev(loop.major, loop.minor);
    const std::optional<std::string> answer = answer_of_child(limit, [path, want](int to) {
        loop_info64 info;
        std::memset(&info, 0, sizeof info);
        struct stat st;
        const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == want &&
            ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
            ssize_t ignored = ::write(to, &info, sizeof info);
            (void)ignored;
        }
    });
    if (!answer)
        return LoopAnswer::NoAnswer;
    loop_info64 info {};
    if (answer->size() != sizeof info)
        return LoopAnswer::Unknown;
    std::memcpy(&info, answer->data(), sizeof info);
    out->dev = static_cast<dev_t>(info.lo_device);
    out->ino = static_cast<ino_t>(info.lo_inode);
    out->rdev = static_cast<dev_t>(info.lo_rdevice);
    return LoopAnswer::Known;
}

// Whether the user may open file (and, with an identity, whether the file
// opened is that object): the open is made with the user's ids, which also
// empty the effective capabilities (the file-system ids alone would leave
// root's others, such as looking into any process through /proc, in force).
// It is a child's, given up on after the limit: the file lies on the file
// system behind a loop device, which may hang as the loop's card does.
bool user_may_open(const std::string& file, uid_t uid, int mode, std::chrono::milliseconds limit,
                   const dev_t* dev = nullptr, const ino_t* ino = nullptr)
{
    gid_t gid = 0;
    if (file.empty() || !user_entry(uid, &gid, nullptr))
        return false;
    const char* path = file.c_str();
    const bool check = dev && ino;
    const dev_t wantDev = check ? *dev : 0;
    const ino_t wantIno = check ? *ino : 0;
    const std::optional<std::string> answer =
        answer_of_child(limit, [path, gid, uid, mode, check, wantDev, wantIno](int to) {
            // The raw calls: this process has one thread, and without the
            // switch the answer would be root's.
            if (thread_setresgid(gid_t(-1), gid, gid_t(-1)) != 0 || thread_setresuid(uid_t(-1), uid, uid_t(-1)) != 0)
                return;
            const int fd = ::open(path, (mode & O_ACCMODE) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            if (fd < 0)
                return;
            struct stat st {};
            if (!check || (::fstat(fd, &st) == 0 && st.st_dev == wantDev && st.st_ino == wantIno)) {
                ssize_t ignored = ::write(to, "y", 1);
                (void)ignored;
            }
        });
    return answer && *answer == "y";
}

LoopAnswer loop_backing(const BlockDeviceInfo& loop, const SystemTables& tables, LoopBacking* out)
{
    if (tables.loopBacking)
        return tables.loopBacking(loop.name, out) ? LoopAnswer::Known : LoopAnswer::Unknown;
    return kernel_loop_backing(loop, tables.loopLookupTimeout, out);
}

}  // namespace

// Where a loop device writes, for the system check: the kernel's answer,
// or, for a caller without rights on the loop's node (a user's engine), the
// device numbers of the file sysfs names. Only root binds a loop device to
// a disk, so the name it gave is the one to stat; a file the name no longer
// reaches counts as unknown.
bool loop_backing_for_check(const BlockDeviceInfo& loop, const SystemTables& tables, LoopBacking* out)
{
    const LoopAnswer answer = loop_backing(loop, tables, out);
    if (answer == LoopAnswer::Known)
        return true;
    // The file's file system does not answer: a stat of its name would
    // wait on it just the same.
    if (answer == LoopAnswer::NoAnswer || tables.loopBacking || ends_with(loop.backingFile, " (deleted)"))
        return false;
    struct stat st {};
    if (::stat(loop.backingFile.c_str(), &st) != 0)
        return false;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->rdev = S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    return S_ISBLK(st.st_mode) || S_ISREG(st.st_mode);
}

namespace {



bool logind_runs(const std::string& seatsDir)
{
    DIR* d = ::opendir(seatsDir.c_str());
    if (!d)
        return false;
    bool any = false;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') {
            any = true;
            break;
        }
    }
    ::closedir(d);
    return any;
}

SeatSession seat_session(uid_t uid)
{
    if (::sd_uid_get_seats(uid, 1, nullptr) > 0)
        return SeatSession::Active;
    return ::sd_uid_get_seats(uid, 0, nullptr) > 0 ? SeatSession::Inactive : SeatSession::None;
}

std::string real_or_same(const std::string& p)
{
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// The entry whose mount point holds path: the longest such point, the last
// (topmost) one mounted there. -1 when none.
int mount_holding(const std::string& path, const std::vector<MountEntry>& table)
{
    if (path.empty() || path[0] != '/')
        return -1;
    int best = -1;
    size_t bestLength = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        const std::string& mp = table[i].mountPoint;
        bool holds = mp == "/" || path == mp || (path.size() > mp.size() && path.compare(0, mp.size(), mp) == 0 &&
                                                 path[mp.size()] == '/');
        if (holds && mp.size() >= bestLength) {
            best = static_cast<int>(i);
            bestLength = mp.size();
        }
    }
    return best;
}

struct SwapArea {
    std::string file;
    bool partition = false;
};

std::vector<SwapArea> read_swaps(const std::string& path)
{
    std::vector<SwapArea> out;
    std::ifstream in(path);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            header = false;
            continue;
        }
        std::stringstream ss(line);
        std::string file, type;
        if (!(ss >> file >> type))
            continue;
        out.push_back({unescape_mount_field(file), type == "partition"});
    }
    return out;
}

// The devices below and beside the given one, by kernel name: its whole
// disk and that disk's partitions, the devices a mapped or RAID device is
// built on, and the block device behind a loop device; with followFiles,
// also the volume a loop device's backing file lives on. A device whose
// facts cannot be had is named in unknown (the first such).
std::map<std::string, BlockDeviceInfo> lower_devices(const std::string& start, const SystemTables& tables,
                                                     const std::vector<MountEntry>& table, bool followFiles,
                                                     std::string* unknown)
{
    const std::string& sys = tables.sysRoot;
    std::map<std::string, BlockDeviceInfo> seen;
    std::set<std::string> tried;
    std::set<std::string> listed;  // whole disks whose partitions are queued
    auto note = [&](const std::string& n) {
        if (unknown && unknown->empty())
            *unknown = n;
    };
    std::vector<std::string> todo{start};
    while (!todo.empty()) {
        const std::string n = todo.back();
        todo.pop_back();
        if (n.empty() || !tried.insert(n).second)
            continue;
        BlockDeviceInfo info;
        if (!block_device_info(n, info, sys)) {
            note(n);
            continue;
        }
        seen[n] = info;
        if (listed.insert(info.wholeDisk).second) {
            todo.push_back(info.wholeDisk);
            for (const std::string& p : partitions_of(info.wholeDisk, sys))
                todo.push_back(p);
        }
        for (const std::string& s : info.slaves)
            todo.push_back(s);
        if (info.isPartition || info.backingFile.empty())
            continue;
        // A bound loop device: what it writes is what the kernel holds.
        LoopBacking backing;
        if (!loop_backing_for_check(info, tables, &backing)) {
            note(n);
            continue;
        }
        if (backing.rdev != 0) {
            const std::string lower = block_name_for_devnum(backing.rdev, sys);
            if (lower.empty())
                note(n);
            todo.push_back(lower);
        } else if (followFiles) {
            todo.push_back(block_name_for_devnum(backing.dev, sys));
            for (const MountEntry& e : table)
                if (makedev(e.major, e.minor) == backing.dev)
                    for (const std::string& m : mount_block_names(e, sys))
                        todo.push_back(m);
        }
    }
    return seen;
}

bool meets(const std::map<std::string, BlockDeviceInfo>& a, const std::map<std::string, BlockDeviceInfo>& b)
{
    for (const auto& entry : a)
        if (b.count(entry.first))
            return true;
    return false;
}

}  // namespace

bool disk_holds_system_volume(const std::string& device, const std::string& home, const SystemTables& tables,
                              std::string* what)
{
    auto found = [&](const std::string& text) {
        if (what)
            *what = text;
        return true;
    };
    const std::string& sys = tables.sysRoot;
    BlockDeviceInfo info;
    const std::string name = block_device_name(device, sys);
    if (name.empty() || !block_device_info(name, info, sys))
        return found(kUnknownDevice);

    const std::vector<MountEntry> table = read_mountinfo(tables.mountinfo);
    std::string unknown;
    const std::map<std::string, BlockDeviceInfo> members = lower_devices(name, tables, table, false, &unknown);
    if (!unknown.empty())
        return found(std::string(kUnknownDevice) + " below " + unknown);
    // A mapped or RAID device built on the disk may carry anything, the
    // running system's root among it; its member is never handed out.
    for (const auto& [m, mi] : members)
        for (const std::string& h : mi.holders)
            if (!members.count(h))
                return found(m + " is part of " + h);

    // Whether a system volume known by these names lies in the members.
    auto reaches = [&](const std::vector<std::string>& names, std::string* on) {
        for (const std::string& n : names)
            if (meets(lower_devices(n, tables, table, true, nullptr), members)) {
                *on = n;
                return true;
            }
        return false;
    };

    static const char* const systemPoints[] = {"/", "/boot", "/boot/efi", "/home", "/usr", "/var"};
    std::set<std::string> points(std::begin(systemPoints), std::end(systemPoints));
    if (!home.empty()) {
        int h = mount_holding(real_or_same(home), table);
        if (h >= 0)
            points.insert(table[static_cast<size_t>(h)].mountPoint);
    }
    std::string on;
    for (const MountEntry& e : table)
        if (points.count(e.mountPoint) && reaches(mount_block_names(e, sys), &on))
            return found(e.mountPoint + " on " + on);

    for (const SwapArea& s : read_swaps(tables.swaps)) {
        if (s.partition) {
            if (reaches({block_device_name(s.file, sys)}, &on))
                return found("swap on " + on);
            continue;
        }
        // A swap file: the volume it lives on.
        int h = mount_holding(real_or_same(s.file), table);
        if (h >= 0 && reaches(mount_block_names(table[static_cast<size_t>(h)], sys), &on))
            return found("swap file " + s.file + " on " + on);
    }
    return false;
}

bool uid_has_active_local_session(uid_t uid, const std::string& seatsDir)
{
    if (!logind_runs(seatsDir)) {
        // No seats to ask: only a user with an account. Uids without one
        // (the subordinate ids of a user's containers) would each count as
        // a user of their own.
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::vector<char> buf(16384);
        return ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found;
    }
    return seat_session(uid) == SeatSession::Active;
}

DeviceAccess device_access_allowed(const std::string& path, uid_t uid, int mode, const SystemTables& tables)
{
    DeviceAccess out;
    auto refuse = [&](const char* reason, const std::string& detail) {
        out.allowed = false;
        out.reason = reason;
        out.detail = detail;
        return out;
    };
    const std::string& sys = tables.sysRoot;
    bool notBlock = false;
    out.device = block_device_name(path, sys, &notBlock);

    // Who may have a disk at all: root, or whoever sits in front of the
    // machine. Without seats nobody does, and a user whose session is not
    // the seat's active one (switched away, or logged in remotely beside it)
    // must not read or overwrite the card of the user who is.
    if (uid != 0) {
        const std::string who = "uid " + std::to_string(uid);
        if (!logind_runs(tables.seatsDir))
            return refuse(kNoSeats, who);
        switch (tables.seatSession ? tables.seatSession(uid) : seat_session(uid)) {
        case SeatSession::None:
            return refuse(kNoLocalSeat, who);
        case SeatSession::Inactive:
            return refuse(kSessionInactive, who);
        case SeatSession::Active:
            break;
        }
    }
    if (notBlock)
        return refuse(kNotBlockDevice, path);
    BlockDeviceInfo info;
    if (out.device.empty() || !block_device_info(out.device, info, sys))
        return refuse(kUnknownDevice, path);

    BlockDeviceInfo disk;
    if (!block_device_info(info.wholeDisk, disk, sys))
        return refuse(kUnknownDevice, info.wholeDisk);
    if (!disk.removable && !disk_on_usb_or_mmc(disk.name, sys)) {
        if (disk.backingFile.empty())
            return refuse(kNotRemovable, disk.name);
        // A loop device gives the user no more than the file behind it:
        // the very file the kernel holds, which the path text may not name
        // (" (deleted)", or a path in another mount namespace).
        LoopBacking backing;
        const bool known = loop_backing(disk, tables, &backing) == LoopAnswer::Known;
        if (!known || ends_with(disk.backingFile, " (deleted)") ||
            !user_may_open(disk.backingFile, uid, mode, tables.loopLookupTimeout, &backing.dev, &backing.ino))
            return refuse(kBackingFileRefused, disk.backingFile);
    }

    std::string home = tables.home;
    if (home.empty())
        user_entry(uid, nullptr, &home);
    std::string what;
    if (disk_holds_system_volume(out.device, home, tables, &what))
        return refuse(kHoldsSystemVolume, what);

    // A mounted file system is the user's only where the desktop's disk
    // service mounted it for this user.
    std::string userName;
    user_entry(uid, nullptr, nullptr, &userName);
    std::set<std::string> held{out.device};
    if (!info.isPartition)
        for (const std::string& p : partitions_of(info.wholeDisk, sys))
            held.insert(p);
    for (const MountEntry& e : read_mountinfo(tables.mountinfo)) {
        bool on = false;
        for (const std::string& n : mount_block_names(e, sys))
            on = on || held.count(n);
        if (!on)
            continue;
        const bool users = !userName.empty() &&
                           (e.mountPoint.rfind("/media/" + userName + "/", 0) == 0 ||
                            e.mountPoint.rfind("/run/media/" + userName + "/", 0) == 0) &&
                           has_mount_option(utab_options(tables.utab, e.mountPoint), "uhelper=udisks2");
        if (!users)
            return refuse(kMountedForOther, e.mountPoint);
    }

    out.allowed = true;
    return out;
}

}  // namespace os
