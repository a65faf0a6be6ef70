#include "os/child_call.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace os {

namespace {

std::mutex g_leftMutex;
std::vector<pid_t>& children_left()
{
    static auto* list = new std::vector<pid_t>();  // lives to the end of the process
    return *list;
}

// Reaps the children given up on that have ended by now.
void reap_children_left()
{
    std::lock_guard<std::mutex> l(g_leftMutex);
    std::vector<pid_t>& list = children_left();
    list.erase(std::remove_if(list.begin(), list.end(), [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; }),
               list.end());
}

// Waits up to ms for the child's end; false when it did not end.
bool reap_within(pid_t pid, long ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        ::usleep(5000);
    }
}

}  // namespace

void close_descriptors_but(int a, int b)
{
    const unsigned lo = static_cast<unsigned>(std::min(a, b)), hi = static_cast<unsigned>(std::max(a, b));
    // Ranges around the kept ones (a negative one keeps nothing: its range
    // collapses below 0).
    const auto close_from_to = [](unsigned first, unsigned last) {
        if (first > last)
            return;
        if (::syscall(SYS_close_range, first, last, 0) == 0)
            return;
        for (unsigned fd = first; fd <= last && fd < 65536; ++fd)
            ::close(static_cast<int>(fd));
    };
    if (a < 0 || b < 0) {
        const unsigned keep = static_cast<unsigned>(std::max(a, b));
        if (std::max(a, b) >= 0) {
            if (keep > 0)
                close_from_to(0, keep - 1);
            close_from_to(keep + 1, ~0U);
        } else {
            close_from_to(0, ~0U);
        }
        return;
    }
    if (lo > 0)
        close_from_to(0, lo - 1);
    if (hi > lo + 1)
        close_from_to(lo + 1, hi - 1);
    close_from_to(hi + 1, ~0U);
}

std::optional<std::string> answer_of_child(std::chrono::milliseconds limit, const std::function<void(int)>& body,
                                           bool killLate, int keep)
{
    reap_children_left();
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0)
        return std::string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A child that waits for ever keeps nothing of ours open: not the
        // window's connection, not a helper's socket, not a test's output.
        close_descriptors_but(answer[1], keep);
        body(answer[1]);
        ::_exit(0);
    }
    ::close(answer[1]);
    if (pid < 0) {
        ::close(answer[0]);
        return std::string();
    }
    std::string got;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{answer[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        char buf[256];
        const ssize_t r = ::read(answer[0], buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            ended = true;  // the child is done: with its answer, or without one
        else
            got.append(buf, static_cast<size_t>(r));
    }
    ::close(answer[0]);
    if (!ended && killLate)
        ::kill(pid, SIGKILL);
    // A child killed in such a wait mostly goes at once; one that does not,
    // or was left to finish, is reaped by a later call.
    if (!reap_within(pid, ended ? 5000 : killLate ? 500 : 0)) {
        std::lock_guard<std::mutex> l(g_leftMutex);
        children_left().push_back(pid);
    }
    if (!ended)
        return std::nullopt;
    return got;
}


bool device_answers(int fd, std::chrono::milliseconds limit)
{
    const std::optional<std::string> answer = answer_of_child(limit, [fd](int to) {
        // Aligned, so that a descriptor opened for direct I/O reads too.
        alignas(4096) char block[4096];
        ssize_t ignored = ::pread(fd, block, sizeof block, 0);
        (void)ignored;
        ignored = ::write(to, "y", 1);
        (void)ignored;
    }, false, fd);
    return answer && *answer == "y";
}

bool statfs_within(const std::string& path, std::chrono::milliseconds limit, struct statfs* out)
{
    const char* where = path.c_str();
    const std::optional<std::string> answer = answer_of_child(limit, [where](int to) {
        struct statfs st;
        if (::statfs(where, &st) == 0) {
            ssize_t ignored = ::write(to, &st, sizeof st);
            (void)ignored;
        }
    });
    if (!answer || answer->size() != sizeof *out)
        return false;
    std::memcpy(out, answer->data(), sizeof *out);
    return true;
}

}  // namespace os
