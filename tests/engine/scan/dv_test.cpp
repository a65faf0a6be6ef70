#include <gtest/gtest.h>

#include <string>

#include "av_env.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"
#include "scan_env.h"
#include "tests/support/test_support.h"

namespace {

constexpr int64_t kFrame = 144000;  // one PAL frame: 12 DIF sequences of 150 blocks

FileModule* dv()
{
    scantest::init();
    return fil_module_find(fourcc("dv  "));
}

// Fourteen PAL frames whose time code wraps from 24 to 0 after five.
std::string make_dv(const lutest::TempDir& dir)
{
    return avtest::ffmpeg(dir, "a.dv",
                          {"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25", "-f", "lavfi", "-i",
                           "sine=sample_rate=48000", "-t", "0.56", "-target", "pal-dv", "-timecode", "00:00:00:20"});
}

// Sets the frames field of every subcode time code of frame k.
void set_frames(std::string& s, int64_t k, int frames)
{
    for (int seq = 0; seq < 12; ++seq)
        for (int block = 1; block <= 2; ++block)
            s[k * kFrame + seq * 12000 + block * 80 + 31] = static_cast<char>((frames / 10) << 4 | frames % 10);
}

}  // namespace

TEST(Dv, StreamIsFoundMeasuredAndNamedByAWholeScan)
{
    ASSERT_NE(dv(), nullptr);
    lutest::TempDir dir;
    const std::string clip = make_dv(dir);
    ASSERT_EQ(clip.size(), static_cast<size_t>(14 * kFrame));
    const int64_t at = 32 * 512;
    const std::string image = avtest::write_image(dir, at + clip.size() + 8192, {{at, clip}});
    std::vector<Span> spans = avtest::scan_spans(image);
    const Span* s = avtest::span_at(spans, fourcc("dv  "), at);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->score, 92);
    std::vector<avtest::Found> files = avtest::scan_files(image);
    const avtest::Found* f = avtest::found_at(files, at);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->path, "Movies/DV/M00001.dv");
    EXPECT_EQ(f->size, static_cast<int64_t>(clip.size()));
}

TEST(Dv, TimeCodeAndDurationDecideTheEnd)
{
    ASSERT_NE(dv(), nullptr);
    lutest::TempDir dir;
    const std::string clip = make_dv(dir);
    ASSERT_EQ(clip.size(), static_cast<size_t>(14 * kFrame));
    // Frames 20..24 then 0..8: a shift of the later ones is one jump.
    std::string shifted = clip;
    for (int k = 7; k < 14; ++k)
        set_frames(shifted, k, k - 5 + 8);
    // One odd frame is a jump there and another back.
    std::string odd = clip;
    set_frames(odd, 12, 20);
    // Without the wrap the rate is taken as 30 frames a second.
    std::string no_wrap = clip;
    for (int k = 0; k < 14; ++k)
        set_frames(no_wrap, k, k);

    struct Case {
        const char* what;
        std::string bytes;
        int result;
        int64_t size;
    } cases[] = {
        {"wraps, 14 frames at 25", clip, 0, 14 * kFrame},
        {"a single jump", shifted, 0, 14 * kFrame},
        {"two jumps in a row", odd, 0, 13 * kFrame + 80},
        {"10 frames are under a second", clip.substr(0, 10 * kFrame), 2, 0},
        {"14 frames at 30 are under a second", no_wrap, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t at = 4096;
        const std::string image = avtest::write_image(dir, at + c.bytes.size() + 4096, {{at, c.bytes}});
        avtest::Measured r = avtest::measure(dv(), image, at);
        EXPECT_EQ(r.result, c.result);
        if (c.result != 0) {
            EXPECT_TRUE(r.spans.empty());
            continue;
        }
        ASSERT_EQ(r.spans.size(), 1u);
        EXPECT_EQ(r.spans[0].end, at + c.size);
        EXPECT_EQ(r.fence, r.spans[0].end);
    }
    // A stream that runs to the end of the medium ends there.
    const std::string image = avtest::write_image(dir, 4096 + clip.size(), {{4096, clip}});
    avtest::Measured r = avtest::measure(dv(), image, 4096);
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(r.spans.size(), 1u);
    EXPECT_EQ(r.spans[0].end, 4096 + 14 * kFrame);
    std::vector<avtest::Found> files = avtest::scan_files(image);
    const avtest::Found* f = avtest::found_at(files, 4096);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, 14 * kFrame);
}

TEST(Dv, ABlockWithoutAllFourMarksIsNoStart)
{
    ASSERT_NE(dv(), nullptr);
    lutest::TempDir dir;
    std::string head = make_dv(dir).substr(0, 4096);
    ASSERT_EQ(avtest::start_test(dv(), head, dir), 1);
    head[78] = 0x12;  // 60 of 92 is positive, yet no start
    EXPECT_EQ(avtest::start_test(dv(), head, dir), 0);
}

TEST(Dv, DamagedCopiesEndWithoutHarm)
{
    ASSERT_NE(dv(), nullptr);
    lutest::TempDir dir;
    avtest::survive_damage(dv(), dir, make_dv(dir).substr(0, 3 * kFrame));
}
