/*
 * Checks the "png " scan module in three stages: recording signatures in the block loop, walking
 * the chunks of a candidate, and naming the result. The first test runs a thorough scan and reads
 * the "spans" file, the second measures good and altered images directly, and the third replaces
 * the folder tree's writers to catch the name. The module and the tree are shared by all tests in
 * the process, so changes to them are undone before a test ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <zlib.h>

#include "engine/media/media.h"
#include "engine/runtime/progress.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/registry.h"
#include "engine/scan/scan_context.h"
#include "engine/scan/scan_driver.h"
#include "engine/scan/span_capture.h"
#include "scan_env.h"
#include "tests/support/test_support.h"

namespace {

std::string make_png(const lutest::TempDir& dir, int w, int h, const std::string& name = "a.png")
{
    std::string path = dir / name;
    EXPECT_TRUE(scantest::convert({"-size", std::to_string(w) + "x" + std::to_string(h), "gradient:red-blue", "-strip",
                                   "png:" + path}));
    return lutest::read_file(path);
}

FileModule* png()
{
    scantest::init();
    return fil_module_find(fourcc("png "));
}

// Offset of the chunk of that type in a PNG file.
size_t chunk_at(const std::string& png, const char* type)
{
    // A chunk begins with a 4-byte length, and its type follows. The type must occur in the file,
    // since a failed search would give a meaningless offset.
    return png.find(type) - 4;
}

void put_u32_be(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

}  // namespace

TEST(Png, ThoroughScanRecordsEachSignatureIncludingThePartialLastBlock)
{
    ASSERT_NE(png(), nullptr);
    progress_reset();
    lutest::TempDir dir;
    std::string a = make_png(dir, 64, 64);
    ASSERT_FALSE(a.empty());
    // The last copy starts at 16384 * 512, exactly 8 MiB, where the image has 300 bytes left. A
    // larger PNG would run over the end and lengthen the image.
    ASSERT_LT(a.size(), 300u);
    const int64_t size = (8 << 20) + 300;
    std::string image = scantest::filler(static_cast<size_t>(size), 3);
    const int64_t starts[] = {100 * 512, 5000 * 512, 16384 * 512};
    for (int64_t at : starts)
        image.replace(static_cast<size_t>(at), a.size(), a);
    lutest::write_file(dir / "card.img", image);
    Media* md = scantest::open_image(dir / "card.img");
    ASSERT_NE(md, nullptr);
    ScanContext* scx = scx_new(SCAN_THOROUGH, md, scantest::workspace());
    ASSERT_NE(scx, nullptr);
    scx->cbr->post_scan = nullptr;  // "spans" keeps what the block loop recorded
    EXPECT_EQ(start_scan(scx), 0);

    std::vector<Span> spans = scantest::read_spans(scantest::cbr_folder(scx) + "/spans");
    ASSERT_EQ(spans.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(spans[i].start, starts[i]);
        // Nothing has been measured yet, so a recorded start has its end at the same offset.
        EXPECT_EQ(spans[i].end, starts[i]);
        EXPECT_EQ(spans[i].module, fourcc("png "));
        EXPECT_EQ(spans[i].type_index, 0);
        EXPECT_EQ(spans[i].flags, SPAN_START);
        EXPECT_EQ(spans[i].score, 64);
        EXPECT_EQ(spans[i].possible, 64);
    }
    scx_delete(&scx);
    scantest::close_image(md);
}

TEST(Png, MeasureWalksChunksToIend)
{
    ASSERT_NE(png(), nullptr);
    lutest::TempDir dir;
    std::string good = make_png(dir, 96, 80);
    std::string small = make_png(dir, 32, 32, "s.png");
    std::string bad_ihdr = good;
    // An IHDR chunk holds 13 bytes of data, so a length of 12 contradicts the format even though
    // the data is unchanged.
    put_u32_be(bad_ihdr, chunk_at(good, "IHDR"), 12);
    std::string bad_crc = good;
    size_t idat = chunk_at(good, "IDAT");
    // The first data byte lies behind 4 bytes of length and 4 of type. Flipping one bit there
    // leaves the stored CRC, which covers type and data, without a match.
    bad_crc[idat + 8] = static_cast<char>(bad_crc[idat + 8] ^ 1);
    // A chunk longer than the 20 MiB limit, with a matching CRC over its
    // (absent) data it never gets to read.
    std::string huge = good;
    put_u32_be(huge, idat, 21 << 20);

    struct Case {
        const char* what;
        std::string bytes;
        int result;
    } cases[] = {
        {"well-formed", good, 0},
        {"below the minimum dimension", small, 2},
        {"IHDR length 12", bad_ihdr, 2},
        {"wrong CRC", bad_crc, 2},
        {"chunk above the size limit", huge, 2},
    };
    const int64_t at = 4096;
    // The images share one card file, which is rewritten for each case before the rig opens it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = scantest::filler(64 << 10, 5);
        image.replace(at, c.bytes.size(), c.bytes);
        lutest::write_file(dir / "card.img", image);
        scantest::MeasureRig rig(dir / "card.img");
        EXPECT_EQ(rig.measure(png(), at), c.result);
        std::vector<Span> spans = rig.written();
        if (c.result != 0) {
            EXPECT_TRUE(spans.empty());
            continue;
        }
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_EQ(spans[0].start, at);
        EXPECT_EQ(spans[0].end, at + static_cast<int64_t>(c.bytes.size()));
        EXPECT_EQ(spans[0].flags, SPAN_START | SPAN_MEASURED | SPAN_COMPLETE);
        // The measure leaves width and height in the span's first two data fields, and naming
        // reads them from there later.
        EXPECT_EQ(spans[0].data[0], 96u);
        EXPECT_EQ(spans[0].data[1], 80u);
        // After a file is accepted the fence stands at its end.
        EXPECT_EQ(rig.cbr()->fence, spans[0].end);
    }
}

TEST(Png, LoweredMinimumDimensionAcceptsSmallImagesAndNamesCarryTheSize)
{
    ASSERT_NE(png(), nullptr);
    lutest::TempDir dir;
    std::string small = make_png(dir, 32, 32);
    std::string image = scantest::filler(16 << 10, 9);
    image.replace(512, small.size(), small);
    lutest::write_file(dir / "card.img", image);
    FileType* t = fil_module_file_type(png(), 0);
    ASSERT_NE(t, nullptr);
    // The limit is normally 64, so the 32x32 image that the previous test sees rejected passes
    // with 16. The value belongs to the shared module and has to go back to 64 for later tests.
    t->min_image_dim = 16;
    {
        scantest::MeasureRig rig(dir / "card.img");
        EXPECT_EQ(rig.measure(png(), 512), 0);
    }
    t->min_image_dim = 64;

    // The replacement writers are lambdas without captures. They can reach this variable because
    // it is static; an ordinary local would have to be captured.
    static std::string named;
    FolderTree* tree = cbr_tree();
    auto saved = tree->write_file;
    // Names only: no catalog takes the folder rows.
    auto saved_folder = tree->write_folder;
    tree->write_folder = [](Folder*) { return 0; };
    tree->write_file = [](Folder* f, const char* name, Span*, const int64_t*) {
        named = std::string(f->name) + "/" + name;
        return 0;
    };
    // The number comes from the folder's counter, padded to five digits: 12 becomes 00012, placed
    // behind the 640x480 taken from the span's data.
    t->folder->next_number = 12;
    Span s{};
    s.module = fourcc("png ");
    s.data[0] = 640;
    s.data[1] = 480;
    fil_module_name_file(png(), &s);
    // The writers go back before the comparison, so the shared tree is restored even when the name
    // is wrong.
    tree->write_file = saved;
    tree->write_folder = saved_folder;
    EXPECT_EQ(named, "PNG/P640x480-00012.png");
}
