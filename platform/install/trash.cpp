/*
 * Moves an item into the trash of the volume it lies on, using a "files" folder for items and an
 * "info" folder for their origin. moveItemToTrash resolves the path, openTrashFolderFor picks the
 * home trash or a volume's own one by comparing mount points, and a new info file then reserves a
 * name before the item is renamed into place. The volume matters because a rename cannot cross
 * file systems. Trash folders are opened without following a link, checked for their owner and
 * then used through their descriptors. The helpers that open or rename report failures through
 * errno.
 */
#include "platform/install/trash.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/install/safe_tree.h"
#include "os/dirs.h"
#include "os/mountinfo.h"

namespace orvane {

namespace {

bool is_prefix_folder(const std::string& folder, const std::string& path)
{
    if (folder == "/")
        return true;
    // The slash behind the prefix is required: "/mnt/a" holds "/mnt/a/x" but not "/mnt/ab".
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

ErrorPtr posix_error(int code, const std::string& path)
{
    Error::UserInfo info{{kErrorKeyFailingURLString, path}};
    return std::make_shared<Error>(kErrorDomainSystem, code, u8string(strerror(code)), std::move(info));
}

std::string absolute_of(const std::string& path)
{
    // The item itself may be a link: resolve only its folder.
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto real = safe_tree::realPath(folder);
    // When the folder does not resolve, the path comes back as given, and the lstat in
    // moveItemToTrash can report the reason.
    if (!real)
        return path;
    return (*real == "/" ? "" : *real) + "/" + name;
}

// Owns one descriptor and closes it at the end of the scope. Copies are forbidden because both
// would close the same number; setting fd to -1 gives up ownership.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool is_empty_folder(int fd)
{
    // closedir closes the descriptor it was given, so a duplicate is read and the caller's stays
    // open. A folder that cannot be listed counts as not empty, which makes openUserFolderAt
    // refuse it.
    int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup < 0 ? nullptr : fdopendir(dup);
    if (!d) {
        if (dup >= 0)
            close(dup);
        return false;
    }
    bool empty = true;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            empty = false;
    closedir(d);
    return empty;
}

}  // namespace

int renameWithoutReplacing(int fromDir, const std::string& from, int toDir, const std::string& to,
                           bool lookWhereUnsupported)
{
    if (renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL is how a file system without RENAME_NOREPLACE answers; other errors, such as EEXIST
    // for a taken name, go straight to the caller.
    if (errno != EINVAL || !lookWhereUnsupported)
        return -1;
    // A file system without the flag: the name is looked at first.
    struct stat st {};
    // The link itself is looked at, so a dangling link also counts as a taken name.
    if (fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(fromDir, from.c_str(), toDir, to.c_str());
}

// Opens one folder, making it if asked, and checks the owner on the open descriptor rather than on
// the name, which could point elsewhere a moment later. The folder must belong to uid, or to root
// with rootToo. The caller owns the descriptor returned; -1 comes with errno set.
int openUserFolderAt(int dirFd, const std::string& name, uid_t uid, bool create, bool rootToo)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd fd(openat(dirFd, name.c_str(), flags));
    if (fd.fd < 0 && errno == ENOENT && create) {
        if (mkdirat(dirFd, name.c_str(), 0700) != 0)
            return -1;
        fd.fd = openat(dirFd, name.c_str(), flags);
        struct stat st {};
        // Happens when the running user is not uid: root making a folder for user 1000 gets one
        // owned by 0, which must be handed over before the owner check below.
        if (fd.fd >= 0 && fstat(fd.fd, &st) == 0 && st.st_uid != uid) {
            // Only the folder just made is given away: one put in its place
            // meanwhile is not ours to hand over.
            if (st.st_uid != geteuid() || (st.st_mode & 07777) != 0700 || !is_empty_folder(fd.fd)) {
                errno = EPERM;
                return -1;
            }
            if (fchown(fd.fd, uid, static_cast<gid_t>(-1)) != 0)
                return -1;
        }
    }
    if (fd.fd < 0) {
        // A link or a non-folder under this name ends in one of these two codes; both are reported
        // as EPERM, like a wrong owner.
        if (errno == ELOOP || errno == ENOTDIR)
            errno = EPERM;
        return -1;
    }
    struct stat st {};
    if (fstat(fd.fd, &st) != 0)
        return -1;
    if (st.st_uid != uid && !(rootToo && st.st_uid == 0)) {
        errno = EPERM;
        return -1;
    }
    const int out = fd.fd;
    // Takes the number away from Fd, whose destructor would otherwise close the descriptor being
    // returned.
    fd.fd = -1;
    return out;
}

int openVolumeTrashAt(int topFd, uid_t uid, std::string* name)
{
    const std::string id = std::to_string(uid);
    Fd shared(openat(topFd, ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // A shared ".Trash" counts only as a real folder with the sticky bit:
    // without it anybody could remove or replace another user's folder.
    if (shared.fd >= 0 && fstat(shared.fd, &st) == 0 && (st.st_mode & S_ISVTX)) {
        int fd = openUserFolderAt(shared.fd, id, uid, true);
        if (fd >= 0) {
            if (name)
                *name = ".Trash/" + id;
            return fd;
        }
    }
    // Used when there is no acceptable ".Trash" or the user's folder in it cannot be opened. For
    // user 1000 the order is ".Trash/1000", then ".Trash-1000"; name is set only on success.
    int fd = openUserFolderAt(topFd, ".Trash-" + id, uid, true);
    if (fd >= 0 && name)
        *name = ".Trash-" + id;
    return fd;
}

std::string volumeOfPath(const std::string& path, const std::string& mountinfo)
{
    std::string resolved = absolute_of(path);
    std::string best = "/";
    // The longest mount point above the path wins: with "/", "/mnt" and "/mnt/usb" mounted,
    // "/mnt/usb/a" belongs to "/mnt/usb".
    for (const auto& m : os::read_mountinfo(mountinfo))
        if (is_prefix_folder(m.mountPoint, resolved) && m.mountPoint.size() > best.size())
            best = m.mountPoint;
    return best;
}

TrashFolder::TrashFolder(TrashFolder&& other) noexcept
    : path(std::move(other.path)), files(other.files), info(other.info)
{
    // Without this reset the moved-from object's destructor would close descriptors the new one
    // now owns.
    other.files = other.info = -1;
}

TrashFolder::~TrashFolder()
{
    if (files >= 0)
        close(files);
    if (info >= 0)
        close(info);
}

std::optional<TrashFolder> openTrashFolderFor(const std::string& item, uid_t uid, const HomeTrash& home,
                                              bool volumeTrashOnRoot, const std::string& mountinfo)
{
    TrashFolder out;
    Fd trash;
    const std::string itemVolume = volumeOfPath(item, mountinfo);
    // Volumes are compared by mount point. On the home's volume the caller's own open function
    // supplies the trash; home.path only names it.
    if (itemVolume == volumeOfPath(home.volumeOf, mountinfo)) {
        trash.fd = home.open ? home.open() : -1;
        // An item on "/" while the home lies elsewhere gets no trash unless the caller permits one
        // in the root folder.
        out.path = home.path;
    } else if (itemVolume == "/" && !volumeTrashOnRoot) {
        return std::nullopt;
    } else {
        // A volume's top folder may be writable by others: every folder
        // below it is opened without following a link and must be uid's.
        Fd top(open(itemVolume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string name;
        trash.fd = top.fd < 0 ? -1 : openVolumeTrashAt(top.fd, uid, &name);
        // The root's own slash is left out to avoid a double one: "/.Trash-1000", but
        // "/mnt/usb/.Trash-1000".
        out.path = (itemVolume == "/" ? "" : itemVolume) + "/" + name;
    }
    if (trash.fd < 0)
        return std::nullopt;
    out.files = openUserFolderAt(trash.fd, "files", uid, true);
    out.info = openUserFolderAt(trash.fd, "info", uid, true);
    // If only one of the two opened, out's destructor closes it.
    if (out.files < 0 || out.info < 0)
        return std::nullopt;
    return out;
}

std::string trashInfoText(const std::string& originalPath, time_t deletedAt)
{
    std::string escaped;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : originalPath) {
        // Slashes stay, so the path remains readable; other bytes outside this set are escaped one
        // by one, "/a b" giving "Path=/a%20b".
        if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 15];
        }
    }
    struct tm tm {};
    localtime_r(&deletedAt, &tm);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    return "[Trash Info]\nPath=" + escaped + "\nDeletionDate=" + when + "\n";
}

std::optional<std::string> moveItemToTrash(const std::string& path, ErrorPtr* error, const std::string& mountinfo)
{
    std::string item = absolute_of(path);
    struct stat st {};
    // lstat, so that a link is trashed itself, even when its target is gone.
    if (lstat(item.c_str(), &st) != 0) {
        set_error(error, posix_error(errno, item));
        return std::nullopt;
    }
    const uid_t uid = geteuid();
    std::string dataHome = os::application_support_dir();
    if (dataHome.empty() || dataHome[0] != '/') {
        set_error(error, posix_error(ENOENT, item));
        return std::nullopt;
    }
    const auto openHomeTrash = [&]() {
        // The data folder itself may not exist yet in a fresh home.
        for (size_t pos = dataHome.find('/', 1);; pos = dataHome.find('/', pos + 1)) {
            // For "/home/u/.data" this tries "/home", "/home/u" and then the whole path, as npos
            // makes substr take everything. Results are ignored because existing folders fail with
            // EEXIST; the open below tells whether the folder is there.
            mkdir(dataHome.substr(0, pos).c_str(), 0700);
            if (pos == std::string::npos)
                break;
        }
        Fd data(open(dataHome.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return data.fd < 0 ? -1 : openUserFolderAt(data.fd, "Trash", uid, true);
    };
    const auto trash = openTrashFolderFor(item, uid, {dataHome, dataHome + "/Trash", openHomeTrash}, true, mountinfo);
    if (!trash) {
        set_error(error, posix_error(EACCES, item));
        return std::nullopt;
    }
    std::string name = item.substr(item.rfind('/') + 1);
    std::string stem = name, ext;
    // A leading dot does not start an extension: ".profile" stays whole and is numbered ".profile
    // 2", while "a.txt" becomes "a 2.txt".
    if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    const std::string text = trashInfoText(item, time(nullptr));
    for (int n = 1; n < 10000; ++n) {
        std::string candidate = n == 1 ? name : stem + " " + std::to_string(n) + ext;
        const std::string info = candidate + ".trashinfo";
        // The info file claims the name; only then does the item move.
        int fd = openat(trash->info, info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Another trashed item, or a move running at the same time, already holds this name;
            // the next number is tried, up to 9999.
            if (errno == EEXIST)
                continue;
            set_error(error, posix_error(errno, item));
            return std::nullopt;
        }
        // A short write counts as a failure too; e then stays EIO and the item is not moved.
        bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        int e = EIO;
        if (written) {
            if (renameWithoutReplacing(AT_FDCWD, item, trash->files, candidate) == 0)
                return trash->path + "/files/" + candidate;
            // Saved at once, because the unlinkat below may change errno.
            e = errno;
        }
        // Gives the claimed name back, so that no info file stays behind without its item. With
        // EEXIST, "files" held that name without an info file, and the next number is tried.
        unlinkat(trash->info, info.c_str(), 0);
        if (e == EEXIST)
            continue;
        set_error(error, posix_error(e, item));
        return std::nullopt;
    }
    set_error(error, posix_error(EEXIST, item));
    return std::nullopt;
}

}  // namespace orvane
