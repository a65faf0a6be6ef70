/*
 * Checks the "OggS" scan module with short Vorbis streams that ffmpeg encodes from a sine tone.
 * Tags decide the file name, so the tests edit them in place and compare the resulting paths. Two
 * streams back to back must give two files, while two streams with interleaved pages must give
 * none. The helpers below supply what those layouts need: a stream that fills whole blocks and the
 * length of a page.
 */
#include <gtest/gtest.h>

#include <string>

#include "av_env.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"
#include "scan_env.h"
#include "tests/support/test_support.h"

namespace {

FileModule* ogg()
{
    scantest::init();
    return fil_module_find(fourcc("OggS"));
}

std::string make(const lutest::TempDir& dir, const std::string& name, const std::vector<std::string>& metadata)
{
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=0.5",
                                     "-ac", "1", "-c:a", "libvorbis"};
    // Each tag needs a "-metadata" option of its own, ahead of the output format.
    for (const std::string& m : metadata) {
        args.push_back("-metadata");
        args.push_back(m);
    }
    args.push_back("-f");
    args.push_back("ogg");
    return avtest::ffmpeg(dir, name, args);
}

// A titled stream whose length is a whole number of blocks, so that a
// stream written behind it starts on a block of its own.
std::string block_sized(const lutest::TempDir& dir)
{
    // The padding goes into the comment tag. A stream of 3700 bytes is 116 past a block boundary,
    // so the next try adds 396 characters. Longer tags can also add entries to a page's segment
    // table, which moves the size again, hence the repeated tries.
    size_t pad = 8;
    for (int i = 0; i < 6; ++i) {
        std::string s = make(dir, "p.ogg", {"title=First", "comment=" + std::string(pad, 'x')});
        if (s.empty())
            return s;
        if (s.size() % 512 == 0)
            return s;
        pad += 512 - s.size() % 512;
    }
    // An empty string means that no try came out even; the caller asserts against it.
    return {};
}

// The length of the Ogg page at at.
size_t page_length(const std::string& s, size_t at)
{
    // Byte 26 of the page header counts the segments, and one length byte for each follows the 27
    // fixed bytes. A page with a single 30-byte segment is 27 + 1 + 30 = 58 bytes. The casts keep
    // lengths above 127 from turning negative. The whole header must lie inside the string.
    const int segments = static_cast<uint8_t>(s[at + 26]);
    size_t n = 27 + segments;
    for (int i = 0; i < segments; ++i)
        n += static_cast<uint8_t>(s[at + 27 + i]);
    return n;
}

}  // namespace

TEST(Ogg, StreamsAreFoundMeasuredAndNamedAfterTheirTitle)
{
    ASSERT_NE(ogg(), nullptr);
    lutest::TempDir dir;
    const std::string titled = make(dir, "a.ogg", {"title=Intro"});
    const std::string untitled = make(dir, "b.ogg", {});
    // The edits below search for this text, so it has to be in the stream literally.
    ASSERT_NE(titled.find("title=Intro"), std::string::npos);
    std::string upper = titled;
    // Old and new tags are both 11 bytes, so page lengths stay right. The page checksum is not
    // recomputed, and the stream must still be found at full length.
    upper.replace(upper.find("title=Intro"), 11, "TITLE=Outro");
    std::string slash = titled;
    slash.replace(slash.find("title=Intro"), 11, "title=In/ro");

    struct Case {
        const char* what;
        std::string bytes;
        std::string path;
        size_t tail;
    } cases[] = {
        {"title", titled, "Audio/Ogg/Intro.ogg", 8192},
        {"TITLE", upper, "Audio/Ogg/Outro.ogg", 8192},
        {"title with a slash", slash, "Audio/Ogg/In:ro.ogg", 8192},
        {"no title", untitled, "Audio/Ogg/O-00001.ogg", 8192},
        {"at the end of the medium", titled, "Audio/Ogg/Intro.ogg", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t at = 20 * 512;
        const std::string image = avtest::write_image(dir, at + c.bytes.size() + c.tail, {{at, c.bytes}});
        std::vector<avtest::Found> files = avtest::scan_files(image);
        const avtest::Found* f = avtest::found_at(files, at);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->path, c.path);
        EXPECT_EQ(f->size, static_cast<int64_t>(c.bytes.size()));
    }
}

TEST(Ogg, ConcatenatedStreamsAreTwoFilesAndMultiplexedOnesNone)
{
    ASSERT_NE(ogg(), nullptr);
    lutest::TempDir dir;
    const std::string first = block_sized(dir);
    const std::string second = make(dir, "b.ogg", {"title=Second"});
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const int64_t at = 8 * 512;
    // The first stream is a whole number of blocks and starts at 4096, so this offset is a
    // multiple of 512 as well.
    const int64_t next = at + static_cast<int64_t>(first.size());

    // Back to back: the first ends where the second begins.
    std::string image = avtest::write_image(dir, next + second.size() + 4096, {{at, first}, {next, second}});
    std::vector<avtest::Found> files = avtest::scan_files(image);
    const avtest::Found* a = avtest::found_at(files, at);
    const avtest::Found* b = avtest::found_at(files, next);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->path, "Audio/Ogg/First.ogg");
    EXPECT_EQ(a->size, static_cast<int64_t>(first.size()));
    EXPECT_EQ(b->path, "Audio/Ogg/Second.ogg");
    EXPECT_EQ(b->size, static_cast<int64_t>(second.size()));

    // Two logical streams interleaved: a second beginning-of-stream page.
    const size_t bos = page_length(second, 0);
    // The order is the first stream's opening page, the second's opening page, then the rest of
    // the first. The second opening page therefore arrives before the first stream has ended.
    std::string muxed = first.substr(0, page_length(first, 0)) + second.substr(0, bos) +
                        first.substr(page_length(first, 0));
    image = avtest::write_image(dir, at + muxed.size() + 4096, {{at, muxed}});
    avtest::Measured r = avtest::measure(ogg(), image, at);
    EXPECT_EQ(r.result, 2);
    EXPECT_TRUE(r.spans.empty());
}

TEST(Ogg, DamagedCopiesEndWithoutHarm)
{
    ASSERT_NE(ogg(), nullptr);
    lutest::TempDir dir;
    avtest::survive_damage(ogg(), dir, make(dir, "a.ogg", {"title=Intro"}));
}
