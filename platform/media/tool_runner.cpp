#include "platform/media/tool_runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_abandonedMutex;
std::vector<pid_t>& abandoned()
{
    static auto* list = new std::vector<pid_t>();  // lives to the end of the process
    return *list;
}

long long millisLeft(Clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

enum class Wait { Reaped, TimedOut, Gone };

// Polls for the child's end until the deadline (or until stop says so),
// never blocking past it.
Wait waitUntil(pid_t pid, Clock::time_point deadline, int& ws, const std::function<bool()>& stop = nullptr)
{
    for (;;) {
        const pid_t r = ::waitpid(pid, &ws, WNOHANG);
        if (r == pid)
            return Wait::Reaped;
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return Wait::Gone;
        if (millisLeft(deadline) <= 0 || (stop && stop()))
            return Wait::TimedOut;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void abandon(pid_t pid, const std::string& path)
{
    std::fprintf(stderr, "OVMedia: '%s' (process %d) did not end when killed; it is left behind\n", path.c_str(),
                 static_cast<int>(pid));
    std::lock_guard<std::mutex> l(g_abandonedMutex);
    abandoned().push_back(pid);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(const char* path, char* const* argv, int out, int report, uint64_t memory)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int failed = 0;
    if (::dup2(out, STDOUT_FILENO) < 0)
        failed = errno;
    const int null = ::open("/dev/null", O_RDWR);
    if (!failed && (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0))
        failed = errno;
    // Not O_CLOEXEC: when it is 0 or 2 itself, it is what the tool gets.
    if (null > STDERR_FILENO)
        ::close(null);
    if (!failed && memory) {
        // The tool reads whatever a card holds: a crafted one must not make
        // it take the machine's memory. A lower hard limit already in place
        // stays.
        for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
            struct rlimit r;
            if (::getrlimit(resource, &r) != 0) {
                failed = errno;
                break;
            }
            rlim_t cap = static_cast<rlim_t>(memory);
            if (r.rlim_max != RLIM_INFINITY && r.rlim_max < cap)
                cap = r.rlim_max;
            r.rlim_cur = r.rlim_max = cap;
            if (::setrlimit(resource, &r) != 0) {
                failed = errno;
                break;
            }
        }
    }
    if (!failed) {
        ::execve(path, argv, environ);
        failed = errno;
    }
    ssize_t ignored = ::write(report, &failed, sizeof failed);
    (void)ignored;
    ::_exit(127);
}

}  // namespace

size_t reapAbandonedTools()
{
    std::lock_guard<std::mutex> l(g_abandonedMutex);
    std::vector<pid_t>& list = abandoned();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](pid_t pid) {
                                  int ws;
                                  pid_t r;
                                  do
                                      r = ::waitpid(pid, &ws, WNOHANG);
                                  while (r < 0 && errno == EINTR);
                                  return r != 0;  // ended now, or no longer ours to wait for
                              }),
               list.end());
    return list.size();
}

bool runToolWithLimits(const std::string& path, const std::vector<std::string>& args, const ToolLimits& limits,
                       std::string& output, int& status)
{
    reapAbandonedTools();
    // Everything the child needs is made before the fork.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2], report[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
        execChild(path.c_str(), argv.data(), out[1], report[1], limits.memoryBytes);
    ::close(out[1]);
    ::close(report[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(report[0]);
        return false;
    }
    const Clock::time_point deadline = Clock::now() + limits.time;
    int ws = 0;
    // The report pipe closes at the exec; an error number before that says
    // the tool never started (the child then ends at once).
    int startError = 0;
    ssize_t got;
    do
        got = ::read(report[0], &startError, sizeof startError);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof startError)) {
        ::close(out[0]);
        if (waitUntil(pid, Clock::now() + limits.killWait, ws) == Wait::TimedOut)
            abandon(pid, path);
        return false;
    }

    bool killed = false;
    char buffer[4096];
    for (;;) {
        if (millisLeft(deadline) <= 0 || (limits.stop && limits.stop())) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        struct pollfd p = {out[0], POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::clamp(millisLeft(deadline), 0LL, 100LL)));
        if (n <= 0)
            continue;
        got = ::read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        output.append(buffer, static_cast<size_t>(got));
    }
    ::close(out[0]);
    // The output's end is not the tool's: it still has until the limit.
    if (!killed) {
        Wait w = waitUntil(pid, deadline, ws, limits.stop);
        if (w == Wait::Gone)
            return false;
        if (w == Wait::TimedOut) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
    }
    if (killed) {
        // SIGKILL does not end a read stuck in the kernel: wait a little,
        // then leave the tool to be reaped later.
        if (waitUntil(pid, Clock::now() + limits.killWait, ws) == Wait::TimedOut)
            abandon(pid, path);
        return false;
    }
    if (!WIFEXITED(ws))
        return false;
    status = WEXITSTATUS(ws);
    return true;
}

}  // namespace orvane
