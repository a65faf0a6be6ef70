#pragma once
// What a root process may trust as written by an administrator: folders and
// files that belong to root and that nobody else may write (a sticky folder
// is no exception: anybody may add to it), on a file system mounted with
// set-user-id and device files honoured and not mounted for a user (a
// stick the desktop mounted, anything under /media or /run/media). Owners
// recorded on a user's own medium must not count as root's.

#include <cstddef>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace os {

// Where the mount facts come from; tests point these at fixture files.
struct MountTables {
    std::string mountinfo = "/proc/self/mountinfo";
    std::string utab = "/run/mount/utab";  // userspace mount options (uhelper=udisks2)
};

// Root-owned and writable by nobody else; a folder must be one.
bool root_only_node(const struct stat& st, bool folder);

// Why the file system of the open descriptor (reached as path) cannot hold
// trusted files: "nosuid", "nodev", "user mount" (udisks2's helper option,
// or a mount under /media or /run/media), "mount table unreadable" (the
// table cannot be read or is empty); empty when it can.
std::string mount_refusal(int fd, const std::string& path, const MountTables& tables = {});

// The folder at an absolute path, opened one component at a time without
// following a link; "/" and every folder on the way must be root-only and
// the last one's file system trusted. -1 with *why set otherwise.
int open_root_only_folder(const std::string& path, std::string* why, const MountTables& tables = {});

// Opens name in the folder once (O_NOFOLLOW) and checks that descriptor:
// a regular file, root-only, at most maxSize bytes; then reads all of it
// into *bytes. False with *why set otherwise.
bool read_root_only_file(int dirFd, const std::string& name, size_t maxSize, std::string* bytes, std::string* why);

}  // namespace os
