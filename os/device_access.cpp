#include "os/device_access.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <set>
#include <sstream>
#include <linux/loop.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <vector>

#include "os/mount_utab.h"
#include "os/mountinfo.h"
#include "os/sysfs_block.h"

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

// Opens file with the user's rights for a moment, on this thread only; with
// an identity, the file opened must be that object. The thread's effective
// ids become the user's (the kernel's own calls: glibc's would change every
// thread), which also empties its effective capabilities: the file-system
// ids alone would leave root's others, such as looking into any process
// through /proc, in force for the open.
bool user_may_open(const std::string& file, uid_t uid, int mode, const dev_t* dev = nullptr,
                   const ino_t* ino = nullptr)
{
    gid_t gid = 0;
    if (file.empty() || !user_entry(uid, &gid, nullptr))
        return false;
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0)
        return false;
    const auto setuids = [](uid_t e) { return ::syscall(SYS_setresuid, -1, e, -1) == 0; };
    const auto setgids = [](gid_t e) { return ::syscall(SYS_setresgid, -1, e, -1) == 0; };
    bool ok = false;
    // Without the switch the answer would be ours.
    if (setgids(gid)) {
        if (setuids(uid)) {
            int fd = ::open(file.c_str(), (mode & O_ACCMODE) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            if (fd >= 0) {
                struct stat st {};
                ok = !dev || (::fstat(fd, &st) == 0 && st.st_dev == *dev && st.st_ino == *ino);
                ::close(fd);
            }
            if (!setuids(euid))
                std::abort();
        }
        if (!setgids(egid))
            std::abort();
    }
    return ok;
}

// The backing file's identity as the kernel holds it: LOOP_GET_STATUS64 on
// the loop's own node, which must be the device sysfs numbers.
bool loop_backing(const BlockDeviceInfo& loop, dev_t* dev, ino_t* ino)
{
    int fd = ::open(("/dev/" + loop.name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st {};
    loop_info64 info {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == makedev(loop.major, loop.minor) &&
              ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    ::close(fd);
    if (!ok)
        return false;
    *dev = static_cast<dev_t>(info.lo_device);
    *ino = static_cast<ino_t>(info.lo_inode);
    return true;
}

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}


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

    std::set<std::string> members{info.wholeDisk};
    for (const std::string& p : partitions_of(info.wholeDisk, sys))
        members.insert(p);
    // A mapped or RAID device built on the disk may carry anything, the
    // running system's root among it; its member is never handed out.
    for (const std::string& m : members) {
        BlockDeviceInfo mi;
        if (block_device_info(m, mi, sys) && !mi.holders.empty())
            return found(m + " is part of " + mi.holders.front());
    }

    const std::vector<MountEntry> table = read_mountinfo(tables.mountinfo);
    static const char* const systemPoints[] = {"/", "/boot", "/boot/efi", "/home", "/usr", "/var"};
    std::set<std::string> points(std::begin(systemPoints), std::end(systemPoints));
    if (!home.empty()) {
        int h = mount_holding(real_or_same(home), table);
        if (h >= 0)
            points.insert(table[static_cast<size_t>(h)].mountPoint);
    }
    for (const MountEntry& e : table) {
        if (!points.count(e.mountPoint))
            continue;
        for (const std::string& n : mount_block_names(e, sys))
            if (members.count(n))
                return found(e.mountPoint + " on " + n);
    }

    for (const SwapArea& s : read_swaps(tables.swaps)) {
        if (s.partition) {
            std::string n = block_device_name(s.file, sys);
            if (members.count(n))
                return found("swap on " + n);
            continue;
        }
        // A swap file: the volume it lives on.
        int h = mount_holding(real_or_same(s.file), table);
        if (h < 0)
            continue;
        for (const std::string& n : mount_block_names(table[static_cast<size_t>(h)], sys))
            if (members.count(n))
                return found("swap file " + s.file + " on " + n);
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
    char* state = nullptr;
    bool active = ::sd_uid_get_state(uid, &state) >= 0 && state && std::string(state) == "active";
    std::free(state);
    return active && ::sd_uid_get_seats(uid, 1, nullptr) > 0;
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
        dev_t backingDev = 0;
        ino_t backingIno = 0;
        const bool known = tables.loopBacking ? tables.loopBacking(disk.name, &backingDev, &backingIno)
                                              : loop_backing(disk, &backingDev, &backingIno);
        if (!known || ends_with(disk.backingFile, " (deleted)") ||
            !user_may_open(disk.backingFile, uid, mode, &backingDev, &backingIno))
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
