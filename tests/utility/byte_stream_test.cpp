/*
 * Exercises the stream base class through three kinds of storage: a memory buffer, a file, and a
 * recording fake that accepts only whole units. The public calls check mode and bounds, then hand
 * the work to the storage, and the base keeps one position that plain and positioned calls share.
 * With an alignment of 512 the base reads whole units into a bounce buffer and copies out the part
 * asked for. The fake logs the seeks and reads it receives, so the tests can check the traffic as
 * well as the data.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "utility/buffer.h"
#include "utility/byte_stream.h"

using orvane::Buffer;
using orvane::ByteStream;
using orvane::ByteStreamBuffer;
using orvane::ByteStreamFile;

namespace {

std::string text(const Buffer& b)
{
    return std::string(reinterpret_cast<const char*>(b.data()), b.length());
}

// Sector-only storage that records every call the base makes of it.
class RecordingStream : public ByteStream {
public:
    RecordingStream(size_t size, uint32_t alignment) : data(size), alignment(alignment)
    {
        // Multiplying by 7 alone would repeat every 256 bytes. Adding i / 256 makes the units
        // differ (byte 0 is 0, byte 512 is 2), so data taken from the wrong unit shows up in a
        // comparison.
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }

    std::vector<uint8_t> data;
    uint32_t alignment;
    uint64_t pos = 0;
    std::vector<uint64_t> seeks;
    std::vector<std::pair<uint64_t, size_t>> reads;  // position, count
    int failReadNumber = -1;                          // 0-based read that fails

protected:
    uint64_t _length() override { return data.size(); }
    uint32_t _alignment() override { return alignment; }
    bool _seek(uint64_t p) override
    {
        // Logged before the range check, so a refused seek is counted too.
        seeks.push_back(p);
        if (p > data.size())
            return false;
        pos = p;
        return true;
    }
    int64_t _read(void* dst, size_t count) override
    {
        reads.emplace_back(pos, count);
        // The read has already been logged, so its index is the size minus one: with
        // failReadNumber 2 the third read fails. A failing read leaves pos where it was.
        if (failReadNumber >= 0 && reads.size() == static_cast<size_t>(failReadNumber) + 1)
            return -1;
        size_t n = pos >= data.size() ? 0 : std::min(count, data.size() - pos);
        std::memcpy(dst, data.data() + pos, n);
        pos += n;
        return static_cast<int64_t>(n);
    }
};

class ByteStreamFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/lumiret-bs-XXXXXX";
        // mkdtemp writes the final name into the array, which is why the template is a local array
        // and is copied to dir afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

}  // namespace

TEST(ByteStreamBuffer, SeekAndReadBounds)
{
    Buffer b("0123456789", 10);
    ByteStreamBuffer s(&b, ByteStream::Read);
    ASSERT_TRUE(s.isOpen());
    EXPECT_FALSE(s.open(ByteStream::Read));  // already open
    // The end itself is a valid position and a read there gives 0. One byte further is refused,
    // and a positioned read from there gives -1 instead of 0.
    EXPECT_TRUE(s.seek(10));
    EXPECT_FALSE(s.seek(11));
    char out[4];
    EXPECT_EQ(s.read(out, 4), 0);
    // Only bytes 8 and 9 are left, so the count is cut to 2. The positioned read also moves the
    // shared position, to 8 + 2 = 10.
    EXPECT_EQ(s.readAt(8, out, 4), 2);
    EXPECT_EQ(std::string(out, 2), "89");
    EXPECT_EQ(s.position(), 10u);
    EXPECT_EQ(s.readAt(11, out, 1), -1);
}

TEST(ByteStreamBuffer, ModesRefuseTheWrongDirection)
{
    Buffer b("0123456789", 10);
    char out[4];
    ByteStreamBuffer reader(&b, ByteStream::Read);
    EXPECT_EQ(reader.write("xx", 2), -1);

    ByteStreamBuffer writer(&b, ByteStream::Write);
    EXPECT_EQ(writer.read(out, 2), -1);
    // A write of zero bytes counts as a refusal, not as a success that wrote nothing.
    EXPECT_EQ(writer.write("ab", 0), -1);

    ByteStreamBuffer appender(&b, ByteStream::Append);
    // Append mode refuses seeking and both kinds of read.
    EXPECT_FALSE(appender.seek(0));
    EXPECT_EQ(appender.readAt(0, out, 2), -1);
    EXPECT_EQ(appender.read(out, 2), -1);
    EXPECT_EQ(text(b), "0123456789");
}

TEST(ByteStreamBuffer, WritesReplaceOrGrow)
{
    Buffer b("0123456789", 10);
    ByteStreamBuffer s(&b, ByteStream::ReadWrite);
    ASSERT_TRUE(s.seek(2));
    EXPECT_EQ(s.write("abcd", 4), 4);
    EXPECT_EQ(text(b), "01abcd6789");
    EXPECT_EQ(s.position(), 6u);
    ASSERT_TRUE(s.seek(8));
    // The write starts at 8 in a buffer of 10: two bytes replace "89" and two extend the buffer to
    // 12.
    EXPECT_EQ(s.write("WXYZ", 4), 4);
    EXPECT_EQ(text(b), "01abcd67WXYZ");
    EXPECT_TRUE(s.seek(12));  // the cached length followed the growth
    EXPECT_EQ(s.write(nullptr, 3), -1);
    EXPECT_EQ(b.length(), 12u);  // a refused write does not grow the buffer
}

TEST(ByteStreamBuffer, HostOrderIntegers)
{
    Buffer b;
    ByteStreamBuffer w(&b, ByteStream::Write);
    ASSERT_TRUE(w.writeU32(0x11223344));
    uint64_t big = 0x0102030405060708ull;
    // The 8 raw bytes land behind the 4 of the first integer, so the buffer grows from empty to 12
    // and the reader below must take the values in the same order and widths.
    ASSERT_EQ(w.write(&big, 8), 8);
    ASSERT_EQ(b.length(), 12u);
    EXPECT_EQ(b.data()[0], 0x44);  // little-endian host

    ByteStreamBuffer r(&b, ByteStream::Read);
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    EXPECT_TRUE(r.readU32(&v32));
    EXPECT_TRUE(r.readU64(&v64));
    EXPECT_EQ(v32, 0x11223344u);
    EXPECT_EQ(v64, big);
    EXPECT_FALSE(r.readU32(&v32));  // nothing left
}

TEST(ByteStreamAligned, UnalignedReadsGoThroughWholeUnits)
{
    RecordingStream s(4096, 512);
    ASSERT_TRUE(s.open(ByteStream::Read));
    uint8_t out[600];

    // Byte 700 lies 188 bytes into the unit at 512, and the request ends within that unit, so one
    // read of 512 serves it. The stream position becomes 800 although the storage itself has
    // advanced to 1024.
    ASSERT_EQ(s.readAt(700, out, 100), 100);
    EXPECT_EQ(s.seeks, (std::vector<uint64_t>{512}));
    ASSERT_EQ(s.reads.size(), 1u);
    EXPECT_EQ(s.reads[0], (std::pair<uint64_t, size_t>{512, 512}));
    EXPECT_EQ(0, std::memcmp(out, s.data.data() + 512 + 188, 100));
    EXPECT_EQ(s.position(), 800u);

    s.seeks.clear();
    s.reads.clear();
    // The range 500 to 1099 touches three units and takes 12, 512 and 76 bytes from them. One seek
    // is enough because the units follow one another.
    ASSERT_EQ(s.readAt(500, out, 600), 600);
    EXPECT_EQ(s.seeks, (std::vector<uint64_t>{0}));
    ASSERT_EQ(s.reads.size(), 3u);
    EXPECT_EQ(s.reads[0].first, 0u);
    EXPECT_EQ(s.reads[1].first, 512u);
    EXPECT_EQ(s.reads[2].first, 1024u);
    EXPECT_EQ(0, std::memcmp(out, s.data.data() + 500, 600));
    EXPECT_EQ(s.position(), 1100u);

    // Aligned position and count: straight to the adapter, no copy.
    s.seeks.clear();
    s.reads.clear();
    std::vector<uint8_t> big(2048);
    ASSERT_EQ(s.readAt(1024, big.data(), 2048), 2048);
    EXPECT_EQ(s.seeks, (std::vector<uint64_t>{1024}));
    ASSERT_EQ(s.reads.size(), 1u);
    EXPECT_EQ(s.reads[0], (std::pair<uint64_t, size_t>{1024, 2048}));
    EXPECT_EQ(0, std::memcmp(big.data(), s.data.data() + 1024, 2048));

    // Nothing pending: the next direct read does not reposition.
    s.seeks.clear();
    // The direct read above left the storage at 1024 + 2048 = 3072, which is the position asked
    // for, so no seek may reach the adapter.
    ASSERT_TRUE(s.seek(3072));
    ASSERT_EQ(s.read(big.data(), 512), 512);
    EXPECT_TRUE(s.seeks.empty());
}

TEST(ByteStreamAligned, ShortLastUnitHandsOutOnlyWhatWasRead)
{
    // 1000 bytes: the unit at 512 delivers 488 bytes.
    RecordingStream s(1000, 512);
    ASSERT_TRUE(s.open(ByteStream::Read));
    uint8_t out[200];

    // Fill the bounce buffer with a whole unit first, so stale bytes exist.
    ASSERT_EQ(s.readAt(100, out, 10), 10);

    std::memset(out, 0xEE, sizeof out);
    // The request starts 438 bytes into a unit that delivers 488, which leaves 50. The last 24
    // bytes of the bounce buffer still belong to the unit read before and must not be handed out.
    ASSERT_EQ(s.readAt(950, out, 100), 50);
    EXPECT_EQ(0, std::memcmp(out, s.data.data() + 950, 50));
    for (size_t i = 50; i < sizeof out; ++i)
        ASSERT_EQ(out[i], 0xEE) << "byte " << i;
    EXPECT_EQ(s.position(), 1000u);
    EXPECT_EQ(s.read(out, 10), 0);  // at the end

    std::memset(out, 0xEE, sizeof out);
    // The position is valid but unaligned, at offset 488 of a unit that holds exactly 488 bytes,
    // so nothing is left to copy.
    ASSERT_EQ(s.readAt(1000, out, 7), 0);
    EXPECT_EQ(out[0], 0xEE);
}

TEST(ByteStreamAligned, FailingUnitEndsTheRead)
{
    uint8_t out[600];
    RecordingStream third(4096, 512);
    third.failReadNumber = 2;
    ASSERT_TRUE(third.open(ByteStream::Read));
    EXPECT_EQ(third.readAt(500, out, 600), 524);  // 12 + 512 before the failure
    // Bytes already delivered win over the failure: the caller gets their count and the position
    // moves by it, 500 + 524.
    EXPECT_EQ(third.position(), 1024u);

    RecordingStream first(4096, 512);
    first.failReadNumber = 0;
    ASSERT_TRUE(first.open(ByteStream::Read));
    // With nothing delivered the failure is reported as -1. The position still stands at the
    // offset asked for, since that part of the call succeeded.
    EXPECT_EQ(first.readAt(700, out, 100), -1);
    EXPECT_EQ(first.position(), 700u);
}

TEST_F(ByteStreamFileTest, FileStreamOpenFailureLeavesSystemError)
{
    ByteStreamFile s(dir + "/missing");
    EXPECT_FALSE(s.open(ByteStream::Read));
    // The requested mode is kept even though opening failed.
    EXPECT_EQ(s.mode(), ByteStream::Read);
    ASSERT_TRUE(s.lastError());
    EXPECT_EQ(s.lastError()->domain(), "OV::SYSTEM");
    EXPECT_EQ(s.lastError()->code(), ENOENT);
    char out[4];
    EXPECT_EQ(s.read(out, 4), -1);  // not open
    EXPECT_EQ(s.write("ab", 2), -1);
    EXPECT_FALSE(s.seek(0));
    EXPECT_FALSE(ByteStreamFile(dir + "/x").open(9));
}

TEST_F(ByteStreamFileTest, FileStreamLengthFollowsWrites)
{
    std::string path = dir + "/f";
    {
        ByteStreamFile s(path);
        ASSERT_TRUE(s.open(ByteStream::Write));
        EXPECT_FALSE(s.seek(1));  // empty at opening
        EXPECT_EQ(s.write("0123456789", 10), 10);
        EXPECT_EQ(s.length(), 10u);
        EXPECT_TRUE(s.seek(4));
        // Overwrites "45" in the middle without cutting the file short. The block then ends the
        // writer before the file is opened again.
        EXPECT_EQ(s.write("ab", 2), 2);
    }
    ByteStreamFile s(path);
    ASSERT_TRUE(s.open(ByteStream::ReadWrite));
    char out[16] = {};
    ASSERT_EQ(s.read(out, 16), 10);
    EXPECT_EQ(std::string(out, 10), "0123ab6789");

    // A read straight after a write sees the file as written.
    ASSERT_TRUE(s.seek(0));
    // The write leaves the position at 2, so the next read starts with "23a" and 5 of the 10 bytes
    // remain after it.
    ASSERT_EQ(s.write("XY", 2), 2);
    ASSERT_EQ(s.read(out, 3), 3);
    EXPECT_EQ(std::string(out, 3), "23a");
    EXPECT_EQ(s.read(out, 16), 5);
    EXPECT_EQ(s.read(out, 16), 0);
}

TEST_F(ByteStreamFileTest, FileStreamReadErrorIsNotEndOfFile)
{
    // A folder opens for reading, but reading it fails with EISDIR.
    ByteStreamFile s(dir);
    ASSERT_TRUE(s.open(ByteStream::Read));
    char out[8];
    // The result must be -1, because 0 would look like an ordinary end of file.
    EXPECT_EQ(s.read(out, sizeof out), -1);
}
