/*
 * Feeds a byte-pattern matcher one buffer after another and checks what each search returns. A hit
 * is the offset just past the pattern, counted in the current buffer; 0 means no further hit and
 * -1 a matcher that was not set up. The matcher keeps its progress between searches, both inside
 * one buffer and across buffers, so the order of calls in a test matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/media/bmatch8.h"

namespace {

struct Matcher {
    Bmatch8* m = bmatch8_new();
    Matcher(const std::string& pattern, const std::vector<uint8_t>& mask = {})
    {
        // A null mask stands for an exact comparison. A given mask must be as long as the pattern,
        // because only the pattern's size is passed on.
        bmatch8_create(m, reinterpret_cast<const uint8_t*>(pattern.data()), mask.empty() ? nullptr : mask.data(),
                       static_cast<int>(pattern.size()));
    }
    ~Matcher() { bmatch8_free(&m); }
    int64_t search(const std::string& buf)
    {
        return bmatch8_search(m, reinterpret_cast<const uint8_t*>(buf.data()), static_cast<int64_t>(buf.size()));
    }
    // Every hit in one buffer, in the order returned.
    std::vector<int64_t> all(const std::string& buf)
    {
        std::vector<int64_t> hits;
        // The same buffer is passed again each time: the matcher resumes behind its last hit, and
        // 0 or -1 ends the loop.
        for (int64_t r; (r = search(buf)) > 0;)
            hits.push_back(r);
        return hits;
    }
};

}  // namespace

TEST(Bmatch8, PrefixAndTailAcrossBuffers)
{
    Matcher abc("abc");
    EXPECT_EQ(abc.search("xxa"), 0);
    // The "a" that ended the last buffer counts, so "bc" completes the pattern at offset 2 of this
    // one.
    EXPECT_EQ(abc.search("bcx"), 2);
    EXPECT_EQ(abc.search("bcx"), 0);

    Matcher ten("ABCDEFGHij");
    EXPECT_EQ(ten.search("--ABCDEFGH"), 0);
    EXPECT_EQ(ten.search("ijk"), 2);

    // The tail straddles the boundary part way.
    Matcher split("0123456789XYZ");
    EXPECT_EQ(split.search("..0123456789X"), 0);
    EXPECT_EQ(split.search("YZ.."), 2);
    // A pending tail that fails on the next buffer is dropped.
    EXPECT_EQ(split.search("0123456789"), 0);
    EXPECT_EQ(split.search("Q"), 0);
    EXPECT_TRUE(split.m->pending.empty());
}

TEST(Bmatch8, RepeatedCallsReturnEachHitThenZero)
{
    Matcher aa("aa");
    EXPECT_EQ(aa.all("aaaa"), (std::vector<int64_t>{2, 3, 4}));  // overlapping hits one by one
    Matcher word("needle");
    EXPECT_EQ(word.all("needle..needle.needle"), (std::vector<int64_t>{6, 14, 21}));
    Matcher longer("0123456789ab");
    EXPECT_EQ(longer.all("0123456789ab__0123456789ab"), (std::vector<int64_t>{12, 26}));
}

TEST(Bmatch8, MasksInPrefixAndTail)
{
    Matcher any("a?c", {1, 0, 1});
    EXPECT_EQ(any.all("abc aZc axd"), (std::vector<int64_t>{3, 7}));
    // Tail masks compare only the bits set in the mask.
    std::vector<uint8_t> mask(10, 0xFF);
    // Only the high four bits of the last byte count: 0x5F gives 0x50 and matches, 0x6F gives 0x60
    // and does not.
    mask[9] = 0xF0;
    Matcher tailMask("ABCDEFGH\x01\x50", mask);
    EXPECT_EQ(tailMask.search("ABCDEFGH\x01\x5F"), 10);
    Matcher tailMask2("ABCDEFGH\x01\x50", mask);
    EXPECT_EQ(tailMask2.search("ABCDEFGH\x01\x6F"), 0);
}

TEST(Bmatch8, InvalidMatcherAndTotals)
{
    Bmatch8 bad;
    uint8_t b = 0;
    EXPECT_EQ(bmatch8_search(&bad, &b, 1), -1);
    Matcher m("z");
    EXPECT_EQ(m.search(std::string(100, 'a')), 0);
    EXPECT_EQ(m.m->total, 100);
}
