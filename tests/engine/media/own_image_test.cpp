/*
 * Builds small disk images in memory and checks what DiskImageOrvane returns sector by sector. A
 * sector number picks a chunk and an offset inside it, and the chunk is decoded, or taken as
 * zeros, before the sector is copied out. Tests therefore choose sectors by the chunk they fall
 * in: with 4096-byte chunks and 512-byte sectors, sectors 0 to 7 are chunk 0 and 8 to 15 are chunk
 * 1. Damaged headers and tables must already fail in the constructor.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/media/own_image.h"
#include "image_fixtures.h"

using namespace fixtures;
using orvane::DiskImageOrvane;

namespace {

// The buffer starts out as 0x55, so bytes that a successful read left unwritten break the
// comparison. "FAILED" cannot be mistaken for data, which is at least 512 bytes long in these
// tests.
std::string sector_of(DiskImageOrvane& img, uint64_t sector, size_t length = 512)
{
    std::string s(length, '\x55');
    if (!img.readSector(sector, s.data(), length))
        return "FAILED";
    return s;
}

TEST(OwnImage, ReadsZeroStoredAndCompressedChunksWithBothMethods)
{
    std::string raw = pattern(4096, 3) + std::string(4096, '\0') + pattern(4096, 4) + pattern(4096, 5);
    for (uint8_t compression : {0, 1}) {
        SCOPED_TRACE(int(compression));
        auto stream = memory_stream(own_from_raw(raw, 4096, compression));
        DiskImageOrvane img(stream);
        EXPECT_EQ(img.sectorSize(), 512u);
        // Four chunks of 4096 bytes make 16384 bytes, or 32 sectors, so sector 32 below is the
        // first one past the end.
        EXPECT_EQ(img.sectorCount(), 32u);
        // This is the length of the container, not of the data it decodes to.
        EXPECT_EQ(img.imageSize(), stream->length());
        EXPECT_FALSE(img.verify());
        for (uint64_t s = 0; s < 32; ++s)
            ASSERT_EQ(sector_of(img, s), raw.substr(s * 512, 512)) << s;
        EXPECT_EQ(sector_of(img, 32), "FAILED");
    }
}

TEST(OwnImage, DecodesEachChunkOnceAndZeroChunksWithoutReading)
{
    std::string raw = pattern(4096, 1) + std::string(4096, '\0');
    auto stream = memory_stream(own_from_raw(raw, 4096, 0));
    DiskImageOrvane img(stream);
    // Taken after construction, so reading the header and table does not count.
    int before = stream->reads;
    EXPECT_EQ(sector_of(img, 1), raw.substr(512, 512));
    int afterFirst = stream->reads;
    EXPECT_GT(afterFirst, before);
    EXPECT_EQ(sector_of(img, 0), raw.substr(0, 512));
    EXPECT_EQ(sector_of(img, 7), raw.substr(3584, 512));
    EXPECT_EQ(stream->reads, afterFirst);
    // Sector 9 lies in the all-zero chunk 1, which is answered from its table entry alone.
    EXPECT_EQ(sector_of(img, 9), std::string(512, '\0'));
    EXPECT_EQ(stream->reads, afterFirst);
}

TEST(OwnImage, LargeSectorsFillOnlyTheGivenLength)
{
    std::string raw = pattern(16384, 9);
    // The last argument is the sector code: 0 gives 512-byte sectors, 1 gives 4096.
    DiskImageOrvane img(memory_stream(own_from_raw(raw, 8192, 1, 1)));
    EXPECT_EQ(img.sectorSize(), 4096u);
    EXPECT_EQ(img.sectorCount(), 4u);
    EXPECT_EQ(sector_of(img, 3, 4096), raw.substr(3 * 4096, 4096));
    std::string small(600, 'x');
    // Sector 1 begins at byte 4096 of the data whatever length is asked for. The 88 bytes of the
    // buffer after the first 512 must stay as they were.
    ASSERT_TRUE(img.readSector(1, small.data(), 512));
    EXPECT_EQ(small.substr(0, 512), raw.substr(4096, 512));
    EXPECT_EQ(small.substr(512), std::string(88, 'x'));
    // Below 512 bytes, or reaching past the chunk: refused.
    EXPECT_FALSE(img.readSector(1, small.data(), 511));
    std::string big(8192, '\0');
    // Sector 1 starts halfway through the 8192-byte chunk, so 4096 bytes remain and 8192 cannot be
    // served.
    EXPECT_FALSE(img.readSector(1, big.data(), big.size()));
}

TEST(OwnImage, CorruptChunkFailsAndOthersStillRead)
{
    std::string good = pattern(4096, 2);
    std::string bad = zlib_compress(pattern(4096, 7));
    // XOR with a nonzero value is sure to change the byte.
    bad[bad.size() / 2] ^= 0x5A;
    // Each entry gives a kind and its bytes: 1 is compressed, 2 is stored. Three chunks of 8
    // sectors make the 24 at the end.
    std::string file = build_own(4096, 0, 0, {{1, zlib_compress(good)}, {1, bad}, {2, good}}, 24);
    DiskImageOrvane img(memory_stream(file));
    EXPECT_EQ(sector_of(img, 0), good.substr(0, 512));
    EXPECT_EQ(sector_of(img, 8), "FAILED");
    // Asks the bad chunk a second time: a failed decode must not be kept and served as if it were
    // good. Chunk 0 must then still read.
    EXPECT_EQ(sector_of(img, 9), "FAILED");
    EXPECT_EQ(sector_of(img, 1), good.substr(512, 512));
    EXPECT_EQ(sector_of(img, 17), good.substr(512, 512));
}

TEST(OwnImage, ShortStoredOrDecodedChunkReadsZerosPastItsEnd)
{
    std::string full = pattern(4096, 6);
    // 1024 bytes fill two of a chunk's eight sectors, so sector 9 is the last with data in chunk 1
    // and sector 10 the first without.
    std::string half = pattern(1024, 8);
    std::string file = build_own(4096, 0, 0, {{2, full}, {2, half}, {1, zlib_compress(full)}, {1, zlib_compress(half)}}, 32);
    DiskImageOrvane img(memory_stream(file));
    EXPECT_EQ(sector_of(img, 0), full.substr(0, 512));
    EXPECT_EQ(sector_of(img, 9), half.substr(512, 512));
    EXPECT_EQ(sector_of(img, 10), std::string(512, '\0'));
    // A full chunk is read before each short one, so bytes left over from it would show up where
    // zeros are expected.
    EXPECT_EQ(sector_of(img, 16), full.substr(0, 512));
    EXPECT_EQ(sector_of(img, 26), std::string(512, '\0'));
}

TEST(OwnImage, RefusesDamagedHeadersAndTables)
{
    const std::string chunk = pattern(4096, 1);
    const std::string good = build_own(4096, 0, 0, {{2, chunk}}, 8);
    struct Case {
        const char* name;
        std::string file;
    };
    auto patched = [&](size_t at, char v) {
        std::string f = good;
        f[at] = v;
        return f;
    };
    std::string noSectors = good;
    // The file ends with the sector count in 8 bytes and the chunk count in 4, hence the offsets
    // 12 and 4 from the end.
    put_le64(noSectors, noSectors.size() - 12, 0);
    std::string noChunks = good;
    put_le32(noChunks, noChunks.size() - 4, 0);
    std::string hugeCount = good;
    put_le32(hugeCount, hugeCount.size() - 4, 0x40000000);
    std::string tooManySectors = good;
    // One 4096-byte chunk holds 8 sectors, so 9 is the smallest count that is too large.
    put_le64(tooManySectors, tooManySectors.size() - 12, 9);
    std::string notAligned = build_own(4096, 0, 0, {{2, chunk}}, 8);
    // The chunk size sits at byte 8 of the header. 4000 is not a multiple of 512.
    put_le32(notAligned, 8, 4000);
    std::string hugeChunk = build_own(4096, 0, 0, {{2, chunk}}, 8);
    put_le32(hugeChunk, 8, 0x40000000);
    const Case cases[] = {
        {"shorter than the header", good.substr(0, 15)},
        {"header only", good.substr(0, 16)},
        {"bad magic", patched(7, '2')},
        {"chunk size 0", build_own(0, 0, 0, {{0, ""}}, 8)},
        {"chunk size not whole sectors", notAligned},
        {"chunk size beyond any sane chunk", hugeChunk},
        {"compression 2", build_own(4096, 2, 0, {{2, chunk}}, 8)},
        {"sector code 2", build_own(4096, 0, 2, {{2, chunk}}, 8)},
        {"4096-byte sectors, 512-byte chunks", build_own(512, 0, 1, {{2, pattern(512)}}, 1)},
        {"reserved byte 14", patched(14, 1)},
        {"reserved byte 15", patched(15, 1)},
        {"zero sectors", noSectors},
        {"zero chunks", noChunks},
        {"table larger than the file", hugeCount},
        {"more sectors than chunks", tooManySectors},
        {"kind 3 entry", build_own(4096, 0, 0, {{2, chunk}, {3, ""}}, 16)},
        {"stored length above the chunk size", build_own(4096, 0, 0, {{2, chunk + "x"}}, 8)},
        {"chunk data running into the table", build_own(4096, 0, 0, {{2, chunk, 4096 + 8}}, 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            DiskImageOrvane img(memory_stream(c.file));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // The cases all end in the same exception and text, so the case name in the trace is
            // what tells them apart.
            EXPECT_STREQ(e.what(), "invalid disk image");
        }
    }
    // The unpatched file must be accepted; otherwise the patched cases could be failing for a
    // reason they share.
    EXPECT_NO_THROW(DiskImageOrvane img(memory_stream(good)));
}

}  // namespace
