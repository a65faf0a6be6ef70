/*
 * Each wrapper hands its system call to retry as a lambda, which runs it again with unchanged
 * arguments.
 */
#include "utility/io.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {
template <typename F>
ssize_t retry(F call)
{
    ssize_t r;
    // A call fails with EINTR only before any byte has moved, so repeating it neither skips nor
    // doubles data. errno counts only after -1.
    do {
        r = call();
    } while (r == -1 && errno == EINTR);
    return r;
}
}  // namespace

extern "C" {
ssize_t ov_pread(int fd, void* buf, size_t size, off_t offset)
{
    return retry([&] { return ::pread(fd, buf, size, offset); });
}

ssize_t ov_pwrite(int fd, const void* buf, size_t size, off_t offset)
{
    return retry([&] { return ::pwrite(fd, buf, size, offset); });
}

ssize_t ov_write(int fd, const void* buf, size_t size)
{
    return retry([&] { return ::write(fd, buf, size); });
}

ssize_t ov_send(int sock, const void* buf, size_t size, int flags)
{
    return retry([&] { return ::send(sock, buf, size, flags); });
}

ssize_t ov_recv(int sock, void* buf, size_t size, int flags)
{
    return retry([&] { return ::recv(sock, buf, size, flags); });
}
}
