#pragma once
// The media layer's outside tools (the probe tool, smartctl, eject, the
// label tools) run through the bounded runner with these limits: their
// output only (errors would spoil what is parsed), no input, and a tool past
// its limit killed at once. A tool that does not go even after SIGKILL (a
// read stuck in the kernel on a dying card) is left behind rather than
// waited for, so that neither the calling thread nor the program's shutdown
// hangs on it; it is reaped once it has ended.

#include <chrono>
#include <cstdint>
#include <functional>

#include "utility/process.h"

namespace orvane {

inline Process::Limited mediaToolLimits(std::chrono::milliseconds time, uint64_t memoryBytes = 0,
                                        std::chrono::milliseconds killWait = std::chrono::milliseconds(2000),
                                        std::function<bool()> stop = nullptr)
{
    Process::Limited limits;
    limits.timeLimit = time;
    limits.memoryBytes = memoryBytes;
    limits.killWait = killWait;
    limits.stop = std::move(stop);
    limits.gentleStop = false;
    limits.keepErrors = false;
    limits.ownGroup = false;
    return limits;
}

}  // namespace orvane
