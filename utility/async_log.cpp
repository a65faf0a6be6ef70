#include "utility/async_log.h"

#include <future>
#include <string>
#include <sys/time.h>

#include "utility/io.h"
#include "utility/text.h"

namespace {

// Runs on the handle's queue: the level filter, the date line and the line.
void write_line(ovlog_handle* file, int level, const timeval& now, const std::string& text)
{
    if (level != OVLOG_LEVEL_ALWAYS && static_cast<unsigned>(level) > static_cast<unsigned>(file->level))
        return;
    std::string line = ovlog_compose_line(file->hour_key, level, now, text);
    (void)ov_write(file->fd, line.data(), line.size());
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
        submit(handle, [file, now] { write_line(file, OVLOG_LEVEL_ALWAYS, now, file->header); });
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
    ovlog_handle* file = handle->file;
    submit(handle, [file, level, now, text = std::move(text)] { write_line(file, level, now, text); });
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
    ovlog_handle* file = handle->file;
    submit(handle, [file, level] {
        file->level = level;
        timeval now{};
        ::gettimeofday(&now, nullptr);
        write_line(file, level, now, "log level changed");
    });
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
