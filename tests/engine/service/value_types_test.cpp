/*
 * Checks how raw NodeInfo and ScanInfo records and numeric activity codes turn into the values the
 * VH types report. The builders return zeroed records with a few fixed fields, and each test
 * changes a field or two before wrapping the record, so a difference in the result traces back to
 * that field. The engine state test works on state shared by the whole process and sets it back to
 * 0 before it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/runtime/progress.h"
#include "engine/service/engine.h"
#include "log_capture.h"
#include "utility/text.h"

using VH::EngineState;

namespace {

NodeInfo node_info(uint32_t flags, uint64_t dataSize, int32_t rsrcSize, const char* name)
{
    NodeInfo info;
    // Clears the padding along with the fields, because a later check compares whole records with
    // memcmp.
    std::memset(&info, 0, sizeof info);
    info.keynum = 0x0123456789abcdefull;
    info.flags = flags;
    info.data_size = dataSize;
    info.rsrc_size = rsrcSize;
    info.num_children = -2;
    info.modified = 1700000000;
    std::strncpy(info.name, name, sizeof info.name);
    info.extent_count = 16;
    // Marks the last of the 16 extents, so a copy that stops early fails the memcmp.
    info.extents[15].length = 99;
    return info;
}

ScanInfo scan_info(int32_t slot, int32_t number, int32_t match)
{
    ScanInfo info;
    std::memset(&info, 0, sizeof info);
    info.slot = slot;
    info.number = number;
    info.start_time = 100;
    info.stop_time = 200;
    info.kind = 3;
    info.match = match;
    std::strcpy(info.name, "Scan 7");
    std::strcpy(info.media_name, "CARD");
    return info;
}

}  // namespace

TEST(Node, DirectoryFlagsSizesAndCopies)
{
    NodeInfo dir = node_info(0x404, 100, 7, "DCIM");
    VH::Node n(&dir);
    EXPECT_TRUE(n.isDirectory());
    EXPECT_TRUE(n.isHidden());
    // The record holds sizes 100 and 7, but a directory reports -1 for both.
    EXPECT_EQ(n.dataSize(), -1);
    EXPECT_EQ(n.resourceSize(), -1);
    EXPECT_EQ(n.name(), "DCIM");
    EXPECT_EQ(n.numChildren(), -2);
    EXPECT_EQ(n.key(), 0x0123456789abcdefull);
    EXPECT_EQ(n.date(), 1700000000);

    // A file reports its sizes; one above 4 GiB is kept whole.
    NodeInfo file = node_info(0x2 | 0x1000, 0x100000000ull, 7, "IMG_0001.JPG");
    n.update(&file);
    EXPECT_FALSE(n.isDirectory());
    EXPECT_FALSE(n.isHidden());
    // The flags are 0x1002, so selection() leaves out the 0x1000 bit.
    EXPECT_EQ(n.selection(), 2u);
    EXPECT_EQ(n.dataSize(), 0x100000000ll);
    EXPECT_EQ(n.resourceSize(), 7);
    EXPECT_EQ(n.name(), "IMG_0001.JPG");

    n.update(nullptr);  // nothing
    NodeInfo out;
    n.copyInfo(&out);
    // Also proves that the null update just before changed nothing.
    EXPECT_EQ(std::memcmp(&out, &file, sizeof out), 0) << "every extent is kept";
    n.copyInfo(nullptr);

    // A name that fills the whole field has no terminating zero.
    NodeInfo full = node_info(0, 0, 0, "");
    std::memset(full.name, 'x', sizeof full.name);
    EXPECT_EQ(VH::Node(&full).name(), std::string(256, 'x'));

    // A null record gives an empty node; its size is 0, not the -1 of a directory.
    VH::Node empty(nullptr);
    EXPECT_EQ(empty.key(), 0u);
    EXPECT_EQ(empty.name(), "");
    EXPECT_EQ(empty.dataSize(), 0);
    EXPECT_EQ(empty.typeCodeString(), "");
}

TEST(Node, TypeCodeText)
{
    struct Case {
        uint32_t code;
        const char* want;
    };
    // The code's highest byte is the first character: 0x4A is J.
    const Case cases[] = {
        {0x4A504547, "JPEG"},
        {0x41420044, "AB"},  // cut at the zero byte inside
        {0xAF000000, "\xC3\x98"},  // MacRoman 0xAF is U+00D8
        {0, ""},
    };
    for (const Case& c : cases) {
        NodeInfo info = node_info(0, 0, 0, "f");
        info.type = c.code;
        EXPECT_EQ(VH::Node(&info).typeCodeString(), c.want) << std::hex << c.code;
        EXPECT_EQ(VH::Node(&info).typeCode(), c.code);
    }
    EXPECT_EQ(orvane::string_from_encoding("abc", 4, 3), "");
}

TEST(Scan, KeyNamesAndSameScanEquality)
{
    VH::Scan a(scan_info(3, 7, 1));
    // The slot is the top byte, 3 giving 0x03 and 15 giving 0x0f; the remaining bytes are the same
    // for both.
    EXPECT_EQ(a.key(), 0x030000fffffffffdull);
    EXPECT_EQ(VH::Scan(scan_info(15, 7, 1)).key(), 0x0f0000fffffffffdull);
    EXPECT_TRUE(a.isMediaAttached());
    EXPECT_EQ(a.name(), "Scan 7");
    EXPECT_EQ(a.mediaName(), "CARD");

    // The same scan read later in another slot with another state.
    ScanInfo later = scan_info(5, 7, 2);
    later.state = 4;
    std::strcpy(later.media_name, "renamed");
    VH::Scan b(later);
    EXPECT_FALSE(b.isMediaAttached());
    EXPECT_TRUE(a == b);

    // Built afresh for each check, so just one of stop time, number and kind differs from a, and
    // each alone must break equality.
    ScanInfo other = scan_info(3, 7, 1);
    other.stop_time = 201;
    EXPECT_FALSE(a == VH::Scan(other));
    other = scan_info(3, 8, 1);
    EXPECT_FALSE(a == VH::Scan(other));
    other = scan_info(3, 7, 1);
    other.kind = 1;
    EXPECT_FALSE(a == VH::Scan(other));
}

TEST(EngineState, TranslatesActivityCodes)
{
    LogCapture log;
    const std::pair<int, EngineState> known[] = {
        {0, EngineState::Idle},         {1, EngineState::Scanning},        {2, EngineState::Recovering},
        {3, EngineState::ReloadingMedia}, {7, EngineState::LoadingTreeInfo}, {8, EngineState::Cloning},
        {9, EngineState::Formatting},   {12, EngineState::Testing},
    };
    for (const auto& [code, want] : known) {
        engine_state_set(code);
        EXPECT_EQ(VH::currentEngineState(), want) << code;
    }
    // A search and a boot medium have no state: each call logs.
    for (int code : {4, 13, 4, -1, 5})
        EXPECT_EQ(VH::engineStateForActivity(code), EngineState::Idle) << code;
    // The state is global, so it is put back to idle for whatever runs next.
    engine_state_set(0);

    std::vector<std::string> lines = log.lines();
    // Code 4 is passed twice and must log twice, so repeated messages are not merged.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[E] state: Unknown state 4"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[E] state: Unknown state 13"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[E] state: Unknown state -1"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[E] state: Unknown state 5"), 1);
    // The counts above add up to 5, so a total of 5 also shows that the known codes logged no such
    // line.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Unknown") != std::string::npos; }), 5);
}
