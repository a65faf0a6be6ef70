/*
 * Checks the reader for Disk Copy 4.2 images against files built in memory, so each header field
 * can be set or spoiled on its own. The constructor checks the header and throws on a bad one,
 * readSector fetches single sectors from behind the 84-byte header, and only verify compares the
 * data with the stored checksum.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/media/dc42_image.h"
#include "image_fixtures.h"

using namespace fixtures;
using orvane::DiskImageDC42;

namespace {

TEST(DC42Image, ChecksumOfTwoWordsRotatesAfterEachAddition)
{
    // The length is given because the literal starts with a zero byte, which would otherwise end
    // the string.
    std::string words("\x00\x01\x00\x02", 4);
    // 0x0001 -> 0x80000000, then + 0x0002 -> 0x40000001.
    EXPECT_EQ(dc42_checksum(words), 0x40000001u);
}

TEST(DC42Image, ReadsSectorsAtTheirOffsetsAndVerifies)
{
    const std::string data = pattern(1474560, 5);
    std::string file = dc42_from_raw(data, 19200);
    auto stream = memory_stream(file);
    DiskImageDC42 img(stream);
    EXPECT_EQ(img.sectorSize(), 512u);
    EXPECT_EQ(img.sectorCount(), 2880u);
    EXPECT_EQ(img.imageSize(), 84u + 1474560 + 19200);
    std::string s(512, '\0');
    ASSERT_TRUE(img.readSector(0, s.data(), 512));
    EXPECT_EQ(s, file.substr(84, 512));
    ASSERT_TRUE(img.readSector(1, s.data(), 512));
    EXPECT_EQ(s, file.substr(596, 512));
    // 1474560 / 512 is 2880, so the last sector is 2879. The length must also be exactly one
    // sector.
    EXPECT_FALSE(img.readSector(2880, s.data(), 512));
    EXPECT_FALSE(img.readSector(0, s.data(), 511));
    EXPECT_FALSE(img.readSector(0, nullptr, 512));
    EXPECT_TRUE(img.verify());

    std::string changed = file;
    // One flipped bit in the data leaves the header valid, so the image still opens and only
    // verify notices.
    changed[84 + 700000] ^= 0x01;
    DiskImageDC42 bad(memory_stream(changed));
    EXPECT_FALSE(bad.verify());
}

TEST(DC42Image, TruncatedFileReadsWhatExistsAndFailsVerify)
{
    std::string file = dc42_from_raw(pattern(409600, 2));
    // Keeps 256000 data bytes, which is 500 whole sectors: 499 is the last that can be read.
    file.resize(84 + 1000 * 512 / 2);
    DiskImageDC42 img(memory_stream(file));
    std::string s(512, '\0');
    EXPECT_TRUE(img.readSector(499, s.data(), 512));
    {
        ScopedLog log;
        EXPECT_FALSE(img.readSector(500, s.data(), 512));
        EXPECT_TRUE(log.capture->contains("Can't seek to sector offset"));
    }
    EXPECT_FALSE(img.verify());
}

TEST(DC42Image, HeaderRules)
{
    const std::string data = std::string(409600, '\0');
    auto with = [&](uint32_t dataSize, uint32_t tagSize, uint32_t checksum) {
        // The body is as long as the header says, so a refusal comes from the field under test and
        // not from a short file. Checksum 7 does not fit zero data, yet such files open: the
        // constructor does not compute the sum.
        return dc42_header(dataSize, tagSize, checksum) + std::string(dataSize + tagSize, '\0');
    };
    std::string nameTooLong = with(409600, 0, 7);
    nameTooLong[0] = 64;
    std::string badPrivate = with(409600, 0, 7);
    badPrivate[82] = 0;
    struct Case {
        const char* name;
        std::string file;
        bool ok;
    } cases[] = {
        {"400K", with(409600, 0, 7), true},
        {"720K", with(737280, 9600, 7), true},
        {"800K", with(819200, 19200, 7), true},
        {"1440K with 19200 tag bytes", with(1474560, 19200, 7), true},
        {"one byte more than 1440K", with(1474561, 0, 7), false},
        {"819199 bytes", with(819199, 0, 7), false},
        {"data size 0", with(0, 0, 7), false},
        {"tag size 512", with(409600, 512, 7), false},
        {"checksum 0 over zero data", dc42_from_raw(data), false},
        {"name length 64", nameTooLong, false},
        {"private word not 0x0100", badPrivate, false},
        {"short header", with(409600, 0, 7).substr(0, 83), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Another exception type is not caught here and fails the test.
        bool ok = true;
        try {
            DiskImageDC42 img(memory_stream(c.file));
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid disk image");
            ok = false;
        }
        EXPECT_EQ(ok, c.ok);
    }
}

}  // namespace
