#pragma once
// The helper programs' build of the log file: the same file, lines and
// levels as ovlog, but every handle owns a serial task queue
// "com.orvanelabs.log" (priority -254) that does all the writing. A message
// is formatted and time-stamped on the calling thread and written by a task,
// so threads log without a lock and lines reach the file in call order.

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "utility/async_queue.h"
#include "utility/log_file.h"

// How much a log may hold, for a log whose lines others can cause (a root
// helper's, which logs what its users ask). 0: no bound.
struct ovlog_limits {
    // A generation reaching this size is rotated (five are kept): the log's
    // own policy, whoever caused the lines. The size is the file's, so
    // several processes writing the same log share it and rotate it once.
    uint64_t generation_bytes = 0;
    // Lines beyond this many bytes within one minute of the clock are
    // dropped; the log says so once, and how many when the minute is over.
    // Counted by each handle, or in its budget file for all the handles
    // that share one (ovlog_queued_open).
    uint64_t bytes_per_minute = 0;
    // A full generation is rotated only once the newest rotated one is this
    // old (its time on disk, shared by every writer); until then lines are
    // dropped, said once, and counted with the next line written. 0:
    // rotated whenever full.
    uint64_t min_rotation_seconds = 0;
};

// A minute's budget as it is counted, in a handle or in a budget file.
struct ovlog_budget {
    int64_t minute = -1;        // the minute counted
    uint64_t bytes = 0;         // bytes written in it
    uint64_t dropped = 0;       // lines dropped in it
};

struct ovlog_queued_handle {
    // The file's descriptor, level and hour key; after the opening only the
    // queue's tasks touch them, as they do every field below.
    ovlog_handle* file = nullptr;
    std::unique_ptr<orvane::async::queue> queue;
    unsigned flags = 0;  // as opened
    ovlog_limits limits;
    ovlog_budget budget;        // the minute's budget, when no file holds it
    int budget_fd = -1;         // the budget file shared with other writers
    uint64_t unbudgeted = 0;    // lines dropped since the budget file was locked too long
    uint64_t full_dropped = 0;  // lines dropped since the log was found full
    uint64_t size_limit = 0;    // the process's file size limit at the opening; 0: none
};

// Opens as ovlog_open does (no links, regular files only, rotation,
// byte-order mark, header) and creates the handle's queue. Null on failure.
// The limits bound the header already, which a log that others can make
// many openings of needs. budgetFd, when not -1, is a file read and written
// (under its lock, flock) by every writer that shares one budget: their
// bytes per minute are counted there together, as are the notices of lines
// dropped, each said once a minute for them all. A writer that cannot have
// the lock within a second drops its line. An opened handle takes the
// descriptor over (closed with it); on failure it stays the caller's.
ovlog_queued_handle* ovlog_queued_open(const char* path, unsigned flags, const ovlog_limits& limits = {},
                                       int budgetFd = -1);
void ovlog_queued_msg(ovlog_queued_handle* handle, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void ovlog_queued_vmsg(ovlog_queued_handle* handle, int level, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// Bounds the log from the next line on (a task, like every write).
void ovlog_queued_set_limits(ovlog_queued_handle* handle, const ovlog_limits& limits);
// Levels 0..16; the change is a task, logged at the new level.
void ovlog_queued_setlevel(ovlog_queued_handle* handle, int level);
// Returns once every write queued so far has run.
void ovlog_queued_wait(ovlog_queued_handle* handle);
// Waits for the queue, closes the file, destroys the queue and the handle.
void ovlog_queued_close(ovlog_queued_handle* handle);
