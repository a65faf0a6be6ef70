/*
 * Runs the AVI module over one small movie made by ffmpeg and over variants cut or patched from
 * its bytes. Each variant goes through a full scan, which must record a span at its offset, and
 * then through a direct measure, whose result, end, flags and name are compared. A second test
 * measures damaged copies of the same movie.
 */
#include <gtest/gtest.h>

#include <string>

#include "av_env.h"
#include "engine/runtime/engine_util.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"
#include "scan_env.h"
#include "tests/support/test_support.h"

namespace {

FileModule* avi()
{
    scantest::init();
    return fil_module_find(fourcc("avi "));
}

// Video only, as Motion JPEG, so the frames lie in "00dc" chunks, the id the bad LIST case
// searches for.
std::string make_avi(const lutest::TempDir& dir)
{
    std::vector<std::string> args = avtest::video_input();
    for (const char* a : {"-c:v", "mjpeg", "-q:v", "20", "-f", "avi"})
        args.push_back(a);
    return avtest::ffmpeg(dir, "a.avi", args);
}

// Overwrites four bytes in place, least significant first, so 12 becomes 0C 00 00 00. The string
// must already reach to at + 4.
void put_le32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

TEST(Avi, FilesAreFoundAndMeasuredOverExtensionsAndTrailingMarkers)
{
    ASSERT_NE(avi(), nullptr);
    lutest::TempDir dir;
    std::string plain = make_avi(dir);
    ASSERT_FALSE(plain.empty());
    // The index stands behind the frames, so the search runs from the end and does not stop at a
    // chance match in the picture data.
    const size_t idx = plain.rfind("idx1");
    ASSERT_NE(idx, std::string::npos);
    // Without the index: the RIFF ends where the index began.
    std::string no_index = plain.substr(0, idx);
    // A RIFF size leaves out the eight bytes of the id and the size itself.
    put_le32(no_index, 4, static_cast<uint32_t>(no_index.size() - 8));
    // An OpenDML extension RIFF behind the first.
    std::string movi = "LIST" + std::string(4, '\0') + "movi" + "00dc" + std::string(4, '\0');
    // 12 is the four bytes of "movi" plus the eight of an empty "00dc" chunk. The list is then 20
    // bytes long and the whole extension 32, so its own size field gets 24.
    put_le32(movi, 4, 12);
    std::string avix = "RIFF" + std::string(4, '\0') + "AVIX" + movi;
    put_le32(avix, 4, static_cast<uint32_t>(avix.size() - 8));
    std::string extended = plain + avix;
    // A recorder's marker 100 bytes after the 16 bytes behind the RIFF.
    std::string marker = plain + std::string(116, 'k') + std::string("\x78\x56\x34\x12", 4);
    // A LIST whose sub-chunks do not add up is only a warning.
    std::string bad_list = plain;
    const size_t dc = bad_list.find("00dc");
    ASSERT_NE(dc, std::string::npos);
    // Makes the first frame claim two bytes too many. The RIFF size stays right, so the measure
    // should still end where the plain file does.
    put_le32(bad_list, dc + 4, read_u32_le(bad_list.data() + dc + 4) + 2);

    struct Case {
        const char* what;
        std::string bytes;
        int result;
        int64_t size;
    } cases[] = {
        {"with idx1", plain, 0, static_cast<int64_t>(plain.size())},
        {"without idx1", no_index, 2, 0},
        {"with AVIX", extended, 0, static_cast<int64_t>(extended.size())},
        {"with a trailing marker", marker, 0, static_cast<int64_t>(marker.size())},
        {"with a bad LIST", bad_list, 0, static_cast<int64_t>(plain.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t at = 8 * 512;
        const std::string image = avtest::write_image(dir, at + c.bytes.size() + 4096, {{at, c.bytes}});
        // The scan must record each variant, even the one without an index; it is the measure that
        // refuses that one, with 2.
        std::vector<Span> found = avtest::scan_spans(image);
        const Span* s = avtest::span_at(found, fourcc("avi "), at);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->score, 96);
        // Drops what the scan logged, so the warning looked for below comes from the measure.
        scantest::take_log();
        avtest::Measured r = avtest::measure(avi(), image, at);
        EXPECT_EQ(r.result, c.result);
        if (c.result != 0) {
            EXPECT_TRUE(r.spans.empty());
            continue;
        }
        ASSERT_EQ(r.spans.size(), 1u);
        EXPECT_EQ(r.spans[0].end, at + c.size);
        EXPECT_TRUE(r.spans[0].flags & SPAN_COMPLETE);
        ASSERT_EQ(r.names.size(), 1u);
        EXPECT_EQ(r.names[0], "AVI/M00001.avi");
        // Tied to the row by its text: if the row were renamed alone, this check would no longer
        // run.
        if (std::string(c.what) == "with a bad LIST") {
            EXPECT_NE(scantest::take_log().find("Bad data in RIFF LIST"), std::string::npos);
        }
    }
}

TEST(Avi, DamagedCopiesEndWithoutHarm)
{
    ASSERT_NE(avi(), nullptr);
    lutest::TempDir dir;
    avtest::survive_damage(avi(), dir, make_avi(dir));
}
