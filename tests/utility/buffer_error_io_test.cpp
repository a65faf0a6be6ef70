/*
 * Checks three small utilities against real system behaviour: a byte buffer whose length and
 * capacity are separate, an error object built from an errno value, and I/O wrappers that keep the
 * conventions of the system calls. The buffer cases run in sequence on the same object, so each
 * expected text builds on the calls before it. The I/O case blocks a second thread in a receive,
 * interrupts it with a signal and only then sends the byte it waits for.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "utility/buffer.h"
#include "utility/error.h"
#include "utility/io.h"

using orvane::Buffer;

namespace {
std::string text(const Buffer& b)
{
    return std::string(reinterpret_cast<const char*>(b.data()), b.length());
}
}  // namespace

TEST(Buffer, ResizeKeepsOldBytesAndZeroFillsNewStorage)
{
    Buffer b("0123456789", 10);
    // Shrinking lowers the length but leaves the bytes in storage, so growing back to 10 brings
    // "23456789" back. Only growth past the old storage, here bytes 10 and 11, is zero-filled.
    b.resize(2);
    EXPECT_EQ(text(b), "01");
    b.resize(10);
    EXPECT_EQ(text(b), "0123456789");
    b.resize(12);
    EXPECT_EQ(b.data()[10], 0);
    EXPECT_EQ(b.data()[11], 0);

    Buffer shrunk("abcdef", 6);
    shrunk.resize(3);
    // A copy takes storage for the current length: 3 bytes here, not the 6 the source was built
    // with.
    Buffer copy(shrunk);
    EXPECT_EQ(copy.capacity(), 3u);
    EXPECT_EQ(text(copy), "abc");
}

TEST(Buffer, ReplaceReadAppend)
{
    Buffer b("abcdefg", 7);
    EXPECT_TRUE(b.replace(2, 3, "XY", 2));
    EXPECT_EQ(text(b), "abXYfg");
    Buffer c("abcdefg", 7);
    EXPECT_TRUE(c.replace(7, 0, "hi", 2));
    EXPECT_EQ(text(c), "abcdefghi");
    // Offset 5 plus 5 removed bytes passes the length of 9, so the call is refused and the text
    // stays whole.
    EXPECT_FALSE(c.replace(5, 5, "zz", 2));
    EXPECT_FALSE(c.replace(0, 1, "zz", 0));
    EXPECT_FALSE(c.replace(0, 1, nullptr, 2));
    EXPECT_EQ(text(c), "abcdefghi");
    EXPECT_TRUE(c.replace(1, 1, "1234", 4));  // grows in the middle
    EXPECT_EQ(text(c), "a1234cdefghi");
    // The tail moves left by one here, so the source "cd" must survive the move that overlaps it.
    EXPECT_TRUE(c.replace(0, 3, c.data() + 5, 2));  // source inside the buffer
    EXPECT_EQ(text(c), "cd34cdefghi");

    Buffer r("abcdefg", 7);
    char dst[8] = {};
    EXPECT_EQ(r.read(7, 4, dst), 0u);
    EXPECT_EQ(r.read(5, 4, dst), 2u);
    EXPECT_EQ(std::string(dst, 2), "fg");
    EXPECT_EQ(r.read(0, 1, nullptr), 0u);

    r.append(r);
    EXPECT_EQ(text(r), "abcdefg");
    r.append(Buffer());
    r.append("h", 1);
    EXPECT_EQ(text(r), "abcdefgh");

    Buffer moved(std::move(r));
    EXPECT_EQ(r.length(), 0u);
    EXPECT_EQ(text(moved), "abcdefgh");
}

TEST(Error, FromErrnoKeepsErrno)
{
    errno = ENOENT;
    auto e = orvane::Error::fromErrno(EACCES);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(e->domain(), "OV::SYSTEM");
    EXPECT_EQ(e->code(), 13);
    EXPECT_EQ(e->message().str(), std::string(strerror(EACCES)));
    EXPECT_TRUE(e->userInfo().empty());

    std::shared_ptr<orvane::Error> out = e;
    orvane::set_error(nullptr, orvane::Error::fromErrno(EIO));  // no out-parameter: nothing happens
    EXPECT_EQ(out, e);
}

namespace {
void on_signal(int) {}
}  // namespace

TEST(Io, RecvIsReissuedAfterSignalAndReportsEagain)
{
    // A handler without SA_RESTART makes the blocking recv fail with EINTR.
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    char got = 0;
    ssize_t n = -2;
    std::thread t([&] {
        n = ov_recv(sv[0], &got, 1, 0);
    });
    // The first pause lets the thread block in the receive, the second lets the signal interrupt
    // it before data exists.
    usleep(100000);
    pthread_kill(t.native_handle(), SIGUSR1);
    usleep(100000);
    ASSERT_EQ(ov_write(sv[1], "x", 1), 1);
    t.join();
    EXPECT_EQ(n, 1);
    EXPECT_EQ(got, 'x');

    errno = 0;
    EXPECT_EQ(ov_recv(sv[0], &got, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);

    // pread on a pipe fails with ESPIPE and is not retried into success.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(ov_pread(p[0], &got, 1, 0), -1);
    EXPECT_EQ(errno, ESPIPE);
    close(p[0]);
    close(p[1]);
    close(sv[0]);
    close(sv[1]);
    sigaction(SIGUSR1, &old, nullptr);
}
