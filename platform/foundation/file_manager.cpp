/*
 * Measures, compares and names items on disk, and reads or changes a few facts about the volume
 * they live on. Size queries end in sizeOfItemAtPath, which walks a folder through descriptors and
 * lets sizeForMode decide what one file counts for. Folder comparison first lists both trees, then
 * matches the sorted lists pair by pair. Nothing is cached between calls, so a result reflects the
 * disk at the time of asking. File-system failures come back as 0, false or an empty optional, not
 * as exceptions.
 */
#include "platform/foundation/file_manager.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utf8proc.h>
#include <vector>

#include "os/mountinfo.h"
#include "utility/string_helpers.h"

namespace orvane {

namespace {

// Deep enough for any real tree, and keeps the recursion off the stack's
// end on a hostile one.
constexpr int kMaxDepth = 512;

// Closes its descriptor when the scope ends, whichever return is taken. A failed open leaves a
// negative number here, which the callers test before use and the destructor skips.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The result is above 0 on every path, as sizeForMode needs. 4096 stands in when the file system
// cannot be asked or reports neither size.
uint64_t block_size_of(const char* path)
{
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0)
        return 4096;
    if (vfs.f_frsize > 0)
        return vfs.f_frsize;
    return vfs.f_bsize > 0 ? vfs.f_bsize : 4096;
}

uint64_t file_size(const struct stat& st, unsigned mode, uint64_t blockSize)
{
    // A negative st_size counts as 0, since the cast would turn it into a huge number.
    uint64_t logical = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // st_blocks counts units of 512 bytes whatever the file system's own block size: 8 blocks are
    // 4096 bytes.
    uint64_t physical = static_cast<uint64_t>(st.st_blocks) * 512;
    return sizeForMode(logical, physical, mode, blockSize);
}

// Sums the entries that are not folders; a folder adds what it holds, not its own size. A file
// with two hard links in the tree counts twice. Each level keeps its directory open while it
// recurses.
uint64_t folder_size(int dirfd, unsigned mode, uint64_t blockSize, int depth)
{
    if (depth > kMaxDepth)
        return 0;
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* dir = fdopendir(dirfd);
    if (!dir) {
        close(dirfd);
        return 0;
    }
    uint64_t total = 0;
    while (struct dirent* e = readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        struct stat st;
        // The :: is needed because the parameter dirfd hides the function of that name.
        if (fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the entry has become a link since fstatat. A
            // subfolder that cannot be opened adds nothing, so the total can be low without any
            // sign of it.
            int sub = openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                total += folder_size(sub, mode, blockSize, depth + 1);
        } else {
            total += file_size(st, mode, blockSize);
        }
    }
    closedir(dir);
    return total;
}

uint64_t round_up(uint64_t v, uint64_t block)
{
    if (block == 0)
        return v;
    // With 4096-byte blocks, 5000 leaves 904 and becomes 5000 + 3192 = 8192, while 8192 leaves 0
    // and stays.
    uint64_t r = v % block;
    return r ? v + (block - r) : v;
}

// Relative paths of everything below root, not descending into links.
bool list_subpaths(const std::string& root, const std::string& rel, std::vector<std::string>& out, int depth)
{
    // A tree that is too deep fails the whole listing, so the comparison comes out unequal instead
    // of resting on a partial list.
    if (depth > kMaxDepth)
        return false;
    const std::string folder = rel.empty() ? root : root + "/" + rel;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return false;
    // The names are collected and the folder closed before recursing, so only one directory is
    // open at a time however deep the tree is.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    }
    closedir(dir);
    for (const std::string& name : names) {
        const std::string child = rel.empty() ? name : rel + "/" + name;
        out.push_back(child);
        struct stat st;
        if (lstat((root + "/" + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (!list_subpaths(root, child, out, depth + 1))
                return false;
        }
    }
    return true;
}

bool same_contents(const std::string& a, const std::string& b)
{
    // stat follows links, so a link is compared by its target's contents. Different sizes settle
    // the matter without reading.
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0 || sa.st_size != sb.st_size)
        return false;
    Fd fa(open(a.c_str(), O_RDONLY | O_CLOEXEC));
    Fd fb(open(b.c_str(), O_RDONLY | O_CLOEXEC));
    if (fa.fd < 0 || fb.fd < 0)
        return false;
    char ba[4096], bb[4096];
    for (;;) {
        ssize_t na = read(fa.fd, ba, sizeof ba);
        ssize_t nb = read(fb.fd, bb, sizeof bb);
        if (na < 0 || nb < 0 || na != nb)
            return false;
        // Both counts are equal here, so 0 means that both files ended together.
        if (na == 0)
            return true;
        if (std::memcmp(ba, bb, static_cast<size_t>(na)) != 0)
            return false;
    }
}

bool exists(const std::string& path)
{
    // lstat finds a link even when its target is gone, so a dangling link still occupies its name.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The order matters: setCustomIconWithICNSResource takes index 1 for a .png icon and index 0 for
// anything else.
const char* const kIconNames[] = {".VolumeIcon.icns", ".VolumeIcon.png"};

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The file-system label udev recorded for a block device.
std::string udev_label(unsigned major, unsigned minor)
{
    const std::string data =
        read_file(u8string("/run/udev/data/b" + std::to_string(major) + ":" + std::to_string(minor)));
    const std::string key = "E:ID_FS_LABEL=";
    size_t at = data.find(key);
    // The key must start a line; a match in the middle of another value gives no label.
    if (at == std::string::npos || (at != 0 && data[at - 1] != '\n'))
        return std::string();
    size_t end = data.find('\n', at);
    return data.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

}  // namespace

uint64_t sizeForMode(uint64_t logical, uint64_t physical, unsigned mode, uint64_t blockSize)
{
    // The bits are tested from here down and the first match wins: a mask of 6 behaves as 2.
    if (mode & kSizePhysicalOrLogical)
        return physical ? physical : logical;
    // With 4096-byte blocks, a sparse file of 5000 logical and 4096 physical bytes counts as 8192;
    // one with 8192 physical bytes counts as it is.
    if (mode & kSizeAllocated) {
        if (physical >= logical)
            return physical;
        return round_up(round_up(std::max(logical, physical), blockSize), blockSize);
    }
    if (mode & kSizePhysical)
        return physical;
    return logical;
}

uint64_t sizeOfItemAtPath(const char* path, unsigned mode)
{
    if (!path) {
        errno = EINVAL;
        return 0;
    }
    struct stat st;
    // lstat measures a link itself, not its target.
    if (lstat(path, &st) != 0)
        return 0;
    const uint64_t blockSize = block_size_of(path);
    if (S_ISDIR(st.st_mode)) {
        int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        return fd < 0 ? 0 : folder_size(fd, mode, blockSize, 0);
    }
    return file_size(st, mode, blockSize);
}

// Decodes one code point at a time and gives up on the first that is malformed or does not fit, so
// no partial text is returned. An empty text gives an empty string, not null.
char* copyCStringFromCFString(const char* utf8, StringEncoding encoding)
{
    if (!utf8)
        return nullptr;
    std::string out;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(utf8);
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(std::strlen(utf8));
    while (left > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0)
            return nullptr;
        if (encoding == StringEncoding::UTF8)
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        else if (cp < (encoding == StringEncoding::ASCII ? 0x80 : 0x100))
            out += static_cast<char>(cp);
        else
            return nullptr;
        p += n;
        left -= n;
    }
    char* c = static_cast<char*>(std::malloc(out.size() + 1));
    if (!c)
        return nullptr;
    std::memcpy(c, out.c_str(), out.size() + 1);
    return c;
}

// Hidden entries count too, and subfolders count as one each.
std::optional<uint64_t> itemCountForDirectory(const std::string& path)
{
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return std::nullopt;
    uint64_t n = 0;
    while (struct dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            ++n;
    }
    closedir(dir);
    return n;
}

uint64_t logicalSizeOfDirectory(const std::string& path)
{
    return sizeOfItemAtPath(path.c_str(), kSizeLogical);
}

uint64_t physicalSizeOfDirectory(const std::string& path)
{
    // This asks for kSizeAllocated, not kSizePhysical, so a sparse file still counts for at least
    // its logical size in whole blocks.
    return sizeOfItemAtPath(path.c_str(), kSizeAllocated);
}

std::optional<std::string> volumeNameAtPath(const std::string& path, const std::string& mountinfo)
{
    // Mount points are compared as text, so links and ".." must be resolved first. This also makes
    // a missing path fail here.
    char* real = realpath(path.c_str(), nullptr);
    if (!real)
        return std::nullopt;
    const std::string resolved(real);
    std::free(real);
    // Points into table, which must therefore stay alive and unchanged until the end.
    const os::MountEntry* best = nullptr;
    const std::vector<os::MountEntry> table = os::read_mountinfo(mountinfo);
    for (const os::MountEntry& m : table) {
        // The longest mount point holding the path wins. The '/' test keeps "/media/ab" out of
        // "/media/a".
        const std::string& mp = m.mountPoint;
        bool inside = mp == "/" || resolved == mp || (resolved.size() > mp.size() &&
                                                      resolved.compare(0, mp.size(), mp) == 0 &&
                                                      resolved[mp.size()] == '/');
        // Later lines mount over earlier ones at the same place.
        if (inside && (!best || mp.size() >= best->mountPoint.size()))
            best = &m;
    }
    if (!best)
        return std::nullopt;
    std::string label = udev_label(best->major, best->minor);
    if (!label.empty())
        return label;
    const std::string& mp = best->mountPoint;
    if (mp == "/")
        return mp;
    // "/media/usb" gives "usb".
    return mp.substr(mp.rfind('/') + 1);
}

bool volumeSupportsLargeFiles(const std::string& path)
{
    // pathconf gives -1 on failure or when there is no limit to report, and both count as false.
    long bits = pathconf(path.c_str(), _PC_FILESIZEBITS);
    return bits > 32;
}

// The number goes after the whole name: with "a.txt" and "a.txt 1" taken, the result is "a.txt 2".
// Nothing is created, so the name is free only at the moment of the check.
std::string makePathUnique(const std::string& path)
{
    if (!exists(path))
        return path;
    for (unsigned long n = 1;; ++n) {
        std::string candidate = path + " " + std::to_string(n);
        if (!exists(candidate))
            return candidate;
    }
}

bool isDirectoryEqualToDirectory(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    bool ea = stat(a.c_str(), &sa) == 0, eb = stat(b.c_str(), &sb) == 0;
    if (ea != eb || !ea || !S_ISDIR(sa.st_mode) || !S_ISDIR(sb.st_mode))
        return false;
    std::vector<std::string> la, lb;
    if (!list_subpaths(a, "", la, 0) || !list_subpaths(b, "", lb, 0) || la.size() != lb.size())
        return false;
    // readdir gives no fixed order, so both lists are sorted before entries are paired by index.
    std::sort(la.begin(), la.end());
    std::sort(lb.begin(), lb.end());
    for (size_t i = 0; i < la.size(); ++i) {
        const std::string pa = a + "/" + la[i], pb = b + "/" + lb[i];
        struct stat xa, xb;
        // A dangling link fails here and makes the folders unequal.
        if (stat(pa.c_str(), &xa) != 0 || stat(pb.c_str(), &xb) != 0)
            return false;
        if (S_ISDIR(xa.st_mode) != S_ISDIR(xb.st_mode))
            return false;
        if (!S_ISDIR(xa.st_mode) && !same_contents(pa, pb))
            return false;
    }
    return true;
}

bool itemHasCustomIcon(const std::string& path)
{
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    for (const char* name : kIconNames) {
        struct stat icon;
        // The icon must be a regular file; a link of that name does not count.
        if (lstat((path + "/" + name).c_str(), &icon) == 0 && S_ISREG(icon.st_mode))
            return true;
    }
    return false;
}

bool setCustomIconWithICNSResource(const std::optional<std::string>& icon, const std::string& volume)
{
    if (volume.empty())
        return false;
    Fd root(open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0)
        return false;
    // unlinkat removes a link itself, never what it points to.
    for (const char* name : kIconNames) {
        // Both names are cleared, so an old .icns cannot remain beside a new .png. A name that was
        // not there is no failure.
        if (unlinkat(root.fd, name, 0) != 0 && errno != ENOENT)
            return false;
    }
    if (!icon)
        return true;
    Fd in(open(icon->c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        return false;
    const char* target = ends_with(*icon, ".png") ? kIconNames[1] : kIconNames[0];
    // O_EXCL needs the name to be free, which the removal above sees to.
    Fd out(openat(root.fd, target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.fd < 0)
        return false;
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // write may take fewer bytes than asked, so the rest of the buffer is offered again from
        // done.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out.fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    if (ok && geteuid() == 0) {
        // The list goes before the mode is set, because with one in place the group bits of fchmod
        // change its mask instead. Having no list, or a file system without them, is fine.
        if (fremovexattr(out.fd, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP)
            ok = false;
        // The mode given to openat is cut by the umask: 077 would leave 0600.
        if (fchmod(out.fd, 0644) != 0)
            ok = false;
    }
    // A half-written icon is not left behind.
    if (!ok)
        unlinkat(root.fd, target, 0);
    return ok;
}

bool isOrvaneRecoveryVolumeAtMountedURL(const std::string& volume)
{
    struct stat st;
    // Without the empty test the paths would start at "/" and examine the running system's root.
    return !volume.empty() && stat((volume + "/.com.orvanelabs.recoverydisk").c_str(), &st) == 0 &&
           stat((volume + "/System/Library/CoreServices").c_str(), &st) == 0;
}

}  // namespace orvane
