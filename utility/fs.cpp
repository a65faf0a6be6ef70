#include "utility/fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>
#include <utf8proc.h>

#include "os/dirs.h"
#include "os/random.h"
#include "utility/path.h"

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
    // The folder as it is named on disk, in whichever Unicode form.
    char* real = ::realpath(existing_form(path.c_str()).c_str(), nullptr);
    if (!real)
        return path + ": " + std::strerror(errno);
    const std::string resolved = real;
    std::free(real);
    const uid_t euid = ::geteuid();
    const gid_t egid = ::getegid();
    // Walked by descriptor from "/", never through a link, so that what is
    // looked at is what the resolved path names.
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string at = "/";
    size_t pos = 1;
    std::string why;
    for (;;) {
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            why = at + ": " + std::strerror(errno);
            break;
        }
        const bool last = pos > resolved.size();
        const bool othersWrite = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != egid && st.st_gid != 0);
        if (last ? st.st_uid != euid : st.st_uid != euid && st.st_uid != 0) {
            why = "the folder " + at + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
            break;
        }
        if (othersWrite && (last || !(st.st_mode & S_ISVTX))) {
            why = "others may change the folder " + at;
            break;
        }
        if (last)
            break;
        size_t end = resolved.find('/', pos);
        if (end == std::string::npos)
            end = resolved.size();
        const std::string name = resolved.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty())
            continue;
        const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
        at = resolved.substr(0, end);
    }
    if (fd >= 0)
        ::close(fd);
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
