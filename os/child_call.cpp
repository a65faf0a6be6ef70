#include "os/child_call.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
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

std::optional<std::string> answer_of_child(std::chrono::milliseconds limit, const std::function<void(int)>& body)
{
    reap_children_left();
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0)
        return std::string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(answer[0]);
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
    if (!ended)
        ::kill(pid, SIGKILL);
    // A child killed in such a wait mostly goes at once; one that does not
    // is reaped by a later call.
    if (!reap_within(pid, ended ? 5000 : 500)) {
        std::lock_guard<std::mutex> l(g_leftMutex);
        children_left().push_back(pid);
    }
    if (!ended)
        return std::nullopt;
    return got;
}


bool device_answers(const std::string& path, std::chrono::milliseconds limit)
{
    const char* where = path.c_str();
    const std::optional<std::string> answer = answer_of_child(limit, [where](int to) {
        const int fd = ::open(where, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            char block[4096];
            ssize_t ignored = ::pread(fd, block, sizeof block, 0);
            (void)ignored;
        }
        ssize_t ignored = ::write(to, "y", 1);
        (void)ignored;
    });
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
