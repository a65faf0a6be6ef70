/*
 * Checks the "qtim" scan module, which handles QuickTime movies, MP4 and M4A files by walking
 * their atoms. Files from ffmpeg are searched for, measured and named, and small hand-built atom
 * chains test where the walk stops. The span's end depends on what follows the file: an unknown
 * atom, another movie or a zero size each give a different one. One test changes a property of the
 * shared module and sets it back, because later tests use the same module.
 */
#include <gtest/gtest.h>

#include <string>

#include "av_env.h"
#include "engine/runtime/props.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"
#include "scan_env.h"
#include "tests/support/test_support.h"

namespace {

FileModule* qt()
{
    scantest::init();
    return fil_module_find(fourcc("qtim"));
}

std::string make_m4a(const lutest::TempDir& dir, const std::string& name = "a.m4a")
{
    std::vector<std::string> args = avtest::audio_input();
    for (const char* a : {"-c:a", "aac", "-b:a", "32k", "-brand", "M4A ", "-metadata", "title=Intro", "-metadata",
                          "track=3/9", "-f", "ipod"})
        args.push_back(a);
    return avtest::ffmpeg(dir, name, args);
}

std::string make_movie(const lutest::TempDir& dir, const std::string& name, const std::string& format,
                       const std::string& brand = "")
{
    std::vector<std::string> args = avtest::video_input();
    for (const char* a : {"-c:v", "mpeg4", "-q:v", "10", "-f"})
        args.push_back(a);
    args.push_back(format);
    // Without a brand the option is left out altogether, and ffmpeg chooses the brand itself.
    if (!brand.empty()) {
        args.push_back("-brand");
        args.push_back(brand);
    }
    return avtest::ffmpeg(dir, name, args);
}

void put_be32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

}  // namespace

TEST(QuickTime, FamilyMembersAreFoundMeasuredTypedAndNamed)
{
    ASSERT_NE(qt(), nullptr);
    lutest::TempDir dir;
    std::string m4a = make_m4a(dir);
    std::string mov = make_movie(dir, "a.mov", "mov");
    std::string mp4 = make_movie(dir, "a.mp4", "mp4", "isom");
    ASSERT_FALSE(m4a.empty());
    ASSERT_FALSE(mov.empty());
    ASSERT_FALSE(mp4.empty());
    // A protected track: the sample entry's type becomes "drms".
    std::string m4p = m4a;
    size_t entry = m4p.find("mp4a");
    ASSERT_NE(entry, std::string::npos);
    // The new type is also four characters long, so the atom sizes stay valid. The type index must
    // remain 1 and the name must change from .m4a to .m4p.
    m4p.replace(entry, 4, "drms");

    struct Case {
        const char* what;
        std::string bytes;
        uint16_t type;
        std::string name;
    } cases[] = {
        {"m4a with track and title", m4a, 1, "AAC/03 Intro.m4a"},
        {"protected m4a", m4p, 1, "AAC/03 Intro.m4p"},
        {"QuickTime movie", mov, 0, "QuickTime/QT00001.mov"},
        {"mp4", mp4, 4, "MP4/QT00001.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t at = 64 * 512;
        const std::string image = avtest::write_image(dir, at + c.bytes.size() + 8192, {{at, c.bytes}});
        std::vector<Span> found = avtest::scan_spans(image);
        const Span* start = avtest::span_at(found, fourcc("qtim"), at);
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(start->score, 24);

        avtest::Measured r = avtest::measure(qt(), image, at);
        EXPECT_EQ(r.result, 0);
        ASSERT_EQ(r.spans.size(), 1u);
        // The walk stops at the unknown atom behind the file, just after
        // that atom's header.
        EXPECT_EQ(r.spans[0].end, at + static_cast<int64_t>(c.bytes.size()) + 8);
        EXPECT_EQ(r.spans[0].type_index, c.type);
        // The mask includes the truncated bit, so the comparison also demands that it is clear.
        EXPECT_EQ(r.spans[0].flags & (SPAN_START | SPAN_MEASURED | SPAN_TRUNCATED), SPAN_START | SPAN_MEASURED);
        ASSERT_EQ(r.names.size(), 1u);
        // The track tag "3/9" appears in the name as 03: the total is dropped and the number
        // padded to two digits.
        EXPECT_EQ(r.names[0], c.name);
    }
}

TEST(QuickTime, MovieWrittenBeforeAnotherEndsAtTheSecondOnesStart)
{
    ASSERT_NE(qt(), nullptr);
    lutest::TempDir dir;
    std::string a = make_movie(dir, "a.mp4", "mp4", "isom");
    std::string b = make_movie(dir, "b.mp4", "mp4", "isom");
    const int64_t at = 8192;
    const int64_t second = at + static_cast<int64_t>(a.size());
    const std::string image = avtest::write_image(dir, second + b.size() + 4096, {{at, a}, {second, b}});
    avtest::Measured r = avtest::measure(qt(), image, at);
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(r.spans.size(), 1u);
    // Here the span ends exactly at the boundary, without the 8 extra bytes of an unknown header,
    // because the next atom opens another movie.
    EXPECT_EQ(r.spans[0].end, second);
    // The fence stays before the second movie although the first one's span reaches up to it.
    EXPECT_LT(r.fence, second);
    avtest::Measured r2 = avtest::measure(qt(), image, second);
    EXPECT_EQ(r2.result, 0);
}

TEST(QuickTime, UnknownAtomsZeroSizesAndSwitches)
{
    ASSERT_NE(qt(), nullptr);
    lutest::TempDir dir;
    // ftyp, free, free, free: an unknown atom after four atoms fails, but
    // the span is kept, truncated, once three atoms were seen.
    std::string four("\0\0\0\x10" "ftypqt  \0\0\0\0", 16);
    // The size and the type are separate literals because a hex escape takes in all hex digits
    // that follow, and the f of "free" is one. The explicit length of 8 keeps the leading zero
    // bytes.
    for (int i = 0; i < 3; ++i)
        four += std::string("\0\0\0\x08" "free", 8);
    four += std::string("\0\0\0\x10" "zzzz", 8);
    const int64_t at = 4096;
    std::string image = avtest::write_image(dir, 16384, {{at, four}});
    avtest::Measured r = avtest::measure(qt(), image, at);
    // A failing result and a kept span go together here, so the result alone does not tell whether
    // a span was written.
    EXPECT_EQ(r.result, -1);
    ASSERT_EQ(r.spans.size(), 1u);
    EXPECT_TRUE(r.spans[0].flags & SPAN_TRUNCATED);

    // A zero-size atom ends the file just after its header, complete.
    std::string zero = four.substr(0, 40) + std::string("\0\0\0\0" "mdat", 8);
    // The first 40 bytes are the 16-byte ftyp atom and three free atoms of 8 bytes each. The
    // zero-size header adds 8, so the file ends at byte 48.
    image = avtest::write_image(dir, 16384, {{at, zero}});
    r = avtest::measure(qt(), image, at);
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(r.spans.size(), 1u);
    EXPECT_EQ(r.spans[0].end, at + 48);
    EXPECT_TRUE(r.spans[0].flags & SPAN_COMPLETE);

    // With the AAC switch off an M4A is measured but not kept.
    std::string m4a = make_m4a(dir);
    image = avtest::write_image(dir, at + m4a.size() + 4096, {{at, m4a}});
    ASSERT_EQ(prop_set_int_by_path("File Modules/Audio/AAC/QT.m4a", "enabled", 0), 0);
    // The module takes up the changed property when its properties are loaded, so the load has to
    // follow each change.
    fil_module_load_props(qt());
    r = avtest::measure(qt(), image, at);
    // The measure still succeeds; the switch shows in the missing span.
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.spans.empty());
    ASSERT_EQ(prop_set_int_by_path("File Modules/Audio/AAC/QT.m4a", "enabled", 1), 0);
    fil_module_load_props(qt());
}

TEST(QuickTime, DamagedCopiesEndWithoutHarm)
{
    ASSERT_NE(qt(), nullptr);
    lutest::TempDir dir;
    std::string m4a = make_m4a(dir);
    ASSERT_FALSE(m4a.empty());
    // Deeply nested containers: the protection search stays bounded.
    std::string nest;
    // Each round puts another 8-byte header in front, so the last one added becomes the outermost.
    for (int i = 0; i < 200; ++i)
        nest = std::string("\0\0\0\0" "trak", 8) + nest;
    // A container's size covers its own header and everything inside it: 1600 for the outermost, 8
    // less at each level, and 8 for the innermost, which is empty.
    for (int i = 0; i < 200; ++i)
        put_be32(nest, 8 * i, static_cast<uint32_t>(8 * (200 - i)));
    std::string deep = m4a + nest;
    avtest::survive_damage(qt(), dir, m4a);
    avtest::survive_damage(qt(), dir, deep, 5);
}
