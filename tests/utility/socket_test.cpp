/*
 * Drives Socket against a real Unix-domain listener in a temporary folder, with the test playing
 * the peer. The fixture opens the listener, connect() links a Socket to it and keeps the accepted
 * end in peer_, and the tests write raw bytes or descriptors to that end or close it. A test that
 * closes peer_ itself must set it to -1, or TearDown would close the same number again. Captured
 * log lines and descriptor counts show effects that return values do not.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "utility/console_log.h"
#include "utility/fd_passing.h"
#include "utility/socket.h"

namespace lg = orvane::log;
using orvane::Buffer;
using orvane::Socket;

namespace {

// Counts the entries of /proc/self/fd, skipping "." and "..". Comparing two counts reveals
// descriptors left open in between.
int open_descriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the listing's own descriptor
}

struct Recorder : lg::logger {
    std::vector<std::pair<int, std::string>> lines;
    void log(int level, const char* fmt, const lg::Args& args) override
    {
        // The message is formatted at once and stored with its level, so tests can search the
        // finished text later.
        lines.emplace_back(level, lg::format_args(fmt, args));
    }
    void set_level(int) override {}
};

// Captures the console log for the lifetime of the object.
struct LogCapture {
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    LogCapture() { lg::global_logger = rec; }
    // The destructor leaves no logger instead of putting the earlier one back, so two captures
    // must not overlap.
    ~LogCapture() { lg::global_logger.reset(); }
    // Looks for a line that contains the text. A negative level matches lines of every level.
    bool has(const std::string& text, int level = -1) const
    {
        for (const auto& [l, s] : rec->lines)
            if (s.find(text) != std::string::npos && (level < 0 || l == level))
                return true;
        return false;
    }
    int count(const std::string& text) const
    {
        int n = 0;
        for (const auto& line : rec->lines)
            n += line.second.find(text) != std::string::npos;
        return n;
    }
};

// A real listening socket in a private folder, with one connected client.
class SocketTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/lu-sock-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/server.sock";
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The path has 31 characters, well within sun_path, so the unchecked copy fits.
        std::strcpy(a.sun_path, path_.c_str());
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener_, 4), 0);
    }
    void TearDown() override
    {
        if (peer_ >= 0)
            close(peer_);
        close(listener_);
        std::filesystem::remove_all(dir_);
    }
    void connect(Socket& s)
    {
        // The kernel completes a connection to a listening socket before accept is called, so one
        // thread can play both sides.
        ASSERT_TRUE(s.connectToServerAtPath(path_));
        peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer_, 0);
    }
    void peer_send(const void* data, size_t n) { ASSERT_EQ(send(peer_, data, n, MSG_NOSIGNAL), ssize_t(n)); }
    void peer_send_length(uint32_t n) { peer_send(&n, sizeof n); }

    std::string dir_, path_;
    int listener_ = -1;
    int peer_ = -1;
};

// Sends a one-byte message carrying the given descriptors.
ssize_t send_fds(int sock, const std::vector<int>& fds)
{
    char byte = 'F';
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // CMSG_SPACE includes the padding after the descriptors and sizes the buffer, while cmsg_len
    // below takes CMSG_LEN, which leaves that padding out.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    // Without descriptors the control fields stay empty and only the byte is sent. The byte is
    // needed because a stream socket carries descriptors only along with real data.
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    return sendmsg(sock, &msg, MSG_NOSIGNAL);
}

}  // namespace

TEST_F(SocketTest, MessagesTravelWithAHostOrderLength)
{
    Socket s;
    connect(s);
    ASSERT_TRUE(s.sendMessage("hello", 5, nullptr));
    unsigned char wire[16];
    // The message is 4 length bytes plus 5 of payload. The buffer has room for 16, so extra bytes
    // would show, and MSG_DONTWAIT keeps missing ones from blocking the test.
    ASSERT_EQ(recv(peer_, wire, sizeof wire, MSG_WAITALL | MSG_DONTWAIT), 9);
    uint32_t length;
    std::memcpy(&length, wire, 4);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wire) + 4, 5), "hello");

    Buffer out("abc", 3);
    ASSERT_TRUE(s.sendMessage(out, nullptr));
    ASSERT_EQ(recv(peer_, wire, sizeof wire, MSG_DONTWAIT), 7);

    std::string big(100000, 'x');
    peer_send_length(uint32_t(big.size()));
    // The payload may not fit the socket buffer, so sending it from this thread could block before
    // anyone reads.
    std::thread t([&] { peer_send(big.data(), big.size()); });
    Buffer in;
    timeval tv{5, 0};
    EXPECT_TRUE(s.receiveMessage(in, &tv));
    t.join();
    EXPECT_EQ(in.length(), big.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in.data()), in.length()), big);
    EXPECT_EQ(s.lastError(), 0);

    // Refused sends touch nothing.
    const struct {
        const void* data;
        // 1 << 32 is the first length that the 32-bit prefix cannot hold. It must be refused
        // before the data is read, since "x" is far shorter.
        size_t length;
    } bad[] = {{nullptr, 5}, {"x", 0}, {"x", size_t(1) << 32}};
    for (const auto& b : bad) {
        EXPECT_FALSE(s.sendMessage(b.data, b.length, nullptr));
        EXPECT_EQ(s.lastError(), EINVAL);
    }
    // An empty wire shows that the refused sends did not even write a length.
    EXPECT_EQ(recv(peer_, wire, sizeof wire, MSG_DONTWAIT), -1);
}

TEST_F(SocketTest, MalformedMessagesFailWithTheirErrors)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> wire;  // sent by the peer before it closes
        int error;
        const char* log;
    };
    // Copies the value in host byte order, the same form in which the socket expects the length.
    auto le = [](uint32_t v) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    // This message announces 10 bytes but brings only 3, so the peer's close comes in the middle
    // of the payload.
    std::vector<uint8_t> truncated = le(10);
    truncated.insert(truncated.end(), {'a', 'b', 'c'});
    const Case cases[] = {
        {"zero length", le(0), EIO, "receiveMessage: zero message size"},
        {"half a length", {5, 0}, ESHUTDOWN, "recv_full: recv'd 0"},
        {"nothing", {}, ESHUTDOWN, "receiveMessage: recv() returned 0"},
        {"short payload", truncated, ESHUTDOWN, "receiveMessage: receving message returned 0"},
        {"hostile length", le(0xFFFFFFF0u), EMSGSIZE, "receiveMessage: message size 4294967280 exceeds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Socket s;
        connect(s);
        if (!c.wire.empty())
            peer_send(c.wire.data(), c.wire.size());
        // Bytes already sent stay readable after the close. The receiver gets them first and then
        // sees the end of the stream, so no timeout is needed.
        close(peer_);
        peer_ = -1;
        LogCapture log;
        Buffer b;
        EXPECT_FALSE(s.receiveMessage(b, nullptr));
        EXPECT_EQ(s.lastError(), c.error);
        EXPECT_TRUE(log.has(c.log, 1));
        // The bound of 16 leaves room for the 10 bytes that the short payload announces.
        EXPECT_LE(b.capacity(), 16u);  // nothing allocated for a refused length
    }
}

TEST_F(SocketTest, SlowPeersSucceedSilentPeersTimeOut)
{
    Socket s;
    connect(s);
    timeval second{1, 0};
    peer_send_length(3);
    // Each byte comes 0.9 seconds after the one before, 2.7 seconds in all. Success shows that the
    // one-second timeout does not limit the whole message.
    std::thread slow([&] {
        for (char c : std::string("abc")) {
            usleep(900000);
            send(peer_, &c, 1, MSG_NOSIGNAL);
        }
    });
    Buffer b;
    EXPECT_TRUE(s.receiveMessage(b, &second));
    slow.join();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), b.length()), "abc");

    LogCapture log;
    EXPECT_FALSE(s.receiveMessage(b, &second));
    EXPECT_EQ(s.lastError(), EAGAIN);
    // There are three tries, and only the first two announce another. The silent peer is thus
    // given up after about 3 seconds.
    EXPECT_EQ(log.count("trying again"), 2);
    EXPECT_TRUE(log.has("recv_full: recv timed out (11), trying again (1/3)", 2));
    EXPECT_TRUE(log.has("recv_full: recv timed out (11) after 3 tries", 1));
    EXPECT_TRUE(log.has("receiveMessage: recv() failed, errno=11", 1));
}

TEST_F(SocketTest, SendingToAClosedPeerFailsWithoutSignal)
{
    Socket s;
    connect(s);
    close(peer_);
    peer_ = -1;
    // Without MSG_NOSIGNAL the test program would die of SIGPIPE here.
    EXPECT_FALSE(s.sendMessage("hello", 5, nullptr));
    EXPECT_EQ(s.lastError(), EPIPE);
}

TEST_F(SocketTest, ConnectingAndClosing)
{
    int before = open_descriptors();
    {
        Socket s;
        for (int i = 0; i < 10; ++i)
            EXPECT_FALSE(s.connectToServerAtPath(dir_ + "/missing.sock"));
        EXPECT_EQ(s.lastError(), ENOENT);
        // Ten failed attempts may hold at most one descriptor together, so a failure must not
        // leave a new one open each time.
        EXPECT_LE(open_descriptors(), before + 1);
        // A later attempt on the same object can still succeed.
        connect(s);
        EXPECT_TRUE(s.close());
        // Closing an already closed socket also succeeds and leaves no error behind.
        EXPECT_TRUE(s.close());
        EXPECT_EQ(s.lastError(), 0);
        // The accepted end is closed here so that the count after the block covers the Socket
        // alone.
        close(peer_);
        peer_ = -1;
    }
    EXPECT_EQ(open_descriptors(), before);

    // A path the address cannot hold is refused rather than cut.
    std::string longPath = dir_ + "/" + std::string(120, 'p');
    Socket s;
    LogCapture log;
    EXPECT_FALSE(s.connectToServerAtPath(longPath));
    EXPECT_EQ(s.lastError(), ENAMETOOLONG);
    // The explicit length of 8 keeps the zero byte in the string. As a C string the path would end
    // at "/tmp/a" and name another file.
    EXPECT_FALSE(s.connectToServerAtPath(std::string("/tmp/a\0b", 8)));
    EXPECT_EQ(s.lastError(), EINVAL);
}

TEST_F(SocketTest, DescriptorsArriveOpenAndCloseOnExec)
{
    Socket s;
    connect(s);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(send_fds(peer_, {p[1]}), 1);
    // The message holds its own reference to the pipe end, so the sender may close its copy before
    // the receiver takes the descriptor.
    close(p[1]);
    int fd = -1;
    ASSERT_TRUE(s.receiveFileDescriptor(fd));
    // pipe() sets no close-on-exec flag, so the flag must come from the receiving side.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(write(fd, "ok", 2), 2);
    close(fd);
    char got[3] = {};
    EXPECT_EQ(read(p[0], got, 2), 2);
    EXPECT_STREQ(got, "ok");
    close(p[0]);

    // A message without a descriptor, then one with two: both refused, and
    // neither leaves a descriptor behind.
    int before = open_descriptors();
    ASSERT_EQ(send_fds(peer_, {}), 1);
    // The marker value shows that a failed receive leaves the caller's variable untouched.
    fd = 1234;
    EXPECT_FALSE(s.receiveFileDescriptor(fd));
    EXPECT_EQ(fd, 1234);
    EXPECT_EQ(s.lastError(), EBADMSG);

    int q[2];
    ASSERT_EQ(pipe(q), 0);
    // One message carries three descriptors. Once the local copies are closed, a higher count
    // below can only come from received descriptors that were not closed.
    ASSERT_EQ(send_fds(peer_, {q[0], q[1], q[0]}), 1);
    close(q[0]);
    close(q[1]);
    int out = 7;
    // Unlike receiveFileDescriptor(), recv_fd() overwrites its output with -1 when it fails.
    EXPECT_EQ(recv_fd(-1, &out), -1);  // not a socket
    EXPECT_EQ(out, -1);
    EXPECT_FALSE(s.receiveFileDescriptor(fd));
    EXPECT_EQ(open_descriptors(), before);

    // The peer went away.
    close(peer_);
    peer_ = -1;
    EXPECT_FALSE(s.receiveFileDescriptor(fd));
    EXPECT_EQ(s.lastError(), ESHUTDOWN);
}

TEST_F(SocketTest, ReconnectingKeepsTheTimeoutsInForce)
{
    Socket s;
    connect(s);
    timeval second{1, 0};
    peer_send_length(1);
    peer_send("x", 1);
    Buffer b;
    ASSERT_TRUE(s.receiveMessage(b, &second));
    close(peer_);
    peer_ = -1;

    // The same time-out on a new connection makes no new setsockopt call, so
    // the new descriptor must already carry it: a silent peer times out
    // instead of blocking until the watchdog closes it.
    connect(s);
    int peer = peer_;
    std::promise<void> done;
    // Six seconds is longer than three tries of one second, so the watchdog acts only if the
    // timeout is missing. It uses shutdown(), which ends the blocked read but leaves the
    // descriptor for TearDown to close.
    std::thread watchdog([peer, finished = done.get_future()] {
        if (finished.wait_for(std::chrono::seconds(6)) == std::future_status::timeout)
            shutdown(peer, SHUT_RDWR);
    });
    LogCapture log;
    EXPECT_FALSE(s.receiveMessage(b, &second));
    // If the watchdog had ended the wait, the error would be ESHUTDOWN, so EAGAIN proves that the
    // timeout was in force.
    EXPECT_EQ(s.lastError(), EAGAIN);
    // This must come before join(), which would otherwise wait out the rest of the six seconds.
    done.set_value();
    watchdog.join();
}
