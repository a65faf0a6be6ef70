/*
 * Runs the module registered as "mrw " over a hand-built file of tagged blocks followed by image
 * data. The header gives the length of the blocks but not of the image data, so the tests set the
 * end from outside, by a following span or by the size of the medium.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/scan/registry.h"
#include "scan_env.h"
#include "still_fixtures.h"

using namespace stilltest;

namespace {

FileModule* mrw()
{
    scantest::init();
    return fil_module_find(fourcc("mrw "));
}

// The four standard blocks take 112 bytes with their tags and lengths, so the header ends at byte
// 120. Tags are built with an explicit length because they begin with a zero byte.
std::string make_mrw(const std::string& odd_tag = "")
{
    std::string blocks;
    auto block = [&](const std::string& tag, size_t len) {
        blocks += tag;
        put_u32(blocks, static_cast<uint32_t>(len), true);
        blocks += std::string(len, '\x07');
    };
    block(std::string("\0PRD", 4), 24);
    block(std::string("\0TTW", 4), 40);
    if (!odd_tag.empty())
        block(odd_tag, 8);
    block(std::string("\0WBG", 4), 12);
    block(std::string("\0PAD", 4), 4);
    std::string s("\0MRM", 4);
    put_u32(s, static_cast<uint32_t>(blocks.size()), true);
    return s + blocks + std::string(20000, '\x55');
}

}  // namespace

TEST(Mrw, FileRunsToTheNextStrongSpanOrTheMediumsEnd)
{
    ASSERT_NE(mrw(), nullptr);
    lutest::TempDir dir;
    const std::string f = make_mrw();
    Measured m = measure_at(dir, mrw(), f, 4096, 512 << 10, {300 << 10});
    EXPECT_EQ(m.result, 0);
    ASSERT_EQ(m.spans.size(), 1u);
    // The sample itself stops at 4096 + 120 + 20000 = 24216; the end comes from the next span.
    EXPECT_EQ(m.spans[0].end, 300 << 10);
    EXPECT_EQ(name_of(mrw(), m.spans[0]), "mrw/M00001.mrw");
    m = measure_at(dir, mrw(), f, 4096, 512 << 10);
    ASSERT_EQ(m.spans.size(), 1u);
    EXPECT_EQ(m.spans[0].end, 512 << 10);

    std::vector<Span> spans = scan_spans(dir, {{512 * 9, f}}, 256 << 10);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].start, 512 * 9);
    EXPECT_EQ(spans[0].score, 64);
}

TEST(Mrw, UnknownTagsAndHeadersReachingTheNextFileFail)
{
    ASSERT_NE(mrw(), nullptr);
    lutest::TempDir dir;
    testing::internal::CaptureStdout();
    Measured m = measure_at(dir, mrw(), make_mrw(std::string("\0XYZ", 4)), 4096);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown MRW tag: 0x0058595A\n");
    EXPECT_EQ(m.result, 2);
    EXPECT_TRUE(m.spans.empty());
    // The next file starts 64 bytes in, inside the 120-byte header.
    m = measure_at(dir, mrw(), make_mrw(), 4096, 0, {4096 + 64});
    EXPECT_EQ(m.result, 2);
    EXPECT_TRUE(m.spans.empty());
    const std::string f = make_mrw();
    // A cut at 6 ends inside the header's length field, one at 40 right behind the first block.
    for (size_t cut : {size_t{6}, size_t{40}}) {
        m = measure_at(dir, mrw(), f.substr(0, cut), 1024, 1024 + static_cast<int64_t>(cut));
        EXPECT_EQ(m.result, 2);
    }
}
