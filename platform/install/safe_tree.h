#pragma once
// File operations of the trusted installer that a local user cannot turn
// aside: folders are walked one component at a time without following a
// link and must belong to root (or the installing user) and be writable by
// nobody else; files are copied through the descriptor that was checked,
// into an exclusive temporary name beside the destination, and put in its
// place in one step (a rename, or an exchange for folders), so that the
// destination is never missing; removal never goes through a link.
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace orvane::safe_tree {

// The path with every link resolved; nothing when it does not exist.
std::optional<std::string> realPath(const std::string& path);

// The folder at an absolute path, opened O_DIRECTORY|O_NOFOLLOW step by
// step. With create, missing folders are made 0755. -1 with *err set:
// ENOENT (missing, without create), EPERM (a folder others may change, or a
// link on the way; sticky folders are no exception), or the failing
// call's errno.
int openTrustedFolder(const std::string& path, bool create, int* err);

// Removes name in the folder and, for a folder, everything in it; a link is
// removed itself, a set-user-id or set-group-id file loses those bits
// first (clearSetIdBits; kept when they cannot be cleared). 0, or the errno
// of the first failure (ENOENT when there is nothing).
int removeAt(int dirFd, const std::string& name);

// Before a set-user-id or set-group-id file is renamed over or removed:
// clears those bits through a descriptor of the file itself (opened
// read-only, without following a link, and checked to be a regular file
// and the very file looked at), so that a copy somebody holds open, or a
// hard link to it, no longer runs with its owner's rights once the name is
// gone. With expected, only that file (its device and inode) is changed:
// EAGAIN when the name holds another. 0 when the bits are cleared or there
// are none to clear (no file, a link, a folder); else the errno.
int clearSetIdBits(int dirFd, const std::string& name, const struct stat* expected = nullptr);

// Copies the open source (a regular file or a folder) to name in the folder,
// replacing what is there: inner items get uid/gid and keep their own
// permission bits (without set-id bits); the top gets uid/gid, then mode
// (set-id bits kept). Inner items must be changeable by their owner alone
// (root or the installing user). Links inside a folder are copied as links
// when they stay inside the copied tree; other links and special files are
// refused (EPERM). 0 or an errno; *ownerFailed tells
// that the copy was made but the top's owner or mode could not be set.
int copyInto(int srcFd, const struct stat& srcStat, int dirFd, const std::string& name, uid_t uid, gid_t gid,
             mode_t mode, bool* ownerFailed);

// The copy of copyInto, made under a fresh temporary name beside name and
// left there (*temp gets its name) for replaceWith; nothing is left on a
// failure.
int copyBeside(int srcFd, const struct stat& srcStat, int dirFd, const std::string& name, uid_t uid, gid_t gid,
               mode_t mode, bool* ownerFailed, std::string* temp);

// A fresh empty folder beside name (mode, owned by the running user),
// open; *temp gets its name. -1 with errno set.
int makeFolderBeside(int dirFd, const std::string& name, mode_t mode, std::string* temp);

// The folder at a relative path below dirFd ("" is dirFd itself), walked
// without following links; with create, missing folders are made 0755.
// -1 with *err set.
int openFolderBelow(int dirFd, const std::string& relative, bool create, int* err);

// Puts temp in the place of name in one step, an exchange whose old side
// is then removed (a rename over a file where the file system has no
// exchange), so that name is there all along; the file replaced loses its
// set-id bits before (clearSetIdBits), or nothing is replaced. With onlyWhenDifferent, when name already holds the
// same tree (sameTree), temp is removed and name is left untouched. temp
// is gone afterwards in every case. 0 or an errno; *replaced, when given,
// tells whether name changed.
int replaceWith(int dirFd, const std::string& temp, const std::string& name, bool onlyWhenDifferent,
                bool* replaced = nullptr);

// True when the two items hold the same tree: the same kinds, permission
// bits (set-id bits included), owners and groups, file contents and link
// targets, and the same names in folders, all the way down. Links are
// compared, never followed.
bool sameTree(int dirA, const std::string& a, int dirB, const std::string& b);

}  // namespace orvane::safe_tree
