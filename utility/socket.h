#pragma once
// OV::Socket: the client end of a Unix-domain stream socket that exchanges
// whole messages (a 4-byte length in host byte order, then that many payload
// bytes) and can receive an open descriptor from its peer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/time.h>
#include <sys/un.h>

#include "utility/buffer.h"

namespace orvane {

class Socket {
public:
    // The largest payload a peer may announce: a length above it is refused
    // before anything is allocated.
    static constexpr uint32_t kMaxMessageSize = 64u << 20;

    Socket();
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Connecting again closes the descriptor of an earlier attempt and puts
    // the stored time-outs on the new one. A path that does not fit the
    // socket address fails with ENAMETOOLONG.
    bool connectToServerAtPath(const std::string& path);

    // A null timeout means none. Sends never raise SIGPIPE.
    bool sendMessage(const void* data, size_t length, const timeval* timeout);
    bool sendMessage(const Buffer& buffer, const timeval* timeout);
    // On success the buffer's length is the payload's.
    bool receiveMessage(Buffer& buffer, const timeval* timeout);
    // The received descriptor is close-on-exec and belongs to the caller.
    bool receiveFileDescriptor(int& fd);
    bool close();
    int lastError() const { return lastError_; }

    // Receives exactly size bytes: size, 0 when the peer closed first, -1 on
    // an error or after three receive time-outs in a row.
    static long recv_full(int fd, void* buffer, long size, int flags);

private:
    bool applyTimeout(int option, timeval& stored, const timeval* wanted, const char* fn, const char* what);

    int fd_ = -1;
    sockaddr_un address_{};
    timeval receiveTimeout_{};
    timeval sendTimeout_{};
    int lastError_ = 0;
};

}  // namespace orvane
