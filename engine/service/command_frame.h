#pragma once
// The frame every engine command runs in, on whichever thread runs it: it
// keeps the computer awake, counts the command as busy, prefixes the
// thread's log lines with the command's name, and logs how it started and
// ended.

#include <atomic>
#include <cstdint>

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

private:
    orvane::Power& power_;
    std::atomic<int32_t> busy_{0};
};

}  // namespace VH
