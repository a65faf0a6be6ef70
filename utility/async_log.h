#pragma once
// The helper programs' build of the log file: the same file, lines and
// levels as ovlog, but every handle owns a serial task queue
// "com.orvanelabs.log" (priority -254) that does all the writing. A message
// is formatted and time-stamped on the calling thread and written by a task,
// so threads log without a lock and lines reach the file in call order.

#include <cstdarg>
#include <memory>

#include "utility/async_queue.h"
#include "utility/log_file.h"

struct ovlog_queued_handle {
    // The file's descriptor, level and hour key; after the opening only the
    // queue's tasks touch them.
    ovlog_handle* file = nullptr;
    std::unique_ptr<orvane::async::queue> queue;
};

// Opens as ovlog_open does (no links, regular files only, rotation,
// byte-order mark, header) and creates the handle's queue. Null on failure.
ovlog_queued_handle* ovlog_queued_open(const char* path, unsigned flags);
void ovlog_queued_msg(ovlog_queued_handle* handle, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void ovlog_queued_vmsg(ovlog_queued_handle* handle, int level, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// Levels 0..16; the change is a task, logged at the new level.
void ovlog_queued_setlevel(ovlog_queued_handle* handle, int level);
// Returns once every write queued so far has run.
void ovlog_queued_wait(ovlog_queued_handle* handle);
// Waits for the queue, closes the file, destroys the queue and the handle.
void ovlog_queued_close(ovlog_queued_handle* handle);
