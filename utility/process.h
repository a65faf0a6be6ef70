#pragma once
// Starting other programs: ovlaunch spawns a program (no shell) on a fresh
// pseudo-terminal or with its output discarded; OV::Process::run runs a tool
// to completion on a pseudo-terminal, handing its output to a callback, or,
// in its limited form, through pipes within a time limit (the one runner of
// every outside tool that may meet a card that stopped answering).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// ovlaunch flags.
enum : unsigned {
    OVLAUNCH_KEEP_CANONICAL = 1,  // the child's terminal stays in line mode
    OVLAUNCH_REPLACE = 2,         // replace the calling process (execve)
    OVLAUNCH_WAIT = 4,            // wait for the child; the result is its wait status
    OVLAUNCH_32BIT_ONLY = 8,      // a universal-binary preference; Linux has none, ignored
};

extern "C" {
// Spawns path with argv (null: just the path) and the caller's environment.
// With master, the child's standard input, output and error are the slave end
// of a new pseudo-terminal whose master end (close-on-exec) is stored there
// for the caller to close; without it, output and errors go to /dev/null.
// Returns 0 (with OVLAUNCH_WAIT the child's wait status, and the pid is -1)
// or the error number of the failing step; on failure neither pid nor master
// is written. Diagnostics go to standard error.
int ovlaunch(const char* path, char* const argv[], unsigned flags, pid_t* pid, int* master);
}

namespace orvane {

class Process {
public:
    using OutputCallback = std::function<bool(const char*, size_t)>;

    // Runs path with arguments on a pseudo-terminal (no echo, not canonical)
    // and hands its output to callback in chunks of at most 1023 bytes, then
    // once with (nullptr, 0). A callback answering false stops the tool with
    // SIGTERM. Returns the exit status, or -1 when the tool could not be
    // started or ended through a signal.
    static int run(const std::string& path, const std::vector<std::string>& arguments, OutputCallback callback);
    // The same, collecting the whole output (as the terminal delivered it).
    static int run(const std::string& path, const std::vector<std::string>& arguments, std::string& output);
    static int run(const std::string& path, std::string& output);
    // The collecting form with input as the tool's standard input (a pipe
    // holding the whole text, then its end); output and errors still come
    // from the terminal. -1 also when the input cannot be set up.
    static int run(const std::string& path, const std::vector<std::string>& arguments, const std::string& input,
                   std::string& output);

    // A run that ends in bounded time, with pipes (no terminal): the tool's
    // output collected, optional input (else /dev/null) and descriptors the
    // tool keeps under their own numbers (so it can be handed "/dev/fd/N").
    struct Limited {
        const std::string* input = nullptr;
        std::vector<int> descriptors;
        // Past it the tool is stopped.
        std::chrono::milliseconds timeLimit{60000};
        // The tool's address space in bytes (RLIMIT_AS and RLIMIT_DATA); 0: none.
        uint64_t memoryBytes = 0;
        // How long a stopped tool may take to go, after SIGTERM and again
        // after SIGKILL, before it is left behind.
        std::chrono::milliseconds killWait{2000};
        // SIGTERM first (a tool that tidies up), else SIGKILL at once.
        bool gentleStop = true;
        // Standard error joins the output; else it goes to /dev/null.
        bool keepErrors = true;
        // The tool leads a process group of its own, which a stop ends whole.
        bool ownGroup = true;
        // Asked while the tool runs (at least every 0.1 s); true stops it as
        // the time limit does (the program is stopping).
        std::function<bool()> stop;
    };
    struct Outcome {
        int status = -1;          // the exit status; -1 not started, a signal, or stopped
        bool started = false;     // the program was executed
        bool timedOut = false;    // stopped at the time limit
        bool stopped = false;     // stopped because stop said so
        bool leftBehind = false;  // not gone even after SIGKILL (a read stuck in the kernel)
    };
    static Outcome run(const std::string& path, const std::vector<std::string>& arguments, const Limited& limits,
                       std::string& output);
    // Reaps the tools left behind that have ended by now (each limited run
    // does it first); answers how many are still left.
    static size_t reapLeftBehind();
};

}  // namespace orvane
