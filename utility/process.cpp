#include "utility/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "utility/console_log.h"
#include "utility/fs.h"

extern char** environ;

namespace {

const char* const kFn = "ovlaunch";

std::string errtext(int err)
{
    char buf[256];
    ov_strerror_r(err, buf, sizeof buf);
    return buf;
}

// Replacing the process has no spawn attribute on Linux: the descriptors are
// set up in place and the program is executed. When execve fails the
// caller's standard descriptors are put back as they were.
int replace_process(const char* path, char* const argv[], int childFd, bool terminal)
{
    const int first = terminal ? 0 : 1;
    int saved[3] = {-1, -1, -1};
    if (childFd >= 0) {
        for (int i = first; i <= 2; ++i)
            saved[i] = ::fcntl(i, F_DUPFD_CLOEXEC, 3);
        for (int i = first; i <= 2; ++i)
            ::dup2(childFd, i);
    }
    ::execve(path, argv, environ);
    int err = errno;
    if (childFd >= 0) {
        for (int i = first; i <= 2; ++i) {
            if (saved[i] >= 0) {
                ::dup2(saved[i], i);
                ::close(saved[i]);
            } else {
                ::close(i);
            }
        }
    }
    return err;
}

}  // namespace

namespace {

// ovlaunch, with the child's standard input taken from stdinFd when it is
// not -1 (its output and errors still go to the terminal or /dev/null), the
// descriptors in keep left open in the child under their own numbers, and
// with ownGroup the child leading a process group of its own.
int launch(const char* path, char* const argv[], unsigned flags, pid_t* pid, int* master, int stdinFd,
           const std::vector<int>* keep = nullptr, bool ownGroup = false)
{
    if (!path) {
        std::fprintf(stderr, "%s: posix_spawn failed for %s (%d)\n", kFn, "(null)", EINVAL);
        return EINVAL;
    }
    char* defaultArgv[2] = {const_cast<char*>(path), nullptr};
    if (!argv)
        argv = defaultArgv;

    posix_spawn_file_actions_t actions;
    int err = posix_spawn_file_actions_init(&actions);
    if (err != 0) {
        std::fprintf(stderr, "%s: posix_spawn_file_actions failed: %s\n", kFn, errtext(err).c_str());
        return err;
    }

    int masterFd = -1;
    int childFd = -1;
    if (master) {
        if (::openpty(&masterFd, &childFd, nullptr, nullptr, nullptr) != 0) {
            err = errno;
            std::fprintf(stderr, "%s: openpty failed: %s\n", kFn, errtext(err).c_str());
            posix_spawn_file_actions_destroy(&actions);
            return err;
        }
        // Neither end may leak into programs that other threads start.
        ::fcntl(masterFd, F_SETFD, FD_CLOEXEC);
        ::fcntl(childFd, F_SETFD, FD_CLOEXEC);
        termios attrs;
        if (::tcgetattr(childFd, &attrs) != 0) {
            std::fprintf(stderr, "%s: failed to get child terminal attrs: %s\n", kFn, errtext(errno).c_str());
        } else {
            attrs.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
            if (flags & OVLAUNCH_KEEP_CANONICAL)
                attrs.c_lflag |= ICANON;
            ::tcsetattr(childFd, TCSAFLUSH, &attrs);
        }
        for (int target = stdinFd >= 0 ? 1 : 0; target <= 2 && err == 0; ++target)
            err = posix_spawn_file_actions_adddup2(&actions, childFd, target);
        if (err == 0 && childFd > 2)
            err = posix_spawn_file_actions_addclose(&actions, childFd);
        if (err != 0)
            std::fprintf(stderr, "%s: posix_spawn_file_actions failed: %s\n", kFn, errtext(err).c_str());
    } else {
        childFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (childFd >= 0) {
            for (int target = 1; target <= 2 && err == 0; ++target)
                err = posix_spawn_file_actions_adddup2(&actions, childFd, target);
            if (err == 0)
                err = posix_spawn_file_actions_addclose(&actions, childFd);
            if (err != 0)
                std::fprintf(stderr, "%s: posix_spawn_file_actions failed: %s\n", kFn, errtext(err).c_str());
        }
    }

    if (err == 0 && stdinFd >= 0) {
        err = posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
        if (err == 0 && stdinFd > 2)
            err = posix_spawn_file_actions_addclose(&actions, stdinFd);
        if (err != 0)
            std::fprintf(stderr, "%s: posix_spawn_file_actions failed: %s\n", kFn, errtext(err).c_str());
    }
    // A dup2 onto itself clears close-on-exec for the child alone: other
    // threads' programs never see the descriptor.
    if (keep)
        for (size_t i = 0; err == 0 && i < keep->size(); ++i)
            err = posix_spawn_file_actions_adddup2(&actions, (*keep)[i], (*keep)[i]);

    // The architecture preference of universal binaries has no meaning here.
    posix_spawnattr_t attrs;
    bool haveAttrs = false;
    if (err == 0) {
        err = posix_spawnattr_init(&attrs);
        haveAttrs = err == 0;
        if (err == 0 && ownGroup) {
            err = posix_spawnattr_setpgroup(&attrs, 0);
            if (err == 0)
                err = posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
        }
        if (err != 0)
            std::fprintf(stderr, "%s: posix_spawnattr failed: %s\n", kFn, errtext(err).c_str());
    }

    pid_t child = -1;
    if (err == 0) {
        if (flags & OVLAUNCH_REPLACE)
            err = replace_process(path, argv, childFd, master != nullptr);
        else
            err = posix_spawn(&child, path, &actions, haveAttrs ? &attrs : nullptr, argv, environ);
    }

    if (childFd >= 0)
        ::close(childFd);
    posix_spawn_file_actions_destroy(&actions);
    if (haveAttrs)
        posix_spawnattr_destroy(&attrs);

    if (err != 0) {
        if (masterFd >= 0)
            ::close(masterFd);
        std::fprintf(stderr, "%s: posix_spawn failed for %s (%d)\n", kFn, path, err);
        return err;
    }

    int result = 0;
    if (flags & OVLAUNCH_WAIT) {
        int status = 0;
        pid_t w;
        do {
            w = ::wait4(child, &status, 0, nullptr);
        } while (w == -1 && errno == EINTR);
        result = w == -1 ? errno : status;
        child = -1;
    }
    if (pid)
        *pid = child;
    if (master)
        *master = masterFd;
    return result;
}

}  // namespace

extern "C" int ovlaunch(const char* path, char* const argv[], unsigned flags, pid_t* pid, int* master)
{
    return launch(path, argv, flags, pid, master, -1);
}

namespace orvane {

namespace {

void stop(pid_t pid)
{
    if (::kill(pid, SIGTERM) != 0)
        log::print(6, "Can't kill process: %s", errtext(errno));
}

int wait_for(pid_t pid)
{
    int status = 0;
    pid_t w;
    do {
        w = ::waitpid(pid, &status, 0);
    } while (w == -1 && errno == EINTR);
    if (w == -1 || WIFSIGNALED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace

namespace {

// The argument vector of a tool: its path, the arguments, a null; the
// strings stay the caller's.
std::vector<char*> argument_vector(const std::string& path, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

int run_with_stdin(const std::string& path, const std::vector<std::string>& arguments, int stdinFd,
                   const Process::OutputCallback& callback)
{
    std::vector<char*> argv = argument_vector(path, arguments);

    pid_t pid = -1;
    int master = -1;
    int r = launch(path.c_str(), argv.data(), 0, &pid, &master, stdinFd);
    if (r != 0) {
        log::print(6, "ovlaunch failed: %d", r);
        return -1;
    }

    try {
        char buf[1024] = {};
        for (;;) {
            ssize_t n = ::read(master, buf, sizeof buf - 1);
            if (n == 0)
                break;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // Linux answers EIO on the master once the last holder of the
                // terminal's other end has gone: that is the end of output.
                if (errno != EIO)
                    log::print(6, "ov_read error: %s", errtext(errno));
                break;
            }
            if (!callback(buf, static_cast<size_t>(n))) {
                stop(pid);
                break;
            }
        }
        if (!callback(nullptr, 0))
            stop(pid);
    } catch (...) {
        // A throwing callback must not leave the tool running or unwaited.
        stop(pid);
        wait_for(pid);
        ::close(master);
        throw;
    }
    int status = wait_for(pid);
    ::close(master);
    return status;
}

// A pipe that already holds the whole text, its writing end closed, so the
// child reads the text and then its end; nothing waits on the child reading.
int input_pipe(const std::string& input)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    if (input.size() > 65536 &&
        ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(std::min<size_t>(input.size(), INT32_MAX))) < 0) {
        log::print(6, "Process input too large: %zu bytes", input.size());
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    size_t done = 0;
    while (done < input.size()) {
        ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    return fds[0];
}

}  // namespace

int Process::run(const std::string& path, const std::vector<std::string>& arguments, OutputCallback callback)
{
    return run_with_stdin(path, arguments, -1, callback);
}

int Process::run(const std::string& path, const std::vector<std::string>& arguments, const std::string& input,
                 std::string& output)
{
    output.clear();
    int in = input_pipe(input);
    if (in < 0)
        return -1;
    int status = run_with_stdin(path, arguments, in, [&output](const char* data, size_t n) {
        if (data && n)
            output.append(data, n);
        return true;
    });
    ::close(in);
    return status;
}

int Process::run(const std::string& path, const std::vector<std::string>& arguments, std::string& output)
{
    output.clear();
    return run(path, arguments, [&output](const char* data, size_t n) {
        if (data && n)
            output.append(data, n);
        return true;
    });
}

int Process::run(const std::string& path, std::string& output)
{
    return run(path, std::vector<std::string>{}, output);
}

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_leftMutex;
std::vector<pid_t>& left_behind()
{
    static auto* list = new std::vector<pid_t>();  // lives to the end of the process
    return *list;
}

long long millis_left(Clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

enum class Wait { Reaped, TimedOut, Gone };

// Polls for the child's end until the deadline (or until stop says so),
// never blocking past it.
Wait wait_until(pid_t pid, Clock::time_point deadline, int& ws, const std::function<bool()>& stop = nullptr)
{
    for (;;) {
        const pid_t r = ::waitpid(pid, &ws, WNOHANG);
        if (r == pid)
            return Wait::Reaped;
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return Wait::Gone;
        if (millis_left(deadline) <= 0 || (stop && stop()))
            return Wait::TimedOut;
        struct timespec pause = {0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const char* path, char* const* argv, int in, int out, int report,
                             const Process::Limited& limits)
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int failed = 0;
    if (limits.ownGroup && ::setpgid(0, 0) != 0)
        failed = errno;
    const int null = ::open("/dev/null", O_RDWR);
    if (!failed && null < 0)
        failed = errno;
    if (!failed && (::dup2(in >= 0 ? in : null, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
                    ::dup2(limits.keepErrors ? out : null, STDERR_FILENO) < 0))
        failed = errno;
    // Not close-on-exec: when it is 0, 1 or 2 itself, it is what the tool gets.
    if (null > STDERR_FILENO)
        ::close(null);
    // The descriptors handed over stay open under their own numbers.
    for (int fd : limits.descriptors)
        if (!failed && ::fcntl(fd, F_SETFD, 0) != 0)
            failed = errno;
    if (!failed && limits.memoryBytes) {
        // A tool reading whatever a card holds must not take the machine's
        // memory for a crafted one. A lower hard limit already in place stays.
        for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
            struct rlimit r;
            if (::getrlimit(resource, &r) != 0) {
                failed = errno;
                break;
            }
            rlim_t cap = static_cast<rlim_t>(limits.memoryBytes);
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

void leave_behind(pid_t pid, const std::string& path)
{
    std::fprintf(stderr, "'%s' (process %d) did not end when killed; it is left behind\n", path.c_str(),
                 static_cast<int>(pid));
    std::lock_guard<std::mutex> l(g_leftMutex);
    left_behind().push_back(pid);
}

}  // namespace

size_t Process::reapLeftBehind()
{
    std::lock_guard<std::mutex> l(g_leftMutex);
    std::vector<pid_t>& list = left_behind();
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

Process::Outcome Process::run(const std::string& path, const std::vector<std::string>& arguments,
                              const Limited& limits, std::string& output)
{
    reapLeftBehind();
    Outcome outcome;
    output.clear();
    const int in = limits.input ? input_pipe(*limits.input) : -1;
    if (limits.input && in < 0)
        return outcome;
    // Everything the child needs is made before the fork.
    std::vector<char*> argv = argument_vector(path, arguments);
    int out[2], report[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        if (in >= 0)
            ::close(in);
        return outcome;
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        if (in >= 0)
            ::close(in);
        return outcome;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
        exec_child(path.c_str(), argv.data(), in, out[1], report[1], limits);
    ::close(out[1]);
    ::close(report[1]);
    if (in >= 0)
        ::close(in);
    if (pid < 0) {
        ::close(out[0]);
        ::close(report[0]);
        return outcome;
    }
    const Clock::time_point deadline = Clock::now() + limits.timeLimit;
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
        log::print(6, "Cannot start %s: %s", path, errtext(startError));
        if (wait_until(pid, Clock::now() + limits.killWait, ws) == Wait::TimedOut)
            leave_behind(pid, path);
        return outcome;
    }
    outcome.started = true;

    bool stopping = false;
    char buffer[4096];
    for (;;) {
        if (millis_left(deadline) <= 0 || (limits.stop && limits.stop())) {
            stopping = true;
            break;
        }
        struct pollfd p = {out[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::clamp(millis_left(deadline), 0LL, 100LL)));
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
    if (!stopping) {
        const Wait w = wait_until(pid, deadline, ws, limits.stop);
        if (w == Wait::Gone)
            return outcome;
        stopping = w == Wait::TimedOut;
    }
    if (stopping) {
        outcome.timedOut = millis_left(deadline) <= 0;
        outcome.stopped = !outcome.timedOut;
        const pid_t target = limits.ownGroup ? -pid : pid;
        // A gentle stop lets the tool tidy up; whatever it started goes with
        // it when it leads a group of its own.
        if (limits.gentleStop) {
            ::kill(target, SIGTERM);
            if (wait_until(pid, Clock::now() + limits.killWait, ws) == Wait::Reaped)
                return outcome;
        }
        ::kill(target, SIGKILL);
        // SIGKILL does not end a read stuck in the kernel: the tool is left
        // to be reaped later, nobody waiting for it.
        if (wait_until(pid, Clock::now() + limits.killWait, ws) == Wait::TimedOut) {
            outcome.leftBehind = true;
            leave_behind(pid, path);
        }
        return outcome;
    }
    outcome.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return outcome;
}

}  // namespace orvane
