#include "utility/async_log.h"

#include <future>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "utility/io.h"
#include "utility/text.h"

namespace {

void put(ovlog_queued_handle* handle, const std::string& line)
{
    if (ov_write(handle->file->fd, line.data(), line.size()) > 0)
        handle->size += line.size();
}

// The next generation: the file and its generations move up one place and
// a new file begins, as at an opening with rotation. When no new file can
// be made, the lines go on into the one just renamed.
void rotate(ovlog_queued_handle* handle)
{
    ovlog_handle* file = handle->file;
    handle->size = 0;
    ovlog_rotate(file->path, 4);
    ovlog_handle* fresh = ovlog_open(file->path.c_str(), handle->flags & OVLOG_UTF8_BOM);
    if (!fresh)
        return;
    std::swap(file->fd, fresh->fd);
    ovlog_close(fresh);
    struct stat st {};
    if (::fstat(file->fd, &st) == 0)
        handle->size = static_cast<uint64_t>(st.st_size);
    file->hour_key = -1;
    if (handle->flags & OVLOG_WRITE_HEADER) {
        timeval now{};
        ::gettimeofday(&now, nullptr);
        put(handle, ovlog_compose_line(file->hour_key, OVLOG_LEVEL_ALWAYS, now, file->header));
    }
}

// Runs on the handle's queue: the level filter, the budget, the date line,
// the line and the rotation it makes due.
void write_line(ovlog_queued_handle* handle, int level, const timeval& now, const std::string& text)
{
    ovlog_handle* file = handle->file;
    if (level != OVLOG_LEVEL_ALWAYS && static_cast<unsigned>(level) > static_cast<unsigned>(file->level))
        return;
    const ovlog_limits& limits = handle->limits;
    const int64_t minute = static_cast<int64_t>(now.tv_sec) / 60;
    if (minute != handle->minute) {
        if (handle->dropped > 0)
            put(handle, ovlog_compose_line(file->hour_key, OVLOG_LEVEL_WARNING, now,
                                           orvane::format_string("%llu log lines dropped in the minute before",
                                                                 static_cast<unsigned long long>(handle->dropped))));
        handle->minute = minute;
        handle->minute_bytes = 0;
        handle->dropped = 0;
    }
    int64_t hourKey = file->hour_key;
    std::string line = ovlog_compose_line(hourKey, level, now, text);
    if (limits.bytes_per_minute && handle->minute_bytes + line.size() > limits.bytes_per_minute) {
        if (handle->dropped++ == 0)
            put(handle, ovlog_compose_line(file->hour_key, OVLOG_LEVEL_WARNING, now,
                                           orvane::format_string("Log lines dropped: more than %llu bytes in a minute",
                                                                 static_cast<unsigned long long>(
                                                                     limits.bytes_per_minute))));
        return;
    }
    file->hour_key = hourKey;
    handle->minute_bytes += line.size();
    put(handle, line);
    if (limits.generation_bytes && handle->size >= limits.generation_bytes)
        rotate(handle);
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

ovlog_queued_handle* ovlog_queued_open(const char* path, unsigned flags)
{
    ovlog_handle* file = ovlog_open(path, flags & ~static_cast<unsigned>(OVLOG_WRITE_HEADER));
    if (!file)
        return nullptr;
    auto* handle = new ovlog_queued_handle;
    handle->file = file;
    handle->flags = flags;
    struct stat st {};
    if (::fstat(file->fd, &st) == 0)
        handle->size = static_cast<uint64_t>(st.st_size);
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
        submit(handle, [handle, file, now] { write_line(handle, OVLOG_LEVEL_ALWAYS, now, file->header); });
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
    handle->queue.reset();
    delete handle;
}
