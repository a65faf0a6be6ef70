#pragma once
// The frame every engine command runs in, on whichever thread runs it: it
// keeps the computer awake, counts the command as busy, prefixes the
// thread's log lines with the command's name, and logs how it started and
// ended.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "utility/power.h"

namespace VH {

// Status of a command the user aborted.
constexpr int kStatusAborted = -5;

class CommandFrames {
public:
    explicit CommandFrames(orvane::Power& power) : power_(power) {}
    CommandFrames(const CommandFrames&) = delete;
    CommandFrames& operator=(const CommandFrames&) = delete;

    void begin(const char* name);
    // site tells failing places apart in the log: callers pass __LINE__.
    // Progress is reset only when no other frame is open, so a short query
    // leaves a long command's progress alone.
    void end(int status, int site);
    // The number of frames open on all threads.
    int32_t busy() const { return busy_.load(); }

    // An abort is for the command running or waiting in the queue now: with
    // none it is dropped (false), so that it cannot stop the next one.
    bool abort();
    // A command was queued for the engine thread / the engine thread is
    // done with one. An abort that landed after that command's own frame
    // ended is dropped with it.
    void queued();
    void handled();

private:
    orvane::Power& power_;
    std::atomic<int32_t> busy_{0};
    // Orders an abort against the ends that clear it.
    std::mutex abortMutex_;
    int32_t waiting_ = 0;
};

}  // namespace VH
