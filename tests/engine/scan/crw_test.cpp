/*
 * Builds synthetic CRW files in both byte orders and checks where the scan module ends them and
 * what it names them. Each file is a 26-byte header and a root heap, which holds raw data, a
 * sub-heap with the sensor size, and a directory listing both. Altered or shortened builds of the
 * same file must yield no span.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/scan/registry.h"
#include "scan_env.h"
#include "still_fixtures.h"

using namespace stilltest;

namespace {

// The lookup comes after scantest::init, and each test first asserts that the module was found.
FileModule* crw()
{
    scantest::init();
    return fil_module_find(fourcc("crw "));
}

// A CRW: raw data of `raw` bytes, a sub-heap holding the sensor size, and
// the root directory listing both. self_nested makes the sub-heap entry
// name the root heap itself.
std::string make_crw(bool big, size_t raw, uint16_t w, uint16_t h, bool self_nested = false)
{
    std::string s = big ? "MM" : "II";
    // The header length: 2 + 4 + 8 + 4 + 8 = 26 bytes, so the heap starts right behind it. Offsets
    // inside a heap count from that heap's own start.
    put_u32(s, 26, big);
    s += "HEAPCCDR";
    put_u32(s, 0x00010002, big);
    s += std::string(8, '\0');
    std::string heap(raw, '\x42');
    const uint32_t sub = static_cast<uint32_t>(heap.size());
    put_u16(heap, 0, big);  // 0x1031 data: ?, width, height, ?
    put_u16(heap, w, big);
    put_u16(heap, h, big);
    put_u16(heap, 0, big);
    put_u16(heap, 1, big);  // sub-heap directory at sub + 8
    put_u16(heap, 0x1031, big);
    put_u32(heap, 8, big);
    put_u32(heap, 0, big);
    put_u32(heap, 8, big);
    const uint32_t sub_len = static_cast<uint32_t>(heap.size()) - sub;
    const uint32_t dir = static_cast<uint32_t>(heap.size());
    // Worked out before the directory is written, because the self-nested entry has to state it: a
    // 2-byte count, two 10-byte entries and the 4-byte directory offset.
    const uint32_t root_len = dir + 2 + 20 + 4;
    put_u16(heap, 2, big);
    put_u16(heap, 0x300A, big);
    // With offset 0 and the root's full length, the entry leads back to the heap that contains it,
    // so a reader that simply descends would never finish.
    put_u32(heap, self_nested ? root_len : sub_len, big);
    put_u32(heap, self_nested ? 0 : sub, big);
    put_u16(heap, 0x2005, big);
    put_u32(heap, static_cast<uint32_t>(raw), big);
    put_u32(heap, 0, big);
    // A heap's last four bytes give the position of its directory, so they must be written last.
    put_u32(heap, dir, big);
    return s + heap;
}

}  // namespace

TEST(Crw, HeapEndSearchFindsTheRootHeapsEnd)
{
    ASSERT_NE(crw(), nullptr);
    lutest::TempDir dir;
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        const std::string f = make_crw(big, 700 << 10, 2048, 1360);
        Measured m = measure_at(dir, crw(), f, 4096);
        EXPECT_EQ(m.result, 0);
        ASSERT_EQ(m.spans.size(), 1u);
        EXPECT_EQ(m.spans[0].end, 4096 + static_cast<int64_t>(f.size()));
        EXPECT_EQ(m.spans[0].flags, SPAN_START | SPAN_MEASURED | SPAN_COMPLETE);
        // The name carries 2048x1360, which is stored only in the sub-heap.
        EXPECT_EQ(name_of(crw(), m.spans[0]), "CRW/R2048x1360-00001.crw");
    }
    std::vector<Span> spans = scan_spans(dir, {{512 * 7, make_crw(false, 700 << 10, 2048, 1360)}}, 1 << 20);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].start, 512 * 7);
    EXPECT_EQ(spans[0].score, 13);
}

TEST(Crw, SmallSensorsShortFilesAndSelfNestedHeapsWriteNothing)
{
    ASSERT_NE(crw(), nullptr);
    lutest::TempDir dir;
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"sensor 200 x 100", make_crw(false, 700 << 10, 200, 100)},
        {"below 640 KiB", make_crw(false, 100 << 10, 2048, 1360)},
        {"self-nested heap", make_crw(false, 700 << 10, 2048, 1360, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Measured m = measure_at(dir, crw(), c.bytes, 4096, 4 << 20);
        EXPECT_TRUE(m.spans.empty());
    }
    const std::string f = make_crw(true, 700 << 10, 2048, 1360);
    // The cuts fall inside the 26-byte header, in the middle of the raw data, and one byte before
    // the end, where only the directory offset is incomplete.
    for (size_t cut : {size_t{10}, f.size() / 2, f.size() - 1}) {
        SCOPED_TRACE(cut);
        Measured m = measure_at(dir, crw(), f.substr(0, cut), 1024, 1024 + static_cast<int64_t>(cut));
        EXPECT_NE(m.result, 0);
        EXPECT_TRUE(m.spans.empty());
    }
}
