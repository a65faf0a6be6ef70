/*
 * Builds small UDIF images in memory, opens them through a counting stream and compares the
 * sectors read with the bytes that went in. Damage to the trailer, the property list or a table's
 * layout must make the constructor throw, whereas damage inside a chunk's data must surface only
 * when one of its sectors is read. Failed reads are also matched against the log, because the
 * return value alone does not tell which check stopped them. Each test builds its own image, so
 * they share no state.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/media/udif_image.h"
#include "image_fixtures.h"

using namespace fixtures;
using orvane::DiskImageUDIF;

namespace {

// The buffer starts as 0x55 bytes, so a read that claims success without writing cannot pass for a
// sector of zeros. "FAILED" is shorter than a sector and never equals real data.
std::string sector_of(DiskImageUDIF& img, uint64_t sector)
{
    std::string s(512, '\x55');
    if (!img.readSector(sector, s.data(), 512))
        return "FAILED";
    return s;
}

// Only std::invalid_argument counts as a refusal. Another exception type passes through and fails
// the test.
bool refused(const std::string& file)
{
    try {
        DiskImageUDIF img(memory_stream(file));
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid disk image");
        return true;
    }
    return false;
}

TEST(UdifImage, ReadsAllFourChunkTypes)
{
    const std::string a = pattern(4096, 1), b = pattern(4096, 2), c = pattern(4096, 3);
    // A table gives its first sector, its sector count and its chunks; a chunk gives its type,
    // first sector, sector count and stored bytes. Eight sectors are 4096 bytes, the size of each
    // pattern.
    UdifTable t{0, 40,
                {{kUdifZlib, 0, 8, zlib_compress(a)},
                 {kUdifZero, 8, 8, ""},
                 {kUdifBzip2, 16, 8, bzip2_compress(b)},
                 {kUdifRaw, 24, 8, c},
                 {kUdifIgnored, 32, 8, ""},
                 {kUdifTerminator, 40, 0, ""}}};
    std::string file = build_udif({t}, 40);
    auto stream = memory_stream(file);
    DiskImageUDIF img(stream);
    EXPECT_EQ(img.sectorSize(), 512u);
    EXPECT_EQ(img.sectorCount(), 40u);
    EXPECT_FALSE(img.verify());
    // XML offset + XML length + trailer: the end of this file.
    EXPECT_EQ(img.imageSize(), file.size());
    // The ignored chunk at sectors 32 to 39 must read as zeros, just like the zero-fill chunk at 8
    // to 15.
    const std::string expect = a + std::string(4096, '\0') + b + c + std::string(4096, '\0');
    for (uint64_t s = 0; s < 40; ++s)
        ASSERT_EQ(sector_of(img, s), expect.substr(s * 512, 512)) << s;
    // Sectors run from 0 to 39, so 40 is the first one outside. The two reads after it show that a
    // buffer of another size, or none at all, is refused even for a valid sector.
    EXPECT_EQ(sector_of(img, 40), "FAILED");
    std::string buf(1024, '\0');
    EXPECT_FALSE(img.readSector(0, buf.data(), 1024));
    EXPECT_FALSE(img.readSector(0, nullptr, 512));
}

TEST(UdifImage, DecodesAChunkOnceAndZeroFillReadsNothing)
{
    const std::string a = pattern(4096, 4);
    UdifTable t{0, 16, {{kUdifZlib, 0, 8, zlib_compress(a)}, {kUdifZero, 8, 8, ""}}};
    auto stream = memory_stream(build_udif({t}, 16));
    DiskImageUDIF img(stream);
    // Taken after construction, so reads of the trailer and tables do not count.
    int before = stream->reads;
    EXPECT_EQ(sector_of(img, 3), a.substr(1536, 512));
    int afterDecode = stream->reads;
    EXPECT_GT(afterDecode, before);
    // All three lie in the chunk already decoded for sector 3, and out of order, so they must come
    // from memory. Sector 12 belongs to the zero-fill chunk; the read count must not move for any
    // of them.
    for (uint64_t s : {0, 7, 2})
        EXPECT_EQ(sector_of(img, s), a.substr(s * 512, 512));
    EXPECT_EQ(sector_of(img, 12), std::string(512, '\0'));
    EXPECT_EQ(stream->reads, afterDecode);
}

TEST(UdifImage, RefusesAdcAndUnknownChunkTypesWithAMessage)
{
    // Both types are turned down while the image is being opened, before any sector is asked for.
    for (uint32_t type : {kUdifADC, 0x80000007u}) {
        ScopedLog log(2);
        UdifTable t{0, 8, {{type, 0, 8, "xxxx"}}};
        EXPECT_TRUE(refused(build_udif({t}, 8)));
        EXPECT_TRUE(log.capture->contains(type == kUdifADC ? "UDIF: ADC compression images not supported"
                                                           : "UDIF: Unknown type 0x80000007"));
    }
}

TEST(UdifImage, RefusesDamagedTrailersAndPropertyLists)
{
    UdifTable t{0, 8, {{kUdifRaw, 0, 8, pattern(4096)}}};
    const std::string good = build_udif({t}, 8);
    // Start of the 512-byte trailer at the end of the file. The offsets given to the two patch
    // helpers count from here.
    const size_t k = good.size() - 512;
    auto patched32 = [&](size_t at, uint32_t v) {
        std::string f = good;
        put_be32(f, k + at, v);
        return f;
    };
    auto patched64 = [&](size_t at, uint64_t v) {
        std::string f = good;
        put_be64(f, k + at, v);
        return f;
    };
    auto with_xml = [&](const std::string& xml) { return build_udif({t}, 8, &xml); };
    std::string mish = udif_mish(t, {0});
    // 203 bytes end inside the table's header, and one extra byte makes the table's length
    // disagree with its chunk count.
    std::string shortMish = mish.substr(0, 203);
    std::string longMish = mish + "x";
    std::string badSig = mish;
    badSig[0] = 'M';
    // Two rows aim at overflow. UINT64_MAX / 256 sectors of 512 bytes come to almost 2^65 bytes,
    // more than 64 bits hold. An XML offset of UINT64_MAX - 10 wraps round once a length above 10
    // is added, so a plain sum of the two would look small.
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"shorter than a trailer", good.substr(good.size() - 511)},
        {"no trailer signature", patched32(0, 0x6B6F6C78)},
        {"version 3", patched32(4, 3)},
        {"trailer size 511", patched32(8, 511)},
        {"zero sectors", patched64(492, 0)},
        {"sectors beyond a byte length", patched64(492, UINT64_MAX / 256)},
        {"XML offset 0", patched64(216, 0)},
        {"XML length 0", patched64(224, 0)},
        {"XML past the end", patched64(224, good.size())},
        {"XML length beyond any sane list", patched64(224, 1ull << 40)},
        {"XML offset huge", patched64(216, UINT64_MAX - 10)},
        {"not XML", with_xml(std::string(100, 'z'))},
        {"no resource-fork", with_xml("<plist><dict><key>other</key><dict/></dict></plist>")},
        {"blkx not an array",
         with_xml("<plist><dict><key>resource-fork</key><dict><key>blkx</key><dict/></dict></dict></plist>")},
        {"element without Data", with_xml("<plist><dict><key>resource-fork</key><dict><key>blkx</key><array>"
                                          "<dict><key>Name</key><string>x</string></dict></array></dict></dict></plist>")},
        {"table shorter than its header", with_xml(udif_plist({shortMish}))},
        {"table longer than its chunks", with_xml(udif_plist({longMish}))},
        {"table without mish", with_xml(udif_plist({badSig}))},
        {"second element bad", with_xml(udif_plist({mish, badSig}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(refused(c.file));
    }
    // The unpatched image must open, or the refusals above could stem from the fixture instead of
    // the patch.
    EXPECT_FALSE(refused(good));
    // The trailer's sector count must be what the tables describe: an
    // empty blkx array describes none.
    EXPECT_TRUE(refused(with_xml(udif_plist({}))));
}

TEST(UdifImage, OnlyTheFirstCoveringTableIsSearched)
{
    const std::string a = pattern(4096, 5);
    // Claims sectors 0 to 15 but has a chunk only for 0 to 7. The second table does hold sector 9,
    // yet the search stops at the first table whose range includes it.
    UdifTable first{0, 16, {{kUdifRaw, 0, 8, a}}};
    UdifTable second{8, 8, {{kUdifRaw, 0, 8, a}}};
    DiskImageUDIF img(memory_stream(build_udif({first, second}, 16)));
    EXPECT_EQ(sector_of(img, 2), a.substr(1024, 512));
    ScopedLog log;
    EXPECT_EQ(sector_of(img, 9), "FAILED");
    EXPECT_TRUE(log.capture->contains("readUDIFSector_: Can't find sector 9"));
}

TEST(UdifImage, CommentAndTerminatorSectorsFail)
{
    // Unlike the unknown types, these two are accepted on opening and fail only when a sector
    // inside them is read.
    UdifTable t{0, 16, {{kUdifComment, 0, 8, ""}, {kUdifTerminator, 8, 8, ""}}};
    DiskImageUDIF img(memory_stream(build_udif({t}, 16)));
    ScopedLog log;
    EXPECT_EQ(sector_of(img, 1), "FAILED");
    EXPECT_TRUE(log.capture->contains("Unknown type 0x7FFFFFFE"));
    EXPECT_EQ(sector_of(img, 9), "FAILED");
    EXPECT_TRUE(log.capture->contains("Unknown type 0xFFFFFFFF"));
}

TEST(UdifImage, BrokenChunksFailCleanlyAndLeaveOthersReadable)
{
    const std::string a = pattern(4096, 6), b = pattern(4096, 7);
    std::string z = zlib_compress(b);
    std::string corrupt = z;
    // Byte 2 is the first one after the two-byte zlib header, so the header still passes and the
    // failure comes from inflating the data.
    corrupt[2] ^= 0x7F;
    std::string bz = bzip2_compress(b);
    std::string bzCorrupt = bz;
    bzCorrupt[20] ^= 0x7F;
    // Chunk 0 is intact and each later one is broken in its own way. The two four-sector chunks
    // declare 2048 bytes but are given data for 4096. Where two more numbers follow the stored
    // bytes, the last is the data length the table claims.
    UdifTable t{0, 72,
                {{kUdifZlib, 0, 8, zlib_compress(a)},
                 {kUdifZlib, 8, 8, z.substr(0, z.size() / 2)},
                 {kUdifZlib, 16, 8, corrupt},
                 {kUdifBzip2, 24, 8, bz.substr(0, bz.size() - 5)},
                 {kUdifBzip2, 32, 8, bzCorrupt},
                 {kUdifZlib, 40, 4, z},   // decodes to more than it declares
                 {kUdifRaw, 44, 4, b},    // holds more than it declares
                 {kUdifZlib, 48, 8, ""},  // nothing stored
                 {kUdifRaw, 56, 8, "", 1ull << 40, 4096},  // data beyond the file
                 {kUdifZlib, 64, 8, z.substr(0, 50), UINT64_MAX, 1ull << 30}}};  // runs on into the XML
    DiskImageUDIF img(memory_stream(build_udif({t}, 72)));
    // The sector is the second one of the broken chunk: 9 for the chunk at 8, 41 for the one at
    // 40.
    struct Case {
        uint64_t sector;
        const char* message;
    } cases[] = {
        {9, "Zlib stream ended incomplete"}, {17, "Inflate error: "},          {25, "BZlib stream ended incomplete"},
        {33, "bzDecompress error: "},        {41, "Inflate error: "},          {45, "Can't read"},
        {49, "Zlib stream ended incomplete"}, {57, "Can't seek for data"},      {65, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sector);
        // Loads the good chunk first, so each broken one meets a filled decode buffer and could be
        // mistaken for it.
        EXPECT_EQ(sector_of(img, 1), a.substr(512, 512));
        ScopedLog log;
        EXPECT_EQ(sector_of(img, c.sector), "FAILED");
        EXPECT_TRUE(log.capture->contains(c.message));
        EXPECT_TRUE(log.capture->contains("Didn't get data for sector"));
        // The chunk decoded before is decoded again, with its true bytes.
        EXPECT_EQ(sector_of(img, 2), a.substr(1024, 512));
    }
}

TEST(UdifImage, ChunkShorterThanItsRunFailsPastTheBuffer)
{
    // 0x800008 sectors masked to 8: the buffer holds 8 sectors only.
    const std::string a = pattern(4096, 8);
    // 0x800008 sectors are 2^32 + 4096 bytes, of which 32 bits keep 4096. Sector 7 starts at 3584
    // and still fits; sector 8 would start at 4096, just past the end.
    UdifTable t{0, 0x800008, {{kUdifRaw, 0, 0x800008, a}}};
    DiskImageUDIF img(memory_stream(build_udif({t}, 0x800008)));
    EXPECT_EQ(sector_of(img, 7), a.substr(3584, 512));
    ScopedLog log;
    EXPECT_EQ(sector_of(img, 8), "FAILED");
    EXPECT_TRUE(log.capture->contains("Bad mem offset 4096 for sector 8"));
}

}  // namespace
