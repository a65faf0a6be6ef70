/*
 * Checks the "mxf " scan module with one real file from ffmpeg and with small hand-built chains of
 * items. A chain is a run of key, BER length and value triples, and the walk over it must stop for
 * the right reason and report that reason in the result, the end offset and the flags. The real
 * file goes through the whole scan, while the chains go straight to the measure. The module lookup
 * comes first in each test because it initialises the scan environment.
 */
#include <gtest/gtest.h>

#include <string>

#include "av_env.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"
#include "scan_env.h"
#include "tests/support/test_support.h"

namespace {

FileModule* mxf()
{
    scantest::init();
    return fil_module_find(fourcc("mxf "));
}

void replace_all(std::string& s, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text, so a replacement that itself contains the
    // searched bytes is not replaced again.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// ffmpeg's fill items carry label version 2 and its system items a key
// of their own; both are rewritten to the forms the walk follows.
std::string make_mxf(const lutest::TempDir& dir)
{
    std::string s = avtest::ffmpeg(dir, "a.mxf",
                                   {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=0.4", "-c:v",
                                    "mpeg2video", "-q:v", "20", "-f", "mxf"});
    // Both rewrites swap ten bytes for ten, so the item lengths and offsets stored in the file
    // stay valid. This one changes the eighth key byte from 2 to 1, the next one the sixth from
    // 0x43 to 0x53.
    replace_all(s, std::string("\x06\x0E\x2B\x34\x01\x01\x01\x02\x03\x01", 10),
                std::string("\x06\x0E\x2B\x34\x01\x01\x01\x01\x03\x01", 10));
    replace_all(s, std::string("\x06\x0E\x2B\x34\x02\x43\x01\x01\x0D\x01", 10),
                std::string("\x06\x0E\x2B\x34\x02\x53\x01\x01\x0D\x01", 10));
    return s;
}

// The length is given because the key ends in a zero byte, which a plain C string constructor
// would drop.
const std::string kPack("\x06\x0E\x2B\x34\x02\x05\x01\x01\x0D\x01\x02\x01\x01\x02\x04\x00", 16);

std::string item(const std::string& value)
{
    // 0x83 announces three length bytes, written high byte first. A 40-byte value gets 83 00 00
    // 28, which makes the item 16 + 4 + 40 = 60 bytes long. Values of 16 MiB or more would not fit
    // the three bytes.
    std::string ber = "\x83";
    for (int i = 2; i >= 0; --i)
        ber += static_cast<char>(value.size() >> (8 * i));
    return kPack + ber + value;
}

}  // namespace

TEST(Mxf, FileIsFoundMeasuredAndNamedByAWholeScan)
{
    ASSERT_NE(mxf(), nullptr);
    lutest::TempDir dir;
    const std::string file = make_mxf(dir);
    ASSERT_GT(file.size(), 4096u);
    const int64_t at = 36 * 512;
    const std::string image = avtest::write_image(dir, at + file.size() + 8192, {{at, file}});
    std::vector<Span> spans = avtest::scan_spans(image);
    ASSERT_NE(avtest::span_at(spans, fourcc("mxf "), at), nullptr);
    std::vector<avtest::Found> files = avtest::scan_files(image);
    const avtest::Found* f = avtest::found_at(files, at);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->path, "Movies/MXF/M00001.mxf");
    EXPECT_EQ(f->size, static_cast<int64_t>(file.size()));
}

TEST(Mxf, WalkEndsAtTheSignatureAnUnknownKeyOrTheLimit)
{
    ASSERT_NE(mxf(), nullptr);
    lutest::TempDir dir;
    // The items take 21, 60 and 21 bytes, 102 in all. Three items are enough for a file to be
    // kept, while the case with two gives 2.
    const std::string three = item("a") + item(std::string(40, 'b')) + item("c");
    const std::string signed_end = item("a") + item("b") +
                                   item("tail" + std::string("\x3F\x06\x00\x04\x00\x00\x00\x01\x3F\x07\x00\x04\x00\x00\x00\x02", 16));
    // 0x8F announces fifteen length bytes, more than a 64-bit size can hold. The file must end
    // before this item, at byte 102.
    const std::string huge_ber = kPack + "\x8F" + std::string(15, '\xFF');
    struct Case {
        const char* what;
        std::string bytes;
        size_t tail;  // bytes of the image behind the file
        int result;
        int64_t size;  // -1: to the end of the medium
        uint8_t flags;
    } cases[] = {
        {"three items, then other data", three, 4096, 0, 0, 0},
        {"end signature", signed_end, 4096, 0, 0, SPAN_COMPLETE},
        {"two items, then other data", item("a") + item("b"), 4096, 2, 0, 0},
        {"an item past the medium", three + kPack + "\x84\x7F\xFF\xFF\xFF", 4096, 0, -1, SPAN_TRUNCATED},
        {"a zero-length item", three + kPack + std::string(1, '\0'), 4096, 0, 0, SPAN_TRUNCATED},
        {"a BER length of fifteen bytes", three + huge_ber, 4096, 0, static_cast<int64_t>(three.size()),
         SPAN_TRUNCATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t at = 4096;
        const size_t image_size = at + c.bytes.size() + c.tail;
        const std::string image = avtest::write_image(dir, image_size, {{at, c.bytes}});
        avtest::Measured r = avtest::measure(mxf(), image, at);
        EXPECT_EQ(r.result, c.result);
        if (c.result != 0) {
            EXPECT_TRUE(r.spans.empty());
            continue;
        }
        ASSERT_EQ(r.spans.size(), 1u);
        // A size of 0 stands for all the bytes of the case. For the item past the medium, the case
        // is 123 bytes and the tail 4096, so the expected size is clamped to 4219.
        const int64_t size = c.size < 0 ? static_cast<int64_t>(image_size) - at
                                        : c.size > 0 ? c.size : static_cast<int64_t>(c.bytes.size());
        EXPECT_EQ(r.spans[0].end, at + size);
        // Other flag bits are masked out, so 0 in the table means that the span is neither
        // complete nor truncated.
        EXPECT_EQ(r.spans[0].flags & (SPAN_COMPLETE | SPAN_TRUNCATED), c.flags);
    }
}

TEST(Mxf, DamagedCopiesEndWithoutHarm)
{
    ASSERT_NE(mxf(), nullptr);
    lutest::TempDir dir;
    avtest::survive_damage(mxf(), dir, make_mxf(dir));
}
