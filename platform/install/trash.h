#pragma once
// The user's Trash as desktops on Linux keep it: the item goes to
// "<trash>/files/<name>" and a "<trash>/info/<name>.trashinfo" file records
// where it came from and when. The trash of the home volume is
// "$XDG_DATA_HOME/Trash"; an item on another volume goes to that volume's
// "<top>/.Trash/<uid>" when "<top>/.Trash" is a sticky folder (not a link),
// else to "<top>/.Trash-<uid>".
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

#include "utility/error.h"

namespace orvane {

// A Trash folder opened for an item: where it is, and its "files" and
// "info" folders, open (closed with the object).
struct TrashFolder {
    std::string path;
    int files = -1;
    int info = -1;
    TrashFolder() = default;
    TrashFolder(TrashFolder&& other) noexcept;
    TrashFolder(const TrashFolder&) = delete;
    TrashFolder& operator=(const TrashFolder&) = delete;
    TrashFolder& operator=(TrashFolder&&) = delete;
    ~TrashFolder();
};

// The home Trash as its caller reaches it.
struct HomeTrash {
    std::string volumeOf;  // a folder on the home's volume
    std::string path;      // the home Trash
    // Opens it, made when missing: a descriptor, or -1. The caller knows
    // how far the way there may be trusted.
    std::function<int()> open;
};

// Opens the Trash of uid that item goes to, made where missing: the home
// Trash when the item is on the home's volume, else the Trash of the item's
// volume (openVolumeTrashAt), unless that volume is "/" and
// volumeTrashOnRoot is false. Its "files" and "info" folders are opened (or
// made) as uid's own, without following a link. Nothing when a step fails.
std::optional<TrashFolder> openTrashFolderFor(const std::string& item, uid_t uid, const HomeTrash& home,
                                              bool volumeTrashOnRoot,
                                              const std::string& mountinfo = "/proc/self/mountinfo");

// The text of a ".trashinfo" file: the original absolute path with every
// byte outside the unreserved set percent-escaped ("/" kept) and the local
// deletion time.
std::string trashInfoText(const std::string& originalPath, time_t deletedAt);

// Moves the item to the Trash of the running user; the path in the Trash,
// or nothing with *error set (POSIX domain, naming the item).
std::optional<std::string> moveItemToTrash(const std::string& path, ErrorPtr* error,
                                           const std::string& mountinfo = "/proc/self/mountinfo");

// Opens name in the folder without following a link; it must be a folder
// owned by uid (or by root, with rootToo). When it is missing and create is
// set it is made 0700 and given to uid; as root, in a folder others may
// write, what is opened is checked to be the empty folder just made before
// it is given away. -1 with errno set (EPERM for a link, another's folder
// or a swapped one).
int openUserFolderAt(int dirFd, const std::string& name, uid_t uid, bool create, bool rootToo = false);

// The trash folder of uid on the volume whose top folder is open as topFd,
// made when missing, every step opened without following a link:
// ".Trash/<uid>" when ".Trash" is a real folder with the sticky bit and
// "<uid>" in it is (or can be made) uid's own folder, else ".Trash-<uid>"
// (uid's own folder). *name gets which of the two; -1 when neither serves.
int openVolumeTrashAt(int topFd, uid_t uid, std::string* name);

// renameat that never replaces what is at to (RENAME_NOREPLACE, or a look
// first where the file system lacks it). 0, or -1 with errno (EEXIST).
// Without lookWhereUnsupported such a file system fails it (EINVAL): the
// look leaves a moment in which an entry can be put at to, which root,
// renaming into a folder its user may write, must not allow.
int renameWithoutReplacing(int fromDir, const std::string& from, int toDir, const std::string& to,
                           bool lookWhereUnsupported = true);

// The mount point of the volume that holds path (the deepest mount point
// that is a leading part of the resolved path); "/" when nothing better.
std::string volumeOfPath(const std::string& path, const std::string& mountinfo = "/proc/self/mountinfo");

}  // namespace orvane

namespace OV = orvane;
