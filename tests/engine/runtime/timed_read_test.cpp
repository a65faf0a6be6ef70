#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "engine/runtime/timed_read.h"

namespace {
double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

TEST(TimedRead, ReadsAFileWithinItsLimit)
{
    char tmpl[] = "/tmp/lu-aio-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/data";
    std::ofstream(path, std::ios::binary) << "0123456789";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    char buf[8] = {};
    EXPECT_EQ(aio_pread_5s(fd, buf, 4, 3, nullptr), 4);
    EXPECT_EQ(std::string(buf, 4), "3456");
    // A read past the end gives what is there.
    EXPECT_EQ(aio_pread_10s(fd, buf, 8, 8, nullptr), 2);
    EXPECT_EQ(std::string(buf, 2), "89");

    errno = 0;
    EXPECT_EQ(aio_pread_timed(fd, buf, 4, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    const timespec bad{1, 2000000000L};
    EXPECT_EQ(aio_pread_timed(fd, buf, 4, 0, &bad, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    EXPECT_EQ(aio_pread_5s(-1, buf, 4, 0, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(aio_close(fd), 0);
    std::filesystem::remove_all(dir);
}

TEST(TimedRead, AHangingReadTimesOutAndIsCollectedLater)
{
    // A pipe nobody writes to stands in for a card that hangs.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    char buf[4] = {'x', 'x', 'x', 'x'};
    const timespec limit{1, 0};
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(aio_pread_timed(p[0], buf, 4, 0, &limit, nullptr), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_EQ(std::string(buf, 4), "xxxx");

    // aio_close waits until the abandoned read has ended and been collected.
    std::thread writer([&] {
        usleep(1500000);
        ASSERT_EQ(write(p[1], "late", 4), 4);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(aio_close(p[0]), 0);
    EXPECT_GE(seconds_since(start), 1.4);
    writer.join();
    close(p[1]);
    EXPECT_EQ(std::string(buf, 4), "xxxx");  // the late bytes went to the request's own buffer
}
