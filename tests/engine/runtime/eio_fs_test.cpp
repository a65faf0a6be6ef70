// The damaged-card fixture itself: what other tests build on.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "eio_mount.h"
#include "test_support.h"
#include "need.h"

TEST(EioMount, ServesTheImageAndFailsEveryReadTouchingABadSector)
{
    lutest::TempDir dir;
    std::string bytes(64 * 1024 + 100, '\0');  // ends inside a sector
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 512);
    lutest::write_file(dir / "card.img", bytes);

    lutest::EioMount card(dir / "card.img", dir / "mnt", {{10, 2}, {40, 1}});
    LUTEST_NEED(card);
    EXPECT_EQ(card.path(), dir / "mnt/card.img");

    int fd = ::open(card.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const struct {
        off_t at;
        size_t len;
        bool fails;
    } cases[] = {
        {0, 10 * 512, false},         // up to the first bad sector
        {9 * 512, 1024, true},        // into it
        {11 * 512 + 511, 1, true},    // its last byte
        {12 * 512, 28 * 512, false},  // between the runs
        {39 * 512, 3 * 512, true},    // over the single bad sector
        {64 * 1024, 4096, false},     // the partial last sector: a short read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        std::string got(c.len, '\0');
        errno = 0;
        ssize_t n = ::pread(fd, got.data(), c.len, c.at);
        if (c.fails) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, EIO);
        } else {
            const size_t want = std::min(c.len, bytes.size() - static_cast<size_t>(c.at));
            ASSERT_EQ(n, static_cast<ssize_t>(want));
            EXPECT_EQ(got.substr(0, want), bytes.substr(static_cast<size_t>(c.at), want));
        }
    }
    EXPECT_EQ(::open((dir / "mnt/card.img").c_str(), O_WRONLY), -1) << "served read-only";
    ::close(fd);
    EXPECT_TRUE(card.unmount());
    EXPECT_EQ(card.reads(), 6u);
    EXPECT_EQ(card.failed_reads(), 3u);
    EXPECT_FALSE(lutest::read_file(dir / "card.img").empty());
    EXPECT_NE(lutest::run({"mountpoint", "-q", dir / "mnt"}), 0) << "unmounted";
}
