/*
 * Runs an executable to its end and collects what it prints, without a shell. runTaskAtPath checks
 * the path, makes the pipes and spawns the tool, then feeds the input and drains the output from
 * one poll loop, and reaps the child last. The order matters: this process must close its copies
 * of the child's pipe ends before the loop, or the output would never reach end of file. The two
 * other functions wrap that call, one returning the raw bytes, the other passing them on only as
 * valid UTF-8.
 */
#include "platform/foundation/task.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utf8proc.h>

#include "platform/foundation/backtrace.h"

extern char** environ;

namespace orvane {

namespace {

// Owns one descriptor and closes it when the scope ends, so early returns need no cleanup. A copy
// would close the same number twice, so instances must not be copied.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// Writing to a tool that stopped reading must give EPIPE, not end this
// process: SIGPIPE is blocked on this thread for the run, and one raised by
// our own writes is taken back before the old mask returns.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // A SIGPIPE that was already pending before the run belongs to someone else, so the
        // destructor must not swallow it.
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~SigpipeGuard()
    {
        if (!wasPending_) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            // A zero timeout makes sigtimedwait a mere check: it takes a pending SIGPIPE or
            // returns at once.
            timespec zero{0, 0};
            while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
    bool wasPending_ = false;
};

bool is_executable_file(const std::string& path)
{
    struct stat st;
    // The regular-file test is needed because a searchable directory also passes X_OK.
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool runTaskAtPath(const std::string& path, const std::vector<std::string>& arguments,
                   const std::optional<std::string>& input, int* status, std::string* output, bool ignoreErrorOutput)
{
    if (!is_executable_file(path))
        return false;

    int outPipe[2];
    // O_CLOEXEC keeps these ends out of tools that other threads start meanwhile; an inherited
    // write end would hold back end of file here. The dup2 actions below give the child copies
    // without that flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return false;
    Fd outRead{outPipe[0]}, outWrite{outPipe[1]};
    Fd inRead, inWrite;
    int inPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) == 0) {
        inRead.fd = inPipe[0];
        inWrite.fd = inPipe[1];
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inRead.fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, inRead.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDOUT_FILENO);
    if (ignoreErrorOutput)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDERR_FILENO);

    // The pointers borrow from path and arguments, which outlive the spawn. The tool sees path as
    // its argv[0], and the null entry ends the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    SigpipeGuard guard;
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    outWrite.reset();
    inRead.reset();

    const std::string data = input.value_or(std::string());
    size_t written = 0;
    // Without input the pipe closes at once, so a tool that reads sees end of file. Otherwise
    // writes must not block, since the tool may itself be waiting for its output to be read.
    if (inWrite.fd >= 0 && data.empty())
        inWrite.reset();
    else if (inWrite.fd >= 0)
        fcntl(inWrite.fd, F_SETFL, fcntl(inWrite.fd, F_GETFL) | O_NONBLOCK);

    std::string collected;
    char buf[65536];
    // Runs until the output pipe reports end of file, that is, until every process holding its
    // write end has closed it, including children the tool left behind.
    while (outRead.fd >= 0) {
        pollfd fds[2] = {{outRead.fd, POLLIN, 0}, {inWrite.fd, POLLOUT, 0}};
        int n = poll(fds, inWrite.fd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Any event counts, not just POLLOUT: when the tool has closed its input, poll reports an
        // error and the write then fails with EPIPE.
        if (inWrite.fd >= 0 && fds[1].revents) {
            ssize_t w = write(inWrite.fd, data.data() + written, data.size() - written);
            if (w > 0) {
                written += static_cast<size_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                logException(902, std::system_error(errno, std::generic_category(), "writing the tool's input"));
                inWrite.reset();
            }
            if (inWrite.fd >= 0 && written == data.size())
                inWrite.reset();
        }
        if (fds[0].revents) {
            ssize_t r = read(outRead.fd, buf, sizeof buf);
            if (r > 0)
                collected.append(buf, static_cast<size_t>(r));
            else if (r == 0 || (errno != EAGAIN && errno != EINTR))
                outRead.reset();
        }
    }
    // A tool may close its output and still read its input; it would wait for more, and waitpid
    // for it, if this end stayed open.
    inWrite.reset();

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Exit status 3 gives 3; a tool ended by signal 9 gives 128 + 9 = 137.
    int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : -1;
    if (status)
        *status = code;
    if (output)
        *output = std::move(collected);
    return true;
}

std::optional<std::string> outputDataForTaskAtPath(const std::string& path, const std::vector<std::string>& arguments,
                                                   const std::optional<std::string>& input, bool ignoreErrorOutput)
{
    std::string output;
    if (!runTaskAtPath(path, arguments, input, nullptr, &output, ignoreErrorOutput))
        return std::nullopt;
    return output;
}

std::optional<std::string> outputStringForTaskAtPath(const std::string& path, const std::vector<std::string>& arguments,
                                                     bool ignoreErrorOutput)
{
    std::optional<std::string> data = outputDataForTaskAtPath(path, arguments, std::nullopt, ignoreErrorOutput);
    if (!data || data->empty())
        return std::string();
    // Only checks the bytes, character by character; the text is returned unchanged.
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(data->data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(data->size());
    while (left > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0)
            return std::nullopt;
        p += n;
        left -= n;
    }
    return data;
}

}  // namespace orvane
