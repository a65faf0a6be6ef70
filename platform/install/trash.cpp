#include "platform/install/trash.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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
    if (!real)
        return path;
    return (*real == "/" ? "" : *real) + "/" + name;
}

bool make_private_folder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace

std::string volumeOfPath(const std::string& path, const std::string& mountinfo)
{
    std::string resolved = absolute_of(path);
    std::string best = "/";
    for (const auto& m : os::read_mountinfo(mountinfo))
        if (is_prefix_folder(m.mountPoint, resolved) && m.mountPoint.size() > best.size())
            best = m.mountPoint;
    return best;
}

std::optional<std::string> trashFolderForPath(const std::string& path, uid_t uid, const std::string& dataHome,
                                              const std::string& mountinfo)
{
    if (dataHome.empty() || dataHome[0] != '/')
        return std::nullopt;
    std::string item = absolute_of(path);
    std::string itemVolume = volumeOfPath(item, mountinfo);
    std::string homeVolume = volumeOfPath(dataHome, mountinfo);
    if (itemVolume == homeVolume)
        return dataHome + "/Trash";
    std::string top = itemVolume == "/" ? "" : itemVolume;
    struct stat st {};
    std::string shared = top + "/.Trash";
    if (lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))
        return shared + "/" + std::to_string(uid);
    return top + "/.Trash-" + std::to_string(uid);
}

std::string trashInfoText(const std::string& originalPath, time_t deletedAt)
{
    std::string escaped;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : originalPath) {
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
    if (lstat(item.c_str(), &st) != 0) {
        set_error(error, posix_error(errno, item));
        return std::nullopt;
    }
    std::string dataHome = os::application_support_dir();
    auto trash = trashFolderForPath(item, geteuid(), dataHome, mountinfo);
    if (!trash) {
        set_error(error, posix_error(ENOENT, item));
        return std::nullopt;
    }
    if (trash->rfind(dataHome, 0) == 0) {
        // The data folder itself may not exist yet in a fresh home.
        for (size_t pos = dataHome.find('/', 1);; pos = dataHome.find('/', pos + 1)) {
            mkdir(dataHome.substr(0, pos).c_str(), 0700);
            if (pos == std::string::npos)
                break;
        }
    }
    if (!make_private_folder(*trash) || !make_private_folder(*trash + "/files") ||
        !make_private_folder(*trash + "/info")) {
        set_error(error, posix_error(EACCES, item));
        return std::nullopt;
    }
    std::string name = item.substr(item.rfind('/') + 1);
    std::string stem = name, ext;
    if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    const std::string text = trashInfoText(item, time(nullptr));
    for (int n = 1; n < 10000; ++n) {
        std::string candidate = n == 1 ? name : stem + " " + std::to_string(n) + ext;
        std::string info = *trash + "/info/" + candidate + ".trashinfo";
        // The info file claims the name; only then does the item move.
        int fd = open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            set_error(error, posix_error(errno, item));
            return std::nullopt;
        }
        bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        std::string target = *trash + "/files/" + candidate;
        struct stat taken {};
        bool free = lstat(target.c_str(), &taken) != 0;
        if (written && free && rename(item.c_str(), target.c_str()) == 0)
            return target;
        int e = !written ? EIO : (!free ? EEXIST : errno);
        unlink(info.c_str());
        if (e == EEXIST)
            continue;
        set_error(error, posix_error(e, item));
        return std::nullopt;
    }
    set_error(error, posix_error(EEXIST, item));
    return std::nullopt;
}

}  // namespace orvane
