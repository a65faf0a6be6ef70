/*
 * Keeps one log handle for the process and sends lines to it under a mutex. The printf-style calls
 * wrap their arguments in a va_list and meet in write_line, while log_text takes the lock itself.
 * The handle is tested before the lock is taken, so opening and closing must not overlap with
 * logging.
 */
#include "engine/runtime/engine_log.h"

#include <cstdarg>
#include <mutex>
#include <unistd.h>

#include "utility/log_file.h"

namespace {

struct EngineLog {
    std::mutex mutex;  // serialises every line written
    ovlog_handle* handle = nullptr;
    std::string path;  // kept after closing
    ~EngineLog()
    {
        ovlog_close(handle);
        handle = nullptr;
    }
};

EngineLog engine_log;

void write_line(int level, const char* format, va_list args)
{
    if (!engine_log.handle)
        return;
    std::lock_guard<std::mutex> lock(engine_log.mutex);
    ovlog_vmsg(engine_log.handle, level, format, args);
}

}  // namespace

bool log_open(const char* path)
{
    log_close();
    if (!path)
        return false;
    engine_log.handle = ovlog_open(path, OVLOG_WRITE_HEADER | OVLOG_ROTATE);
    engine_log.path = path;
    if (!engine_log.handle)
        return false;
    {
        // The inner block frees the mutex before log_info below takes it again; std::mutex is not
        // recursive, so holding it across that call would deadlock.
        std::lock_guard<std::mutex> lock(engine_log.mutex);
        ovlog_setlevel(engine_log.handle, LOG_LEVEL_USER);
    }
    log_info("uid=%d, gid=%d, euid=%d, egid=%d", static_cast<int>(getuid()), static_cast<int>(getgid()),
             static_cast<int>(geteuid()), static_cast<int>(getegid()));
    return true;
}

void log_close()
{
    ovlog_close(engine_log.handle);
    engine_log.handle = nullptr;
}

void log_info(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write_line(LOG_LEVEL_INFO, format, args);
    va_end(args);
}

void log_warning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write_line(LOG_LEVEL_WARNING, format, args);
    va_end(args);
}

void log_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write_line(LOG_LEVEL_ERROR, format, args);
    va_end(args);
}

void log_text(int level, const char* text)
{
    if (!engine_log.handle || !text)
        return;
    std::lock_guard<std::mutex> lock(engine_log.mutex);
    // Passing the text through "%s" keeps any percent signs in it from being read as conversions.
    ovlog_msg(engine_log.handle, level, "%s", text);
}

void log_push_context(const char* word)
{
    ovlog_push_context(engine_log.handle, word ? word : "");
}

void log_pop_context()
{
    ovlog_pop_context(engine_log.handle);
}

void log_file_path(std::string& out, int n)
{
    // The rotation helper counts one lower: n = 0 asks for -1, the current file, and n = 3 for
    // generation 2.
    out = engine_log.path.empty() ? std::string() : ovlog_rotated_path(engine_log.path, n - 1);
}
