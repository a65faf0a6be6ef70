#include "utility/fd_passing.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int recv_fd(int sock, int* out)
{
    *out = -1;
    char byte = 0;
    iovec iov{&byte, 1};
    // Room for exactly one descriptor. A peer that sends more gets MSG_CTRUNC
    // and the kernel drops the ones that do not fit instead of installing them.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    std::memset(control, 0, sizeof control);
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;

    ssize_t n;
    do {
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n == -1 && errno == EINTR);
    if (n == -1)
        return -1;

    // Take every descriptor that arrived (the buffer's padding can hold a
    // second one), so that none is left open when the message is refused.
    int fd = -1;
    int count = 0;
    bool foreign = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            foreign = true;
            continue;
        }
        size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < k; ++i) {
            int got;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            if (++count == 1)
                fd = got;
            else
                ::close(got);
        }
    }
    if (count == 1 && !foreign && !(msg.msg_flags & MSG_CTRUNC)) {
        *out = fd;
        return 0;
    }
    if (count >= 1)
        ::close(fd);
    errno = n == 0 ? ESHUTDOWN : EBADMSG;
    return -1;
}

extern "C" int send_fd(int sock, int fd)
{
    char byte = '!';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    std::memset(control, 0, sizeof control);
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);

    ssize_t n;
    do {
        n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n == -1 && errno == EINTR);
    if (n == 1)
        return 0;
    if (n >= 0)
        errno = EIO;
    return -1;
}
