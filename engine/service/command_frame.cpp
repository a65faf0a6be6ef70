/*
 * Brackets each command between begin and end, which must be paired on the same thread because the
 * log context is pushed and popped there, and lets an abort through only while a command is open
 * or waiting.
 */
#include "engine/service/command_frame.h"

#include "engine/runtime/engine_log.h"
#include "engine/runtime/progress.h"

namespace VH {

void CommandFrames::begin(const char* name)
{
    power_.preventIdleSleep();
    {
        std::lock_guard<std::mutex> lock(abortMutex_);
        busy_.fetch_add(1);
    }
    log_push_context(name);
    log_info("CMD Started");
}

void CommandFrames::end(int status, int site)
{
    {
        std::lock_guard<std::mutex> lock(abortMutex_);
        // fetch_sub returns the count before the decrement, so 1 means that this was the last open
        // frame.
        if (busy_.fetch_sub(1) == 1)
            progress_reset();
    }
    if (status == kStatusAborted)
        log_info("CMD Aborted");
    else if (status != 0)
        log_error("CMD Failed (%d) line %d", status, site);
    else
        log_info("CMD Succeeded");
    log_pop_context();
    power_.allowIdleSleep();
}

bool CommandFrames::abort()
{
    std::lock_guard<std::mutex> lock(abortMutex_);
    if (busy_.load() == 0 && waiting_ == 0)
        return false;
    progress_abort();
    return true;
}

void CommandFrames::queued()
{
    std::lock_guard<std::mutex> lock(abortMutex_);
    ++waiting_;
}

void CommandFrames::handled()
{
    std::lock_guard<std::mutex> lock(abortMutex_);
    if (waiting_ > 0)
        --waiting_;
    // A frame still open on another thread may be the one being aborted, so its request must stay.
    if (busy_.load() == 0)
        progress_clear_abort();
}

}  // namespace VH
