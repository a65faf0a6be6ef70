/*
 * Decides whether a folder or file can only have been written by root, and opens it in the same
 * step. The folder walk starts at "/" and checks each open descriptor before looking up the next
 * name in it, then tests the mount of the last folder. The file reader takes such a folder
 * descriptor and checks the file it opened, not its name. Facts therefore come from the object in
 * hand, which a later rename cannot exchange.
 */
#include "os/trusted_place.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "os/mount_utab.h"
#include "os/mountinfo.h"

namespace os {

namespace {

bool below(const std::string& path, const std::string& folder)
{
    // The slash test keeps whole components apart: "/media/stick" is below "/media", but
    // "/mediafiles" is not.
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

}  // namespace

bool root_only_node(const struct stat& st, bool folder)
{
    if (st.st_uid != 0 || (folder && !S_ISDIR(st.st_mode)))
        return false;
    return !(st.st_mode & (S_IWGRP | S_IWOTH));
}

std::string mount_refusal(int fd, const std::string& path, const MountTables& tables)
{
    struct statvfs vfs {};
    struct stat st {};
    if (::fstatvfs(fd, &vfs) != 0 || ::fstat(fd, &st) != 0)
        return "unknown file system";
    if (vfs.f_flag & ST_NOSUID)
        return "nosuid";
    if (vfs.f_flag & ST_NODEV)
        return "nodev";
    // The mount the path lies on: the longest mount point above it, of the
    // descriptor's device when the table knows it.
    // Without the table nothing tells a user's mount from the system's.
    std::vector<MountEntry> table;
    if (!read_mountinfo(tables.mountinfo, table) || table.empty())
        return "mount table unreadable";
    const MountEntry* best = nullptr;
    // The first pass accepts only mounts of the descriptor's device; the second, over all mounts,
    // runs only when the first finds none above the path. With "/" and "/opt" both matching
    // "/opt/app", the longer "/opt" wins.
    for (bool sameDevice : {true, false}) {
        for (const MountEntry& m : table) {
            if (sameDevice && (m.major != major(st.st_dev) || m.minor != minor(st.st_dev)))
                continue;
            if ((m.mountPoint == "/" || below(path, m.mountPoint)) &&
                (!best || m.mountPoint.size() > best->mountPoint.size()))
                best = &m;
        }
        if (best)
            break;
    }
    if (!best)
        return {};
    if (below(best->mountPoint, "/media") || below(best->mountPoint, "/run/media"))
        return "user mount";
    // The helper option can stand in the mount's own options, the superblock's or the userspace
    // table, so all three are searched.
    if (has_mount_option(best->options, "uhelper=udisks2") ||
        has_mount_option(best->superOptions, "uhelper=udisks2") ||
        has_mount_option(utab_options(tables.utab, best->mountPoint), "uhelper=udisks2"))
        return "user mount";
    return {};
}

int open_root_only_folder(const std::string& path, std::string* why, const MountTables& tables)
{
    // Closes the descriptor it is given, so a failing exit leaks nothing; -1 means there is none
    // to close.
    auto refuse = [why](int fd, const std::string& text) {
        if (fd >= 0)
            ::close(fd);
        if (why)
            *why = text;
        return -1;
    };
    if (path.empty() || path[0] != '/')
        return refuse(-1, "not an absolute path");
    int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return refuse(-1, "cannot open /");
    std::string walked;
    size_t start = 1;
    for (;;) {
        struct stat st {};
        // Runs before the next name is looked up and also for the last folder, because the loop
        // ends only below this check. "/" itself is checked first.
        if (::fstat(dir, &st) != 0 || !root_only_node(st, true))
            return refuse(dir, (walked.empty() ? std::string("/") : walked) + " may be changed by others");
        // Repeated and trailing slashes are skipped, so "/opt//app/" walks the same two folders as
        // "/opt/app".
        while (start < path.size() && path[start] == '/')
            ++start;
        if (start >= path.size())
            break;
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        start = end;
        // ".." would step back out of the chain already checked.
        if (part == "." || part == "..")
            return refuse(dir, "not a plain path");
        walked += "/" + part;
        int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = next;
        if (dir < 0)
            return refuse(-1, walked + (errno == ELOOP || errno == ENOTDIR ? " is no folder" : " cannot be opened"));
    }
    const std::string mount = mount_refusal(dir, walked.empty() ? "/" : walked, tables);
    if (!mount.empty())
        return refuse(dir, path + " lies on a " + mount + " file system");
    return dir;
}

bool read_root_only_file(int dirFd, const std::string& name, size_t maxSize, std::string* bytes, std::string* why)
{
    auto refuse = [why](int fd, const std::string& text) {
        if (fd >= 0)
            ::close(fd);
        if (why)
            *why = text;
        return false;
    };
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return refuse(-1, "not a plain name");
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from
    // becoming the controlling one; the type check below then refuses both.
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return refuse(-1, name + " cannot be opened");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !root_only_node(st, false))
        return refuse(fd, name + " is not a root-only file");
    if (static_cast<unsigned long long>(st.st_size) > maxSize)
        return refuse(fd, name + " is too large");
    bytes->clear();
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuse(fd, name + " cannot be read");
        if (n == 0)
            break;
        // The size was checked before reading, but the file can grow meanwhile, so the limit is
        // applied again to the bytes received. A file of exactly maxSize passes.
        if (bytes->size() + static_cast<size_t>(n) > maxSize)
            return refuse(fd, name + " is too large");
        bytes->append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace os
