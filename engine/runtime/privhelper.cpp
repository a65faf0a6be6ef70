/*
 * Client side of a helper process that opens devices and reports their block size and count over a
 * Unix-domain socket. ovprivhelper_start_osx launches the helper and keeps its pid and socket path
 * in one process-wide state. After that, ovprivhelper_hello makes a connection, requests run on
 * it, each a message and its reply under the connection's lock, and ovprivhelper_shutdown ends and
 * deletes it. A reply carries a value and an error number, which the requests pass on through
 * errno. ovprivhelper_stop ends the helper and also runs at process exit.
 */
#include "engine/runtime/privhelper.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/trusted_install.h"
#include "utility/buffer.h"
#include "utility/byte_stream.h"
#include "utility/console_log.h"
#include "utility/fs.h"
#include "utility/msgpack.h"
#include "utility/path.h"
#include "utility/privhelper_protocol.h"
#include "utility/process.h"
#include "utility/socket.h"
#include "utility/text.h"

namespace OV = orvane;

// The members build on each other in order: the streams are given the addresses of the buffers and
// the packers use the streams. The buffers therefore have to be declared first, and the object has
// to stay where it was made.
struct ovprivhelper_connection {
    OV::Socket socket;
    std::mutex lock;
    OV::Buffer writeBuffer;
    OV::Buffer readBuffer;
    std::shared_ptr<OV::ByteStream> writerStream =
        std::make_shared<OV::ByteStreamBuffer>(&writeBuffer, OV::ByteStream::Write);
    std::shared_ptr<OV::ByteStream> readerStream =
        std::make_shared<OV::ByteStreamBuffer>(&readBuffer, OV::ByteStream::Read);
    OV::MsgPack writer{writerStream};
    OV::MsgPack reader{readerStream};
};

namespace {

constexpr double kHelloTimeout = 2;
constexpr double kSizeTimeout = 5;
constexpr double kOpenTimeout = 30;
constexpr double kStopTimeout = 1;
// Ten tries 66.7 ms apart give a helper about 0.67 seconds of pauses before the hello gives up.
constexpr int kConnectTries = 10;
constexpr long kConnectPauseNs = 66666666;
constexpr long kStartWaitNs = 30L * 1000 * 1000 * 1000;
constexpr long kStartPauseNs = 20L * 1000 * 1000;
constexpr size_t kMaxSocketPath = 1023;
// Seconds between the Unix epoch and 2001-01-01, the origin of the time in
// the socket's name.
constexpr double kAbsoluteTimeOrigin = 978307200.0;
// How long a stop waits for the helper to end before leaving it be.
constexpr int kReapTries = 100;
// 100 tries of 20 ms make about 2 seconds.
constexpr long kReapPauseNs = 20000000;

struct ClientState {
    std::string helperName;
    std::string socketPath;
    bool started = false;
    // The helper this client launched: only it is talked to, and only it is
    // ever signalled.
    pid_t pid = -1;
};

ClientState& state()
{
    // Never destroyed: the exit handler still needs it.
    static ClientState* s = new ClientState;
    return *s;
}

void exit_handler()
{
    ovprivhelper_stop();
}

// Initialised as the program loads, so the stop at exit needs no call from elsewhere; it returns
// at once when no helper was started.
[[maybe_unused]] const bool exit_handler_registered = [] {
    state();
    return std::atexit(exit_handler) == 0;
}();

// Zero or a negative time gives an all-zero timeval; 1.5 gives 1 second and 500000 microseconds.
timeval to_timeval(double seconds)
{
    timeval tv{};
    if (seconds > 0) {
        tv.tv_sec = static_cast<time_t>(seconds);
        tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    }
    return tv;
}

std::string errtext(int err)
{
    char buf[256];
    ov_strerror_r(err, buf, sizeof buf);
    return buf;
}

// nanosleep writes the time left back into ts, so a signal does not restart the whole pause. ns
// has to stay below one second, as tv_sec is fixed at 0.
void pause_ns(long ns)
{
    timespec ts{0, ns};
    while (::nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// True while pid is our own child that has not been reaped: only then can
// the number not belong to some other process.
bool still_our_child(pid_t pid)
{
    // waitpid reads 0 and negative numbers as groups of children and could collect an unrelated
    // one.
    if (pid <= 0)
        return false;
    int status = 0;
    // With WNOHANG, 0 means still running. A child that has ended is collected by this very call,
    // so after a false answer its number must not be signalled.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    return w == 0;
}

// Waits a little for the helper to end and collects it.
void reap_helper(pid_t pid)
{
    for (int i = 0; i < kReapTries; ++i) {
        if (!still_our_child(pid))
            return;
        pause_ns(kReapPauseNs);
    }
}

// An uncollected child keeps its number even after it ends, so the signal cannot reach another
// process. The wait that follows has no time limit; it resumes after signals and collects the
// helper.
void kill_helper(pid_t pid)
{
    if (!still_our_child(pid))
        return;
    if (::kill(pid, SIGTERM) != 0) {
        OV::log::print(1, "%s: Can't kill helper", "ovprivhelper_stop");
        return;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
}

// A helper just started may take seconds to listen on a busy machine: its
// socket is waited for while the helper runs, within a bound, before the
// hello (whose few tries are meant for a helper already listening).
bool wait_for_helper_socket(pid_t pid, const std::string& path)
{
    // At most 1500 rounds of 20 ms. A helper that ended without making its socket stops the wait
    // early.
    for (long waited = 0; waited < kStartWaitNs; waited += kStartPauseNs) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0)
            return true;
        if (!still_our_child(pid))
            return false;
        pause_ns(kStartPauseNs);
    }
    return false;
}

// Removes the sockets of helpers that ended without removing theirs (a
// crash, a kill): sockets of this user in dir named label...".sock" that
// no one listens on any more. A live helper's socket is left alone.
void remove_stale_sockets(const std::string& dir, const std::string& label)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // At least one character must stand between label and ending: for the label "ab",
        // "ab.sock" is passed over and "ab1.sock" is looked at.
        if (name.size() <= label.size() + 5 || name.compare(0, label.size(), label) != 0 ||
            name.compare(name.size() - 5, 5, ".sock") != 0)
            continue;
        const std::string path = OV::path_join_std(dir, name);
        struct stat st;
        sockaddr_un address{};
        // lstat does not follow links, so a link to a socket is passed over. The path has to leave
        // room in sun_path for its terminating zero.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() ||
            path.size() >= sizeof address.sun_path)
            continue;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // A refused connection shows that nobody listens; after other failures the file stays.
        // errno is read here because the close below may change it.
        const bool refused =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
        ::close(fd);
        if (refused && ::unlink(path.c_str()) == 0)
            OV::log::print(3, "%s: removed the stale socket %s", "ovprivhelper_start_osx", path.c_str());
    }
    ::closedir(d);
}

// The peer must be the helper this client started.
bool peer_is_helper(ovprivhelper_connection* c)
{
    pid_t peer = -1;
    if (!c->socket.peerCredentials(&peer, nullptr, nullptr))
        return false;
    if (peer != state().pid) {
        OV::log::print(1, "%s: peer %d is not the helper %d", "ovprivhelper_hello", int{peer}, int{state().pid});
        return false;
    }
    return true;
}

// Receives one reply and reads its id; 0 when any step failed.
uint8_t receive_message(ovprivhelper_connection* c, double timeoutSeconds)
{
    static const char* fn = "ovprivhelper_receive_message";
    // The receive fills the buffer directly and not through the stream, which is why the stream is
    // rewound first and has its length refreshed afterwards.
    if (!c->readerStream->seek(0)) {
        OV::log::print(1, "%s: Failed to seek stream\n", fn);
        return 0;
    }
    c->readBuffer.clear();
    timeval tv = to_timeval(timeoutSeconds);
    if (!c->socket.receiveMessage(c->readBuffer, &tv)) {
        OV::log::print(1, "%s: Failed to receive message: %d\n", fn, c->socket.lastError());
        return 0;
    }
    if (!c->readerStream->refreshLength()) {
        OV::log::print(1, "%s: Failed to update stream\n", fn);
        return 0;
    }
    uint8_t id = 0;
    if (!c->reader.getMessageId(&id)) {
        OV::log::print(1, "%s: No message id found\n", fn);
        return 0;
    }
    return id;
}

// Expects MSG_REPLY with two integers: the value, as wide as T, then a 32-bit error number. If the
// reply fails to arrive or lacks a part, the result and *error are both -1.
template <typename T>
T receive_reply(ovprivhelper_connection* c, double timeoutSeconds, int32_t* error)
{
    constexpr bool wide = sizeof(T) == 8;
    const char* fn = wide ? "ovprivhelper_receive_message_int64" : "ovprivhelper_receive_message_int32";
    *error = -1;
    uint8_t id = receive_message(c, timeoutSeconds);
    if (id != MSG_REPLY) {
        OV::log::print(1, "%s: Bad message id: %u\n", fn, unsigned{id});
        return -1;
    }
    T value = -1;
    bool ok;
    if constexpr (wide)
        ok = c->reader.getInt64(&value);
    else
        ok = c->reader.getInt32(&value);
    if (!ok) {
        OV::log::print(1, "%s: Couldn't find first int\n", fn);
        return -1;
    }
    int32_t err = -1;
    if (!c->reader.getInt32(&err)) {
        OV::log::print(1, "%s: Couldn't find second int\n", fn);
        return -1;
    }
    *error = err;
    return value;
}

bool send_msgv(ovprivhelper_connection* c, double timeoutSeconds, int id, va_list args)
{
    if (!c->writerStream->seek(0)) {
        OV::log::print(1, "%s: Failed to seek stream", "ovprivhelper_connection_reset_writer");
        return false;
    }
    c->writeBuffer.clear();
    if (!c->writer.add(OV::MsgPack::kMessageId, id, 0)) {
        OV::log::print(1, "%s: Failed to create message", "ovprivhelper_send_msg");
        return false;
    }
    va_list copy;
    va_copy(copy, args);
    // The arguments after id are pairs of type code and value closed by a 0, as in kString, path,
    // 0. The first code is taken here because a message without fields consists of that 0 alone
    // and then skips addv.
    int code = va_arg(copy, int);
    bool ok = code == 0 || c->writer.addv(code, copy);
    va_end(copy);
    if (!ok) {
        OV::log::print(1, "%s: Failed to create message", "ovprivhelper_send_msg");
        return false;
    }
    timeval tv = to_timeval(timeoutSeconds);
    if (!c->socket.sendMessage(c->writeBuffer, &tv)) {
        OV::log::print(1, "%s: Couldn't send message: %d", "ovprivhelper_send_msg", c->socket.lastError());
        return false;
    }
    return true;
}

}  // namespace

// Takes no lock: the callers in this file already hold connection->lock across the send and its
// reply, and a std::mutex cannot be locked twice by one thread. The argument list has to end with
// 0.
bool ovprivhelper_send_msg(ovprivhelper_connection* connection, double timeoutSeconds, int id, ...)
{
    if (!connection)
        return false;
    va_list args;
    va_start(args, id);
    bool ok = send_msgv(connection, timeoutSeconds, id, args);
    va_end(args);
    return ok;
}

// Gives true once the helper has answered a hello, and at once on a repeat after that. A failure
// leaves started false, so a later call tries again from the install step.
bool ovprivhelper_start_osx(const char* label, const char* helperPath, const char* helperName, std::string* why,
                            const char* besidePath)
{
    ClientState& s = state();
    if (s.started)
        return true;
    s.helperName = helperName ? helperName : "unknown";
    if (!label || !helperPath)
        return false;
    long installed = os::runTrustedInstallJob(label, false, false, why);
    if (installed != 0) {
        OV::log::print(1, "%s: install error %ld", "ovprivhelper_start_osx", installed);
        return false;
    }
    // Looked for after the install step, which may just have put it there.
    struct stat placed {};
    if (besidePath && (::stat(helperPath, &placed) != 0 || !S_ISREG(placed.st_mode)))
        helperPath = besidePath;

    timeval now{};
    ::gettimeofday(&now, nullptr);
    // Seconds since 2001 with four decimals make the socket names of successive starts differ:
    // Unix time 978307201.5 gives the label followed by 1.5000.sock.
    double absolute = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6 - kAbsoluteTimeOrigin;
    OV::u8string dir = OV::user_temp_directory();
    if (dir.empty()) {
        OV::log::print(1, "%s: no private folder for the socket", "ovprivhelper_start_osx");
        return false;
    }
    remove_stale_sockets(dir.str(), label);
    std::string path = OV::path_join(dir, OV::u8string(OV::format_string("%s%.4f.sock", label, absolute))).str();
    if (path.size() > kMaxSocketPath)
        path.resize(kMaxSocketPath);

    char* argv[] = {const_cast<char*>(helperPath), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    int r = ovlaunch(helperPath, argv, 0, &pid, nullptr);
    if (r != 0) {
        OV::log::print(1, "ovlaunch failed: %d", r);
        return false;
    }
    // Both are set before the hello, which connects to this path and accepts this pid alone as its
    // peer.
    s.socketPath = path;
    s.pid = pid;
    ovprivhelper_connection* c = wait_for_helper_socket(pid, path) ? ovprivhelper_hello() : nullptr;
    if (!c) {
        // A helper that never answered is not left running.
        kill_helper(pid);
        s.pid = -1;
        return false;
    }
    // Set before the shutdown, which sends its message only while started is true.
    s.started = true;
    ovprivhelper_shutdown(c);
    return true;
}

bool ovprivhelper_is_started()
{
    return state().started;
}

// Returns an unlocked connection that has passed the greeting, to be given back through
// ovprivhelper_shutdown, or null. It does not look at started, because the start calls it before
// setting that.
ovprivhelper_connection* ovprivhelper_hello()
{
    const ClientState& s = state();
    auto* c = new ovprivhelper_connection;
    std::unique_lock<std::mutex> lock(c->lock);
    bool connected = false;
    for (int attempt = 0; attempt < kConnectTries && !connected; ++attempt) {
        struct stat st;
        // A wrong peer counts as a failed try just like a missing socket: the connection is closed
        // and made anew after the pause.
        if (!s.socketPath.empty() && ::stat(s.socketPath.c_str(), &st) == 0 &&
            c->socket.connectToServerAtPath(s.socketPath) && peer_is_helper(c)) {
            connected = true;
            break;
        }
        c->socket.close();
        pause_ns(kConnectPauseNs);
    }
    if (!connected) {
        // Unlocked before the delete, since a mutex must not be destroyed while held and the guard
        // would otherwise touch freed memory on return.
        lock.unlock();
        delete c;
        return nullptr;
    }
    if (!ovprivhelper_send_msg(c, kHelloTimeout, MSG_HELLO, 0)) {
        OV::log::print(1, "%s: Can't send message", "ovprivhelper_hello");
        lock.unlock();
        delete c;
        return nullptr;
    }
    int32_t err = -1;
    int32_t status = receive_reply<int32_t>(c, kHelloTimeout, &err);
    if (status != 0) {
        OV::log::print(1, "%s: Bad status: %d", "ovprivhelper_hello", status);
        lock.unlock();
        delete c;
        return nullptr;
    }
    return c;
}

// Deletes the connection whether or not the exchange succeeds, so the caller must not use it
// again. The reply is awaited, but its content is ignored.
void ovprivhelper_shutdown(ovprivhelper_connection* connection)
{
    if (!connection)
        return;
    if (state().started) {
        // The guard's block ends before the delete, so the mutex is free when it is destroyed.
        std::lock_guard<std::mutex> lock(connection->lock);
        if (!ovprivhelper_send_msg(connection, kHelloTimeout, MSG_SHUTDOWN, 0)) {
            OV::log::print(1, "%s: Can't send message", "ovprivhelper_shutdown");
        } else {
            int32_t err = 0;
            (void)receive_reply<int32_t>(connection, kHelloTimeout, &err);
        }
    }
    delete connection;
}

int32_t ovprivhelper_dev_block_size(ovprivhelper_connection* connection, const char* path)
{
    static const char* fn = "ovprivhelper_dev_block_size";
    if (!connection) {
        OV::log::print(1, "%s: invalid argument", fn);
        return -1;
    }
    std::lock_guard<std::mutex> lock(connection->lock);
    if (!ovprivhelper_send_msg(connection, kSizeTimeout, MSG_BLOCK_SIZE, OV::MsgPack::kString, path, 0)) {
        OV::log::print(1, "%s: Can't send message", fn);
        errno = HELPER_ERR_TRANSPORT;
        return -1;
    }
    int32_t err = -1;
    int32_t value = receive_reply<int32_t>(connection, kSizeTimeout, &err);
    // Set on success too, so callers have to check the value first; a reply that did not arrive
    // leaves -1 in errno.
    errno = err;
    return value;
}

// The same exchange as for the block size but with a 64-bit value, as a count can outgrow 32 bits:
// 2 TiB in 512-byte blocks makes 4294967296.
int64_t ovprivhelper_dev_block_count(ovprivhelper_connection* connection, const char* path)
{
    static const char* fn = "ovprivhelper_dev_block_count";
    if (!connection) {
        OV::log::print(1, "%s: invalid argument", fn);
        return -1;
    }
    std::lock_guard<std::mutex> lock(connection->lock);
    if (!ovprivhelper_send_msg(connection, kSizeTimeout, MSG_BLOCK_COUNT, OV::MsgPack::kString, path, 0)) {
        OV::log::print(1, "%s: Can't send message", fn);
        errno = HELPER_ERR_TRANSPORT;
        return -1;
    }
    int32_t err = -1;
    int64_t value = receive_reply<int64_t>(connection, kSizeTimeout, &err);
    errno = err;
    return value;
}

int ovprivhelper_fd_open_(ovprivhelper_connection* connection, const char* path, int flags, uint16_t mode,
                          uint8_t wantDescriptor)
{
    static const char* fn = "ovprivhelper_fd_open_";
    if (!connection) {
        OV::log::print(1, "%s: invalid argument", fn);
        return -1;
    }
    std::lock_guard<std::mutex> lock(connection->lock);
    if (!ovprivhelper_send_msg(connection, kOpenTimeout, MSG_FD_OPEN, OV::MsgPack::kString, path,
                               OV::MsgPack::kInt32, int32_t{flags}, OV::MsgPack::kUInt16, int{mode},
                               OV::MsgPack::kMessageId, int{wantDescriptor}, 0)) {
        OV::log::print(1, "%s: Can't send message", fn);
        errno = HELPER_ERR_TRANSPORT;
        return -1;
    }
    int32_t err = -1;
    int32_t result = receive_reply<int32_t>(connection, kOpenTimeout, &err);
    // No descriptor is waited for after a failed open or when none was asked for; the helper's own
    // result goes back instead.
    if (result == -1 || wantDescriptor != 1) {
        errno = err;
        return result;
    }
    // The descriptor handed out is the one received here, not result, and the caller has to close
    // it.
    int fd = -1;
    if (!connection->socket.receiveFileDescriptor(fd)) {
        int e = connection->socket.lastError();
        OV::log::print(1, "%s: Can't receive file descriptor: %s (%d)", fn, errtext(e), e);
        errno = HELPER_ERR_TRANSPORT;
        return -1;
    }
    errno = err;
    return fd;
}

int ovprivhelper_open(const char* path, int flags, mode_t mode)
{
    ovprivhelper_connection* c = ovprivhelper_hello();
    if (!c) {
        errno = HELPER_ERR_TRANSPORT;
        return -1;
    }
    int fd = ovprivhelper_fd_open_(c, path, flags, static_cast<uint16_t>(mode), 1);
    // The shutdown exchanges messages of its own and may change errno, so the value from the open
    // is kept and put back.
    int err = errno;
    ovprivhelper_shutdown(c);
    errno = err;
    return fd;
}

void ovprivhelper_stop()
{
    ClientState& s = state();
    if (!s.started)
        return;
    ovprivhelper_connection* c = ovprivhelper_hello();
    if (c && s.started) {
        std::unique_lock<std::mutex> lock(c->lock);
        if (ovprivhelper_send_msg(c, kStopTimeout, MSG_STOP, 0)) {
            // ovprivhelper_shutdown locks the mutex itself, so it has to be released first;
            // started stays true until after that call because the shutdown message depends on it.
            lock.unlock();
            ovprivhelper_shutdown(c);
            s.started = false;
            // The helper accepted the stop message for sending, so it is given time to end by
            // itself and no signal follows.
            reap_helper(s.pid);
            return;
        }
        OV::log::print(1, "%s: Can't send message", "ovprivhelper_kill");
        lock.unlock();
        ovprivhelper_shutdown(c);
    } else if (c) {
        ovprivhelper_shutdown(c);
    }
    // The helper is ended by the process number this client started it
    // with, never by a name that another program may carry too.
    OV::log::print(1, "%s: Can't send message, killing \"%s\"", "ovprivhelper_stop", s.helperName);
    // Also reached when no connection came about, after the hello has used up its tries.
    kill_helper(s.pid);
    s.started = false;
}
