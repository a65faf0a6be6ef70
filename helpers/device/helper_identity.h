#pragma once
// Whom the device helper serves and with which rights it acts. The helper
// may run with more rights than its user (installed set-user-id root, or
// started through pkexec): then it serves only that user, opens everything
// with the user's own rights, and uses its own rights for nothing but
// block devices the user could not open: the user's own removable media,
// never a disk of the running system.

#include <string>
#include <sys/types.h>

namespace orvane::helper {

struct Identity {
    uid_t uid = 0;  // the user served
    gid_t gid = 0;
    uid_t elevatedUid = 0;  // the helper's own effective user
    bool elevated = false;  // more rights than the user
};

// The identity for a process with these ids. Under pkexec the real user is
// root and the user comes from PKEXEC_UID (pkexecGid: that user's group).
// False when PKEXEC_UID is given but is not a plain number.
bool identity_from(uid_t ruid, gid_t rgid, uid_t euid, const char* pkexecUid, gid_t pkexecGid, Identity* out);

// Works the process's identity out once, at start. Under pkexec the
// process's supplementary groups become the user's, so that the user's
// rights are exactly the user's. False when the user cannot be told.
bool adopt_identity();
const Identity& identity();

// The calling thread becomes the user: its real and effective user and
// group ids are the user's (raw system calls, so no other thread changes),
// which also empties its effective capabilities; root stays only as the
// saved user id, for ElevatedRights. What it opens, reads, writes or runs
// afterwards is done with exactly the user's rights. Supplementary groups
// are the process's: the caller's own for a set-user-id start, the
// user's after adopt_identity under pkexec. False (nothing served) when the
// switch failed.
bool use_user_rights();

// The user's rights on the calling thread for one scope (the main thread's
// work at a path the user chose); the thread's ids are put back after it.
class UserRights {
public:
    UserRights();
    ~UserRights();
    UserRights(const UserRights&) = delete;
    UserRights& operator=(const UserRights&) = delete;
    bool ok() const { return ok_; }

private:
    uid_t oldUid_[3] = {};
    gid_t oldGid_[3] = {};
    bool saved_ = false;
    bool ok_ = true;
};

// The helper's own effective user on the calling thread for one scope,
// and with it its capabilities: only for the allowed block-device open and
// the inquiry that allows it. The user's effective id is back before the
// scope's end returns; a thread that cannot drop again ends the program.
class ElevatedRights {
public:
    ElevatedRights();
    ~ElevatedRights();
    ElevatedRights(const ElevatedRights&) = delete;
    ElevatedRights& operator=(const ElevatedRights&) = delete;

private:
    uid_t oldEuid_ = 0;
    bool raised_ = false;
};

// Opens path for a client. Creating, truncating and appending are refused
// (EPERM). The open is tried with the user's rights; only when that is
// refused (EACCES, EPERM) and the helper has more rights does it open a
// block device: the path resolved and the node checked with the user's
// rights, the device allowed by
// os::device_access_allowed for the user and the access asked (else
// EACCES and one log line saying why), opened with O_NOFOLLOW and checked
// again with fstat. Anything else keeps the user's error. The descriptor
// is close-on-exec; -1 with errno on failure.
int open_for_user(const char* path, int flags);

}  // namespace orvane::helper
