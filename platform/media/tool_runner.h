#pragma once
// Running the media layer's outside tools (the probe tool, smartctl): an
// argument vector and no shell, the output collected, a time limit and an
// optional memory limit. A tool that does not go even after SIGKILL (a
// read stuck in the kernel on a dying card) is left behind rather than
// waited for, so that neither the calling thread nor the program's
// shutdown hangs on it; it is reaped once it has ended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvane {

struct ToolLimits {
    // How long the tool may run; then it is killed.
    std::chrono::milliseconds time{30000};
    // The tool's address space in bytes (RLIMIT_AS and RLIMIT_DATA); 0: none.
    uint64_t memoryBytes = 0;
    // How long a killed tool may take to go before it is left behind.
    std::chrono::milliseconds killWait{2000};
    // Asked while the tool runs (at least every 0.1 s); true kills it as
    // the time limit does (the program is stopping).
    std::function<bool()> stop;
};

// Runs path with args, its output in output and its exit status in status.
// False when it could not be started, was killed or ended through a signal.
bool runToolWithLimits(const std::string& path, const std::vector<std::string>& args, const ToolLimits& limits,
                       std::string& output, int& status);

// Reaps the tools left behind that have ended by now (each run does it
// first); answers how many are still left.
size_t reapAbandonedTools();

}  // namespace orvane

namespace OV = orvane;
