#include "utility/fs.h"

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>
#include <utf8proc.h>

#include "os/dirs.h"
#include "os/random.h"
#include "utility/path.h"
#include "utility/string_helpers.h"

namespace {

// The path in Unicode normal form (COMPOSE for NFC, DECOMPOSE for NFD);
// empty when it is not UTF-8 text.
std::string normal_form(const char* path, utf8proc_option_t form)
{
    utf8proc_uint8_t* out = nullptr;
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(path), 0, &out,
                     static_cast<utf8proc_option_t>(UTF8PROC_NULLTERM | UTF8PROC_STABLE | form));
    if (n < 0)
        return {};
    std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    std::free(out);
    return result;
}

// A path is used by its bytes, as Linux names files. Only when nothing is
// there under those bytes, each name along it that is text is looked up in
// its composed and then its decomposed form: a folder or file copied from a
// system that writes decomposed names is still the one the user means.
// Names not found in any form stay as given. errno is kept as the bytes'
// own lookup left it.
std::string existing_form(const char* path)
{
    // ASCII reads the same in both forms: nothing to look up.
    const char* p = path;
    while (*p && static_cast<unsigned char>(*p) < 0x80)
        ++p;
    if (!*p)
        return path;
    struct stat st;
    if (::lstat(path, &st) == 0 || errno != ENOENT)
        return path;
    const int err = errno;
    const std::string given(path);
    std::string out;
    size_t at = 0;
    bool found = true;  // every name so far is there
    while (at <= given.size()) {
        const size_t slash = given.find('/', at);
        const size_t end = slash == std::string::npos ? given.size() : slash;
        const std::string name = given.substr(at, end - at);
        std::string chosen = name;
        if (found && !name.empty()) {
            if (::lstat((out + name).c_str(), &st) != 0) {
                found = false;
                for (utf8proc_option_t form : {UTF8PROC_COMPOSE, UTF8PROC_DECOMPOSE}) {
                    const std::string other = normal_form(name.c_str(), form);
                    if (!other.empty() && other != name && ::lstat((out + other).c_str(), &st) == 0) {
                        chosen = other;
                        found = true;
                        break;
                    }
                }
            }
        }
        out += chosen;
        if (slash == std::string::npos)
            break;
        out += '/';
        at = slash + 1;
    }
    errno = err;
    return out;
}

bool usable(const char* path)
{
    if (path)
        return true;
    errno = EINVAL;
    return false;
}

// Someone other than the effective user and root may change the folder:
// it is writable by anyone, or by a group other than the user's and root's.
bool others_may_change(const struct stat& st)
{
    return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != ::getegid() && st.st_gid != 0);
}

// As the kernel bounds the links followed in one lookup.
constexpr int kMaxLinkHops = 40;

enum class Walk {
    judge,          // the folder must be there
    judge_missing,  // folders not there yet would be made by the walker
    make,           // folders not there are made, each inside one judged
};

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(-1); }
    void reset(int fd)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The names of a path, in order, put before those still to walk.
void push_names(std::deque<std::string>& names, const std::string& path)
{
    const std::vector<std::string> front = orvane::split(path, "/", 1);
    names.insert(names.begin(), front.begin(), front.end());
}

std::string parent_of(const std::string& at)
{
    const size_t slash = at.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
}

std::string joined(const std::string& at, const std::string& name)
{
    return at == "/" ? at + name : at + "/" + name;
}

// The path walked from "/" name by name, by descriptor: the kernel never
// follows a link on the way, the walk does, and only a link that nobody
// but the effective user and root could have put there or changed (its
// owner is one of them, and so is the folder's it lies in, which nobody
// else may write to, even with the sticky bit). Each folder on the way is
// one of theirs that nobody else may change but under the sticky bit; the
// folder itself is the effective user's own and nobody else's to change.
// Empty when the path passes; else the words why not.
std::string walk_folder(const std::string& given, Walk how, mode_t mode)
{
    // The folder as it is named on disk, in whichever Unicode form.
    std::string path = existing_form(given.c_str());
    if (path.empty())
        return given + ": " + std::strerror(ENOENT);
    if (path[0] != '/') {
        char* cwd = ::getcwd(nullptr, 0);
        if (!cwd)
            return given + ": " + std::strerror(errno);
        path = std::string(cwd) + "/" + path;
        std::free(cwd);
    }
    const uid_t euid = ::geteuid();
    std::deque<std::string> names;
    push_names(names, path);
    Descriptor fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string at = "/";
    struct stat st {};
    // The folder just entered, as one on the way.
    auto enter = [&]() -> std::string {
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
            return at + ": " + std::strerror(errno);
        if (st.st_uid != euid && st.st_uid != 0)
            return "the folder " + at + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        if (others_may_change(st) && !(st.st_mode & S_ISVTX))
            return "others may change the folder " + at;
        return {};
    };
    std::string why = enter();
    int hops = 0;
    bool made = false;  // the name in hand was just made, or found made
    while (why.empty() && !names.empty()) {
        const std::string name = names.front();
        if (name == ".") {
            names.pop_front();
            continue;
        }
        if (name == "..") {
            names.pop_front();
            fd.reset(::openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            at = parent_of(at);
            why = enter();
            continue;
        }
        const std::string named = joined(at, name);
        Descriptor next(::openat(fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            const int err = errno;
            if (err != ENOENT || made)
                return named + ": " + std::strerror(err);
            if (how == Walk::judge_missing) {
                // The rest would be new folders of ours, made in this one.
                for (const std::string& rest : names)
                    if (rest == "..")
                        return named + ": " + std::strerror(ENOENT);
                return {};
            }
            if (how == Walk::judge)
                return named + ": " + std::strerror(ENOENT);
            if (::mkdirat(fd.get(), name.c_str(), mode) != 0 && errno != EEXIST)
                return "can't make the folder " + named + ": " + std::strerror(errno);
            made = true;  // looked up once more, and judged as found
            continue;
        }
        made = false;
        names.pop_front();
        struct stat lst {};
        if (::fstat(next.get(), &lst) != 0)
            return named + ": " + std::strerror(errno);
        if (S_ISLNK(lst.st_mode)) {
            if (lst.st_uid != euid && lst.st_uid != 0)
                return "the link " + named + " belongs to another user (uid " + std::to_string(lst.st_uid) + ")";
            if (others_may_change(st))
                return "the link " + named + " lies in the folder " + at + ", which others may change";
            if (++hops > kMaxLinkHops)
                return named + ": " + std::strerror(ELOOP);
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
            if (n <= 0 || static_cast<size_t>(n) >= target.size())
                return named + ": " + std::strerror(n < 0 ? errno : n == 0 ? ENOENT : ENAMETOOLONG);
            target.resize(static_cast<size_t>(n));
            push_names(names, target);
            if (target[0] == '/') {
                fd.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                at = "/";
                why = enter();
            }
            continue;
        }
        if (!S_ISDIR(lst.st_mode))
            return named + ": " + std::strerror(ENOTDIR);
        fd.reset(next.release());
        at = named;
        why = enter();
    }
    if (!why.empty())
        return why;
    // The folder itself: nobody's but the effective user's.
    if (st.st_uid != euid)
        return "the folder " + at + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (others_may_change(st))
        return "others may change the folder " + at;
    return {};
}

}  // namespace

namespace orvane {

std::string existing_path(const std::string& path)
{
    return existing_form(path.c_str());
}

bool file_exists(const u8string& path, bool* isDirectory, bool followLinks)
{
    struct stat st;
    const std::string p = existing_form(path.c_str());
    int r = followLinks ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (r != 0)
        return false;
    if (isDirectory)
        *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

int remove_file(const u8string& path)
{
    int r = ::unlink(path.c_str());
    if (r == -1 && errno == EINTR)
        r = ::unlink(path.c_str());
    return r;
}

int rename_file(const u8string& oldPath, const u8string& newPath)
{
    int r = ::rename(oldPath.c_str(), newPath.c_str());
    if (r == -1 && errno == EINTR)
        r = ::rename(oldPath.c_str(), newPath.c_str());
    return r;
}

std::string folder_not_own(const std::string& path)
{
    return walk_folder(path, Walk::judge, 0);
}

std::string make_own_folder(const std::string& path, mode_t mode)
{
    // Judged whole first, so that nothing is made on a way that is then
    // refused; then made name by name, each inside a folder judged again.
    std::string why = walk_folder(path, Walk::judge_missing, 0);
    if (why.empty())
        why = walk_folder(path, Walk::make, mode);
    return why;
}

int create_directories(const u8string& given, mode_t mode)
{
    // The folders already there are taken in whatever Unicode form they
    // are named; the rest are made as given.
    const std::string path = existing_form(given.c_str());
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    std::string current;
    errno = 0;
    size_t at = 1;
    while (at < path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash == at) {  // "//"
            ++at;
            continue;
        }
        current += '/';
        current.append(path, at, slash - at);
        at = slash + 1;
        struct stat st;
        if (::stat(current.c_str(), &st) != 0) {
            int r = ::mkdir(current.c_str(), mode);
            if (r == -1 && errno == EINTR)
                r = ::mkdir(current.c_str(), mode);
            // Made by someone else in the meantime (another program making
            // the same folder): a folder there is all that was asked for.
            if (r == -1 && errno == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                errno = 0;
                r = 0;
            }
            if (r == -1)
                return -1;
        } else if (!S_ISDIR(st.st_mode)) {
            errno = EACCES;
            return -1;
        }
    }
    return 0;
}

uint64_t file_size(const u8string& path)
{
    struct stat st;
    if (::stat(existing_form(path.c_str()).c_str(), &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool set_file_time(const u8string& path, const time_t* t)
{
    if (!t)
        return false;
    struct utimbuf times = {*t, *t};
    return ::utime(path.c_str(), &times) == 0;
}

bool set_creation_time(const u8string&, const time_t*)
{
    errno = ENOTSUP;
    return false;
}

FILE* fopen(const u8string& path, const char* mode, std::shared_ptr<Error>* error)
{
    FILE* f = ::fopen(existing_form(path.c_str()).c_str(), mode);
    if (!f)
        set_error(error, Error::fromErrno(errno));
    return f;
}

u8string user_temp_directory()
{
    return u8string(os::user_temp_dir());
}

u8string user_home_directory()
{
    return u8string(os::user_home_dir());
}

u8string user_application_support_directory()
{
    return u8string(os::application_support_dir());
}

std::string executable_path()
{
    return os::executable_path();
}

void random_bytes(void* buf, size_t size)
{
    os::random_bytes(buf, size);
}

}  // namespace orvane

namespace {

struct QsortContext {
    void* ctx;
    int (*cmp)(void*, const void*, const void*);
};

int qsort_trampoline(const void* a, const void* b, void* arg)
{
    auto* c = static_cast<QsortContext*>(arg);
    return c->cmp(c->ctx, a, b);
}

}  // namespace

extern "C" {

int ov_open(const char* path, int flags, mode_t mode)
{
    if (!usable(path))
        return -1;
    return ::open(existing_form(path).c_str(), flags, mode);
}

FILE* ov_fopen(const char* path, const char* mode)
{
    if (!usable(path))
        return nullptr;
    return ::fopen(existing_form(path).c_str(), mode);
}

int ov_unlink(const char* path)
{
    if (!usable(path))
        return -1;
    const std::string p = existing_form(path);
    int r = ::unlink(p.c_str());
    if (r == -1 && errno == EINTR)
        r = ::unlink(p.c_str());
    return r;
}

int ov_rmdir(const char* path)
{
    if (!usable(path))
        return -1;
    const std::string p = existing_form(path);
    int r = ::rmdir(p.c_str());
    if (r == -1 && errno == EINTR)
        r = ::rmdir(p.c_str());
    return r;
}

int ov_rename(const char* oldPath, const char* newPath)
{
    if (!usable(oldPath) || !usable(newPath))
        return -1;
    const std::string a = existing_form(oldPath);
    const std::string b = existing_form(newPath);
    int r = ::rename(a.c_str(), b.c_str());
    if (r == -1 && errno == EINTR)
        r = ::rename(a.c_str(), b.c_str());
    return r;
}

int ov_stat(const char* path, struct stat* st)
{
    if (!usable(path))
        return -1;
    return ::stat(existing_form(path).c_str(), st);
}

int ov_strerror_r(int err, char* buf, size_t size)
{
    if (!buf || size == 0)
        return ERANGE;
    char tmp[256];
    const char* text = strerror_r(err, tmp, sizeof tmp);
    size_t n = std::strlen(text);
    if (n >= size) {
        std::memcpy(buf, text, size - 1);
        buf[size - 1] = 0;
        return ERANGE;
    }
    std::memcpy(buf, text, n + 1);
    return 0;
}

void ov_qsort_r(void* base, size_t count, size_t size, void* ctx, int (*cmp)(void*, const void*, const void*))
{
    QsortContext c{ctx, cmp};
    ::qsort_r(base, count, size, qsort_trampoline, &c);
}

void ov_strlcpy_n(char* dst, size_t dstSize, const char* src, size_t maxCount)
{
    if (maxCount == 0 || dstSize == 0 || !dst || !src)
        return;
    size_t n = strnlen(src, maxCount);
    if (n > dstSize - 1)
        n = dstSize - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

void ov_strlcpy(char* dst, size_t dstSize, const char* src)
{
    if (!src || !dst || dstSize == 0 || !*src)
        return;
    size_t n = std::strlen(src);
    if (n > dstSize - 1)
        n = dstSize - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

size_t ov_strlcat(char* dst, const char* src, size_t size)
{
    size_t dlen = strnlen(dst, size);
    size_t slen = std::strlen(src);
    if (dlen == size)
        return size + slen;
    size_t room = size - dlen - 1;
    size_t n = slen < room ? slen : room;
    std::memcpy(dst + dlen, src, n);
    dst[dlen + n] = 0;
    return dlen + slen;
}

void ov_usleep(unsigned long microseconds)
{
    struct timespec req;
    req.tv_sec = static_cast<time_t>(microseconds / 1000000);
    req.tv_nsec = static_cast<long>((microseconds % 1000000) * 1000);
    struct timespec rem;
    while (nanosleep(&req, &rem) == -1) {
        if (errno != EINTR || (rem.tv_sec == 0 && rem.tv_nsec < 1000))
            break;
        req = rem;
    }
}

time_t ov_dos_time_to_time_t(unsigned dosDate, unsigned dosTime)
{
    struct tm tm {};
    tm.tm_sec = static_cast<int>((dosTime & 0x1f) * 2);
    tm.tm_min = static_cast<int>((dosTime >> 5) & 0x3f);
    tm.tm_hour = static_cast<int>(dosTime >> 11);
    tm.tm_mday = static_cast<int>(dosDate & 0x1f);
    tm.tm_mon = static_cast<int>(((dosDate >> 5) & 0x0f)) - 1;
    tm.tm_year = static_cast<int>(dosDate >> 9) + 80;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

}  // extern "C"
