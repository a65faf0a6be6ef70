#include "utility/async_log.h"

#include <cerrno>
#include <future>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "utility/io.h"
#include "utility/text.h"

namespace {

// How far past its size a full log still takes the notice that lines are
// being dropped: every writer says it once, and a storm of short-lived
// writers must not grow the file by saying it.
constexpr uint64_t kNoticeRoom = 4096;

// Room kept below a file size limit for what other writers of the log may
// append between a look at its size and a write.
constexpr uint64_t kSizeLimitRoom = 64 << 10;

// The limit on the size of files this process writes, when one is set
// (RLIMIT_FSIZE): a write past it is cut short.
uint64_t file_size_limit()
{
    struct rlimit r {};
    if (::getrlimit(RLIMIT_FSIZE, &r) != 0 || r.rlim_cur == RLIM_INFINITY)
        return 0;
    // A limit of nothing at all still counts as one.
    return r.rlim_cur > 0 ? static_cast<uint64_t>(r.rlim_cur) : 1;
}

// Composes and writes one line; the hour key moves on only when the line
// (and so its date line) reached the file. Under a file size limit a line
// that could be cut (and the next writer's glued to it) is left out whole.
void put(ovlog_handle* file, int level, const timeval& now, const std::string& text, uint64_t sizeLimit = 0)
{
    int64_t hourKey = file->hour_key;
    const std::string line = ovlog_compose_line(hourKey, level, now, text);
    if (sizeLimit) {
        struct stat st {};
        if (::fstat(file->fd, &st) != 0 || static_cast<uint64_t>(st.st_size) + line.size() + kSizeLimitRoom > sizeLimit)
            return;
    }
    if (ov_write(file->fd, line.data(), line.size()) > 0)
        file->hour_key = hourKey;
}

// A file's lock, waited for a second at most: the log's is held only while
// a writer rotates, a budget file's while a line is counted, and a writer
// stopped meanwhile (a helper's user may stop it) costs the others a line,
// not their log.
bool lock(int fd, useconds_t pause = 5000)
{
    for (useconds_t waited = 0; waited < 1000000; waited += pause) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        ::usleep(pause);
    }
    return false;
}

// Opens the file at the path anew in place of the handle's own; returns a
// handle holding the previous descriptor, for the caller to close, or null
// (the handle unchanged) when nothing can be opened there.
ovlog_handle* reopen(ovlog_queued_handle* handle)
{
    ovlog_handle* file = handle->file;
    ovlog_handle* old = ovlog_open(file->path.c_str(), handle->flags & OVLOG_UTF8_BOM);
    if (!old)
        return nullptr;
    std::swap(file->fd, old->fd);
    file->hour_key = -1;
    return old;
}

// Whether the log may rotate now. The age of the newest rotated generation
// is on disk, so every process writing the log keeps to the same pace,
// however many there are and however often they start.
bool rotation_due(const std::string& path, uint64_t interval, time_t now)
{
    if (interval == 0)
        return true;
    struct stat st {};
    if (::lstat(ovlog_rotated_path(path, 0).c_str(), &st) != 0)
        return errno == ENOENT;
    const int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(st.st_mtime);
    const auto span = static_cast<int64_t>(interval);
    // A generation further in the future than the interval means the clock
    // was set back: it does not hold the log up until the clock catches up.
    return age >= span || age <= -span;
}

// Makes room for the next line of a log bounded by size; false when the
// line must be dropped. The file's own size decides, as every writer of it
// sees it. Only the writer whose file is still the one at the path rotates
// it, holding the file's lock from that check to the new file's header
// (when asked for); a writer left with a generation rotated by another (its
// file no longer at the path) moves on to the new file instead of rotating
// that one in turn.
bool make_room(ovlog_queued_handle* handle, const timeval& now, bool header)
{
    const uint64_t cap = handle->limits.generation_bytes;
    if (cap == 0)
        return true;
    ovlog_handle* file = handle->file;
    for (int tries = 0; tries < 4; ++tries) {
        struct stat own {};
        if (::fstat(file->fd, &own) != 0)
            return false;
        if (static_cast<uint64_t>(own.st_size) < cap)
            return true;
        if (!lock(file->fd))
            return false;
        struct stat at {};
        const bool ours =
            ::lstat(file->path.c_str(), &at) == 0 && at.st_dev == own.st_dev && at.st_ino == own.st_ino;
        if (!ours) {
            ::flock(file->fd, LOCK_UN);
            ovlog_handle* old = reopen(handle);
            if (!old)
                return false;
            ovlog_close(old);
            continue;
        }
        if (!rotation_due(file->path, handle->limits.min_rotation_seconds, now.tv_sec)) {
            ::flock(file->fd, LOCK_UN);
            return false;
        }
        // The next generation: the file and its generations move up one
        // place and a new file begins, as at an opening with rotation.
        ovlog_rotate(file->path, 4);
        ovlog_handle* old = reopen(handle);
        if (!old) {
            ::flock(file->fd, LOCK_UN);
            return false;
        }
        if (header)
            put(file, OVLOG_LEVEL_ALWAYS, now, file->header, handle->size_limit);
        // Closing the generation just rotated lets its other writers on.
        ovlog_close(old);
    }
    return false;
}

// Writes one line when the log has room for it. A line that finds the log
// full is counted; the first says so (while the file can still take the
// notice), and the count is written with the next line that finds room.
void say(ovlog_queued_handle* handle, int level, const timeval& now, const std::string& text,
         bool isHeader = false)
{
    ovlog_handle* file = handle->file;
    if (!make_room(handle, now, (handle->flags & OVLOG_WRITE_HEADER) && !isHeader)) {
        struct stat st {};
        if (handle->full_dropped++ == 0 && ::fstat(file->fd, &st) == 0 &&
            static_cast<uint64_t>(st.st_size) < handle->limits.generation_bytes + kNoticeRoom)
            put(file, OVLOG_LEVEL_WARNING, now, "Log lines dropped: the log is full and may not rotate yet",
                handle->size_limit);
        return;
    }
    if (handle->full_dropped > 0) {
        put(file, OVLOG_LEVEL_WARNING, now,
            orvane::format_string("%llu log lines dropped while the log was full",
                                  static_cast<unsigned long long>(handle->full_dropped)),
            handle->size_limit);
        handle->full_dropped = 0;
    }
    put(file, level, now, text, handle->size_limit);
}

// What counting one line against a minute's budget gave.
struct charged {
    bool fits = true;
    bool first_dropped = false;    // the minute's first line dropped: say so
    uint64_t earlier_dropped = 0;  // lines an earlier minute dropped, not yet said
    bool minute_before = false;    // that minute was the one before
};

charged charge(ovlog_budget& budget, int64_t minute, uint64_t size, uint64_t cap)
{
    charged c;
    // A line stamped in the minute before the budget's (queued by a writer
    // before another began the new minute) counts against the new minute,
    // rather than starting its own again; one further back means the clock
    // was set back.
    if (minute > budget.minute || minute < budget.minute - 1) {
        c.earlier_dropped = budget.dropped;
        c.minute_before = budget.minute == minute - 1;
        budget = ovlog_budget{minute, 0, 0};
    }
    if (budget.bytes + size > cap) {
        c.fits = false;
        c.first_dropped = budget.dropped++ == 0;
    } else {
        budget.bytes += size;
    }
    return c;
}

// The same with the budget kept in a file that other writers share, read
// and written back under its lock; false when the lock could not be had.
bool charge_shared(int fd, int64_t minute, uint64_t size, uint64_t cap, charged* out)
{
    if (!lock(fd, 1000))
        return false;
    ovlog_budget budget;
    ovlog_budget stored;
    if (::pread(fd, &stored, sizeof stored, 0) == static_cast<ssize_t>(sizeof stored))
        budget = stored;
    *out = charge(budget, minute, size, cap);
    (void)!::pwrite(fd, &budget, sizeof budget, 0);
    ::flock(fd, LOCK_UN);
    return true;
}

// Runs on the handle's queue: the level filter, the minute's budget, then
// the line, when the log has room for it.
void write_line(ovlog_queued_handle* handle, int level, const timeval& now, const std::string& text,
                bool isHeader = false)
{
    ovlog_handle* file = handle->file;
    if (level != OVLOG_LEVEL_ALWAYS && static_cast<unsigned>(level) > static_cast<unsigned>(file->level))
        return;
    const uint64_t cap = handle->limits.bytes_per_minute;
    if (cap == 0) {
        say(handle, level, now, text, isHeader);
        return;
    }
    const int64_t minute = static_cast<int64_t>(now.tv_sec) / 60;
    int64_t hourKey = file->hour_key;
    const size_t size = ovlog_compose_line(hourKey, level, now, text).size();
    charged c;
    if (handle->budget_fd < 0) {
        c = charge(handle->budget, minute, size, cap);
    } else if (!charge_shared(handle->budget_fd, minute, size, cap, &c)) {
        ++handle->unbudgeted;
        return;
    }
    if (c.earlier_dropped > 0)
        say(handle, OVLOG_LEVEL_WARNING, now,
            orvane::format_string("%llu log lines dropped in %s", static_cast<unsigned long long>(c.earlier_dropped),
                                  c.minute_before ? "the minute before" : "an earlier minute"));
    if (!c.fits) {
        if (c.first_dropped)
            say(handle, OVLOG_LEVEL_WARNING, now,
                orvane::format_string("Log lines dropped: more than %llu bytes in a minute",
                                      static_cast<unsigned long long>(cap)));
        return;
    }
    if (handle->unbudgeted > 0) {
        say(handle, OVLOG_LEVEL_WARNING, now,
            orvane::format_string("%llu log lines dropped while the log's budget was locked",
                                  static_cast<unsigned long long>(handle->unbudgeted)));
        handle->unbudgeted = 0;
    }
    say(handle, level, now, text, isHeader);
}

// A queue that refuses the task (closing, or no memory) costs the line only.
void submit(ovlog_queued_handle* handle, std::function<void()> fn)
{
    try {
        handle->queue->async(std::packaged_task<void()>(std::move(fn)));
    } catch (const std::exception&) {
    }
}

}  // namespace

ovlog_queued_handle* ovlog_queued_open(const char* path, unsigned flags, const ovlog_limits& limits, int budgetFd)
{
    ovlog_handle* file = ovlog_open(path, flags & ~static_cast<unsigned>(OVLOG_WRITE_HEADER));
    if (!file)
        return nullptr;
    auto* handle = new ovlog_queued_handle;
    handle->file = file;
    handle->flags = flags;
    handle->limits = limits;
    handle->budget_fd = budgetFd;
    handle->size_limit = file_size_limit();
    try {
        handle->queue = std::make_unique<orvane::async::queue>("com.orvanelabs.log", true, orvane::async::kLowPriority);
    } catch (const std::exception&) {
        ovlog_close(file);
        delete handle;
        return nullptr;
    }
    if (flags & OVLOG_WRITE_HEADER) {
        // Stamped with the time of the opening, like every line with the
        // time of its call.
        timeval now{};
        ::gettimeofday(&now, nullptr);
        submit(handle, [handle, file, now] { write_line(handle, OVLOG_LEVEL_ALWAYS, now, file->header, true); });
    }
    return handle;
}

void ovlog_queued_vmsg(ovlog_queued_handle* handle, int level, const char* format, va_list args)
{
    if (!handle || !format)
        return;
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::string text;
    orvane::format_string_v(text, format, args);
    if (text.empty())
        return;
    submit(handle, [handle, level, now, text = std::move(text)] { write_line(handle, level, now, text); });
}

void ovlog_queued_msg(ovlog_queued_handle* handle, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ovlog_queued_vmsg(handle, level, format, args);
    va_end(args);
}

void ovlog_queued_setlevel(ovlog_queued_handle* handle, int level)
{
    if (!handle || static_cast<unsigned>(level) > 16)
        return;
    submit(handle, [handle, level] {
        handle->file->level = level;
        timeval now{};
        ::gettimeofday(&now, nullptr);
        write_line(handle, level, now, "log level changed");
    });
}

void ovlog_queued_set_limits(ovlog_queued_handle* handle, const ovlog_limits& limits)
{
    if (handle)
        submit(handle, [handle, limits] { handle->limits = limits; });
}

void ovlog_queued_wait(ovlog_queued_handle* handle)
{
    if (handle)
        handle->queue->wait();
}

void ovlog_queued_close(ovlog_queued_handle* handle)
{
    if (!handle)
        return;
    handle->queue->wait();
    ovlog_handle* file = handle->file;
    handle->file = nullptr;
    ovlog_close(file);
    if (handle->budget_fd >= 0)
        ::close(handle->budget_fd);
    handle->queue.reset();
    delete handle;
}
