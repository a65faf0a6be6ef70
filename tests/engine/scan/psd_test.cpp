/*
 * Checks the "psd " scan module with documents that ImageMagick writes. A document's end follows
 * from the lengths of its sections and the kind of compression, so the tests cover raw, RLE and
 * large documents as well as one marked as ZIP, whose end must come from outside. Single bytes are
 * then changed to make documents that must be refused. The offset helper below walks the same
 * section lengths to find the bytes to change.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/scan/registry.h"
#include "scan_env.h"
#include "still_fixtures.h"

using namespace stilltest;

namespace {

FileModule* psd()
{
    scantest::init();
    return fil_module_find(fourcc("psd "));
}

uint32_t be32(const std::string& s, size_t at)
{
    // Each byte goes through an unsigned type first; a plain char of 0x80 or more could be
    // negative and fill the upper bits when widened.
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 | static_cast<uint8_t>(s[at + 3]);
}

// Offset of the image data's compression field.
size_t compression_at(const std::string& f)
{
    // A 26-byte header is followed by the colour data, the resources and the layers, each with its
    // length in front. Without colour data and with 100 bytes of resources, e is 134; with no
    // layers the field is at 138. Version 2 stores the layer length in 8 bytes instead of 4, which
    // makes that 142.
    const bool v2 = f[5] == 2;
    const size_t c = be32(f, 26);
    const size_t e = c + 34 + be32(f, c + 30);
    const size_t layers = v2 ? (static_cast<size_t>(be32(f, e)) << 32 | be32(f, e + 4)) : be32(f, e);
    return e + (v2 ? 8 : 4) + layers;
}

}  // namespace

TEST(Psd, RawRleAndLargeDocumentsMeasureToTheirExactSize)
{
    ASSERT_NE(psd(), nullptr);
    lutest::TempDir dir;
    const std::string raw = magick(dir, {"-size", "120x90", "gradient:red-blue", "-compress", "none", "psd:r.psd"});
    const std::string rle = magick(dir, {"-seed", "5", "-size", "150x100", "plasma:", "-compress", "RLE", "psd:l.psd"});
    const std::string psb = magick(dir, {"-seed", "5", "-size", "130x70", "plasma:", "psb:b.psb"});
    const std::string* cases[] = {&raw, &rle, &psb};
    for (const std::string* f : cases) {
        SCOPED_TRACE(f->size());
        ASSERT_GT(f->size(), 600u);
        Measured m = measure_at(dir, psd(), *f, 4096);
        EXPECT_EQ(m.result, 0);
        ASSERT_EQ(m.spans.size(), 1u);
        EXPECT_EQ(m.spans[0].end, 4096 + static_cast<int64_t>(f->size()));
        EXPECT_EQ(m.spans[0].hfs_type, 0x38425053u);
        EXPECT_EQ(m.spans[0].hfs_creator, 0x3842494Du);
    }
    // The compression field is two bytes, high byte first, so the value is in the second: 0 for
    // raw, 1 for RLE. These checks confirm that ImageMagick really produced the intended variants.
    EXPECT_EQ(raw[compression_at(raw) + 1], 0);
    EXPECT_EQ(rle[compression_at(rle) + 1], 1);
    EXPECT_EQ(psb[5], 2);
    Measured m = measure_at(dir, psd(), raw, 4096);
    ASSERT_EQ(m.spans.size(), 1u);
    EXPECT_EQ(name_of(psd(), m.spans[0]), "PSD/P00001.psd");

    std::vector<Span> spans = scan_spans(dir, {{512 * 3, raw}, {512 * 100, psb}}, 256 << 10);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].start, 512 * 3);
    EXPECT_EQ(spans[0].score, 42);
    EXPECT_EQ(spans[1].start, 512 * 100);
}

TEST(Psd, ZipDataEndsAtTheNextStrongSpanOrTheMediumsEnd)
{
    ASSERT_NE(psd(), nullptr);
    lutest::TempDir dir;
    std::string zip = magick(dir, {"-size", "120x90", "gradient:", "-compress", "none", "psd:z.psd"});
    // Only the field changes and the data behind it stays raw. ZIP data has no length stored with
    // it, so the end has to come from the bound at 300 KiB.
    zip[compression_at(zip) + 1] = 2;
    Measured m = measure_at(dir, psd(), zip, 4096, 1 << 20, {300 << 10});
    EXPECT_EQ(m.result, 0);
    ASSERT_EQ(m.spans.size(), 1u);
    EXPECT_EQ(m.spans[0].end, 300 << 10);
    // Without one the document would reach 4 GiB past its start; it stops
    // where the medium does.
    m = measure_at(dir, psd(), zip, 4096, 1 << 20);
    ASSERT_EQ(m.spans.size(), 1u);
    EXPECT_EQ(m.spans[0].end, 1 << 20);
}

TEST(Psd, MalformedDocumentsWriteNothing)
{
    ASSERT_NE(psd(), nullptr);
    lutest::TempDir dir;
    const std::string good = magick(dir, {"-size", "120x90", "gradient:", "-compress", "none", "psd:g.psd"});
    std::string depth24 = good;
    // Byte 23 is the low half of the bit depth, and 24 is not a depth the format allows.
    depth24[23] = 24;
    std::string resource = good;
    const size_t c = be32(good, 26);
    ASSERT_GT(be32(good, c + 30), 0u);  // ImageMagick writes resources
    // This is the first byte of the first resource's signature, which is why the resources must
    // not be empty.
    resource[c + 34] = 'X';
    std::string unknown = good;
    unknown[compression_at(good) + 1] = 7;
    for (const std::string* f : {&depth24, &resource, &unknown}) {
        Measured m = measure_at(dir, psd(), *f, 4096);
        EXPECT_EQ(m.result, 2);
        EXPECT_TRUE(m.spans.empty());
    }
    // Here the medium ends at the cut: inside the header at 20, further in at 600, and one byte
    // short of the whole. No result is demanded, but a span that is written must stay within the
    // medium.
    for (size_t cut : {size_t{20}, size_t{600}, good.size() - 1}) {
        SCOPED_TRACE(cut);
        Measured m = measure_at(dir, psd(), good.substr(0, cut), 1024, 1024 + static_cast<int64_t>(cut));
        for (const Span& s : m.spans)
            EXPECT_LE(s.end, 1024 + static_cast<int64_t>(cut));
    }
}
