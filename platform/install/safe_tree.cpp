/*
 * Copies, compares, removes and swaps files and folder trees through open folder descriptors and
 * single names, so that a link put in place of a name is not followed on the way. New content is
 * built under a random temporary name in the destination folder and then takes the final name:
 * copyInto does both steps, while copyBeside or makeFolderBeside followed by replaceWith lets a
 * caller work in between. Copying, removing and replacing return 0 or an errno value; opening a
 * folder returns a descriptor the caller must close, or -1.
 */
#include "platform/install/safe_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "os/random.h"

namespace orvane::safe_tree {

std::optional<std::string> realPath(const std::string& path)
{
    char* r = realpath(path.c_str(), nullptr);
    if (!r)
        return std::nullopt;
    std::string out(r);
    free(r);
    return out;
}

namespace {

// Bounds the recursion, each level of which holds descriptors open. The top is depth 0 and 256 is
// still accepted; at 257 copy and removal give ELOOP and the comparison says different.
constexpr int kMaxDepth = 256;

// Owns one descriptor; copying is deleted because two owners would close the same number twice. In
// "return errno" the value is read before the destructor runs, so the close cannot change the
// result.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

bool trusted(const struct stat& st)
{
    // 022 are the write bits of group and others: 0755 passes the test below, 0775 leaves 020 and
    // is refused.
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return false;
    // No exception for a sticky folder: anybody may add entries to it, so
    // what a name there stands for is not root's choice.
    return !(st.st_mode & 022);
}

// A source item its owner alone may change: root or the installing user.
bool trusted_source(const struct stat& st)
{
    return (st.st_uid == 0 || st.st_uid == geteuid()) && !(st.st_mode & 022);
}

// A link copied at depth (folders below the copied top) must stay inside
// the copied tree: relative, climbing with leading ".." at most depth
// levels, then only descending (a ".." after a name could climb out
// through another link).
bool link_stays_inside(const std::string& target, int depth)
{
    if (target.empty() || target[0] == '/')
        return false;
    // At depth 1, "../lib/x" climbs once and passes, while "../../x" counts 2 and fails. "a/../b"
    // fails at any depth because descended is already set. Entries of the copied top have depth 0
    // and may not climb at all.
    int up = 0;
    bool descended = false;
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string::npos)
            end = target.size();
        const std::string part = target.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (descended || ++up > depth)
                return false;
        } else {
            descended = true;
        }
    }
    return true;
}

// Lists the names before the caller acts on them, so adding or removing entries does not disturb
// the reading. *err is written only when the listing cannot be started: callers set it to 0 first
// and test it afterwards, since a failure otherwise looks like an empty folder.
std::vector<std::string> entries_of(int dirFd, int* err)
{
    std::vector<std::string> names;
    // closedir closes the descriptor behind the stream, so the stream gets a duplicate and dirFd
    // stays open for the caller.
    int dup = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        *err = errno;
        return names;
    }
    DIR* d = fdopendir(dup);
    if (!d) {
        *err = errno;
        ::close(dup);
        return names;
    }
    // The duplicate shares its read position with dirFd; without the rewind, a folder already
    // listed through it would seem empty.
    rewinddir(d);
    errno = 0;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    return names;
}

int copy_data(int from, int to)
{
    char buffer[1 << 16];
    if (lseek(from, 0, SEEK_SET) < 0)
        return errno;
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return 0;
        // write may take less than offered: after 40000 of 65536 bytes, the next round offers the
        // other 25536. An interrupted write leaves done unchanged and is repeated.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += w;
        }
    }
}

// Goes depth first, because a folder must be empty before it can be removed. Apart from entries
// that vanished meanwhile, the first error ends the work and leaves the rest in place.
int remove_at(int dirFd, const std::string& name, int depth)
{
    if (depth > kMaxDepth)
        return ELOOP;
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode)) {
        // Unlinking takes away only this name. The file may live on under another hard link or in
        // an open descriptor, so its set-id bits go first.
        if (int e = clearSetIdBits(dirFd, name))
            return e;
        return unlinkat(dirFd, name.c_str(), 0) == 0 ? 0 : errno;
    }
    Fd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.fd < 0)
        return errno;
    int err = 0;
    for (const auto& n : entries_of(sub.fd, &err)) {
        int e = remove_at(sub.fd, n, depth + 1);
        if (e && e != ENOENT)
            return e;
    }
    if (err)
        return err;
    return unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Copies the folder's entries; every item gets uid/gid.
int copy_entries(int srcDir, int dstDir, uid_t uid, gid_t gid, int depth)
{
    if (depth > kMaxDepth)
        return ELOOP;
    int err = 0;
    // A failure ends the copy at once and leaves what has been made; copyBeside then removes the
    // whole temporary tree.
    for (const auto& n : entries_of(srcDir, &err)) {
        struct stat st {};
        if (fstatat(srcDir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno;
        if (S_ISLNK(st.st_mode)) {
            // readlinkat adds no terminator, hence the extra byte. A reported size of 0 falls back
            // to PATH_MAX.
            std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
            ssize_t len = readlinkat(srcDir, n.c_str(), target.data(), target.size() - 1);
            if (len < 0)
                return errno;
            target[static_cast<size_t>(len)] = 0;
            if (!link_stays_inside(target.data(), depth))
                return EPERM;
            if (symlinkat(target.data(), dstDir, n.c_str()) != 0)
                return errno;
            // The link itself changes owner, never what it points at.
            (void)fchownat(dstDir, n.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
        } else if (S_ISREG(st.st_mode)) {
            Fd in(openat(srcDir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (in.fd < 0)
                return errno;
            // Judged and read through the one descriptor.
            if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) || !trusted_source(st))
                return EPERM;
            // O_EXCL insists on a new file, and 0600 keeps other users out until owner and final
            // bits are set after the data.
            Fd out(openat(dstDir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (out.fd < 0)
                return errno;
            // st now describes the opened file, so the bits applied after the data are its own; &
            // 0777 drops set-id and sticky bits, 04755 becoming 0755.
            if (int e = copy_data(in.fd, out.fd))
                return e;
            (void)!fchown(out.fd, uid, gid);
            (void)!fchmod(out.fd, st.st_mode & 0777);
        } else if (S_ISDIR(st.st_mode)) {
            // A folder gets its owner and bits only after its contents: a mode without write
            // permission, set earlier, could keep this process from filling it.
            if (mkdirat(dstDir, n.c_str(), 0700) != 0)
                return errno;
            Fd in(openat(srcDir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            Fd out(openat(dstDir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (in.fd < 0 || out.fd < 0)
                return errno;
            if (fstat(in.fd, &st) != 0 || !S_ISDIR(st.st_mode) || !trusted_source(st))
                return EPERM;
            // One level deeper, links may climb one folder more. Of the folder's own bits the
            // sticky one is kept and set-id bits are dropped: 03755 becomes 01755.
            if (int e = copy_entries(in.fd, out.fd, uid, gid, depth + 1))
                return e;
            (void)!fchown(out.fd, uid, gid);
            (void)!fchmod(out.fd, st.st_mode & 01777);
        } else {
            // Devices, sockets and pipes are not copied; one of them fails the whole tree.
            return EPERM;
        }
    }
    return err;
}

// The bytes 00 01 02 03 04 0a and the name "app" give ".app.00010203040a". Such a name is very
// likely but not surely new, so the functions that create an entry under it try again on EEXIST.
std::string temporary_name(const std::string& name)
{
    uint8_t r[6];
    os::random_bytes(r, sizeof r);
    char suffix[16];
    snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5]);
    return "." + name + "." + suffix;
}

bool same_data(int a, int b)
{
    char x[1 << 15], y[1 << 15];
    for (;;) {
        ssize_t n = read(a, x, sizeof x);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // b may deliver less per read than a did, so y is filled up to the same n bytes before the
        // comparison; an early end of b means different data.
        ssize_t got = 0;
        while (got < n) {
            ssize_t m = read(b, y + got, static_cast<size_t>(n - got));
            if (m < 0 && errno == EINTR)
                continue;
            if (m <= 0)
                return false;
            got += m;
        }
        if (memcmp(x, y, static_cast<size_t>(n)) != 0)
            return false;
        if (n == 0) {
            // Both at their end.
            char extra;
            ssize_t m;
            while ((m = read(b, &extra, 1)) < 0 && errno == EINTR) {
            }
            return m == 0;
        }
    }
}

// True needs equal type, owner, group, bits and content; times and the names of the two tops do
// not count. A failure to look counts as different, so replaceWith then replaces instead of
// keeping the old entry.
bool same_tree(int dirA, const std::string& a, int dirB, const std::string& b, int depth)
{
    if (depth > kMaxDepth)
        return false;
    struct stat sa {}, sb {};
    if (fstatat(dirA, a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstatat(dirB, b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT) || sa.st_uid != sb.st_uid || sa.st_gid != sb.st_gid)
        return false;
    // A link's own bits mean nothing.
    if (!S_ISLNK(sa.st_mode) && (sa.st_mode & 07777) != (sb.st_mode & 07777))
        return false;
    if (S_ISLNK(sa.st_mode)) {
        char ta[PATH_MAX + 1], tb[PATH_MAX + 1];
        ssize_t la = readlinkat(dirA, a.c_str(), ta, PATH_MAX);
        ssize_t lb = readlinkat(dirB, b.c_str(), tb, PATH_MAX);
        return la >= 0 && la == lb && memcmp(ta, tb, static_cast<size_t>(la)) == 0;
    }
    if (S_ISREG(sa.st_mode)) {
        if (sa.st_size != sb.st_size)
            return false;
        Fd fa(openat(dirA, a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        Fd fb(openat(dirB, b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        return fa.fd >= 0 && fb.fd >= 0 && same_data(fa.fd, fb.fd);
    }
    if (!S_ISDIR(sa.st_mode))
        return false;
    Fd da(openat(dirA, a.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd db(openat(dirB, b.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (da.fd < 0 || db.fd < 0)
        return false;
    int errA = 0, errB = 0;
    std::vector<std::string> na = entries_of(da.fd, &errA), nb = entries_of(db.fd, &errB);
    if (errA || errB || na.size() != nb.size())
        return false;
    // readdir gives no fixed order, so equal folders may list their names differently.
    std::sort(na.begin(), na.end());
    std::sort(nb.begin(), nb.end());
    if (na != nb)
        return false;
    for (const auto& n : na)
        if (!same_tree(da.fd, n, db.fd, n, depth + 1))
            return false;
    return true;
}

}  // namespace

// Walks down from "/" one name at a time and judges each folder through its descriptor before
// opening the next name in it. For "/opt/app" that means "/", "opt" and "app", the last one and
// newly made ones included. err may be null.
int openTrustedFolder(const std::string& path, bool create, int* err)
{
    auto failed = [err](int e) {
        if (err)
            *err = e;
        return -1;
    };
    if (path.empty() || path[0] != '/')
        return failed(EINVAL);
    Fd current(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.fd < 0)
        return failed(errno);
    size_t start = 1;
    for (;;) {
        struct stat st {};
        if (fstat(current.fd, &st) != 0)
            return failed(errno);
        if (!trusted(st))
            return failed(EPERM);
        while (start < path.size() && path[start] == '/')
            ++start;
        if (start >= path.size())
            return current.release();
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        start = end;
        if (part == "." || part == "..")
            return failed(EINVAL);
        int next = openat(current.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is no failure: somebody else made the folder in between, and it is opened and
            // judged like the others.
            if (mkdirat(current.fd, part.c_str(), 0755) != 0 && errno != EEXIST)
                return failed(errno);
            next = openat(current.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // A link or a file in the path shows as ELOOP or ENOTDIR with these flags; both are
        // reported as EPERM.
        if (next < 0)
            return failed(errno == ELOOP || errno == ENOTDIR ? EPERM : errno);
        // After the swap n holds the parent and closes it at the end of the round, while current
        // goes on with the child.
        Fd n(next);
        std::swap(current.fd, n.fd);
    }
}

// With expected, the name has to stand for that very object: another one gives EAGAIN at once, a
// missing one its error. Without it, a missing name counts as done and a changed one is looked at
// again, in four rounds at most.
int clearSetIdBits(int dirFd, const std::string& name, const struct stat* expected)
{
    // Judged through the descriptor that is changed: what the name stands
    // for may change between a look at it and the open.
    for (int tries = 0; tries < 4; ++tries) {
        struct stat seen {};
        if (expected) {
            seen = *expected;
        } else if (fstatat(dirFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT ? 0 : errno;
        }
        if (!S_ISREG(seen.st_mode) || !(seen.st_mode & (S_ISUID | S_ISGID)))
            return 0;
        // Read-only and without waiting: a descriptor fchmod works through,
        // that neither follows a link nor blocks on what is not a file.
        Fd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd.fd < 0)
            return errno == ENOENT && !expected ? 0 : errno;
        struct stat st {};
        if (fstat(fd.fd, &st) != 0)
            return errno;
        if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
            if (expected)
                return EAGAIN;
            continue;
        }
        if (!(st.st_mode & (S_ISUID | S_ISGID)))
            return 0;
        // 04755 becomes 0755: permission and sticky bits stay, only 06000 is removed.
        return fchmod(fd.fd, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) == 0 ? 0 : errno;
    }
    return EAGAIN;
}

int removeAt(int dirFd, const std::string& name)
{
    // Keeps name to one entry of dirFd itself; with a slash or ".." it could reach into another
    // folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return EINVAL;
    return remove_at(dirFd, name, 0);
}

// Builds the copy in dirFd itself, so that taking the final name later is a rename within one
// folder. srcStat has to describe srcFd, as it chooses between file and folder. On success the
// entry *tempName is the caller's to place or remove; *ownerFailed tells a failed change of owner
// or bits from a failed copy.
int copyBeside(int srcFd, const struct stat& srcStat, int dirFd, const std::string& name, uid_t uid, gid_t gid,
               mode_t mode, bool* ownerFailed, std::string* tempName)
{
    *ownerFailed = false;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return EINVAL;
    if (!S_ISREG(srcStat.st_mode) && !S_ISDIR(srcStat.st_mode))
        return EPERM;
    std::string temp;
    Fd out;
    // A name already taken is tried again with new random bytes, eight times in all.
    for (int attempt = 0; attempt < 8 && out.fd < 0; ++attempt) {
        temp = temporary_name(name);
        if (S_ISDIR(srcStat.st_mode)) {
            if (mkdirat(dirFd, temp.c_str(), 0700) != 0) {
                if (errno == EEXIST)
                    continue;
                return errno;
            }
            out.fd = openat(dirFd, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } else {
            out.fd = openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (out.fd < 0 && errno == EEXIST)
                continue;
        }
        if (out.fd < 0)
            return errno;
    }
    if (out.fd < 0)
        return EEXIST;
    int e = S_ISDIR(srcStat.st_mode) ? copy_entries(srcFd, out.fd, uid, gid, 0) : copy_data(srcFd, out.fd);
    if (!e) {
        // Owner first: a change of owner clears the set-user-id bit.
        if (fchown(out.fd, uid, gid) != 0 || fchmod(out.fd, mode & 07777) != 0) {
            e = errno;
            *ownerFailed = true;
        }
    }
    if (e) {
        remove_at(dirFd, temp, 0);
        return e;
    }
    *tempName = temp;
    return 0;
}

// The final name is touched only after the copy is complete, so a copy that fails leaves the old
// entry alone. The false means that an equal entry is replaced as well.
int copyInto(int srcFd, const struct stat& srcStat, int dirFd, const std::string& name, uid_t uid, gid_t gid,
             mode_t mode, bool* ownerFailed)
{
    std::string temp;
    if (int e = copyBeside(srcFd, srcStat, dirFd, name, uid, gid, mode, ownerFailed, &temp))
        return e;
    return replaceWith(dirFd, temp, name, false);
}

// Returns the open folder for the caller to fill and close, or -1 with the reason in errno.
// *tempName is set only on success.
int makeFolderBeside(int dirFd, const std::string& name, mode_t mode, std::string* tempName)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string temp = temporary_name(name);
        if (mkdirat(dirFd, temp.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        Fd fd(openat(dirFd, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.fd < 0 || fchmod(fd.fd, mode & 07777) != 0) {
            // The removal makes system calls that may change errno, so the reason is kept across
            // it.
            const int e = errno;
            remove_at(dirFd, temp, 0);
            errno = e;
            return -1;
        }
        *tempName = temp;
        return fd.release();
    }
    errno = EEXIST;
    return -1;
}

// Starts from a duplicate, so dirFd stays open and an empty relative yields a second descriptor
// for the same folder. Empty parts are skipped: "a//b" and "/a/b" both mean b in a below dirFd.
// err must not be null here.
int openFolderBelow(int dirFd, const std::string& relative, bool create, int* err)
{
    Fd current(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (current.fd < 0) {
        *err = errno;
        return -1;
    }
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty())
            continue;
        if (part == "." || part == "..") {
            *err = EINVAL;
            return -1;
        }
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = openat(current.fd, part.c_str(), flags);
        if (next < 0 && errno == ENOENT && create) {
            if (mkdirat(current.fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
                *err = errno;
                return -1;
            }
            next = openat(current.fd, part.c_str(), flags);
            // The same bits whatever the umask, so that a tree built again
            // compares equal to the one in place.
            if (next >= 0)
                (void)fchmod(next, 0755);
        }
        if (next < 0) {
            *err = errno == ELOOP || errno == ENOTDIR ? EPERM : errno;
            return -1;
        }
        Fd n(next);
        std::swap(current.fd, n.fd);
    }
    return current.release();
}

bool sameTree(int dirA, const std::string& a, int dirB, const std::string& b)
{
    return same_tree(dirA, a, dirB, b, 0);
}

// Once temp has been examined it is used up either way: it takes the name, or it is removed
// because it was equal or a step failed. *replaced becomes true only when name stands for the new
// content.
int replaceWith(int dirFd, const std::string& temp, const std::string& name, bool onlyWhenDifferent, bool* replaced)
{
    if (replaced)
        *replaced = false;
    struct stat old {}, fresh {};
    if (fstatat(dirFd, temp.c_str(), &fresh, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    const bool exists = fstatat(dirFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && onlyWhenDifferent && same_tree(dirFd, temp, dirFd, name, 0)) {
        remove_at(dirFd, temp, 0);
        return 0;
    }
    int e = 0;
    // A set-user-id program that is replaced loses those rights first: a
    // copy somebody holds open would otherwise run with them after its
    // name went to the new one.
    if (exists && (e = clearSetIdBits(dirFd, name)) != 0) {
        remove_at(dirFd, temp, 0);
        return e;
    }
    // Matters only when name exists and no exchange is possible: a plain rename can put a file
    // over a file, but not a file over a folder or a folder over a file.
    const bool files = !S_ISDIR(old.st_mode) && !S_ISDIR(fresh.st_mode);
    if (!exists) {
        if (renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0)
            e = errno;
    } else if (renameat2(dirFd, temp.c_str(), dirFd, name.c_str(), RENAME_EXCHANGE) == 0) {
        // What was in place now has the temporary name, whatever another
        // installer put there meanwhile, and is removed the way every
        // removal goes (set-id bits first).
        remove_at(dirFd, temp, 0);
        if (replaced)
            *replaced = true;
        return 0;
    } else if (errno == EINVAL && files) {
        // No exchange on this file system: a rename replaces a file in one
        // step.
        if (renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0)
            e = errno;
    } else if (errno == EINVAL) {
        // No exchange on this file system: the old tree steps aside first.
        const std::string aside = temporary_name(name);
        // For a moment name stands for nothing. If the second rename fails, the third one tries to
        // put the old tree back; if it succeeds, the old tree is removed under its aside name.
        if (renameat(dirFd, name.c_str(), dirFd, aside.c_str()) != 0) {
            e = errno;
        } else if (renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
            e = errno;
            (void)renameat(dirFd, aside.c_str(), dirFd, name.c_str());
        } else {
            remove_at(dirFd, aside, 0);
        }
    } else {
        e = errno;
    }
    // An error here means that temp did not take the name, so it is still there to be removed.
    if (e) {
        remove_at(dirFd, temp, 0);
        return e;
    }
    if (replaced)
        *replaced = true;
    return 0;
}

}  // namespace orvane::safe_tree
