/*
 * Tests the AIFF module in two ways: whole scans over images that hold files made by ffmpeg, and
 * direct measures of hand-built chunk sequences at a known offset. The builders nest, with be32
 * giving the size fields, chunk wrapping a body and form wrapping the chunks into a file. A last
 * test measures damaged copies of a compressed file.
 */
#include <gtest/gtest.h>

#include <string>

#include "av_env.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"
#include "scan_env.h"
#include "tests/support/test_support.h"

namespace {

// Sets up the scan environment before the lookup. The result can be null, so each test asserts it
// first.
FileModule* aiff()
{
    scantest::init();
    return fil_module_find(fourcc("AIFF"));
}

// The codec decides the form type: pcm_s16be gives "AIFF" and pcm_alaw gives "AIFC", which the
// first test checks at byte 8.
std::string make(const lutest::TempDir& dir, const std::string& name, const std::string& codec)
{
    return avtest::ffmpeg(dir, name,
                          {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=0.5", "-ac", "1", "-c:a",
                           codec, "-f", "aiff"});
}

// Most significant byte first, so 18 becomes 00 00 00 12 in hex.
std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// The size counts the body alone, and no pad byte follows an odd body. The cases add the pad
// themselves, so both layouts can be tested.
std::string chunk(const std::string& id, const std::string& body)
{
    return id + be32(static_cast<uint32_t>(body.size())) + body;
}

// The size covers the four bytes of "AIFF" and the chunks, but not "FORM" and the size field,
// hence the 4.
std::string form(const std::string& chunks)
{
    return "FORM" + be32(static_cast<uint32_t>(chunks.size() + 4)) + "AIFF" + chunks;
}

}  // namespace

TEST(Aiff, FilesAreFoundMeasuredAndNamedByAWholeScan)
{
    ASSERT_NE(aiff(), nullptr);
    lutest::TempDir dir;
    const std::string plain = make(dir, "a.aiff", "pcm_s16be");
    const std::string compressed = make(dir, "b.aifc", "pcm_alaw");
    ASSERT_EQ(plain.compare(8, 4, "AIFF"), 0);
    ASSERT_EQ(compressed.compare(8, 4, "AIFC"), 0);
    for (const std::string& bytes : {plain, compressed}) {
        const int64_t at = 12 * 512;
        // The walk ends at the first chunk id with a control byte behind the file.
        const std::string image = avtest::write_image(dir, at + bytes.size() + 8192, {{at, bytes + '\x01'}});
        std::vector<avtest::Found> files = avtest::scan_files(image);
        const avtest::Found* f = avtest::found_at(files, at);
        ASSERT_NE(f, nullptr);
        // Both variants get the same extension, and the number is 1 each time because each pass
        // scans an image of its own.
        EXPECT_EQ(f->path, "Audio/AIFF/A00001.aiff");
        EXPECT_EQ(f->size, static_cast<int64_t>(bytes.size()));
    }
}

TEST(Aiff, ChunkWalkEndsAndFailsAsItShould)
{
    ASSERT_NE(aiff(), nullptr);
    lutest::TempDir dir;
    const std::string comm = chunk("COMM", std::string(18, '\x01'));
    const std::string ssnd = chunk("SSND", std::string(64, '\x02'));
    // The bytes in after stand right behind the file and decide how the walk ends: zeros end it
    // quietly, control bytes end it with a warning in the log.
    struct Case {
        const char* what;
        std::string bytes;
        std::string after;
        int result;
        int64_t size;
        bool warning;
    } cases[] = {
        {"zero id behind", form(comm + ssnd), std::string(8, '\0'), 0, 0, false},
        {"control bytes behind", form(comm + ssnd), "\x01\x02\x03\x04\0\0\0\0", 0, 0, true},
        {"odd chunk without pad", form(comm + chunk("ANNO", "abc") + ssnd), std::string(8, '\0'), 0, 0, false},
        {"odd chunk with pad", form(comm + chunk("ANNO", "abc") + '\0' + ssnd), std::string(8, '\0'), 0, 0, false},
        {"only COMM", form(comm), std::string(8, '\0'), 2, 0, false},
        {"chunk past the medium", form(comm + ssnd + "ANNO" + be32(0x7FFFFFF0)), "", 2, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t at = 4096;
        const std::string image = avtest::write_image(dir, at + c.bytes.size() + 4096, {{at, c.bytes + c.after}});
        // Drops what was logged before, so a warning found below belongs to this case.
        scantest::take_log();
        avtest::Measured r = avtest::measure(aiff(), image, at);
        EXPECT_EQ(r.result, c.result);
        const bool warned = scantest::take_log().find("AIFF: Bad chunk ID: 0x01020304") != std::string::npos;
        EXPECT_EQ(warned, c.warning);
        // A refused file must leave no span at all, so there is no end to compare.
        if (c.result != 0) {
            EXPECT_TRUE(r.spans.empty());
            continue;
        }
        ASSERT_EQ(r.spans.size(), 1u);
        // The end excludes the bytes in after. In the first case the header takes 12 bytes, COMM
        // 26 and SSND 72, so the span ends at 4096 + 110 = 4206.
        EXPECT_EQ(r.spans[0].end, at + static_cast<int64_t>(c.bytes.size()));
        EXPECT_EQ(r.fence, r.spans[0].end);
    }
}

TEST(Aiff, DamagedCopiesEndWithoutHarm)
{
    ASSERT_NE(aiff(), nullptr);
    lutest::TempDir dir;
    avtest::survive_damage(aiff(), dir, make(dir, "b.aifc", "pcm_alaw"));
}
