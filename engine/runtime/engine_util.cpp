/*
 * Supplies the engine's helpers for paths and folders, block devices, C strings, byte-order reads
 * and text conversion. Many path calls bring the name to NFC through nfc_path before the system
 * sees it, and folder trees are emptied or measured by recursive walks over open descriptors. The
 * workspace name is the state kept between calls: it sits behind a mutex, and recursive_delete
 * refuses to work until engine_set_workspace_name has set it. Result styles differ by group: tests
 * give 1 or 0, while folder operations give 0 or a negative code.
 */
#include "engine/runtime/engine_util.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <stdio.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "engine/runtime/engine_log.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/file.h"
#include "os/mountinfo.h"
#include "os/sysfs_block.h"
#include "utility/fs.h"
#include "utility/path.h"
#include "utility/text.h"
#include "utility/u8string.h"

namespace {

std::mutex g_workspace_mutex;
std::string g_workspace_name;

// The NFC form the file-system wrappers hand the system; false for text
// that is not valid UTF-8.
bool nfc_path(const char* path, std::string& out)
{
    if (!path || !OV::u8string::is_valid_utf8(path))
        return false;
    // Building the normalised string may throw; the catch turns that into a plain false so that no
    // exception reaches the C-style callers.
    try {
        out = OV::u8string(path).str();
    } catch (...) {
        return false;
    }
    return true;
}

// Shared stat step of the path tests. With follow set a link is looked through, otherwise lstat
// describes the link itself. Unusable text sets errno to EINVAL, so a caller that reads errno
// never sees a stale value.
int status_of(const char* path, struct stat& st, bool follow)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    if (follow)
        return ov_stat(path, &st);
    std::string p;
    if (!nfc_path(path, p)) {
        errno = EINVAL;
        return -1;
    }
    return lstat(p.c_str(), &st);
}

// Empties the folder open on dir_fd; links are removed, never followed.
// 0, or -1 on a failure.
int empty_at(int dir_fd)
{
    // A successful fdopendir takes over dir_fd, and closedir later closes it; only the failure
    // branch has to close it by hand. Callers must therefore not touch the descriptor after this
    // call.
    DIR* d = fdopendir(dir_fd);
    if (!d) {
        close(dir_fd);
        return -1;
    }
    int result = 0;
    // Removing entries while reading can make readdir miss some, so the folder is read again from
    // the start until a pass deletes nothing. A folder of three files needs at least two passes:
    // one that deletes and one that finds it empty.
    for (bool deleted = true; deleted && result == 0;) {
        deleted = false;
        rewinddir(d);
        while (struct dirent* e = readdir(d)) {
            const char* n = e->d_name;
            if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
                continue;
            struct stat st;
            if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // An entry that vanished between readdir and fstatat is already gone, which is the
                // wanted outcome.
                if (errno == ENOENT)
                    continue;
                result = -1;
                break;
            }
            if (S_ISDIR(st.st_mode)) {
                // O_NOFOLLOW makes the open fail if the entry has become a link since fstatat. The
                // recursive call closes sub whether it succeeds or not, and the emptied folder is
                // then removed through its parent's descriptor.
                int sub = openat(dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub == -1 || empty_at(sub) != 0 || unlinkat(dirfd(d), n, AT_REMOVEDIR) != 0) {
                    result = -1;
                    break;
                }
            } else if (unlinkat(dirfd(d), n, 0) != 0) {
                result = -1;
                break;
            }
            deleted = true;
        }
    }
    closedir(d);
    return result;
}

// Adds up st_size of the regular files below dir_fd and closes the descriptor. Entries that cannot
// be read are left out, so the total is a best effort. A file with two hard links in the tree
// counts twice, and links are not followed.
int64_t tree_size_at(int dir_fd)
{
    DIR* d = fdopendir(dir_fd);
    if (!d) {
        close(dir_fd);
        return 0;
    }
    int64_t total = 0;
    while (struct dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode)) {
            total += st.st_size;
        } else if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub != -1)
                total += tree_size_at(sub);
        }
    }
    closedir(d);
    return total;
}

// Cuts a UTF-8 text to at most max bytes without splitting a character.
size_t utf8_cut(const std::string& s, size_t max)
{
    if (s.size() <= max)
        return s.size();
    // s[n] is the first byte that would be dropped; while it is a continuation byte (10xxxxxx) the
    // cut would split a character, so n moves back. For "a" plus a two-byte character and max 2,
    // s[2] is a continuation byte, s[1] is a lead byte, and the result is 1.
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

}  // namespace

void engine_set_workspace_name(const char* name)
{
    std::lock_guard<std::mutex> lock(g_workspace_mutex);
    g_workspace_name = name ? name : "";
}

std::string engine_workspace_name()
{
    // The copy is made while the lock is held, so the caller's string stays valid when another
    // thread sets a new name.
    std::lock_guard<std::mutex> lock(g_workspace_mutex);
    return g_workspace_name;
}

int path_exists(const char* path)
{
    struct stat st;
    return status_of(path, st, true) == 0 ? 1 : 0;
}

int path_lexists(const char* path)
{
    struct stat st;
    return status_of(path, st, false) == 0 ? 1 : 0;
}

int is_directory(const char* path)
{
    struct stat st;
    return status_of(path, st, true) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int is_regular_file(const char* path)
{
    struct stat st;
    return status_of(path, st, true) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

// Gives -12 for a null, empty or invalid path and -4 when creation fails. A relative path is made
// absolute first.
int mkdirs_mode(const char* path, mode_t mode)
{
    std::string p;
    if (!nfc_path(path, p) || p.empty())
        return -12;
    if (p[0] != '/')
        p = OV::path_absolute_std(p);
    return OV::create_directories(OV::u8string(p), mode) == 0 ? 0 : -4;
}

int mkdirs(const char* path)
{
    return mkdirs_mode(path, 0755);
}

// Prepares the folder for a file about to be written. A bare file name that leaves no parent needs
// nothing made and counts as success.
int mkdirs_parent(const char* file_path)
{
    std::string p;
    if (!nfc_path(file_path, p))
        return -12;
    OV::u8string parent(p);
    OV::path_remove_last_component(parent);
    if (parent.empty())
        return 0;
    return mkdirs(parent.c_str());
}

// Makes the folder if it is missing, then proves by experiment that files can be created, written
// and deleted there. Each failure logs a line, adds its own error number and returns -4; a failure
// to adjust mode or owner at the end is only logged.
int make_writable_dir(const char* path)
{
    if (!path)
        return -4;
    struct stat st;
    if (ov_stat(path, &st) != 0) {
        int err = errno;
        if (err != ENOENT) {
            log_error("stat returns negative for \"%s\": %d (%s)", path, err, strerror(err));
            add_error(24);
            return -4;
        }
        // A folder we make for the workspace is the user's alone.
        if (mkdirs_mode(path, 0700) != 0) {
            log_error("Can't create directory %s: %s", path, strerror(errno));
            add_error(25);
            return -4;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        log_error("%s already exists, but is not a directory.", path);
        add_error(26);
        return -4;
    }

    std::string probe = std::string(path) + "/0";
    // Clears a probe file left by an earlier run. The result is ignored because normally there is
    // none.
    ov_unlink(probe.c_str());
    File* f = file_open(probe.c_str(), "wb", FILE_TYPE_FD);
    if (!f) {
        log_error("Can't create files in %s: %s", path, strerror(errno));
        add_error(27);
        return -4;
    }
    static const char kText[] = "This is a test.";
    int w = file_write(f, kText, sizeof kText);
    // errno is saved before file_free, whose own system calls could overwrite it before the
    // message is built.
    int err = errno;
    file_free(&f);
    // sizeof counts the closing NUL, so all 16 bytes must have been written.
    if (w != static_cast<int>(sizeof kText)) {
        log_error("Can't write to tmp file 0 in %s: %s", path, strerror(err));
        add_error(28);
        ov_unlink(probe.c_str());
        return -4;
    }
    if (ov_unlink(probe.c_str()) != 0) {
        log_error("Can't delete files from %s: %s", path, strerror(errno));
        add_error(29);
        return -4;
    }

    // Owner gets full rights; group and others never more than read and
    // enter, whatever the folder had.
    std::string p;
    nfc_path(path, p);
    bool ok = ov_stat(path, &st) == 0;
    // The mask drops group and other write bits and the OR restores the owner's: 0777 becomes
    // 0755, and 0500 becomes 0700.
    ok = ok && chmod(p.c_str(), (st.st_mode & 0755) | 0700) == 0;
    ok = ok && chown(p.c_str(), getuid(), getgid()) == 0;
    if (!ok)
        log_error("Couldn't chmod or chown: %d", errno);
    return 0;
}

// Deletes what the folder holds but keeps the folder. A path that cannot be opened as a folder
// also gives 0, so 0 alone does not prove that the folder exists.
int dir_empty(const char* path)
{
    std::string p;
    if (!nfc_path(path, p))
        return 0;
    int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1)
        return 0;
    return empty_at(fd);
}

// A missing folder passes dir_empty and is then reported as -1 by the final rmdir.
int dir_remove_tree(const char* path)
{
    if (dir_empty(path) != 0)
        return -1;
    return ov_rmdir(path) == 0 ? 0 : -1;
}

// Deletes a whole tree, but only one that lies below a folder named like the workspace. Refusals
// give -12 and are logged; a missing target or a failed deletion gives -1. The order matters: the
// path is resolved and judged before anything is opened or removed.
int recursive_delete(const char* path)
{
    std::string name = engine_workspace_name();
    std::string p;
    if (name.empty() || !nfc_path(path, p)) {
        log_error("recursive delete: unsafe path \"%s\"", path ? path : "(null)");
        return -12;
    }
    // Judge the real place: ".." and links on the way must not lead out,
    // and a link as the target itself is not followed.
    struct stat st;
    if (lstat(p.c_str(), &st) != 0)
        return -1;
    char* resolved = realpath(p.c_str(), nullptr);
    if (S_ISLNK(st.st_mode) || !resolved) {
        free(resolved);
        log_error("recursive delete: unsafe path \"%s\"", path);
        return -12;
    }
    std::string real = resolved;
    free(resolved);
    std::vector<std::string> parts = OV::path_components_std(real);
    bool inside = false;
    // Strictly inside: a component after the workspace folder's own.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == name) {
            inside = true;
            break;
        }
    }
    if (!inside) {
        log_error("recursive delete: unsafe path \"%s\"", path);
        return -12;
    }
    // The resolved path is used from here on, so the folder deleted is the one that was judged and
    // not the spelling the caller passed.
    int fd = open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        return -1;
    if (empty_at(fd) != 0)
        return -1;
    return rmdir(real.c_str()) == 0 ? 0 : -1;
}

int64_t dir_tree_size(const char* path)
{
    std::string p;
    if (!nfc_path(path, p))
        return 0;
    int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1)
        return 0;
    return tree_size_at(fd);
}

// Frees a path by renaming what is there to the first unused numbered name, "-01" to "-99". Gives
// 0 when nothing was in the way, and -1 when all numbers are taken or a system call fails.
int rename_aside(const char* path)
{
    std::string p;
    if (!nfc_path(path, p))
        return -1;
    struct stat st;
    // lstat: a link in the way is moved aside too, not looked through.
    if (lstat(p.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : -1;
    if (p.size() > 1020)
        return -1;
    size_t slash = p.rfind('/');
    size_t dot = p.rfind('.');
    // A dot counts as an extension only after the last slash. "/d/log.txt" becomes
    // "/d/log-01.txt", but "/a.d/log" has no extension and becomes "/a.d/log-01".
    bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    std::string stem = has_ext ? p.substr(0, dot) : p;
    std::string ext = has_ext ? p.substr(dot) : std::string();
    for (int n = 1; n <= 99; ++n) {
        char suffix[8];
        snprintf(suffix, sizeof suffix, "-%02d", n);
        std::string candidate = stem + suffix + ext;
        if (lstat(candidate.c_str(), &st) == 0)
            continue;
        if (errno != ENOENT)
            return -1;
        // Never replace a file that appeared since the check.
        if (renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        // Another process took the candidate name after the lstat, so the next number is tried.
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return -1;
        // A file system that cannot refuse to replace: a plain rename.
        return ov_rename(p.c_str(), candidate.c_str()) == 0 ? 0 : -1;
    }
    return -1;
}

// Gives zeroed memory to be released with free. A failure is logged but does not stop the program,
// so callers still have to test for null.
void* xcalloc(size_t count, size_t size)
{
    void* p = calloc(count, size);
    if (!p)
        log_error("Can't allocate %d x %d bytes", static_cast<int>(count), static_cast<int>(size));
    return p;
}

// Clearing the caller's pointer makes a second call harmless, since free accepts null.
void free_null(void** pointer)
{
    if (!pointer)
        return;
    free(*pointer);
    *pointer = nullptr;
}

gzFile gzopen_str(const orvane::u8string& path, const char* mode)
{
    return gzopen(path.c_str(), mode);
}

// The test is not symmetric: a must be a whole disk, and b is that disk or one of its partitions.
// For sda and sda1 the result is 1; with the two swapped it is 0, because a is then a partition.
// Devices that cannot be looked up also give 0.
int dev_is_same_or_slice(const char* a, const char* b, const char* sys_root)
{
    if (!a || !b || !sys_root)
        return 0;
    std::string na = os::block_name_from_path(a);
    std::string nb = os::block_name_from_path(b);
    if (na.empty() || nb.empty())
        return 0;
    os::BlockDeviceInfo ia, ib;
    if (!os::block_device_info(na, ia, sys_root) || ia.isPartition)
        return 0;
    if (!os::block_device_info(nb, ib, sys_root))
        return 0;
    return (nb == na || (ib.isPartition && ib.wholeDisk == na)) ? 1 : 0;
}

int dev_is_mounted(const char* path, int rw_only, const char* mountinfo)
{
    struct stat st;
    if (!path || !mountinfo || ov_stat(path, &st) != 0 || !S_ISBLK(st.st_mode))
        return 0;
    // Mounts are matched by device number, so another node or link for the same device gives the
    // same answer. With rw_only set, a device mounted only read-only counts as not mounted.
    for (const os::MountEntry& m : os::mounts_of_device(st.st_rdev, os::read_mountinfo(mountinfo))) {
        if (!rw_only || !m.readOnly)
            return 1;
    }
    return 0;
}

int dev_is_mounted_rw(const char* path)
{
    return dev_is_mounted(path, 1);
}

// The result points into path and lives only as long as it does. A trailing slash gives an empty
// name: "a/b/" yields "".
const char* path_basename(const char* path)
{
    if (!path)
        return nullptr;
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

const char* path_extension(const char* path)
{
    if (!path)
        return nullptr;
    const char* dot = strrchr(path, '.');
    const char* slash = strrchr(path, '/');
    // A dot before the last slash belongs to a folder name, so "/a.d/file" has no extension.
    // "file." yields an empty string, not null.
    if (!dot || (slash && dot < slash))
        return nullptr;
    return dot + 1;
}

void strip_extension(char* text)
{
    if (!text)
        return;
    char* dot = strrchr(text, '.');
    if (dot)
        *dot = 0;
}

int path_is_absolute(const char* path)
{
    return path && path[0] == '/' ? 1 : 0;
}

int path_dirname(const char* path, char* dest, size_t size)
{
    // Two bytes are the least that can hold "." or "/" with the closing NUL.
    if (!dest || size < 2 || !path)
        return -1;
    if (!*path) {
        strcpy(dest, ".");
        return 0;
    }
    ov_strlcpy(dest, size, path);
    size_t n = strlen(dest);
    while (n > 1 && dest[n - 1] == '/')
        dest[--n] = 0;
    char* slash = strrchr(dest, '/');
    if (!slash) {
        strcpy(dest, ".");
        return 0;
    }
    // Repeated slashes before the last component go too: "/a//b/" loses its trailing slash, is cut
    // at the second inner slash, and ends as "/a". If the walk reaches the start, the parent is
    // the root.
    while (slash > dest && slash[-1] == '/')
        --slash;
    if (slash == dest)
        strcpy(dest, "/");
    else
        *slash = 0;
    return 0;
}

void path_strip_last(char* path)
{
    if (!path || !*path)
        return;
    size_t n = strlen(path);
    if (path[0] == '/') {
        if (n == 1)
            return;
        // Dropping the last character first makes a trailing slash harmless: "/a/b/" becomes
        // "/a/b" and then "/a". Without a trailing slash only a letter is lost from the part being
        // cut anyway.
        path[n - 1] = 0;
        char* slash = strrchr(path, '/');
        if (slash == path)
            path[1] = 0;
        else
            *slash = 0;
        return;
    }
    char* slash = strrchr(path, '/');
    if (slash)
        *slash = 0;
    else
        path[0] = 0;
}

// Returns a heap array of heap strings for free_string_array, with count as its length since no
// null entry ends it. An absolute path starts with an empty string: "/a//b" gives "", "a", "b". On
// failure the result is null and count stays 0.
char** path_split(const char* path, int* count)
{
    if (count)
        *count = 0;
    if (!path || !*path)
        return nullptr;
    std::vector<std::string> parts;
    if (path[0] == '/')
        parts.emplace_back();
    for (const char* p = path; *p;) {
        while (*p == '/')
            ++p;
        const char* start = p;
        while (*p && *p != '/')
            ++p;
        if (p > start)
            parts.emplace_back(start, p);
    }
    // At least one slot is requested because calloc of zero elements may return null, which would
    // look like a failure.
    char** out = static_cast<char**>(calloc(parts.size() ? parts.size() : 1, sizeof(char*)));
    if (!out)
        return nullptr;
    for (size_t i = 0; i < parts.size(); ++i) {
        out[i] = strdup(parts[i].c_str());
        if (!out[i]) {
            // Only the i strings copied so far are released along with the array.
            free_string_array(out, static_cast<int>(i));
            return nullptr;
        }
    }
    if (count)
        *count = static_cast<int>(parts.size());
    return out;
}

void free_string_array(char** array, int count)
{
    if (!array)
        return;
    for (int i = 0; i < count; ++i)
        free(array[i]);
    free(array);
}

const char* path_relative_to(const char* path, const char* prefix)
{
    if (!path || !prefix)
        return nullptr;
    size_t n = strlen(prefix);
    // The slash test keeps the match on a component border: "/a/bc" is not below "/a/b". It also
    // means that prefix must come without a trailing slash, and that a path equal to prefix gives
    // null.
    if (strncmp(path, prefix, n) != 0 || path[n] != '/')
        return nullptr;
    return path + n + 1;
}

char* path_join_dup(const char* folder, const char* name)
{
    if (!folder || !name || !OV::u8string::is_valid_utf8(folder) || !OV::u8string::is_valid_utf8(name))
        return nullptr;
    try {
        return strdup(OV::path_join(OV::u8string(folder), OV::u8string(name)).c_str());
    } catch (...) {
        return nullptr;
    }
}

// Gives 1 for the same file, 0 for different ones and -1 when it cannot tell. Existing files are
// compared by device and inode, so links and spelling do not matter. When both are missing, their
// parents are compared the same way and then the last names, which lets two paths be compared
// before either file is created.
int same_file_path(const char* a, const char* b)
{
    if (!a || !b)
        return -1;
    struct stat sa, sb;
    bool ha = ov_stat(a, &sa) == 0;
    int ea = errno;
    bool hb = ov_stat(b, &sb) == 0;
    int eb = errno;
    if (ha && hb)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? 1 : 0;
    // If only one exists they differ, provided the other is really absent; any other error, such
    // as a denied folder, leaves the answer unknown.
    if (ha != hb)
        return (ha ? eb : ea) == ENOENT ? 0 : -1;
    if (ea != ENOENT || eb != ENOENT)
        return -1;
    // Two extra bytes leave room for "." even when the path is empty.
    std::vector<char> da(strlen(a) + 2), db(strlen(b) + 2);
    if (path_dirname(a, da.data(), da.size()) != 0 || path_dirname(b, db.data(), db.size()) != 0)
        return -1;
    // A parent that is the path itself would never end the walk.
    if (strcmp(da.data(), a) == 0 || strcmp(db.data(), b) == 0)
        return -1;
    int parents = same_file_path(da.data(), db.data());
    if (parents != 1)
        return parents;
    return strcmp(path_basename(a), path_basename(b)) == 0 ? 1 : 0;
}

int str_equal(const char* a, const char* b)
{
    return a && b && strcmp(a, b) == 0 ? 1 : 0;
}

int str_has_prefix(const char* text, const char* prefix)
{
    return text && prefix && strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

int str_has_suffix_ci(const char* text, const char* suffix)
{
    if (!text || !suffix)
        return 0;
    size_t n = strlen(text), m = strlen(suffix);
    return m <= n && strcasecmp(text + n - m, suffix) == 0 ? 1 : 0;
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay intact.
void str_toupper(char* text)
{
    for (char* p = text; p && *p; ++p) {
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    }
}

void str_tolower(char* text)
{
    for (char* p = text; p && *p; ++p) {
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
    }
}

namespace {
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
}  // namespace

void str_rtrim(char* text)
{
    if (!text)
        return;
    size_t n = strlen(text);
    while (n > 0 && is_space(text[n - 1]))
        text[--n] = 0;
}

void str_trim(char* text)
{
    if (!text)
        return;
    // Trimming the end first turns a text of nothing but spaces into "", so the leading scan stops
    // at once.
    str_rtrim(text);
    size_t lead = 0;
    while (is_space(text[lead]))
        ++lead;
    if (lead)
        memmove(text, text + lead, strlen(text + lead) + 1);
}

// Returns the bytes written including the NUL, so a result equal to size does not tell an exact
// fit from a cut: with size 4, both "abc" and "abcd" store "abc" and return 4. The cut is by bytes
// and may split a UTF-8 character.
size_t str_copy(char* dest, const char* src, size_t size)
{
    if (!dest || size == 0)
        return 0;
    if (!src)
        src = "";
    size_t n = strlen(src);
    if (n < size) {
        memcpy(dest, src, n + 1);
        return n + 1;
    }
    memcpy(dest, src, size - 1);
    dest[size - 1] = 0;
    return size;
}

// Unlike str_copy, src needs no NUL and the result leaves the added NUL out of the count.
size_t str_copy_bytes(char* dest, size_t size, const char* src, size_t length)
{
    if (!dest || size == 0)
        return 0;
    size_t n = src ? (length < size - 1 ? length : size - 1) : 0;
    if (n)
        memcpy(dest, src, n);
    dest[n] = 0;
    return n;
}

char* format_alloc(const char* format, ...)
{
    if (!format)
        return nullptr;
    va_list args;
    va_start(args, format);
    char* out = nullptr;
    int r = vasprintf(&out, format, args);
    va_end(args);
    // After a failed vasprintf the output pointer is not reliable, so null is returned in its
    // place. A good result belongs to the caller, who frees it.
    return r < 0 ? nullptr : out;
}

int is_ascii(const void* bytes, size_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        if (p[i] & 0x80)
            return 0;
    }
    return 1;
}

// This reader and the ones below build the value byte by byte, so the address may be unaligned and
// the host's byte order does not matter: 12 34 in hex gives 0x1234 here and 0x3412 in read_u16_le.
uint16_t read_u16_be(const void* bytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t read_u32_be(const void* bytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // Widening before the shift keeps a first byte of 0x80 or more from overflowing a signed int.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

uint64_t read_u64_be(const void* bytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    return static_cast<uint64_t>(read_u32_be(p)) << 32 | read_u32_be(p + 4);
}

uint16_t read_u16_le(const void* bytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    return static_cast<uint16_t>(p[1] << 8 | p[0]);
}

uint32_t read_u32_le(const void* bytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
           p[0];
}

// Reads n bits, most significant first, starting bit_offset bits into the data. The limit of 31
// keeps the mask shift below the width of an unsigned int. The caller must make sure that the
// bytes touched exist, as no length is passed.
uint32_t get_bits(const void* bytes, uint32_t bit_offset, int n)
{
    if (!bytes || n < 1 || n > 31)
        return 0;
    const uint8_t* p = static_cast<const uint8_t*>(bytes) + bit_offset / 8;
    uint32_t skip = bit_offset % 8;
    uint32_t need = (skip + static_cast<uint32_t>(n) + 7) / 8;  // at most 5 bytes
    uint64_t v = 0;
    for (uint32_t i = 0; i < need; ++i)
        v = v << 8 | p[i];
    // Drops the bits after the field. For bytes A5 C3, offset 6 and n = 4: skip is 6, need is 2, v
    // is 0xA5C3, the shift is 16 - 6 - 4 = 6, and the masked result is 7.
    v >>= need * 8 - skip - static_cast<uint32_t>(n);
    return static_cast<uint32_t>(v & ((1u << n) - 1));
}

// Euclid's method: 12 and 18 pass through (18, 12), (12, 6) and (6, 0) to give 6. Two zeros give
// 0, so test the result before dividing by it.
int64_t gcd(int64_t a, int64_t b)
{
    while (b != 0) {
        int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Wall-clock time, which can jump when the system clock is set; a difference of two values may
// even be negative.
int64_t time_usec()
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void log_backtrace(const char* label)
{
    void* frames[10];
    int n = backtrace(frames, 10);
    char** names = backtrace_symbols(frames, n);
    log_info("%s backtrace:", label ? label : "");
    // Frame 0 is this function.
    for (int i = 1; i < n; ++i)
        log_info("%s", names ? names[i] : "?");
    // backtrace_symbols returns the array and its strings as one block, so a single free releases
    // all of it.
    free(names);
}

// Converts count bytes into NUL-terminated UTF-8 in dest, cut to fit size. The wrappers below show
// the codes: 1 is little-endian UTF-16, 2 is big-endian and 4 is Latin-1. Bad arguments give -1
// and an unsupported code gives -15.
int unicode_to_utf8(const void* bytes, size_t count, int encoding, char* dest, size_t size)
{
    if (!bytes || count == 0)
        return -1;
    if ((encoding == 1 || encoding == 2) && (count & 1)) {
        log_error("%s: Uneven number of bytes passed in", "unicode_to_utf8");
        return -1;
    }
    if (encoding < 1 || encoding > 4)
        return -15;
    if (!dest || size == 0)
        return -1;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // Big-endian text made up only of ASCII needs no converter: the high bytes are zero and each
    // low byte is already the UTF-8 character.
    if (encoding == 2) {
        bool plain = true;
        for (size_t i = 0; i < count && plain; i += 2)
            plain = p[i] == 0 && p[i + 1] < 0x80;
        if (plain) {
            size_t n = 0;
            for (size_t i = 0; i < count && n < size - 1; i += 2)
                dest[n++] = static_cast<char>(p[i + 1]);
            dest[n] = 0;
            return 0;
        }
    }
    // The converter's codes are one lower than those used here, hence the subtraction.
    std::string out = OV::string_from_encoding(bytes, encoding - 1, static_cast<ssize_t>(count));
    // An empty conversion is logged and yields an empty dest with result 0, so callers that care
    // must look at the text as well.
    if (out.empty()) {
        log_error("%s: Couldn't convert %u bytes to utf8 from %d", "unicode_to_utf8", static_cast<unsigned>(count),
                  encoding);
        dest[0] = 0;
        return 0;
    }
    // One byte is kept back for the NUL, and utf8_cut makes sure that a shortened text ends on a
    // whole character.
    size_t n = utf8_cut(out, size - 1);
    memcpy(dest, out.data(), n);
    dest[n] = 0;
    dest[size - 1] = 0;
    return 0;
}

// big_endian describes how the units lie in memory, not the host; the length is passed on in
// bytes, two per unit.
int utf16_to_utf8(const uint16_t* units, size_t unit_count, char* dest, size_t size, int big_endian)
{
    return unicode_to_utf8(units, unit_count * 2, big_endian ? 2 : 1, dest, size);
}

int latin1_to_utf8(const void* bytes, size_t count, char* dest, size_t size)
{
    return unicode_to_utf8(bytes, count, 4, dest, size);
}
