/*
 * Checks the TIFF module on pictures written by ImageMagick and on raw files put together entry by
 * entry with make_tiff. Most tests place a file in filler, measure it and compare the span's end,
 * type and name; two also run a full scan to see which starts are recorded and how they score.
 * Each test asks for tiff() first, which starts the engine before the helpers use it.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/scan/registry.h"
#include "scan_env.h"
#include "still_fixtures.h"

using namespace stilltest;

namespace {

FileModule* tiff()
{
    scantest::init();
    return fil_module_find(fourcc("tiff"));
}

// A raw file of 4000 x 3000 pixels with one compressed strip.
std::vector<TiffEntry> raw_entries(uint32_t strip, bool dng)
{
    // One strip holds all 3000 rows. Its length under 279 must equal the strip_bytes handed to
    // make_tiff, or the measured end and the file's size part. kStripData leaves the offset for
    // make_tiff to fill in.
    std::vector<TiffEntry> e = {
        {256, 4, 1, 4000, {}},
        {257, 4, 1, 3000, {}},
        {258, 3, 1, 12, {}},
        {259, 3, 1, 34713, {}},
        {273, 4, 1, kStripData, {}},
        {277, 3, 1, 1, {}},
        {278, 4, 1, 3000, {}},
        {279, 4, 1, strip, {}},
        {306, 2, 20, 0, std::string("2015:06:07 08:09:10\0", 20)},
    };
    if (dng)
        e.push_back({50706, 1, 4, 0x01040000, {}});
    return e;
}

}  // namespace

TEST(Tiff, ImageMagickStripsAndTilesMeasureToTheirExactSize)
{
    ASSERT_NE(tiff(), nullptr);
    lutest::TempDir dir;
    const std::string strips = magick(dir, {"-size", "300x260", "gradient:red-blue", "-compress", "none", "tiff:s.tif"});
    const std::string tiles = magick(dir, {"-size", "320x256", "gradient:red-blue", "-define",
                                           "tiff:tile-geometry=64x64", "tiff:t.tif"});
    const std::string big = magick(dir, {"-seed", "3", "-size", "256x256", "plasma:", "-endian", "MSB", "tiff:b.tif"});
    struct Case {
        const char* what;
        const std::string& bytes;
        uint32_t w, h;
    } cases[] = {{"strips", strips, 300, 260}, {"tiles", tiles, 320, 256}, {"big-endian", big, 256, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stops here if ImageMagick left no usable file, before the sizes below are compared.
        ASSERT_GT(c.bytes.size(), 1000u);
        Measured m = measure_at(dir, tiff(), c.bytes, 8192);
        EXPECT_EQ(m.result, 0);
        ASSERT_EQ(m.spans.size(), 1u);
        EXPECT_EQ(m.spans[0].start, 8192);
        // At least 64 KiB of filler follow the file, so this end cannot be the medium's.
        EXPECT_EQ(m.spans[0].end, 8192 + static_cast<int64_t>(c.bytes.size()));
        EXPECT_EQ(m.spans[0].data[0], c.w);
        EXPECT_EQ(m.spans[0].data[1], c.h);
        EXPECT_EQ(m.spans[0].type_index, 0);
        // Compared as a whole, so a span that also carries SPAN_TRUNCATED fails.
        EXPECT_EQ(m.spans[0].flags, SPAN_START | SPAN_MEASURED | SPAN_COMPLETE);
        // Compares only up to the "x": for a width of 300 that is 7 + 3 = 10 characters,
        // "TIFF/T300x".
        EXPECT_EQ(name_of(tiff(), m.spans[0]).substr(0, 7 + std::to_string(c.w).size()),
                  "TIFF/T" + std::to_string(c.w) + "x");
    }
    // Found by a thorough scan at its start.
    std::vector<Span> spans = scan_spans(dir, {{512 * 40, strips}, {512 * 600, big}}, 1 << 20);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].start, 512 * 40);
    EXPECT_EQ(spans[1].start, 512 * 600);
    EXPECT_EQ(spans[0].module, fourcc("tiff"));

    // Too small a picture is measured but writes nothing.
    const std::string small = magick(dir, {"-size", "100x100", "gradient:", "tiff:small.tif"});
    Measured m = measure_at(dir, tiff(), small, 4096);
    EXPECT_TRUE(m.spans.empty());
}

TEST(Tiff, RawFilesAreNamedWithTheirSizeAndExtension)
{
    ASSERT_NE(tiff(), nullptr);
    lutest::TempDir dir;
    for (bool dng : {false, true}) {
        SCOPED_TRACE(dng);
        // The two files differ by one directory entry, which alone decides between the types and
        // extensions below. Without it the file has 122 + 20 + 5000 = 5142 bytes and ends at 9238;
        // with it everything moves back by 12, to 9250.
        const std::string nef = make_tiff(true, raw_entries(5000, dng), 5000);
        Measured m = measure_at(dir, tiff(), nef, 4096);
        EXPECT_EQ(m.result, 0);
        ASSERT_EQ(m.spans.size(), 1u);
        EXPECT_EQ(m.spans[0].end, 4096 + static_cast<int64_t>(nef.size()));
        EXPECT_EQ(m.spans[0].type_index, dng ? 4 : 1);
        EXPECT_NE(m.spans[0].data[2], 0u);  // the DateTime
        EXPECT_EQ(name_of(tiff(), m.spans[0]), dng ? "TIFF/T4000x3000-00001.dng" : "TIFF/T4000x3000-00001.nef");
    }
}

TEST(Tiff, DirectoryChainsThatLoopEnd)
{
    ASSERT_NE(tiff(), nullptr);
    lutest::TempDir dir;
    // IFD0 names itself as the next directory.
    const std::string loop = make_tiff(false, raw_entries(3000, false), 3000, 8);
    Measured m = measure_at(dir, tiff(), loop, 2048);
    EXPECT_EQ(m.result, 0);
    ASSERT_EQ(m.spans.size(), 1u);
    EXPECT_EQ(m.spans[0].end, 2048 + static_cast<int64_t>(loop.size()));
}

TEST(Tiff, RawWithoutStripsRunsToTheNextStrongSpanOrTheEnd)
{
    ASSERT_NE(tiff(), nullptr);
    lutest::TempDir dir;
    // No entry gives strip offsets or lengths, so nothing points at the 100 bytes make_tiff adds.
    // The file itself is 168 bytes long and would end at 4264, far before both ends expected
    // below.
    std::vector<TiffEntry> e = {
        {256, 4, 1, 6000, {}},
        {257, 4, 1, 4000, {}},
        {259, 3, 1, 1, {}},
        {272, 2, 6, 0, std::string("NEX-7\0", 6)},
    };
    const std::string arw = make_tiff(false, e, 100);
    Measured m = measure_at(dir, tiff(), arw, 4096, 256 << 10, {200 << 10});
    EXPECT_EQ(m.result, 0);
    ASSERT_EQ(m.spans.size(), 1u);
    EXPECT_EQ(m.spans[0].end, 200 << 10);
    EXPECT_EQ(m.spans[0].type_index, 7);
    m = measure_at(dir, tiff(), arw, 4096, 256 << 10);
    ASSERT_EQ(m.spans.size(), 1u);
    EXPECT_EQ(m.spans[0].end, 256 << 10);

    // Any other model without strips is no file.
    e[3].data = std::string("Other\0", 6);
    m = measure_at(dir, tiff(), make_tiff(false, e, 100), 4096);
    EXPECT_EQ(m.result, 2);
    EXPECT_TRUE(m.spans.empty());
}

TEST(Tiff, StartScoresFollowTheFirstEntries)
{
    ASSERT_NE(tiff(), nullptr);
    lutest::TempDir dir;
    std::string far = "MM";
    put_u16(far, 42, true);
    put_u32(far, 4096, true);  // IFD0 beyond the first block
    std::string one = make_tiff(false, {{256, 4, 1, 300, {}}}, 0);
    std::string two = make_tiff(false, {{256, 4, 1, 300, {}}, {257, 4, 1, 300, {}}}, 0);
    // The second entry has type 13, outside the types 1 to 12 of TIFF 6.0.
    std::string bad = make_tiff(false, {{256, 4, 1, 300, {}}, {257, 13, 1, 300, {}}}, 0);
    std::vector<Span> spans =
        scan_spans(dir, {{512 * 10, far}, {512 * 20, one}, {512 * 30, two}, {512 * 40, bad}}, 64 << 10);
    // The fourth file is missing: an impossible entry rules the start out, whereas a directory out
    // of reach merely leaves the header to be judged.
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[0].score, 31);
    EXPECT_EQ(spans[0].possible, 31);
    // Each good entry adds 12 to the header's 31: one gives 43, two give 55.
    EXPECT_EQ(spans[1].score, 43);
    EXPECT_EQ(spans[2].score, 55);
    EXPECT_EQ(spans[2].start, 512 * 30);
}

TEST(Tiff, TruncatedCopiesEndCleanly)
{
    ASSERT_NE(tiff(), nullptr);
    lutest::TempDir dir;
    const std::string nef = make_tiff(true, raw_entries(5000, false), 5000);
    const std::string im = magick(dir, {"-size", "256x256", "gradient:", "tiff:a.tif"});
    for (const std::string* f : {&nef, &im}) {
        // In the hand-made file, 9 cuts into the entry count that starts at 8 and 40 into the
        // third entry, which covers 34 to 45. The last cut takes a single byte of the strip, and
        // even that must not pass as complete.
        for (size_t cut : {size_t{9}, size_t{40}, f->size() / 2, f->size() - 1}) {
            SCOPED_TRACE(cut);
            Measured m = measure_at(dir, tiff(), f->substr(0, cut), 1024, 1024 + static_cast<int64_t>(cut));
            // Failing without a span is allowed too; a span that is written must carry the
            // truncated flag.
            EXPECT_NE(m.result, 0);
            for (const Span& s : m.spans)
                EXPECT_TRUE(s.flags & SPAN_TRUNCATED);
        }
    }
}
