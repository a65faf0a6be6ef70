// Raw disks over loop devices and over files that are no devices.
#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

#include "engine/media/raw_disk.h"
#include "loop_device.h"
#include "test_support.h"

using orvane::ByteStream;
using orvane::ByteStreamRawDisk;
using orvane::RawDisk;

namespace {

// Attaches the file to the first free loop device and detaches it when the object dies. Without
// root, or when losetup fails, device stays empty, and the tests take that as their cue to skip.
struct Loop {
    std::string device;
    explicit Loop(const std::string& file)
    {
        std::string out;
        if (geteuid() == 0 && lutest::run({"losetup", "-f", "--show", file}, &out) == 0) {
            // losetup prints the device path with a line feed after it, which would otherwise
            // become part of the name passed to open.
            while (!out.empty() && out.back() == '\n')
                out.pop_back();
            device = out;
        }
    }
    ~Loop()
    {
        if (!device.empty())
            lutest::run({"losetup", "-d", device});
    }
};

// 64 KiB whose byte i is i mod 251.
std::string pattern()
{
    // 512 is no multiple of 251, so neighbouring blocks differ: block 0 starts with 0, block 1
    // with 10 and block 2 with 20. A read from the wrong block therefore shows up.
    std::string s(65536, '\0');
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char>(i % 251);
    return s;
}

}  // namespace

TEST(RawDisk, PathsNamingDisksBecomeRawNodes)
{
    struct Case {
        const char* given;
        // A bare name starting with "disk" gains "/dev/r". A name that is already a path, or too
        // short to hold that prefix, is kept as given.
        const char* path;
    } cases[] = {{"disk3", "/dev/rdisk3"}, {"disk2s1", "/dev/rdisk2s1"}, {"/dev/disk3", "/dev/disk3"}, {"dis", "dis"}};
    for (const auto& c : cases)
        EXPECT_EQ(RawDisk(c.given).path(), c.path);
}

TEST(RawDisk, AFileIsNoDeviceAndAClosedDiskRefusesWork)
{
    lutest::TempDir dir;
    std::string file = dir / "plain";
    lutest::write_file(file, pattern());
    RawDisk disk(file);
    EXPECT_FALSE(disk.openRead());
    EXPECT_EQ(disk.lastError(), EINVAL);
    // Closing a disk that never opened succeeds and resets the error to 0, so the EINVAL expected
    // below must come from the read itself.
    EXPECT_TRUE(disk.close());
    EXPECT_EQ(disk.lastError(), 0);

    char buf[16];
    // The refusal is recorded in the disk's own lastError; errno stays 0, since no system call is
    // expected to fail here.
    errno = 0;
    EXPECT_EQ(disk.read(buf, sizeof buf, 0), -1);
    EXPECT_EQ(disk.lastError(), EINVAL);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(disk.write(buf, sizeof buf, 0), -1);
    EXPECT_FALSE(disk.setNoCache());
    EXPECT_FALSE(disk.fullSync());
    EXPECT_EQ(disk.lastError(), EINVAL);

    RawDisk missing(dir / "missing");
    EXPECT_FALSE(missing.openRead());
    EXPECT_EQ(missing.lastError(), ENOENT);

    // The stream reports the same refusal as an error object, with the errno value as its code.
    auto stream = std::make_shared<ByteStreamRawDisk>(file);
    EXPECT_FALSE(stream->open(ByteStream::Read));
    ASSERT_TRUE(stream->lastError());
    EXPECT_EQ(stream->lastError()->domain(), "OV::SYSTEM");
    EXPECT_EQ(stream->lastError()->code(), EINVAL);
}

TEST(RawDisk, LoopDeviceReadsWritesAndMeasures)
{
    lutest::TempDir dir;
    std::string image = dir / "image";
    lutest::write_file(image, pattern());
    // Declared after the TempDir and so destroyed before it: the device is detached while the
    // image file still exists.
    Loop loop(image);
    if (loop.device.empty())
        GTEST_SKIP() << "no loop device can be attached here";

    RawDisk disk(loop.device);
    ASSERT_TRUE(disk.openReadWrite()) << disk.lastError();
    EXPECT_EQ(disk.lastError(), 0);
    EXPECT_EQ(disk.blockSize(), 512u);
    // 65536 bytes / 512 bytes a block = 128 blocks.
    EXPECT_EQ(disk.blockCount(), 128u);
    EXPECT_EQ(disk.size(), 65536u);
    EXPECT_GT(disk.maxTransferSize(), 0u);

    char buf[512];
    EXPECT_EQ(disk.read(buf, sizeof buf, 1024), 512);
    EXPECT_EQ(std::string(buf, 512), pattern().substr(1024, 512));
    // Offsets are in bytes. This block starts with 2048 mod 251 = 40 and the one read before with
    // 20, so stale data in buf would not pass.
    EXPECT_EQ(disk.readWithShortTimeout(buf, sizeof buf, 2048, nullptr), 512);
    EXPECT_EQ(std::string(buf, 512), pattern().substr(2048, 512));
    std::string block(512, 'W');
    // Byte 512 is block 1, which no read above has touched.
    EXPECT_EQ(disk.write(block.data(), block.size(), 512), 512);
    EXPECT_TRUE(disk.fullSync());
    EXPECT_EQ(disk.read(buf, sizeof buf, 512), 512);
    EXPECT_EQ(std::string(buf, 512), block);
    // Opening again closes the old descriptor first.
    EXPECT_TRUE(disk.openRead());
    EXPECT_TRUE(disk.close());
}

TEST(RawDisk, StreamOverALoopDevice)
{
    lutest::TempDir dir;
    std::string image = dir / "image";
    lutest::write_file(image, pattern());
    Loop loop(image);
    if (loop.device.empty())
        GTEST_SKIP() << "no loop device can be attached here";

    auto stream = std::make_shared<ByteStreamRawDisk>(loop.device);
    ASSERT_TRUE(stream->open(ByteStream::Read));
    EXPECT_EQ(stream->length(), 65536u);
    EXPECT_EQ(stream->blockSize(), 512u);
    // An unaligned read goes through whole blocks.
    char buf[100];
    // Bytes 10 to 109 lie inside block 0, while the read at 1000 ends at byte 1099 and so crosses
    // from block 1 into block 2 at 1024.
    EXPECT_EQ(stream->readAt(10, buf, sizeof buf), 100);
    EXPECT_EQ(std::string(buf, 100), pattern().substr(10, 100));
    EXPECT_EQ(stream->readAt(1000, buf, sizeof buf), 100);
    EXPECT_EQ(std::string(buf, 100), pattern().substr(1000, 100));
    // The end itself is a valid position; one byte beyond it is not.
    EXPECT_TRUE(stream->seek(65536));
    EXPECT_FALSE(stream->seek(65537));

    // Append opens the device for writing only.
    auto append = std::make_shared<ByteStreamRawDisk>(loop.device);
    ASSERT_TRUE(append->open(ByteStream::Append));
    EXPECT_EQ(append->rawDisk().read(buf, 100, 0), -1);
    EXPECT_EQ(append->rawDisk().lastError(), EBADF);
}
