/*
 * Gives callers one File interface over four backings: a raw descriptor, a stdio stream, a gzip
 * stream, and a device descriptor with a write-back block cache. Opening fixes the backing, and
 * most calls first offer the work to an operation table bound to the path, then fall back to a
 * switch on the type. The logical position lives in the File, so descriptor and device access pass
 * explicit offsets and leave the kernel's file offset unused. Device writes stay in the cache
 * window until it moves, is flushed, or the File is closed, so write-back has to come before any
 * of these lose the data. The path registry, the slow-read settings and the write-failed flag are
 * shared by all Files in the process.
 */
#include "engine/runtime/file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/runtime/engine_log.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/privhelper.h"
#include "os/block_device.h"
#include "os/udisks.h"
#include "utility/fs.h"
#include "utility/io.h"
#include "utility/monotonic_clock.h"

namespace {

// Permissions asked for on newly created files; the process umask still removes bits, so a umask
// of 022 leaves 0644.
constexpr mode_t kCreateBits = 0666;

// Guards the list links and every lookup. Entries are added at the head and not unlinked or freed
// here, which is why a File may keep a bare VfEntry pointer after the lock is gone.
std::mutex g_registry_mutex;
VfEntry* g_registry = nullptr;

// Guards the slow-read threshold and callback; held while the callback runs.
std::mutex g_slow_mutex;
// Reads that take at least this many whole milliseconds are reported. It is atomic so that the
// quick reads can test it without taking the mutex.
std::atomic<int32_t> g_slow_ms{-1};
SlowReadCallback g_slow_callback;

// Sticks at 1 after a failed descriptor or stdio write until file_write_failed_clear. Relaxed
// ordering is enough because no other data is published through it.
std::atomic<uint8_t> g_write_failed{0};

// Null means either no binding or an entry registered without a table. A table may also leave
// single operations null, so callers test both the table and the member before they call.
const FileOps* bound_ops(const File* f)
{
    return f->vf ? f->vf->ops : nullptr;
}

bool is_block_device(const char* path)
{
    struct stat st;
    return ov_stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

// The first letter picks the base flags: R creates a missing file but reads, W writes without
// creating or emptying. A null or unknown mode is logged and gives 0. For example, "w+" becomes
// O_RDWR | O_CREAT | O_TRUNC.
int mode_bits(const char* mode)
{
    if (!mode) {
        log_error("%s: NULL mode given", "mode_bits");
        return 0;
    }
    int flags;
    switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'R': flags = O_RDONLY | O_CREAT; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'W': flags = O_WRONLY; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: log_error("%s: Unknown mode character", "mode_bits"); return 0;
    }
    // Both spellings count, so "r+b" and "rb+" give the same flags. Just the access bits are
    // swapped below; create, truncate and append stay as the letter set them.
    bool plus = mode[1] == '+' || (mode[1] == 'b' && mode[2] == '+');
    if (plus)
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    return flags;
}

// The type of an open, or 0 when the argument names none.
int type_of(int io_type)
{
    // With FILE_NOCACHE set, the low three bits alone name the type. Without it the whole value
    // must be a type, so a stray extra bit puts it out of range and the open is refused.
    int t = (io_type & FILE_NOCACHE) ? (io_type & 7) : io_type;
    return (t >= FILE_TYPE_FD && t <= FILE_TYPE_GZIP) ? t : 0;
}

// Needs the descriptor in place, so the stdio and descriptor opens call it after they set fd. Gzip
// opens do not use it.
void apply_nocache(File* f)
{
    if (f->nocache && f->fd != -1)
        os::set_no_cache(f->fd);
}

// One physical read, timed for the slow-read reports with the File's
// position before the read.
ssize_t timed_pread(File* f, void* buffer, size_t length, int64_t offset, bool quiet = false)
{
    double start = OV::monotonic_seconds();
    ssize_t n = ov_pread(f->fd, buffer, length, static_cast<off_t>(offset));
    // The clock, the lock, the callback and the logging below can all change errno, and callers
    // read it after a failure. It is kept here and put back just before the return.
    int saved = errno;
    // The fraction is cut off: a read of 1.9 ms counts as 1 and stays below a threshold of 2.
    int32_t ms = static_cast<int32_t>((OV::monotonic_seconds() - start) * 1000.0);
    if (ms >= g_slow_ms.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(g_slow_mutex);
        // The mutex is not recursive, so the callback must not call the slow-read setters, nor
        // make a read that would itself be reported, on this thread.
        if (g_slow_callback && f->name)
            g_slow_callback(f->name, f->pos, ms);
    }
    // Quiet callers deal with the failure themselves: the smaller retry in device_read and the
    // direct read in file_read_at.
    if (n < 0 && !quiet) {
        log_error("%s: Can't pread %lu: %s (%d)", "xpread", static_cast<unsigned long>(length), strerror(saved),
                  saved);
    }
    errno = saved;
    return n;
}

// The stdio counterpart of timed_pread. A short count alone does not tell an error from the end of
// the file, so the caller asks ferror and then relies on the errno restored here.
size_t timed_fread(File* f, void* buffer, size_t length)
{
    double start = OV::monotonic_seconds();
    size_t n = fread(buffer, 1, length, f->stream);
    int saved = errno;
    int32_t ms = static_cast<int32_t>((OV::monotonic_seconds() - start) * 1000.0);
    if (ms >= g_slow_ms.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(g_slow_mutex);
        if (g_slow_callback && f->name)
            g_slow_callback(f->name, f->pos, ms);
    }
    errno = saved;
    return n;
}

// Expects v not to be negative. With 512-byte blocks, 1000 gives 512 and 1024 stays 1024.
int64_t round_down(int64_t v, int32_t block)
{
    return v - v % block;
}

// With 512-byte blocks, 1000 has remainder 488 and gives 1024, while an exact multiple is returned
// unchanged.
int64_t round_up(int64_t v, int32_t block)
{
    int64_t r = v % block;
    return r ? v + (block - r) : v;
}

// Takes file offsets inside the window, with the end exclusive and at least one byte. With
// cache_start 0 and 512-byte blocks, 500 to 1025 marks blocks 0, 1 and 2. The marks count from
// cache_start, so they lose their meaning once the window moves.
void mark_dirty(File* f, int64_t from, int64_t to)
{
    int64_t first = (from - f->cache_start) / f->block_size;
    int64_t last = (to - 1 - f->cache_start) / f->block_size;
    for (int64_t b = first; b <= last && b < FILE_CACHE_BLOCKS; ++b)
        f->block_dirty[b] = 1;
    f->dirty = 1;
}

// Before the window moves: write the dirty blocks back. Blocks whose
// write-back failed cannot follow the window (their marks would then point
// into other data), so they are dropped; the failure is already in the
// File's error, the error list and the log.
void leave_window(File* f)
{
    if (!f->dirty)
        return;
    if (file_flush(f) != 0) {
        memset(f->block_dirty, 0, sizeof f->block_dirty);
        f->dirty = 0;
    }
}

// Fills the window from cache_start; the read's result.
ssize_t fill_window(File* f, size_t length)
{
    // Leaves pos and cache_end alone; the caller decides how much of the window became valid.
    return timed_pread(f, f->cache, length, f->cache_start);
}

// Alternates between copying from the window and refilling it until the request is met or data
// ends. With a window of 0 to 4096, pos 4000 and 200 bytes wanted, it copies 96, moves the window
// to 4096, refills, and copies the other 104. It returns the bytes delivered, 0 at the end, or -1
// if an error came before the first byte.
int32_t device_read(File* f, uint8_t* dst, int32_t length)
{
    int32_t total = 0;
    int64_t n = length;
    for (;;) {
        if (f->pos >= f->cache_start && f->pos < f->cache_end) {
            int64_t avail = f->cache_end - f->pos;
            int64_t off = f->pos - f->cache_start;
            if (n <= avail) {
                memcpy(dst, f->cache + off, static_cast<size_t>(n));
                f->pos += n;
                return total + static_cast<int32_t>(n);
            }
            memcpy(dst, f->cache + off, static_cast<size_t>(avail));
            f->pos += avail;
            dst += avail;
            n -= avail;
            total += static_cast<int32_t>(avail);
            // Write-back computes its disk offset from cache_start, so it must run before the next
            // line changes that.
            leave_window(f);
            f->cache_start = f->cache_end;
        } else {
            leave_window(f);
            // Starts at the block that holds pos and leaves the window empty until the fill. For
            // pos 1000 and 512-byte blocks this is 512. As pos lies in the first block, any
            // non-empty fill covers it and the loop moves on.
            f->cache_start = f->cache_end = round_down(f->pos, f->block_size);
        }
        ssize_t k = fill_window(f, static_cast<size_t>(f->cache_size));
        if (k < 0) {
            // A bad block anywhere in the window fails all of it: the blocks
            // asked for may still read on their own.
            const int64_t need = round_up(f->pos + n, f->block_size) - f->cache_start;
            // With 512-byte blocks, a window from 512, pos 1000 and 100 bytes left, need is 1536 -
            // 512 = 1024, so two blocks are tried. The test also keeps the retry from repeating
            // the same read or running past the end of the cache.
            if (need < f->cache_size)
                k = timed_pread(f, f->cache, static_cast<size_t>(need), f->cache_start, true);
        }
        if (k < 0) {
            int err = errno;
            // An empty window keeps later calls from serving whatever the failed read left in the
            // buffer.
            f->cache_end = f->cache_start;
            // Bytes already copied win over the error, which is not recorded now. The next read
            // starts at the bad spot and reports it if it still fails.
            if (total > 0)
                return total;
            log_error("Can't read %d @ %llx", f->cache_size, static_cast<unsigned long long>(f->cache_start));
            // Logging may have changed errno, so it is put back before the error is recorded.
            errno = err;
            add_error_errno(481);
            f->error = err;
            return -1;
        }
        if (k == 0) {
            f->cache_end = f->cache_start;
            return total;
        }
        f->cache_end = f->cache_start + k;
        // Data that ends inside a block is padded with zeros to the block's end. A 700-byte file
        // with 512-byte blocks therefore reads as 1024 bytes, the last 324 of them zero. The
        // padding fits because cache_size is a multiple of the block size.
        if (k % f->block_size) {
            int64_t end = round_up(f->cache_end, f->block_size);
            memset(f->cache + k, 0, static_cast<size_t>(end - f->cache_end));
            f->cache_end = end;
        }
    }
}

// Puts the bytes into the window and returns the full length once they are there, which may be
// before they reach the device. A write-back that fails while the window moves does not change the
// return value; it shows in file_error.
int32_t device_write(File* f, const uint8_t* src, int32_t length)
{
    if (!f->cache)
        return -15;
    int64_t left = length;
    for (;;) {
        if (f->pos >= f->cache_start && f->pos < f->cache_end) {
            int64_t avail = f->cache_end - f->pos;
            int64_t off = f->pos - f->cache_start;
            if (left <= avail) {
                mark_dirty(f, f->pos, f->pos + left);
                memcpy(f->cache + off, src, static_cast<size_t>(left));
                f->pos += left;
                return length;
            }
            // Marking and copying both use the current window, so they come before the write-back,
            // and the window start moves last.
            mark_dirty(f, f->pos, f->cache_end);
            memcpy(f->cache + off, src, static_cast<size_t>(avail));
            leave_window(f);
            f->pos += avail;
            src += avail;
            left -= avail;
            f->cache_start = f->cache_end;
        } else {
            leave_window(f);
            f->cache_start = f->cache_end = round_down(f->pos, f->block_size);
        }
        int64_t end = f->pos + left;
        // Write-back works in whole blocks, so a block that is only partly overwritten must first
        // be read, or its other bytes would be lost.
        bool preread = true;
        if (end - f->cache_start > f->cache_size) {
            end = f->cache_start + f->cache_size;
            // The data covers the whole window from its first byte, so nothing old survives in it
            // and the read can be saved.
            if (f->pos == f->cache_start)
                preread = false;
        } else {
            int64_t rounded = round_up(end, f->block_size);
            // Block-aligned at both ends: 1024 bytes at a window start need no read with 512-byte
            // blocks. With 700 bytes the end rounds to 1024, and the read keeps bytes 700 to 1023
            // as they were.
            if (f->pos == f->cache_start && rounded == end)
                preread = false;
            end = rounded;
        }
        f->cache_end = end;
        if (preread) {
            size_t window = static_cast<size_t>(end - f->cache_start);
            ssize_t k = fill_window(f, window);
            if (k < 0)
                k = 0;
            // A read that stops short, as at the end of a file, leaves the rest of the window as
            // zeros, not as bytes of an earlier window.
            memset(f->cache + k, 0, window - static_cast<size_t>(k));
        }
    }
}

void set_write_failed()
{
    g_write_failed.store(1, std::memory_order_relaxed);
}

// Call this after fclose, not before: the stream may still flush through this buffer while it
// closes.
void release_stream_buffer(File* f)
{
    free(f->stdio_buffer);
    f->stdio_buffer = nullptr;
}

bool open_stdio(File* f, const char* path, const char* work)
{
    // Looks at the caller's own letter in f->mode, since work already has W turned into w. fopen
    // with w would empty the file, while fdopen with w does not.
    if (f->mode[0] == 'W') {
        // Attach to a descriptor so that nothing is emptied.
        int fd = xopen(path, f->open_flags);
        if (fd != -1) {
            f->stream = fdopen(fd, work);
            if (!f->stream) {
                int err = errno;
                close(fd);
                errno = err;
            }
        }
    } else {
        f->stream = ov_fopen(path, work);
        if (!f->stream) {
            int err = errno;
            log_error("Can't open %s mode %s: %s", path, work, strerror(err));
            errno = err;
        }
    }
    // Depends on the errno of the failed open, which is why the branches above restore it after
    // closing or logging. The modes must match exactly, so "w+" or "a" never lead to the unlink.
    if (!f->stream && errno == EACCES && (strcmp(work, "w") == 0 || strcmp(work, "wb") == 0)) {
        // A file we may not write but whose folder we may: replace it.
        ov_unlink(path);
        f->stream = ov_fopen(path, work);
        if (!f->stream)
            log_error("Can't open %s mode %s: %s", path, work, strerror(errno));
    }
    if (!f->stream)
        return false;
    // The stream owns this descriptor and fclose closes it. The copy serves fd-based calls and
    // marks the File as open.
    f->fd = fileno(f->stream);
    apply_nocache(f);
    f->stdio_buffer = static_cast<char*>(malloc(FILE_STDIO_BUFFER));
    // setvbuf has to come before any reading or writing on the stream. Without the memory the
    // stream just keeps its default buffer.
    if (f->stdio_buffer)
        setvbuf(f->stream, f->stdio_buffer, _IOFBF, FILE_STDIO_BUFFER);
    // Starts the logical position where the stream stands, so that file_tell counts from there. A
    // stream that can't tell its offset, such as a pipe, starts at 0.
    if (f->mode[0] == 'a') {
        off_t at = ftello(f->stream);
        f->pos = at < 0 ? 0 : at;
    }
    return true;
}

// Once gzdopen succeeds, the gz stream owns the descriptor and gzclose closes it. When it fails,
// the descriptor is still ours and must be closed here.
bool open_gzip(File* f, const char* path, const char* work)
{
    f->fd = xopen(path, f->open_flags);
    if (f->fd == -1)
        return false;
    f->gz = gzdopen(f->fd, work);
    if (!f->gz) {
        close(f->fd);
        f->fd = -1;
        return false;
    }
    return true;
}

bool open_descriptor(File* f, const char* path, int type, int32_t block_size, bool have_status,
                     const struct stat& st)
{
    f->fd = xopen(path, f->open_flags);
    if (f->fd == -1)
        return false;
    apply_nocache(f);
    // pos has to start at the end of the file because reads and writes pass it explicitly. If the
    // seek fails, the open still succeeds, but pos -1 makes file_read and file_write refuse until
    // a seek sets it.
    if (f->open_flags & O_APPEND) {
        off_t end = lseek(f->fd, 0, SEEK_END);
        if (end < 0) {
            log_error("%s: Can't lseek to %lld", "xlseek", 0LL);
            add_error(15);
            f->pos = -1;
        } else {
            f->pos = end;
        }
    }
    if (type != FILE_TYPE_DEVICE)
        return true;
    // A positive size from the caller wins. Otherwise a regular file gets 512, and anything else
    // is asked: an answer of 2048 is kept, while -1 or 0 becomes 512.
    int32_t bs = block_size;
    if (bs <= 0) {
        // st is filled in only when have_status is true, so that is tested first.
        if (!have_status || !S_ISREG(st.st_mode)) {
            bs = fd_block_size(f->fd);
            if (bs < 512)
                bs = 512;
        } else {
            bs = 512;
        }
    }
    f->block_size = bs;
    f->cache_size = bs * FILE_CACHE_BLOCKS;
    // file_close keeps the cache, so a File being reopened may still hold one, perhaps of another
    // size.
    free(f->cache);
    f->cache = static_cast<uint8_t*>(calloc(static_cast<size_t>(f->cache_size), 1));
    // An empty window makes the first read or write load it.
    f->cache_start = f->cache_end = 0;
    memset(f->block_dirty, 0, sizeof f->block_dirty);
    f->dirty = 0;
    if (!f->cache) {
        log_error("Can't allocate %d bytes for %s", f->cache_size, path);
        close(f->fd);
        f->fd = -1;
        return false;
    }
    return true;
}

// Frees memory only; a descriptor or stream must be closed beforehand.
void release(File* f)
{
    free(f->cache);
    free(f->name);
    release_stream_buffer(f);
    free(f);
}

}  // namespace

// Tries a plain open, then the device helper, then the disk service, and moves on only while the
// error is EACCES. It returns a descriptor the caller must close, or -1 with errno set and the
// failure logged and recorded.
int xopen(const char* path, int flags)
{
    int fd = ov_open(path, flags | O_CLOEXEC, kCreateBits);
    if (fd != -1)
        return fd;
    int err = errno;
    // Only device nodes go to the helper: it exists to read cards, never to
    // reach files or folders with rights the user does not have.
    if (err == EACCES && ovprivhelper_is_started() && is_block_device(path)) {
        fd = ovprivhelper_open(path, flags, kCreateBits);
        if (fd != -1)
            return fd;
        // The helper's error replaces the first one, so the disk service is tried only if the
        // helper was refused for lack of rights as well.
        err = errno;
    }
    // Writing a device the user has no rights on (a secure format): the
    // desktop's disk service hands out a descriptor once polkit agrees.
    if (err == EACCES && (flags & O_ACCMODE) != O_RDONLY && is_block_device(path)) {
        std::string ignored;
        // The service's message is dropped, and err stays EACCES for the log and the caller.
        fd = os::udisks_open_device_for_writing(path, flags & O_EXCL, ignored);
        if (fd != -1)
            return fd;
    }
    log_error("%s: Can't open %s mode %d: %s (%d)", "xopen", path ? path : "(null)", 438, strerror(err), err);
    add_error(3);
    errno = err;
    return -1;
}

File* file_new(const char* path)
{
    File* f = static_cast<File*>(calloc(1, sizeof(File)));
    if (!f)
        return nullptr;
    // Marks the File as not open; the 0 left by calloc would be a valid descriptor.
    f->fd = -1;
    if (path) {
        f->name = strdup(path);
        if (!f->name) {
            free(f);
            return nullptr;
        }
    }
    return f;
}

// Block size 0 lets the open choose one, and the null table means that operations already
// registered for the path are looked up and used.
File* file_open(const char* path, const char* mode, int type)
{
    return file_open_ex(nullptr, path, mode, type, 0, nullptr, nullptr);
}

// Opens into the given File or a new one. On failure it returns null and frees only a File it
// allocated itself; a given one stays with the caller, though its name, mode and type may already
// be changed. When a bound table has its own open, the result is whatever that returns.
File* file_open_ex(File* given, const char* path, const char* mode, int type, int32_t block_size, const FileOps* ops,
                   void* context)
{
    struct stat st;
    bool have_status = path && ov_stat(path, &st) == 0;
    int stat_error = have_status ? 0 : errno;
    char work[8] = {0};
    if (mode)
        strncpy(work, mode, sizeof work - 1);
    // fopen and gzdopen know no R, so the missing file is created empty here and the open goes on
    // as a plain read.
    if (work[0] == 'R') {
        if (!have_status && stat_error == ENOENT && path) {
            int fd = ov_open(path, O_WRONLY | O_CREAT | O_CLOEXEC, kCreateBits);
            if (fd != -1)
                close(fd);
        }
        work[0] = 'r';
    } else if (work[0] == 'W') {
        work[0] = 'w';
    }

    // Checked before the given File is touched, so a null path or bad type leaves it as it was.
    int kind = type_of(type);
    if (!path || !kind)
        return nullptr;

    File* f = given;
    if (!f) {
        f = static_cast<File*>(calloc(1, sizeof(File)));
        if (!f)
            return nullptr;
        f->fd = -1;
    } else if (f->fd != -1 && !bound_ops(f)) {
        // Closes a File that is still open, or its old descriptor would be overwritten and leaked.
        // One with bound operations is left alone.
        file_close(f);
    }
    memset(f->mode, 0, sizeof f->mode);
    if (mode)
        strncpy(f->mode, mode, sizeof f->mode - 1);
    f->io_type = type;
    f->type = static_cast<uint8_t>(kind);
    f->nocache = (type & FILE_NOCACHE) ? 1 : 0;
    // The new name is copied before the old one is freed, because path may point into the old
    // name. file_reopen passes f->name itself, which compares equal and is kept.
    if (!f->name || strcmp(f->name, path) != 0) {
        char* copy = strdup(path);
        if (!copy) {
            if (!given)
                release(f);
            return nullptr;
        }
        free(f->name);
        f->name = copy;
    }
    path = f->name;
    f->open_flags = mode_bits(mode);
    f->pos = 0;
    f->error = 0;

    // Registering replaces the table for the path as a whole, so other Files bound to the same
    // entry see it too.
    if (ops) {
        f->vf = vf_register(path, ops, context);
    } else {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        f->vf = nullptr;
        for (VfEntry* e = g_registry; e; e = e->next) {
            if (strcmp(e->path, path) == 0) {
                f->vf = e;
                break;
            }
        }
    }
    if (const FileOps* bound = bound_ops(f); bound && bound->open)
        return bound->open(f, mode, type);

    bool ok;
    switch (kind) {
    case FILE_TYPE_STDIO: ok = open_stdio(f, path, work); break;
    case FILE_TYPE_GZIP: ok = open_gzip(f, path, work); break;
    default: ok = open_descriptor(f, path, kind, block_size, have_status, st); break;
    }
    if (ok) {
        memcpy(f->stdio_mode, work, sizeof f->stdio_mode);
        return f;
    }
    if (!given)
        release(f);
    return nullptr;
}

// Opens a closed File again under its stored name and block size. It returns 0, -1 if the open
// fails, -12 for null, or -19 if the File is still open.
int file_reopen(File* f, const char* mode, int type)
{
    if (!f)
        return -12;
    if (const FileOps* ops = bound_ops(f); ops && ops->reopen)
        return ops->reopen(f, mode, type);
    if (f->fd != -1) {
        log_error("file_reopen: already open");
        return -19;
    }
    return file_open_ex(f, f->name, mode, type, f->block_size, nullptr, nullptr) ? 0 : -1;
}

// Keeps the File with its name and cache, so that file_reopen can use it again. A second close
// finds fd -1 and does nothing, unless a bound close takes over.
void file_close(File* f)
{
    if (!f)
        return;
    if (const FileOps* ops = bound_ops(f); ops && ops->close) {
        ops->close(f);
        return;
    }
    if (f->fd == -1)
        return;
    switch (f->type) {
    case FILE_TYPE_STDIO:
        if (fclose(f->stream) != 0)
            perror("fclose");
        f->stream = nullptr;
        release_stream_buffer(f);
        break;
    case FILE_TYPE_GZIP:
        if (gzclose(f->gz) != Z_OK)
            log_error("gzclose failed");
        f->gz = nullptr;
        break;
    default:
        // The cached blocks need the descriptor, so they are written before it closes. A failure
        // here is left in the File's error, as this function returns nothing.
        if (f->dirty)
            file_flush(f);
        close(f->fd);
        break;
    }
    f->fd = -1;
}

// Closes, frees and clears the caller's pointer. A free-locked File is left as it is, pointer
// included, and a bound free takes over the whole job.
void file_free(File** ref)
{
    if (!ref || !*ref)
        return;
    File* f = *ref;
    if (f->free_lock) {
        log_error("can't free file");
        return;
    }
    if (const FileOps* ops = bound_ops(f); ops && ops->free) {
        ops->free(ref);
        return;
    }
    file_close(f);
    f->type = 0;
    release(f);
    *ref = nullptr;
}

// The stored owner pointer is itself the lock, so a null owner locks nothing. Locks do not count:
// a second one is refused, even from the same owner.
void file_free_lock(File* f, void* owner)
{
    if (!f)
        return;
    if (f->free_lock) {
        log_error("file already free locked");
        return;
    }
    f->free_lock = owner;
}

// Unlocking also frees the File. The lock must be cleared first, or file_free would refuse. A File
// that was never locked is freed for any owner.
void file_free_unlock(File** ref, void* owner)
{
    if (!ref || !*ref)
        return;
    File* f = *ref;
    if (f->free_lock && f->free_lock != owner) {
        log_error("file bad free lock");
        return;
    }
    f->free_lock = nullptr;
    file_free(ref);
}

void file_free_unlink(File** ref)
{
    if (!ref || !*ref)
        return;
    // Done first because file_free releases the name. The path is removed even when a free lock
    // then keeps the File alive.
    if ((*ref)->name)
        ov_unlink((*ref)->name);
    file_free(ref);
}

// Logs and records a failed gzread or gzwrite: a system error as its errno
// code, any other as zlib's text.
static void report_gz_error(File* f, const char* op, int32_t length, unsigned errnoCode, unsigned zlibCode)
{
    int zerr = 0;
    const char* text = gzerror(f->gz, &zerr);
    if (zerr == Z_ERRNO) {
        int err = errno;
        log_error("Can't %s %d: errno=%d", op, length, err);
        errno = err;
        add_error_errno(errnoCode);
    } else {
        log_error("Can't %s %d: %s", op, length, text ? text : "");
        add_error(zlibCode);
    }
}

// Returns the bytes read, which may be fewer than asked, 0 at the end, or a negative code. The
// descriptor, stdio and gzip cases share the pos update at the bottom.
int32_t file_read(File* f, void* buffer, int32_t length)
{
    if (!f) {
        log_error("file_read f = 0");
        return -1;
    }
    if (f->vf) {
        // An entry without a table is logged, and the read then goes on through the built-in code.
        if (!f->vf->ops)
            log_error("file_read f->vf->ops = 0, name=%s", f->name ? f->name : "(null)");
        else if (f->vf->ops->read)
            return f->vf->ops->read(f, buffer, length);
    }
    if (!buffer || length < 0 || f->pos < 0)
        return -1;
    if (length == 0)
        return 0;
    int32_t n;
    switch (f->type) {
    case FILE_TYPE_FD: {
        ssize_t r = timed_pread(f, buffer, static_cast<size_t>(length), f->pos);
        if (r < 0) {
            int err = errno;
            log_error("Can't read %d @ %lld from %s", length, static_cast<long long>(f->pos),
                      f->name ? f->name : "(null)");
            errno = err;
            add_error_errno(480);
            f->error = err;
            return -1;
        }
        n = static_cast<int32_t>(r);
        break;
    }
    case FILE_TYPE_STDIO: {
        size_t r = timed_fread(f, buffer, static_cast<size_t>(length));
        // Bytes that arrived before an error are returned as a short count; the error is reported
        // only when nothing was read.
        if (r == 0 && ferror(f->stream)) {
            int err = errno;
            log_error("Can't read %d @ %llx", length, static_cast<unsigned long long>(f->pos));
            errno = err;
            add_error_errno(482);
            // For stdio the File's error holds ferror's non-zero value, not an errno. It is taken
            // before clearerr resets the stream.
            f->error = ferror(f->stream);
            clearerr(f->stream);
            return -1;
        }
        n = static_cast<int32_t>(r);
        break;
    }
    case FILE_TYPE_DEVICE:
        if (!f->cache)
            return -15;
        // The cache advances pos itself.
        return device_read(f, static_cast<uint8_t*>(buffer), length);
    case FILE_TYPE_GZIP: {
        n = gzread(f->gz, buffer, static_cast<unsigned>(length));
        if (n < 0) {
            report_gz_error(f, "gzread", length, 541, 542);
            return n;
        }
        break;
    }
    default: return -15;
    }
    if (n > 0)
        f->pos += n;
    return n;
}

// Returns 0 only if every byte arrived, -20 if the data ended first, or file_read's own code.
// After a failure the position has still moved past the bytes already read.
int file_read_full(File* f, void* buffer, int32_t length)
{
    int32_t done = 0;
    while (done < length) {
        int32_t n = file_read(f, static_cast<uint8_t*>(buffer) + done, length - done);
        if (n < 0)
            return n;
        if (n == 0)
            break;
        done += n;
    }
    return done == length ? 0 : -20;
}

int32_t file_write(File* f, const void* data, int32_t length)
{
    if (!f)
        return -12;
    if (const FileOps* ops = bound_ops(f); ops && ops->write)
        return ops->write(f, data, length);
    if (!data || length < 0 || f->pos < 0)
        return -1;
    if (length == 0)
        return 0;
    switch (f->type) {
    case FILE_TYPE_FD: {
        ssize_t w = ov_pwrite(f->fd, data, static_cast<size_t>(length), static_cast<off_t>(f->pos));
        // A count below length is no failure here: pos moves by what was written, and
        // file_write_full sends the rest.
        if (w < 0) {
            int err = errno;
            log_error("%s: Can't write %lu: %d", "xpwrite", static_cast<unsigned long>(length), err);
            add_error(13);
            f->error = err;
            set_write_failed();
            return -3;
        }
        f->pos += w;
        return static_cast<int32_t>(w);
    }
    case FILE_TYPE_STDIO: {
        size_t w = fwrite(data, 1, static_cast<size_t>(length), f->stream);
        if (w != static_cast<size_t>(length)) {
            log_error("Can't write %zu x %zu: %d", static_cast<size_t>(1), static_cast<size_t>(length), errno);
            f->error = ferror(f->stream);
            set_write_failed();
            return -3;
        }
        f->pos += static_cast<int64_t>(w);
        return static_cast<int32_t>(w);
    }
    case FILE_TYPE_DEVICE: return device_write(f, static_cast<const uint8_t*>(data), length);
    case FILE_TYPE_GZIP: {
        int w = gzwrite(f->gz, data, static_cast<unsigned>(length));
        // gzwrite returns 0 on error. Empty writes were answered above, so 0 can't mean anything
        // else here.
        if (w == 0) {
            report_gz_error(f, "gzwrite", length, 543, 544);
            return -3;
        }
        f->pos += w;
        return w;
    }
    default: return -15;
    }
}

// Repeats file_write until everything is taken; -27 means a write took no bytes without giving an
// error code.
int file_write_full(File* f, const void* data, int32_t length)
{
    int32_t done = 0;
    while (done < length) {
        int32_t n = file_write(f, static_cast<const uint8_t*>(data) + done, length - done);
        if (n < 0)
            return n;
        if (n == 0)
            break;
        done += n;
    }
    return done == length ? 0 : -27;
}

// Writes dirty blocks back, joining neighbours into one write. With 512-byte blocks and marks on
// 1, 2 and 5, it writes 1024 bytes at cache_start + 512, then 512 at cache_start + 2560. Other
// File types return 0 at once, so stdio buffers are not flushed by this call.
int file_flush(File* f)
{
    if (!f || f->type != FILE_TYPE_DEVICE || !f->cache)
        return 0;
    for (int b = 0; b < FILE_CACHE_BLOCKS;) {
        if (!f->block_dirty[b]) {
            ++b;
            continue;
        }
        int first = b;
        while (b < FILE_CACHE_BLOCKS && f->block_dirty[b])
            f->block_dirty[b++] = 0;
        size_t run = static_cast<size_t>(b - first) * static_cast<size_t>(f->block_size);
        int64_t at = f->cache_start + static_cast<int64_t>(first) * f->block_size;
        const uint8_t* src = f->cache + static_cast<size_t>(first) * static_cast<size_t>(f->block_size);
        size_t done = 0;
        while (done < run) {
            ssize_t w = ov_pwrite(f->fd, src + done, run - done, static_cast<off_t>(at + static_cast<int64_t>(done)));
            // A write of 0 bytes is treated as EIO, since otherwise the loop would never end.
            if (w <= 0) {
                int err = w == 0 ? EIO : errno;
                log_error("%s: Can't write %lu: %d", "xpwrite", static_cast<unsigned long>(run), err);
                add_error(13);
                log_error("Can't write %d @ %llx", static_cast<int>(run), static_cast<unsigned long long>(at));
                errno = err;
                add_error_errno(534);
                f->error = err;
                return -3;
            }
            done += static_cast<size_t>(w);
        }
    }
    f->dirty = 0;
    return 0;
}

// Plain descriptor and device Files are read straight from the descriptor, past the cache, so a
// partial last block comes back without zero padding. The rest go through seek and read. A failed
// direct read is noted in the File's error alone, without a log line.
int32_t file_read_at(File* f, void* buffer, int32_t length, int64_t offset)
{
    if (!f || !buffer || length < 0 || offset < 0)
        return -1;
    const bool plain = !bound_ops(f) && (f->type == FILE_TYPE_FD || f->type == FILE_TYPE_DEVICE) && f->fd >= 0;
    if (!plain) {
        if (file_seek(f, offset) != 0)
            return -1;
        return file_read(f, buffer, length);
    }
    if (length == 0)
        return 0;
    // Bytes written into a device File's window go out first, so that the
    // read sees them.
    if (f->type == FILE_TYPE_DEVICE)
        leave_window(f);
    // Set before the read because the slow-read report passes f->pos as the position.
    f->pos = offset;
    ssize_t r = timed_pread(f, buffer, static_cast<size_t>(length), offset, true);
    if (r < 0) {
        f->error = errno;
        return -1;
    }
    f->pos += r;
    return static_cast<int32_t>(r);
}

// Descriptor and device Files only note the new position: no system call is made, an offset past
// the end is accepted, and the device window moves on the next access. For gzip the offset counts
// uncompressed bytes, and going backwards while reading can be slow.
int file_seek(File* f, int64_t offset)
{
    if (!f)
        return -12;
    if (const FileOps* ops = bound_ops(f); ops && ops->seek)
        return ops->seek(f, offset);
    if (offset < 0)
        return -12;
    switch (f->type) {
    case FILE_TYPE_STDIO: {
        int r = fseeko(f->stream, static_cast<off_t>(offset), SEEK_SET);
        if (r != 0)
            return r;
        break;
    }
    case FILE_TYPE_GZIP:
        if (gzseek(f->gz, static_cast<z_off_t>(offset), SEEK_SET) < 0)
            return -18;
        break;
    case FILE_TYPE_FD:
    case FILE_TYPE_DEVICE: break;
    default: return -15;
    }
    f->pos = offset;
    return 0;
}

// The offset is relative and may be negative: from 100, -30 leads to 70. For built-in types,
// file_seek refuses a result below zero with -12.
int file_skip(File* f, int64_t offset)
{
    if (!f)
        return -12;
    int64_t at = file_tell(f);
    if (at < 0)
        return static_cast<int>(at);
    return file_seek(f, at + offset);
}

int64_t file_tell(File* f)
{
    if (!f)
        return -12;
    if (const FileOps* ops = bound_ops(f); ops && ops->tell)
        return ops->tell(f);
    if (f->type < FILE_TYPE_FD || f->type > FILE_TYPE_GZIP)
        return -15;
    return f->pos;
}

// Asks the system, so bytes still waiting in the device cache or a stdio buffer are not counted,
// and a gzip File gives its compressed size. Without an open descriptor the size comes from the
// path.
int64_t file_size(File* f)
{
    if (!f)
        return -12;
    const FileOps* ops = bound_ops(f);
    if (ops && ops->size)
        return ops->size(f);
    bool open = (ops && ops->is_open) ? ops->is_open(f) != 0 : f->fd != -1;
    if (open)
        return fd_size(f->fd);
    if (!f->name)
        return -1;
    return path_size(f->name);
}

int file_truncate(File* f, int64_t length)
{
    if (!f)
        return -12;
    switch (f->type) {
    case FILE_TYPE_STDIO:
        // Buffered bytes would otherwise land after the cut.
        fflush(f->stream);
        return ftruncate(f->fd, static_cast<off_t>(length));
    case FILE_TYPE_FD: return ftruncate(f->fd, static_cast<off_t>(length));
    case FILE_TYPE_DEVICE:
        // A dirty block written after the cut could make the file longer again.
        if (f->dirty)
            file_flush(f);
        return ftruncate(f->fd, static_cast<off_t>(length));
    default: return -15;
    }
}

// The string belongs to the File and goes away when it is freed or opened under another path.
const char* file_name(File* f)
{
    return f ? f->name : nullptr;
}

// The descriptor stays the File's own, so callers must not close it. Using it directly goes around
// pos and any buffered data.
int file_fd(File* f)
{
    if (!f)
        return -12;
    if (f->type < FILE_TYPE_FD || f->type > FILE_TYPE_GZIP)
        return -15;
    return f->fd;
}

// For callers that want to work on the raw bytes: gives -1 for a File with any registry entry,
// even one without a table, and for gzip, whose descriptor yields compressed data.
int file_plain_fd(File* f)
{
    if (!f || f->vf || f->fd < 0)
        return -1;
    return f->type == FILE_TYPE_FD || f->type == FILE_TYPE_STDIO || f->type == FILE_TYPE_DEVICE ? f->fd : -1;
}

int file_is_open(File* f)
{
    if (!f)
        return 0;
    if (const FileOps* ops = bound_ops(f); ops && ops->is_open)
        return ops->is_open(f);
    return f->fd != -1 ? 1 : 0;
}

// Holds the last recorded failure. Later successful calls do not clear it; opening the File again
// does.
int file_error(File* f)
{
    if (!f)
        return 0;
    if (const FileOps* ops = bound_ops(f); ops && ops->error)
        return ops->error(f);
    return f->error;
}

int file_write_failed()
{
    return g_write_failed.load(std::memory_order_relaxed);
}

void file_write_failed_clear()
{
    g_write_failed.store(0, std::memory_order_relaxed);
}

void file_set_slow_read_ms(int32_t ms)
{
    std::lock_guard<std::mutex> lock(g_slow_mutex);
    g_slow_ms.store(ms, std::memory_order_relaxed);
}

void file_set_slow_read_callback(SlowReadCallback callback)
{
    // The callback runs under this mutex, so once this returns the old one is no longer running
    // and will not be called again. An empty callback turns the reports off.
    std::lock_guard<std::mutex> lock(g_slow_mutex);
    g_slow_callback = std::move(callback);
}

// Paths are compared as exact text. A known path keeps its entry and just gets the new table and
// context, so Files already bound to it switch over as well. It returns null without a path or
// memory.
VfEntry* vf_register(const char* path, const FileOps* ops, void* context)
{
    if (!path)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    for (VfEntry* e = g_registry; e; e = e->next) {
        if (strcmp(e->path, path) == 0) {
            e->ops = ops;
            e->context = context;
            return e;
        }
    }
    VfEntry* e = static_cast<VfEntry*>(calloc(1, sizeof(VfEntry)));
    if (!e)
        return nullptr;
    e->path = strdup(path);
    if (!e->path) {
        free(e);
        return nullptr;
    }
    e->ops = ops;
    e->context = context;
    e->next = g_registry;
    g_registry = e;
    return e;
}

// Binds a File to an entry registered under a path that may differ from its own name. It does not
// call the table's open. Attaching the same entry twice succeeds, but a File can't be moved to
// another entry.
int vf_attach(File* f, const char* path)
{
    if (!f || !path)
        return -1;
    VfEntry* found = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        for (VfEntry* e = g_registry; e; e = e->next) {
            if (strcmp(e->path, path) == 0) {
                found = e;
                break;
            }
        }
    }
    if (!found)
        return -1;
    if (f->vf && f->vf != found)
        return -1;
    f->vf = found;
    return 0;
}

int32_t fd_block_size(int fd)
{
    if (fd == -1)
        return -1;
    return os::device_block_size(fd);
}

// Returns 0 on failure, so callers can't tell that from an empty file. Anything but a regular file
// or FIFO is asked for block size and count, as stat gives no useful size for a block device.
int64_t fd_size(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        log_error("Can't get size for fd %d", fd);
        return 0;
    }
    if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))
        return st.st_size;
    // Held in 64 bits because the product is easily too big for 32: 2048 * 2,000,000 is
    // 4,096,000,000.
    int64_t bs = os::device_block_size(fd);
    int64_t count = os::device_block_count(fd);
    if (bs < 0 || count < 0) {
        log_error("Can't get block size and count for fd %d", fd);
        return 0;
    }
    return bs * count;
}

// Like fd_size, but it asks by path, so the device helper can answer for a device the user may not
// open. It also returns 0 on failure.
int64_t path_size(const char* path)
{
    struct stat st;
    if (!path || ov_stat(path, &st) != 0) {
        log_error("Can't get size for %s", path ? path : "(null)");
        return 0;
    }
    if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))
        return st.st_size;
    int64_t bs = dev_block_size(path);
    int64_t count = dev_block_count(path);
    if (bs < 0 || count < 0) {
        log_error("Can't get block size and count for %s", path);
        return 0;
    }
    return bs * count;
}

namespace {

// Opens the device read-only and asks it; a block device the user may not
// open is asked of the device helper while it runs.
template <typename T>
T ask_device(const char* path, T (*ask)(int), T (*ask_helper)(ovprivhelper_connection*, const char*))
{
    if (!path)
        return -1;
    int fd = ov_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd != -1) {
        T v = ask(fd);
        // close may change errno, and the caller should see the one from the question.
        int err = errno;
        close(fd);
        errno = err;
        return v < 0 ? -1 : v;
    }
    // errno still comes from the failed open, so it is tested before any other call can change it.
    if (errno != EACCES || !ovprivhelper_is_started() || !is_block_device(path))
        return -1;
    // Each question gets its own connection, which is shut down below whether or not the answer
    // was good.
    ovprivhelper_connection* c = ovprivhelper_hello();
    if (!c)
        return -1;
    T v = ask_helper(c, path);
    int err = errno;
    ovprivhelper_shutdown(c);
    errno = err;
    return v;
}

int32_t ask_block_size(int fd)
{
    return os::device_block_size(fd);
}

int64_t ask_block_count(int fd)
{
    return os::device_block_count(fd);
}

}  // namespace

// Gives -1 when the device can't be opened or asked; path_size turns that into a size of 0.
int32_t dev_block_size(const char* path)
{
    return ask_device<int32_t>(path, ask_block_size, ovprivhelper_dev_block_size);
}

int64_t dev_block_count(const char* path)
{
    return ask_device<int64_t>(path, ask_block_count, ovprivhelper_dev_block_count);
}
