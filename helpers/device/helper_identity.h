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

// The calling thread's file-system ids become the user's (setfsuid,
// setfsgid): what it opens, creates or removes afterwards is checked
// against the user's rights. Other threads are not affected.
void use_user_rights();

// The user's rights for the file-system calls of one scope.
class UserRights {
public:
    UserRights();
    ~UserRights();
    UserRights(const UserRights&) = delete;
    UserRights& operator=(const UserRights&) = delete;

private:
    int oldUid_ = -1;
    int oldGid_ = -1;
};

// The helper's own rights for the file-system calls of one scope.
class ElevatedRights {
public:
    ElevatedRights();
    ~ElevatedRights();
    ElevatedRights(const ElevatedRights&) = delete;
    ElevatedRights& operator=(const ElevatedRights&) = delete;

private:
    int oldUid_ = -1;
    int oldGid_ = -1;
};

// Opens path for a client. Creating, truncating and appending are refused
// (EPERM). The open is tried with the user's rights; only when that is
// refused (EACCES, EPERM) and the helper has more rights does it open a
// block device: the path resolved, the node checked, the device allowed by
// os::device_access_allowed for the user and the access asked (else
// EACCES and one log line saying why), opened with O_NOFOLLOW and checked
// again with fstat. Anything else keeps the user's error. The descriptor
// is close-on-exec; -1 with errno on failure.
int open_for_user(const char* path, int flags);

}  // namespace orvane::helper
