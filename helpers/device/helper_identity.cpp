#include "helpers/device/helper_identity.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os/device_access.h"
#include "os/sysfs_block.h"
#include "os/thread_ids.h"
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

namespace {

// The user's real and effective ids on this thread; the saved user id
// keeps the helper's own so that ElevatedRights can take it back.
bool become_user()
{
    const Identity& id = the_identity;
    // The group first, while the thread still may change it.
    if (os::thread_setresgid(id.gid, id.gid, id.gid) != 0)
        return false;
    if (os::thread_setresuid(id.uid, id.uid, static_cast<uid_t>(-1)) != 0)
        return false;
    uid_t r = 0, e = 0, s = 0;
    return ::getresuid(&r, &e, &s) == 0 && r == id.uid && e == id.uid;
}

}  // namespace

bool use_user_rights()
{
    if (!the_identity.elevated)
        return true;
    return become_user();
}

UserRights::UserRights()
{
    if (!the_identity.elevated)
        return;
    saved_ = ::getresuid(&oldUid_[0], &oldUid_[1], &oldUid_[2]) == 0 &&
             ::getresgid(&oldGid_[0], &oldGid_[1], &oldGid_[2]) == 0;
    ok_ = saved_ && become_user();
}

UserRights::~UserRights()
{
    if (!saved_)
        return;
    // The user id first: setting the groups back needs the rights it brings.
    if (os::thread_setresuid(oldUid_[0], oldUid_[1], oldUid_[2]) != 0 ||
        os::thread_setresgid(oldGid_[0], oldGid_[1], oldGid_[2]) != 0) {
        std::fputs("luhelper: can't take back the helper's ids\n", stderr);
        std::abort();
    }
}

ElevatedRights::ElevatedRights()
{
    if (!the_identity.elevated)
        return;
    uid_t r = 0, s = 0;
    if (::getresuid(&r, &oldEuid_, &s) != 0 || oldEuid_ == the_identity.elevatedUid)
        return;
    raised_ = os::thread_setresuid(static_cast<uid_t>(-1), the_identity.elevatedUid, static_cast<uid_t>(-1)) == 0;
}

ElevatedRights::~ElevatedRights()
{
    if (!raised_)
        return;
    // Serving on with root's rights would hand them to the user.
    if (os::thread_setresuid(static_cast<uid_t>(-1), oldEuid_, static_cast<uid_t>(-1)) != 0) {
        std::fputs("luhelper: can't drop the helper's rights\n", stderr);
        std::abort();
    }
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

    // The path is resolved and its node looked at with the user's rights:
    // the helper's would show the user what lies behind folders closed to
    // the user.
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
    os::DeviceAccess access;
    {
        // The rule asks the kernel about loop devices only root may open.
        ElevatedRights rights;
        access = os::device_access_allowed(name, the_identity.uid, flags);
    }
    if (!access) {
        log::print(1, "%s: Refused %s (%s) to user %u: %s (%s)", "open_for_user", resolved,
                   name.empty() ? std::string("?") : name, unsigned{the_identity.uid}, access.reason, access.detail);
        errno = EACCES;
        return -1;
    }
    int openError = 0;
    {
        ElevatedRights rights;
        fd = ::open(resolved, openFlags | O_NOFOLLOW);
        openError = errno;
    }
    if (fd < 0) {
        errno = openError;
        return -1;
    }
    struct stat after {};
    if (::fstat(fd, &after) != 0 || !S_ISBLK(after.st_mode) || after.st_rdev != before.st_rdev) {
        ::close(fd);
        errno = userError;
        return -1;
    }
    return fd;
}

}  // namespace orvane::helper
