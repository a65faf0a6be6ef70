/*
 * Exchanges length-prefixed messages and open descriptors over one Unix-domain stream socket, as
 * the connecting or the listening end. The work centres on fd_: connecting, listening and adopting
 * put a descriptor there after releasing the previous one, and closing swaps it for -1. A message
 * goes out as time-out, header, payload and is received in the same order, with recv_full
 * gathering partial reads. Member functions report failure through their result and leave the
 * errno value in lastError_, whereas the static recv_full leaves it in errno for receiveMessage to
 * pick up.
 */
#include "utility/socket.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utility/console_log.h"
#include "utility/fd_passing.h"
#include "utility/fs.h"
#include "utility/io.h"

namespace orvane {

namespace {
constexpr unsigned kTimeoutTries = 3;

std::string errtext(int err)
{
    char buf[256];
    ov_strerror_r(err, buf, sizeof buf);
    return buf;
}

bool same(const timeval& a, const timeval& b)
{
    return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}
}  // namespace

Socket::Socket() = default;

Socket::~Socket()
{
    close();
}

bool Socket::connectToServerAtPath(const std::string& path)
{
    lastError_ = 0;
    // An earlier attempt's descriptor is of no further use, and the kernel
    // forgets its time-outs with it.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    address_ = sockaddr_un{};
    address_.sun_family = AF_UNIX;
    // A cut path would name another socket: refuse it instead.
    if (path.size() >= sizeof address_.sun_path || path.find('\0') != std::string::npos) {
        // A std::string may hold a NUL byte, at which a socket pathname would end; that case is
        // reported as EINVAL even when the path is also too long.
        lastError_ = path.find('\0') != std::string::npos ? EINVAL : ENAMETOOLONG;
        log::print(1, "%s: invalid socket path (%zu bytes)", "connectToServerAtPath", path.size());
        return false;
    }
    // The address was zeroed above and the path is shorter than sun_path, so a terminating NUL
    // follows it. With Linux's 108-byte sun_path, 107 bytes is the longest path that fits.
    std::memcpy(address_.sun_path, path.data(), path.size());

    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        lastError_ = errno;
        return false;
    }
    const struct {
        int option;
        timeval* stored;
        const char* what;
    } timeouts[] = {{SO_RCVTIMEO, &receiveTimeout_, "receive"}, {SO_SNDTIMEO, &sendTimeout_, "send"}};
    for (const auto& t : timeouts) {
        if (same(*t.stored, timeval{}))
            continue;
        if (::setsockopt(fd_, SOL_SOCKET, t.option, t.stored, sizeof(timeval)) != 0) {
            int err = errno;
            log::print(1, "%s: Couldn't set socket %s timeout: %s (%d)", "connectToServerAtPath", t.what,
                       errtext(err), err);
            *t.stored = timeval{};  // the next message sets it again
        }
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
        int err = errno;
        lastError_ = err;
        log::print(1, "%s: connect failed: %s (%d)", "connectToServerAtPath", errtext(err), err);
        return false;
    }
    return true;
}

// Sets a time-out only when it differs from the one remembered in stored, which saves a system
// call on a run of messages with equal limits. stored changes only after setsockopt succeeded, so
// after a failure the next message with that limit tries again.
bool Socket::applyTimeout(int option, timeval& stored, const timeval* wanted, const char* fn, const char* what)
{
    timeval t = wanted ? *wanted : timeval{};
    if (same(t, stored))
        return true;
    if (::setsockopt(fd_, SOL_SOCKET, option, &t, sizeof t) != 0) {
        int err = errno;
        lastError_ = err;
        log::print(1, "%s: Couldn't set socket %s timeout: %s (%d)", fn, what, errtext(err), err);
        return false;
    }
    stored = t;
    return true;
}

bool Socket::sendMessage(const void* data, size_t length, const timeval* timeout)
{
    lastError_ = 0;
    if (!data || length == 0) {
        lastError_ = EINVAL;
        return false;
    }
    // The bound is what the four-byte header can hold, 4294967295; the smaller kMaxMessageSize is
    // checked on the receiving side.
    if (length > UINT32_MAX) {
        log::print(1, "%s: Invalid buffer length.", "sendMessage");
        lastError_ = EINVAL;
        return false;
    }
    if (!applyTimeout(SO_SNDTIMEO, sendTimeout_, timeout, "sendMessage", "send"))
        return false;

    // The header goes first because the receiver sizes its buffer from it. Host byte order is
    // enough, as both ends of a Unix-domain socket are on the same machine.
    uint32_t header = static_cast<uint32_t>(length);
    if (ov_send(fd_, &header, sizeof header, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof header)) {
        int err = errno;
        lastError_ = err;
        log::print(1, "%s: send failed: %s (%d)", "sendMessage", errtext(err), err);
        return false;
    }
    ssize_t sent = ov_send(fd_, data, length, MSG_NOSIGNAL);
    if (sent < static_cast<ssize_t>(length)) {
        int err = errno;
        lastError_ = err;
        log::print(1, "%s: Couldn't send %zu bytes: %s (%d)", "sendMessage", length, errtext(err), err);
        return false;
    }
    return true;
}

bool Socket::sendMessage(const Buffer& buffer, const timeval* timeout)
{
    return sendMessage(buffer.data(), buffer.length(), timeout);
}

bool Socket::receiveMessage(Buffer& buffer, const timeval* timeout)
{
    static const char* fn = "receiveMessage";
    lastError_ = 0;
    if (!applyTimeout(SO_RCVTIMEO, receiveTimeout_, timeout, fn, "receive"))
        return false;

    uint32_t length = 0;
    long got = recv_full(fd_, &length, sizeof length, MSG_WAITALL);
    if (got < 0) {
        lastError_ = errno;
        log::print(1, "%s: recv() failed, errno=%d", fn, lastError_);
        return false;
    }
    if (got == 0) {
        // An orderly close by the peer sets no errno, so ESHUTDOWN is reported to tell it from a
        // receive error.
        lastError_ = ESHUTDOWN;
        log::print(1, "%s: recv() returned 0, errno=%d", fn, errno);
        return false;
    }
    if (got < static_cast<long>(sizeof length)) {
        lastError_ = errno;
        log::print(1, "%s: recv() returned short with %d bytes, errno=%d", fn, got, errno);
        return false;
    }
    if (length == 0) {
        lastError_ = EIO;
        log::print(1, "%s: zero message size", fn);
        return false;
    }
    // The length comes from the peer: check it before allocating for it.
    if (length > kMaxMessageSize) {
        // The announced payload stays unread, so the stream is no longer at a message boundary
        // after this return.
        lastError_ = EMSGSIZE;
        log::print(1, "%s: message size %u exceeds the limit of %u", fn, length, kMaxMessageSize);
        return false;
    }
    try {
        buffer.resize(length);
    } catch (const std::bad_alloc&) {
        lastError_ = ENOMEM;
        log::print(1, "%s: exception thrown for resize of %u", fn, length);
        return false;
    }
    got = recv_full(fd_, buffer.data(), length, 0);
    if (got < 0) {
        lastError_ = errno;
        log::print(1, "%s: receving message failed, errno=%d", fn, lastError_);
        return false;
    }
    if (got == 0) {
        lastError_ = ESHUTDOWN;
        log::print(1, "%s: receving message returned 0, errno=%d", fn, errno);
        return false;
    }
    if (got < static_cast<long>(length)) {
        lastError_ = errno;
        log::print(1, "%s: receving message returnd short with %d bytes, errno=%d", fn, got, errno);
        return false;
    }
    return true;
}

// Adds up partial reads until size bytes are in; buffer must have room for all of them. A close by
// the peer gives 0 even when part of the data has arrived, so a caller cannot mistake a fragment
// for a complete message.
long Socket::recv_full(int fd, void* buffer, long size, int flags)
{
    static const char* fn = "recv_full";
    if (size <= 0)
        return 0;
    auto* p = static_cast<uint8_t*>(buffer);
    long done = 0;
    unsigned timeouts = 0;
    while (done < size) {
        ssize_t n = ov_recv(fd, p + done, static_cast<size_t>(size - done), flags);
        if (n < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                // The limit counts time-outs without progress, as each successful read resets the
                // count. With a 5-second receive time-out a silent peer is given up after about 15
                // seconds, while one that sends a byte every 4 seconds never reaches the limit.
                if (++timeouts >= kTimeoutTries) {
                    log::print(1, "%s: recv timed out (%d) after %u tries", fn, err, kTimeoutTries);
                    // Logging may have changed errno, and receiveMessage reads it right after the
                    // return, so the saved value is put back.
                    errno = err;
                    return -1;
                }
                log::print(2, "%s: recv timed out (%d), trying again (%u/%u)", fn, err, timeouts, kTimeoutTries);
                continue;
            }
            log::print(1, "%s: recv'd error: %d", fn, err);
            errno = err;
            return -1;
        }
        if (n == 0) {
            log::print(1, "%s: recv'd 0", fn);
            return 0;
        }
        done += n;
        timeouts = 0;
    }
    return done;
}

bool Socket::receiveFileDescriptor(int& fd)
{
    lastError_ = 0;
    int got = -1;
    if (recv_fd(fd_, &got) != 0) {
        lastError_ = errno;
        return false;
    }
    fd = got;
    return true;
}

bool Socket::sendFileDescriptor(int fd)
{
    lastError_ = 0;
    if (send_fd(fd_, fd) != 0) {
        lastError_ = errno;
        return false;
    }
    return true;
}

void Socket::adopt(int fd)
{
    // Closing comes before the reset, so an error from closing the old descriptor does not show up
    // as a failure of adopt. fd must not be the descriptor already held, since it would be closed
    // here before being stored.
    close();
    lastError_ = 0;
    fd_ = fd;
}

bool Socket::peerCredentials(pid_t* pid, uid_t* uid, gid_t* gid)
{
    lastError_ = 0;
    ucred cred{};
    socklen_t len = sizeof cred;
    // len goes in as the room available and comes back as the size written; any size but that of
    // ucred counts as a failure, and the caller's variables then stay untouched.
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        lastError_ = errno ? errno : EINVAL;
        return false;
    }
    if (pid)
        *pid = cred.pid;
    if (uid)
        *uid = cred.uid;
    if (gid)
        *gid = cred.gid;
    return true;
}

bool Socket::listenForClientsAtPath(const std::string& path, uid_t owner, gid_t group)
{
    static const char* fn = "listenForClientsAtPath";
    lastError_ = 0;
    close();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        lastError_ = errno;
        return false;
    }
    fd_ = fd;
    // Linux has no SO_NOSIGPIPE; every send of this class passes
    // MSG_NOSIGNAL instead, on listening and accepted sockets alike.

    auto fail = [&](const char* what) {
        // errno is read first because formatting and logging may change it; each use of fail
        // therefore directly follows the failing call or an assignment to errno.
        int err = errno;
        lastError_ = err;
        log::print(1, "%s: %s failed: %s (%d)", fn, what, errtext(err), err);
        return false;
    };

    // A cut path would bind somewhere the caller never named.
    address_ = sockaddr_un{};
    address_.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address_.sun_path || path.find('\0') != std::string::npos) {
        errno = path.size() >= sizeof address_.sun_path ? ENAMETOOLONG : EINVAL;
        return fail("bind");
    }
    std::memcpy(address_.sun_path, path.data(), path.size());

    // Only a socket left by an earlier run is removed: whatever else lies at
    // the path is not ours to delete, and the bind then fails on it.
    struct stat st;
    // Gone already (its owner removed it meanwhile) is as good as removed.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail("unlink");
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0)
        return fail("bind");
    // Connection attempts are refused until listen is called below, so the file has its mode and
    // owner before a client can get in.
    if (::chmod(path.c_str(), 0600) != 0)
        return fail("chmod");
    if (::lchown(path.c_str(), owner, group) != 0)
        return fail("chown");
    if (::listen(fd, 128) != 0)
        return fail("listen");
    return true;
}

int Socket::waitForNextClient()
{
    lastError_ = 0;
    int fd;
    do {
        // fd_ is loaded afresh on each round: once stopListening has stored -1, a retry after
        // EINTR fails with EBADF instead of accepting on a number that may since belong to another
        // file.
        fd = ::accept4(fd_.load(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        lastError_ = errno;
    return fd;
}

bool Socket::stopListening()
{
    // The exchange hands the descriptor to one caller only, so close and stopListening running
    // together cannot close the same number twice.
    int fd = fd_.exchange(-1);
    if (fd < 0)
        return true;
    lastError_ = 0;
    // close alone does not wake a thread blocked in accept on Linux.
    ::shutdown(fd, SHUT_RDWR);
    if (::close(fd) != 0) {
        int err = errno;
        lastError_ = err;
        log::print(1, "%s: Coulnd't close: %s (%d)", "close", errtext(err), err);
        return false;
    }
    return true;
}

bool Socket::close()
{
    int fd = fd_.exchange(-1);
    if (fd < 0)
        return true;
    lastError_ = 0;
    int r = ::close(fd);
    if (r != 0) {
        int err = errno;
        lastError_ = err;
        log::print(1, "%s: Coulnd't close: %s (%d)", "close", errtext(err), err);
        return false;
    }
    return true;
}

}  // namespace orvane
