/*
 * Checks how the GIF module measures images and how a scan finds them. ImageMagick makes the valid
 * samples, and the failing cases are byte edits or cuts of one good file. Each sample is placed at
 * a non-zero offset, so the expected ends are absolute positions, not lengths. Both tests call
 * gif() first, because it runs the shared setup before the lookup.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/scan/registry.h"
#include "scan_env.h"
#include "still_fixtures.h"

using namespace stilltest;

namespace {

FileModule* gif()
{
    scantest::init();
    return fil_module_find(fourcc("gif "));
}

}  // namespace

TEST(Gif, BothVersionsMeasureToTheTrailerAndAreFoundByAScan)
{
    ASSERT_NE(gif(), nullptr);
    lutest::TempDir dir;
    const std::string v87 = magick(dir, {"-size", "300x260", "gradient:red-blue", "gif87:a.gif"});
    // Two frames plus a delay, loop count and comment put extension blocks between the header and
    // the trailer; the seed keeps the plasma frame repeatable.
    const std::string v89 = magick(dir, {"-seed", "5", "-delay", "10", "-size", "256x280", "xc:red", "plasma:", "-loop", "0",
                                         "-comment", "two frames", "gif:b.gif"});
    ASSERT_EQ(v87.substr(0, 6), "GIF87a");
    ASSERT_EQ(v89.substr(0, 6), "GIF89a");
    struct Case {
        const std::string& bytes;
        uint32_t w, h;
        const char* name;
    } cases[] = {{v87, 300, 260, "GIF/G300x260-00001.gif"}, {v89, 256, 280, "GIF/G256x280-00001.gif"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Measured m = measure_at(dir, gif(), c.bytes, 4096);
        EXPECT_EQ(m.result, 0);
        ASSERT_EQ(m.spans.size(), 1u);
        EXPECT_EQ(m.spans[0].end, 4096 + static_cast<int64_t>(c.bytes.size()));
        EXPECT_EQ(m.spans[0].flags, SPAN_START | SPAN_MEASURED | SPAN_COMPLETE);
        EXPECT_EQ(name_of(gif(), m.spans[0]), c.name);
    }
    std::vector<Span> spans = scan_spans(dir, {{512 * 8, v87}, {512 * 900, v89}}, 1 << 20);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].start, 512 * 8);
    EXPECT_EQ(spans[0].score, 47);
    EXPECT_EQ(spans[1].start, 512 * 900);
}

TEST(Gif, MalformedSmallAndTruncatedImages)
{
    ASSERT_NE(gif(), nullptr);
    lutest::TempDir dir;
    const std::string good = magick(dir, {"-size", "256x256", "gradient:", "gif:a.gif"});
    const std::string small = magick(dir, {"-size", "100x100", "gradient:", "gif:s.gif"});
    // The image descriptor follows the header and the global table.
    const size_t table = (good[10] & 0x80) ? 3u << ((good[10] & 7) + 1) : 0;
    // 13 is the 6-byte signature plus the 7-byte screen descriptor. A 256-colour table has size
    // bits 7, giving 3 << 8 = 768 bytes, so the search starts at 781.
    size_t desc = 13 + table;
    while (good[desc] == 0x21)  // skip extensions before the image
        desc = good.find('\x2C', desc);
    std::string wide = good;
    // Width sits 5 bytes into the descriptor, after the separator, left and top; 300 exceeds the
    // 256-pixel screen.
    set_u16(wide, desc + 5, 300, false);  // image width past the screen
    std::string unknown = good;
    // An extension with label 2 and an empty block list. The explicit length 3 is needed because
    // the text ends in a zero byte.
    unknown.insert(13 + table, "\x21\x02\x00", 3);

    Measured m = measure_at(dir, gif(), small, 2048);
    // A small image is no error: the result is 0, but no span is produced.
    EXPECT_EQ(m.result, 0);
    EXPECT_TRUE(m.spans.empty());
    m = measure_at(dir, gif(), unknown, 2048);
    EXPECT_EQ(m.result, 2);
    ASSERT_EQ(m.spans.size(), 1u);  // large enough: written, truncated
    EXPECT_EQ(m.spans[0].flags & (SPAN_TRUNCATED | SPAN_COMPLETE), SPAN_TRUNCATED);
    m = measure_at(dir, gif(), wide, 2048);
    EXPECT_EQ(m.result, 2);
    // The cuts fall inside the signature, right after the screen descriptor, in mid-file and just
    // before the last byte.
    for (size_t cut : {size_t{5}, size_t{13}, good.size() / 2, good.size() - 1}) {
        SCOPED_TRACE(cut);
        m = measure_at(dir, gif(), good.substr(0, cut), 1024, 1024 + static_cast<int64_t>(cut));
        EXPECT_NE(m.result, 0);
    }
}
