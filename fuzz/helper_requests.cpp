// The device helper's side of a connection fed a client's byte stream: the
// frames, the message ids and each request's items as the helper decodes
// them, with the replies drained as a client would. All in this process
// over a socket pair.
//
// The two steps that reach outside the helper are replaced here: opening a
// path for the user gives a small in-memory file (with the same refusal of
// creating, truncating and appending), and running a program hands back a
// line of output without running anything. What a request does with its
// descriptor (size, seek, read, write, close, pass back) is the real code.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "helpers/device/helper_connection.h"
#include "helpers/device/helper_server.h"
#include "helpers/device/kept_descriptors.h"
#include "helpers/device/user_task.h"
#include "utility/console_log.h"

namespace OV = orvane;

namespace {

std::mutex g_opened_mutex;
std::vector<int> g_opened;

// Writes the input and reads every reply until the helper closes its end.
void client(int fd, const uint8_t* data, size_t size)
{
    size_t sent = 0;
    bool writing = true;
    char sink[65536];
    for (;;) {
        pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break;
        }
        if (writing && (p.revents & POLLOUT)) {
            ssize_t n = sent < size ? send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL) : 0;
            if (n > 0)
                sent += static_cast<size_t>(n);
            if (sent >= size || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                shutdown(fd, SHUT_WR);
                writing = false;
            }
        }
    }
}

}  // namespace

namespace orvane::helper {

int open_for_user(const char* path, int flags)
{
    if (!path || (flags & (O_CREAT | O_TRUNC | O_APPEND))) {
        errno = EPERM;
        return -1;
    }
    int fd = memfd_create("fuzz-device", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    if (ftruncate(fd, 8192) != 0) {
        close(fd);
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_opened_mutex);
    g_opened.push_back(fd);
    return fd;
}

int run_user_task(const std::string&, const std::vector<std::string>&, const Process::OutputCallback& callback)
{
    static const char line[] = "done\n";
    if (callback(line, sizeof line - 1))
        callback(nullptr, 0);
    return 0;
}

}  // namespace orvane::helper

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OV::log::global_level = 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    std::thread peer(client, pair[0], data, size);
    {
        OV::helper::HelperServer server;
        OV::helper::PrivilegedHelperConnection connection(&server);
        connection.socket.adopt(pair[1]);
        connection.process();
    }
    peer.join();
    close(pair[0]);
    // Descriptors a request left kept go with the input that opened them.
    std::lock_guard<std::mutex> lock(g_opened_mutex);
    for (int fd : g_opened)
        OV::helper::close_kept_descriptor(fd);
    g_opened.clear();
    return 0;
}
