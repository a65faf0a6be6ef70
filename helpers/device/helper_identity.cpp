#include "helpers/device/helper_identity.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os/device_access.h"
#include "os/sysfs_block.h"
#include "utility/console_log.h"

namespace orvane::helper {

namespace {

Identity the_identity;

bool parse_uid(const char* text, uid_t* out)
{
    if (!text || !*text)
        return false;
    unsigned long long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
        if (v >= static_cast<unsigned long long>(static_cast<uid_t>(-1)))
            return false;
    }
    *out = static_cast<uid_t>(v);
    return true;
}

}  // namespace

bool identity_from(uid_t ruid, gid_t rgid, uid_t euid, const char* pkexecUid, gid_t pkexecGid, Identity* out)
{
    Identity id;
    id.elevatedUid = euid;
    if (ruid == 0 && euid == 0 && pkexecUid) {
        uid_t user = 0;
        if (!parse_uid(pkexecUid, &user))
            return false;
        id.uid = user;
        id.gid = pkexecGid;
    } else {
        id.uid = ruid;
        id.gid = rgid;
    }
    id.elevated = euid != id.uid;
    *out = id;
    return true;
}

bool adopt_identity()
{
    uid_t ruid = ::getuid();
    uid_t euid = ::geteuid();
    // Only a process that really is root may be told whom it serves by the
    // environment; a set-user-id helper's environment is the caller's.
    const char* pkexec = ruid == 0 && euid == 0 ? std::getenv("PKEXEC_UID") : nullptr;
    gid_t pkexecGid = 0;
    std::string userName;
    if (pkexec) {
        uid_t user = 0;
        if (!parse_uid(pkexec, &user))
            return false;
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
        passwd pw{};
        passwd* found = nullptr;
        if (::getpwuid_r(user, &pw, buf.data(), buf.size(), &found) != 0 || !found)
            return false;
        pkexecGid = found->pw_gid;
        userName = found->pw_name;
    }
    Identity id;
    if (!identity_from(ruid, ::getgid(), euid, pkexec, pkexecGid, &id))
        return false;
    if (pkexec && id.elevated) {
        // The groups root has would otherwise count as the user's.
        int count = 64;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        while (::getgrouplist(userName.c_str(), id.gid, groups.data(), &count) == -1) {
            if (count <= static_cast<int>(groups.size()))
                return false;
            groups.resize(static_cast<size_t>(count));
        }
        if (::setgroups(static_cast<size_t>(count), groups.data()) != 0)
            return false;
    }
    the_identity = id;
    return true;
}

const Identity& identity()
{
    return the_identity;
}

void use_user_rights()
{
    ::setfsgid(the_identity.gid);
    ::setfsuid(the_identity.uid);
}

UserRights::UserRights()
{
    oldGid_ = ::setfsgid(the_identity.gid);
    oldUid_ = ::setfsuid(the_identity.uid);
}

UserRights::~UserRights()
{
    ::setfsuid(static_cast<uid_t>(oldUid_));
    ::setfsgid(static_cast<gid_t>(oldGid_));
}

ElevatedRights::ElevatedRights()
{
    if (!the_identity.elevated)
        return;
    oldGid_ = ::setfsgid(::getegid());
    oldUid_ = ::setfsuid(the_identity.elevatedUid);
}

ElevatedRights::~ElevatedRights()
{
    if (oldUid_ >= 0)
        ::setfsuid(static_cast<uid_t>(oldUid_));
    if (oldGid_ >= 0)
        ::setfsgid(static_cast<gid_t>(oldGid_));
}

int open_for_user(const char* path, int flags)
{
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    if ((flags & (O_CREAT | O_TRUNC | O_APPEND)) || (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EPERM;
        return -1;
    }
    const int openFlags = flags | O_CLOEXEC | O_NOCTTY;
    int fd = ::open(path, openFlags);
    if (fd >= 0)
        return fd;
    const int userError = errno;
    if (!the_identity.elevated || (userError != EACCES && userError != EPERM)) {
        errno = userError;
        return -1;
    }

    ElevatedRights rights;
    char resolved[PATH_MAX];
    struct stat before {};
    if (!::realpath(path, resolved) || ::lstat(resolved, &before) != 0 || !S_ISBLK(before.st_mode)) {
        errno = userError;
        return -1;
    }
    // The helper's rights reach every disk; the user gets only removable
    // media of the user's own, never a disk of the running system. The
    // device is told by the number just checked, which the open below must
    // meet again, so a node swapped in between cannot pass.
    const std::string name = os::block_name_for_devnum(before.st_rdev);
    const os::DeviceAccess access = os::device_access_allowed(name, the_identity.uid, flags);
    if (!access) {
        log::print(1, "%s: Refused %s (%s) to user %u: %s (%s)", "open_for_user", resolved,
                   name.empty() ? std::string("?") : name, unsigned{the_identity.uid}, access.reason, access.detail);
        errno = EACCES;
        return -1;
    }
    fd = ::open(resolved, openFlags | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    struct stat after {};
    if (::fstat(fd, &after) != 0 || !S_ISBLK(after.st_mode) || after.st_rdev != before.st_rdev) {
        ::close(fd);
        errno = userError;
        return -1;
    }
    return fd;
}

}  // namespace orvane::helper
