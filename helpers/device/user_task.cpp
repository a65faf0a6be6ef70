/*
 * Runs one program on a pseudo-terminal and hands what it prints to a callback on the calling
 * thread. The child makes the terminal its standard descriptors, takes the served user's ids and
 * calls execve, while a pipe tells the parent whether that worked. The parent then reads until the
 * terminal ends or the callback declines, and reaps the child on every path that forked one.
 */
#include "helpers/device/user_task.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pty.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "helpers/device/helper_identity.h"
#include "utility/console_log.h"
#include "utility/fs.h"

namespace orvane::helper {

// The closing null is what execve and the helper's own loop over the entries stop at.
const char* const kCleanEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", nullptr};

namespace {

// Exit status 3 comes back as 3; a death by signal and a failed waitpid both give -1.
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

void stop(pid_t pid)
{
    ::kill(pid, SIGTERM);
}

}  // namespace

int run_user_task(const std::string& program, const std::vector<std::string>& arguments,
                  const Process::OutputCallback& callback)
{
    // Built before the fork, since the child may not allocate memory; the pointers borrow the
    // caller's strings.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        log::print(1, "%s: openpty failed: %d", "run_user_task", errno);
        return -1;
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    termios attrs;
    if (::tcgetattr(slave, &attrs) == 0) {
        attrs.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
        ::tcsetattr(slave, TCSAFLUSH, &attrs);
    }
    // Tells the parent why execve failed; closed by a successful execve.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(master);
        ::close(slave);
        return -1;
    }

    const Identity& id = identity();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        int err = 0;
        for (int target = 0; target <= 2 && err == 0; ++target) {
            if (::dup2(slave, target) < 0)
                err = errno;
        }
        // Nothing the helper holds (kept devices, sockets, its log) may
        // reach the task.
        if (err == 0)
            ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        // The helper ignores the file size limit's signal; the task starts
        // with it as every program does.
        if (err == 0)
            ::signal(SIGXFSZ, SIG_DFL);
        // The group goes first: once the user id is given up, the right to change groups may be
        // gone. Setting the saved ids too leaves the task no root id to return to.
        if (err == 0 && ::setresgid(id.gid, id.gid, id.gid) != 0)
            err = errno;
        if (err == 0 && ::setresuid(id.uid, id.uid, id.uid) != 0)
            err = errno;
        if (err == 0) {
            ::execve(program.c_str(), argv.data(), const_cast<char* const*>(kCleanEnvironment));
            err = errno;
        }
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(slave);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        ::close(master);
        return -1;
    }
    int childError = 0;
    ssize_t n;
    // Blocks until execve has settled: success closes the pipe and gives 0 bytes, failure delivers
    // the child's errno whole.
    do {
        n = ::read(report[0], &childError, sizeof childError);
    } while (n == -1 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof childError)) {
        log::print(1, "%s: Can't run %s: %d", "run_user_task", program, childError);
        wait_for(pid);
        ::close(master);
        return -1;
    }

    try {
        char buf[1024];
        for (;;) {
            ssize_t got = ::read(master, buf, sizeof buf - 1);
            if (got == 0)
                break;
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                // EIO once the last holder of the terminal's other end is gone.
                break;
            }
            if (!callback(buf, static_cast<size_t>(got))) {
                stop(pid);
                break;
            }
        }
        // Made even after a declined chunk, so SIGTERM may go out twice; the child is not reaped
        // yet, so its pid cannot belong to another process.
        if (!callback(nullptr, 0))
            stop(pid);
    } catch (...) {
        stop(pid);
        wait_for(pid);
        ::close(master);
        throw;
    }
    int status = wait_for(pid);
    ::close(master);
    return status;
}

}  // namespace orvane::helper
