/*
 * Checks the "m2ts" scan module against streams that ffmpeg generates. The tests cut or damage a
 * stream, place it at a known offset in an image file, and compare what the block scan, a direct
 * measure and a whole file scan report for that offset. Lengths are counted in packets of 192
 * bytes, and 100 packets form the smallest clip accepted. Each test starts with the module lookup,
 * which also initialises the scan environment.
 */
#include <gtest/gtest.h>

#include <string>

#include "av_env.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"
#include "scan_env.h"
#include "tests/support/test_support.h"

namespace {

FileModule* mts()
{
    scantest::init();
    return fil_module_find(fourcc("m2ts"));
}

// A camcorder stream of more than the minimum of packets.
std::string make_mts(const lutest::TempDir& dir)
{
    return avtest::ffmpeg(dir, "a.mts",
                          {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-c:v", "mpeg2video", "-q:v",
                           "20", "-f", "mpegts", "-mpegts_m2ts_mode", "1", "-muxrate", "300k"});
}

}  // namespace

TEST(Mts, ClipIsFoundMeasuredToItsLastPacketAndNamed)
{
    ASSERT_NE(mts(), nullptr);
    lutest::TempDir dir;
    const std::string clip = make_mts(dir);
    // Together with the next check this means at least 101 whole packets, so the undamaged clip
    // lies above the 19200-byte minimum.
    ASSERT_GT(clip.size(), 192u * 100);
    ASSERT_EQ(clip.size() % 192, 0u);
    // Packet 2 damaged: packets 0, 1 and 3 carry the start.
    std::string damaged = clip;
    // A packet is a 4-byte timestamp header followed by the transport packet, so offset 4 is the
    // sync byte. Overwriting 0x47 there breaks packet 2 and leaves its neighbours as they were.
    damaged[2 * 192 + 4] = 0x12;

    struct Case {
        const char* what;
        std::string bytes;
        int64_t size;
    } cases[] = {
        {"whole clip", clip, static_cast<int64_t>(clip.size())},
        {"third packet damaged", damaged, 2 * 192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t at = 40 * 512;
        const std::string image = avtest::write_image(dir, at + c.bytes.size() + 8192, {{at, c.bytes}});
        std::vector<Span> spans = avtest::scan_spans(image);
        const Span* s = avtest::span_at(spans, fourcc("m2ts"), at);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->score, 64);
        avtest::Measured r = avtest::measure(mts(), image, at);
        // Finding a start and accepting a clip are separate decisions. The damaged case still
        // scores 64 above, but its two good packets are 384 bytes, below 19200, so the measure
        // returns 2 and writes no span.
        if (c.size < 192 * 100) {
            EXPECT_EQ(r.result, 2);
            EXPECT_TRUE(r.spans.empty());
            continue;
        }
        EXPECT_EQ(r.result, 0);
        ASSERT_EQ(r.spans.size(), 1u);
        EXPECT_EQ(r.spans[0].end, at + c.size);
        std::vector<avtest::Found> files = avtest::scan_files(image);
        const avtest::Found* f = avtest::found_at(files, at);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->path, "Movies/MTS/M00001.mts");
        EXPECT_EQ(f->size, c.size);
    }
}

TEST(Mts, AHundredGoodPacketsMakeAClip)
{
    ASSERT_NE(mts(), nullptr);
    lutest::TempDir dir;
    const std::string clip = make_mts(dir);
    ASSERT_GT(clip.size(), 192u * 100);
    const int64_t at = 4096;
    struct Case {
        int packets;
        bool to_medium_end;
        // A short stream gives 2 when other data follows it, but -34 when the medium ends first.
        int result;
    } cases[] = {
        {99, false, 2},
        {100, false, 0},
        // Runs to the end of the medium: a clip when it has enough packets.
        {100, true, 0},
        {99, true, -34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.packets) + (c.to_medium_end ? " to the end" : ""));
        const std::string bytes = clip.substr(0, 192 * c.packets);
        // With 99 packets the stream is 19008 bytes, so the image is 27200 bytes with the tail and
        // 23104 without it. Leaving out the tail puts the medium's end exactly behind the last
        // packet.
        const size_t size = at + bytes.size() + (c.to_medium_end ? 0 : 4096);
        const std::string image = avtest::write_image(dir, size, {{at, bytes}});
        avtest::Measured r = avtest::measure(mts(), image, at);
        EXPECT_EQ(r.result, c.result);
        if (c.result != 0) {
            EXPECT_TRUE(r.spans.empty());
            continue;
        }
        ASSERT_EQ(r.spans.size(), 1u);
        EXPECT_EQ(r.spans[0].end - r.spans[0].start, 19200);
        if (c.to_medium_end) {
            std::vector<avtest::Found> files = avtest::scan_files(image);
            const avtest::Found* f = avtest::found_at(files, at);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->size, 19200);
        }
    }
}

TEST(Mts, DamagedCopiesEndWithoutHarm)
{
    ASSERT_NE(mts(), nullptr);
    lutest::TempDir dir;
    avtest::survive_damage(mts(), dir, make_mts(dir));
}
