/*
 * Checks that the icon module derives an icon's end from its directory and rejects directories
 * that don't add up. Most icons are built by make_icon, which writes a real directory over filler
 * image data, so sizes and offsets can be chosen freely. Failing cases patch single directory
 * fields. Measuring and scanning are compared too, since a scan accepts one icon that measuring
 * refuses.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "engine/scan/registry.h"
#include "scan_env.h"
#include "still_fixtures.h"

using namespace stilltest;

namespace {

FileModule* ico()
{
    scantest::init();
    return fil_module_find(fourcc("ico "));
}

// An icon whose directory lists square images (side, size) stored in the
// given order of offsets; images[i].first is the side.
std::string make_icon(const std::vector<std::pair<uint8_t, uint32_t>>& images, const std::vector<size_t>& order)
{
    // Offsets are assigned in storage order first, then entries are written in listing order. The
    // order must name each image index once, or an entry keeps offset 0.
    std::string s;
    put_u16(s, 0, false);
    put_u16(s, 1, false);
    put_u16(s, static_cast<uint16_t>(images.size()), false);
    std::vector<uint32_t> offsets(images.size());
    uint32_t at = static_cast<uint32_t>(6 + 16 * images.size());
    for (size_t i : order) {
        offsets[i] = at;
        at += images[i].second;
    }
    for (size_t i = 0; i < images.size(); ++i) {
        s += static_cast<char>(images[i].first);
        s += static_cast<char>(images[i].first);
        s += std::string(2, '\0');
        put_u16(s, 1, false);
        put_u16(s, 32, false);
        put_u32(s, images[i].second, false);
        put_u32(s, offsets[i], false);
    }
    // At this point only the header and directory are written, so this fills the whole image area
    // up to the end of the image stored last.
    s += std::string(at - s.size(), '\x42');
    return s;
}

}  // namespace

TEST(Ico, IconsEndAfterTheImageStoredLast)
{
    ASSERT_NE(ico(), nullptr);
    lutest::TempDir dir;
    const std::string magick_ico =
        magick(dir, {"-seed", "5", "-size", "64x64", "plasma:", "-define", "icon:auto-resize=64,48,32,16", "ico:a.ico"});
    const std::string one = make_icon({{32, 744}}, {0});
    ASSERT_EQ(one.size(), 766u);
    // Data starts at 6 + 3 * 16 = 54. Image 2 takes 54 to 554, image 0 runs to 854 and image 1 to
    // 1754, so neither the last entry nor the first gives the end.
    const std::string shuffled = make_icon({{16, 300}, {32, 900}, {48, 500}}, {2, 0, 1});
    for (const std::string* f : {&magick_ico, &one, &shuffled}) {
        SCOPED_TRACE(f->size());
        Measured m = measure_at(dir, ico(), *f, 4096);
        EXPECT_EQ(m.result, 0);
        ASSERT_EQ(m.spans.size(), 1u);
        EXPECT_EQ(m.spans[0].end, 4096 + static_cast<int64_t>(f->size()));
        EXPECT_EQ(name_of(ico(), m.spans[0]), "ico/M00001.ico");
    }
    std::vector<Span> spans = scan_spans(dir, {{512 * 5, magick_ico}, {512 * 400, one}}, 512 << 10);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].start, 512 * 5);
    EXPECT_EQ(spans[0].score, 64);
    EXPECT_EQ(spans[1].start, 512 * 400);
}

TEST(Ico, DirectoryMismatchesFail)
{
    ASSERT_NE(ico(), nullptr);
    lutest::TempDir dir;
    std::string oblong = make_icon({{16, 300}}, {0});
    // Byte 7 is the height of the first entry: 6 header bytes, then the width.
    oblong[7] = 32;  // 16 wide, 32 high
    std::string gap = make_icon({{16, 300}}, {0});
    // The offset field lies 12 bytes into the entry. With one entry the data should start at 22,
    // so 30 leaves a gap of 8.
    set_u32(gap, 6 + 12, 30, false);  // first image not right after the directory
    std::vector<std::pair<uint8_t, uint32_t>> many(40, {16, 40});
    std::string forty = make_icon(many, [] {
        std::vector<size_t> o(40);
        for (size_t i = 0; i < 40; ++i)
            o[i] = i;
        return o;
    }());
    std::string bad_late = forty;
    // 31 entries end at byte 6 + 31 * 16 = 502, within 512 bytes; this entry starts at 566.
    bad_late[6 + 16 * 35 + 1] = 8;  // entry 36, beyond the 31 the start test checks

    EXPECT_EQ(measure_at(dir, ico(), oblong, 4096).result, 2);
    EXPECT_EQ(measure_at(dir, ico(), gap, 4096).result, 2);
    EXPECT_EQ(measure_at(dir, ico(), forty, 4096).result, 0);
    Measured m = measure_at(dir, ico(), bad_late, 4096);
    EXPECT_EQ(m.result, 2);
    EXPECT_TRUE(m.spans.empty());
    std::vector<Span> spans = scan_spans(dir, {{512 * 2, bad_late}}, 64 << 10);
    ASSERT_EQ(spans.size(), 1u);  // the start test passes it
    // Cuts inside the 6-byte header, inside the second entry (22 to 38) and one byte short of the
    // end. Only the span ends are checked: none may pass the cut.
    for (size_t cut : {size_t{4}, size_t{30}, forty.size() - 1}) {
        m = measure_at(dir, ico(), forty.substr(0, cut), 1024, 1024 + static_cast<int64_t>(cut));
        for (const Span& s : m.spans)
            EXPECT_LE(s.end, 1024 + static_cast<int64_t>(cut));
    }
}
