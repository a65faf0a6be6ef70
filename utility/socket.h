#pragma once
// OV::Socket: one end of a Unix-domain stream socket that exchanges whole
// messages (a 4-byte length in host byte order, then that many payload bytes)
// and can pass an open descriptor to its peer or receive one. The device
// helper also uses its server half: listening at a path and accepting.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/time.h>
#include <sys/types.h>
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
    // Passes fd to the peer as SCM_RIGHTS on a one-byte message "!"; the
    // caller keeps its own copy.
    bool sendFileDescriptor(int fd);
    bool close();
    int lastError() const { return lastError_; }
    int descriptor() const { return fd_.load(); }
    // Takes over an open descriptor (an accepted connection), closing the
    // one held before.
    void adopt(int fd);
    // The process, effective user and group of the peer as they were when it
    // connected (SO_PEERCRED). Any pointer may be null.
    bool peerCredentials(pid_t* pid, uid_t* uid, gid_t* gid);

    // Server half. Makes a listening socket at path: an old socket file
    // there is removed first (anything else is left alone and the bind
    // fails), the new file gets mode 0600 and the owner given. A path that
    // does not fit the socket address is refused, never cut. On failure the
    // last error holds the errno of the failing step.
    bool listenForClientsAtPath(const std::string& path, uid_t owner, gid_t group);
    // One accept on the listening descriptor as it is now; the accepted
    // descriptor (close-on-exec), or -1 with the last error set.
    int waitForNextClient();
    // Ends listening from another thread: the descriptor is taken out first,
    // then shut down (which wakes a waiting accept) and closed.
    bool stopListening();

    // Receives exactly size bytes: size, 0 when the peer closed first, -1 on
    // an error or after three receive time-outs in a row.
    static long recv_full(int fd, void* buffer, long size, int flags);

private:
    bool applyTimeout(int option, timeval& stored, const timeval* wanted, const char* fn, const char* what);

    // Read and written atomically: the listening socket is closed by one
    // thread while another waits in accept on it.
    std::atomic<int> fd_{-1};
    sockaddr_un address_{};
    timeval receiveTimeout_{};
    timeval sendTimeout_{};
    int lastError_ = 0;
};

}  // namespace orvane
