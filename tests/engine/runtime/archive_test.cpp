/*
 * Checks the archive writer and reader against byte strings put together without them. A file is
 * an 8-byte header, a flat run of named items, a table of blocks that each cover a range of item
 * indexes, and a 24-byte trailer that leads to the table. Arch builds such files, and ArchiveTest
 * supplies the folder in which archive_new opens them, for writing with 0 and for reading with 1.
 * A reader enters a block before it asks for the items in it, and strings and bytes arrive in the
 * archive's scratch array. Without a trailer there are no blocks, and items are found only by
 * moving forward through the file.
 */
#include <gtest/gtest.h>

#include "test_support.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/archive.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/file.h"
#include "engine/runtime/tfdir.h"

using lutest::TempDir;

namespace {

// An "arch" file assembled byte by byte from the format's layout.
class Arch {
public:
    // The length is given because the header holds a zero byte, at which a C string would end.
    Arch() { raw("arch\x01\x00\x33\x11", 8); }

    Arch& raw(const void* p, size_t n)
    {
        bytes.append(static_cast<const char*>(p), n);
        return *this;
    }
    // Writes the low n bytes of v, lowest first, whatever the machine's own byte order: le(300, 4)
    // gives 2C 01 00 00. n may be at most 8, since a shift by 64 or more is undefined.
    Arch& le(uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            bytes.push_back(static_cast<char>(v >> (8 * i)));
        return *this;
    }
    // Writes what precedes an item's value: the marker 'n', the name's length with its NUL in 4
    // bytes, the name, and the type letter. head("q", 'l') gives 6E 02 00 00 00 71 00 6C.
    Arch& head(const std::string& name, char type)
    {
        bytes.push_back('n');
        le(name.size() + 1, 4);
        raw(name.c_str(), name.size() + 1);
        bytes.push_back(type);
        return *this;
    }
    // Negative values are stored in two's complement of the item's width: -2 becomes FE here, and
    // -300 becomes D4 FE as an 'h' item.
    Arch& c(const std::string& name, int8_t v) { return head(name, 'c').le(static_cast<uint8_t>(v), 1); }
    Arch& h(const std::string& name, int16_t v) { return head(name, 'h').le(static_cast<uint16_t>(v), 2); }
    Arch& l(const std::string& name, int32_t v) { return head(name, 'l').le(static_cast<uint32_t>(v), 4); }
    Arch& q(const std::string& name, int64_t v) { return head(name, 'q').le(static_cast<uint64_t>(v), 8); }
    Arch& f(const std::string& name, float v)
    {
        uint32_t bits;
        // The bit pattern is copied, since a conversion would lose the fraction: 1.5f is stored as
        // 00 00 C0 3F.
        memcpy(&bits, &v, 4);
        return head(name, 'f').le(bits, 4);
    }
    Arch& d(const std::string& name, double v)
    {
        uint64_t bits;
        memcpy(&bits, &v, 8);
        return head(name, 'd').le(bits, 8);
    }
    Arch& data(const std::string& name, char type, const std::string& v)
    {
        return head(name, type).le(v.size(), 4).raw(v.data(), v.size());
    }
    // The stored length counts the NUL, so "hi" has length 3 and an empty string length 1.
    Arch& s(const std::string& name, const std::string& v) { return data(name, 's', v + std::string(1, '\0')); }
    Arch& b(const std::string& name, const std::string& v) { return data(name, 'b', v); }

    // Starts the block table here.
    Arch& table()
    {
        // The trailer repeats this offset, so the order of calls is fixed: items, table(), the
        // blocks, trailer().
        table_at = bytes.size();
        return *this;
    }
    // Adds one 48-byte record. first and end are item indexes, with end one past the last, so 7, 7
    // is an empty block. The name field is 16 bytes, filled up with zeros; a name of 16 or more
    // characters would leave no NUL, so callers pass names already cut to 15.
    Arch& block(const std::string& name, int16_t depth, int32_t first, int32_t end)
    {
        raw("blk0", 4).le(0, 4).le(1, 4).le(static_cast<uint16_t>(depth), 2).le(0, 2);
        std::string n = name;
        n.resize(16, '\0');
        raw(n.data(), 16).le(static_cast<uint32_t>(first), 4).le(static_cast<uint32_t>(end), 4).le(0, 8);
        ++blocks;
        return *this;
    }
    // Writes 24 bytes: the block count and the table's offset between two equal marker words. It
    // uses what table() and block() have recorded, so it comes last.
    Arch& trailer()
    {
        return le(0xACB1ACB1, 4).le(blocks, 4).le(table_at, 8).le(0, 4).le(0xACB1ACB1, 4);
    }

    std::string bytes;
    size_t table_at = 0;
    int blocks = 0;
};

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override { dir = tf_new(nullptr, t.path().c_str()); }
    // Runs before the members are destroyed, so dir is freed while its folder still exists.
    void TearDown() override { tf_free(&dir); }

    // Writes the bytes as a file and opens it for reading. The result is null when the archive is
    // refused; otherwise the caller frees it.
    Archive* load(const std::string& bytes, const char* name = "context")
    {
        lutest::write_file(t / name, bytes);
        return archive_new(dir, name, 1);
    }
    // Copies the value out by its count, which keeps zero bytes inside it and the NUL that strings
    // are stored with. Take the copy before the next lookup, which uses the same array.
    static std::string scratch(const Archive* a)
    {
        return std::string(reinterpret_cast<const char*>(a->scratch->data), static_cast<size_t>(a->scratch->count));
    }

    TempDir t;
    TfDir* dir = nullptr;
};

// The writer's calls behind the golden file of the first test.
void write_sample(Archive* w)
{
    // A failed ASSERT in this helper leaves only the helper, and the calling test goes on. This
    // item stands before the first block, which the later tests rely on.
    ASSERT_EQ(archive_put_int(w, "version", 5), 0);
    ASSERT_EQ(archive_start_block(w, "scx", 1), 0);
    ASSERT_EQ(archive_put_char(w, "c", -2), 0);
    ASSERT_EQ(archive_put_string(w, "s", "hi"), 0);
    ASSERT_EQ(archive_put_string(w, "null", nullptr), 0);
    ASSERT_EQ(archive_start_block(w, "fs", 1), 0);
    ASSERT_EQ(archive_put_int64(w, "q", 0x0102030405060708), 0);
    ASSERT_EQ(archive_put_bytes(w, "b", "\x01\x00\x03", 3), 0);
    ASSERT_EQ(archive_end_block(w, "fs"), 0);
    ASSERT_EQ(archive_put_int(w, "q", -7), 0);
    ASSERT_EQ(archive_start_block(w, "a_block_name_of_20", 1), 0);  // stored cut to 15
    ASSERT_EQ(archive_end_block(w, "a_block_name_of_20"), 0);
    ASSERT_EQ(archive_end_block(w, "scx"), 0);
}

}  // namespace

TEST_F(ArchiveTest, WriterOutputEqualsTheLayoutBuiltByHand)
{
    Archive* w = archive_new(dir, "context", 0);
    ASSERT_NE(w, nullptr);
    write_sample(w);
    // The block table and the trailer belong at the end of the file, so the file is compared only
    // after the archive has been freed.
    archive_free(&w);
    EXPECT_EQ(w, nullptr);

    Arch golden;
    golden.l("version", 5).c("c", -2).s("s", "hi").s("null", "").q("q", 0x0102030405060708).b("b",
                                                                                              std::string("\x01\x00\x03", 3));
    // A null string is expected to be stored exactly like an empty one.
    golden.l("q", -7).table();
    // Items count from 0: version 0, c 1, s 2, null 3, the 64-bit q 4, b 5, the second q 6. So scx
    // covers 1 to 7, fs inside it covers 4 to 6, and the block without items starts and ends at 7.
    // The third number before the range is the nesting depth, 1 for an outermost block.
    golden.block("scx", 1, 1, 7).block("fs", 2, 4, 6).block("a_block_name_of", 2, 7, 7).trailer();
    EXPECT_EQ(lutest::read_file(t / "context"), golden.bytes);
}

TEST_F(ArchiveTest, BlocksHideTheirItemsFromTheEnclosingBlock)
{
    Archive* w = archive_new(dir, "context", 0);
    ASSERT_NE(w, nullptr);
    write_sample(w);
    ASSERT_EQ(archive_start_block(w, "fs", 1), 0);  // a second block of the same name
    ASSERT_EQ(archive_put_int(w, "fs_type", 11), 0);
    ASSERT_EQ(archive_put_int(w, "fs_type", 12), 0);
    ASSERT_EQ(archive_end_block(w, "fs"), 0);
    // -15 is the answer to a call that does not fit the archive's state: reading from a writer,
    // writing to a reader, or ending a block that is not the innermost open one.
    EXPECT_EQ(archive_get_int(w, "version", nullptr), -15);
    EXPECT_EQ(archive_end_block(w, "fs"), -15);  // nothing open
    archive_free(&w);

    Archive* r = archive_new(dir, "context", 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->file, nullptr);  // everything is in memory
    EXPECT_EQ(archive_put_int(r, "x", 1), -15);
    int32_t v = 0;
    int64_t q = 0;
    char c = 0;
    EXPECT_EQ(archive_get_int(r, "version", &v), -1) << "items outside every block are never found";

    ASSERT_EQ(archive_start_block(r, "scx", 1), 0);
    EXPECT_EQ(archive_get_int64(r, "q", &q), 0) << "the inner block's q is skipped";
    EXPECT_EQ(q, -7);
    // A lookup uses up the item it finds, so a second q is not there. The order of names is free,
    // though: s is item 2 and is still found after item 6.
    EXPECT_EQ(archive_get_int64(r, "q", &q), -1);
    EXPECT_EQ(archive_get_string(r, "s"), 0);
    EXPECT_EQ(scratch(r), std::string("hi\0", 3));
    EXPECT_EQ(archive_get_string(r, "null"), 0);
    EXPECT_EQ(scratch(r), std::string("\0", 1));
    EXPECT_EQ(archive_get_bytes(r, "b"), -1);

    ASSERT_EQ(archive_start_block(r, "fs", 1), 0);
    EXPECT_EQ(archive_get_int64(r, "q", &q), 0);
    EXPECT_EQ(q, 0x0102030405060708);
    EXPECT_EQ(archive_get_bytes(r, "b"), 0);
    EXPECT_EQ(scratch(r), std::string("\x01\x00\x03", 3));
    // The call fails, yet it closes the innermost block, fs. That is why c is found next and why
    // scx can still be ended once further down.
    EXPECT_EQ(archive_end_block(r, "scx"), -15) << "blocks end innermost first";
    EXPECT_EQ(archive_get_char(r, "c", &c), 0) << "back in scx";
    EXPECT_EQ(c, -2);
    // The reader is given the full name of 17 or more characters and still finds the block that
    // was stored under the first 15.
    ASSERT_EQ(archive_start_block(r, "a_block_name_of_20", 1), 0);
    EXPECT_EQ(archive_end_block(r, "a_block_name_of_20"), 0);
    EXPECT_EQ(archive_end_block(r, "scx"), 0);  // the pop above left scx open
    EXPECT_EQ(archive_end_block(r, "scx"), -15);

    // The second "fs" block, then none.
    ASSERT_EQ(archive_start_block(r, "fs", 1), 0);
    // Items of the same name come back in the order they were written, 11 and then 12.
    EXPECT_EQ(archive_get_int(r, "fs_type", &v), 0);
    EXPECT_EQ(v, 11);
    EXPECT_EQ(archive_get_int(r, "fs_type", &v), 0);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(archive_get_int(r, "fs_type", &v), -1);
    EXPECT_EQ(archive_end_block(r, "fs"), 0);
    EXPECT_EQ(archive_start_block(r, "fs", 1), -1);
    archive_free(&r);
}

TEST_F(ArchiveTest, ArchiveWithoutBlocksHasAnEmptyTable)
{
    Archive* w = archive_new(dir, "plain", 0);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(archive_put_int(w, "n", 1), 0);
    archive_free(&w);
    Arch golden;
    // The trailer is present with a count of 0 and the offset 20: 8 bytes of header and 12 for the
    // item. Its presence makes the reader go by blocks, so an item outside them cannot be found,
    // unlike in a file that has no trailer.
    golden.l("n", 1).table().trailer();
    EXPECT_EQ(lutest::read_file(t / "plain"), golden.bytes);

    Archive* r = archive_new(dir, "plain", 1);
    ASSERT_NE(r, nullptr);
    int32_t v;
    EXPECT_EQ(archive_get_int(r, "n", &v), -1);
    EXPECT_EQ(archive_start_block(r, "n", 1), -1);
    archive_free(&r);
}

TEST_F(ArchiveTest, FileWithoutTrailerIsReadInFileOrder)
{
    Arch a;
    a.l("x", 1).h("h", -300).f("f", 1.5f).d("d", 2.25).l("x", 2);
    Archive* r = load(a.bytes);
    ASSERT_NE(r, nullptr);
    // The null table marks the mode in which the reader simply walks through the file.
    EXPECT_EQ(r->table, nullptr);
    int32_t v = 0;
    int64_t q = 0;
    ASSERT_EQ(archive_peek_name(r), 0);
    EXPECT_EQ(scratch(r), std::string("x\0", 2));
    EXPECT_EQ(archive_start_block(r, "anything", 1), 0) << "blocks are disregarded";
    // The search for h passes the first x, which is then out of reach; the later lookup of x gives
    // 2, not 1. Peeking at a name, as above, does not move on.
    EXPECT_EQ(archive_get_int(r, "h", &v), 0);
    EXPECT_EQ(v, -300);
    ASSERT_EQ(archive_peek_name(r), 0);
    EXPECT_EQ(scratch(r), std::string("f\0", 2));
    EXPECT_EQ(archive_get_int(r, "f", &v), -1) << "floating point is not an integer";
    EXPECT_EQ(archive_get_int64(r, "d", &q), -1);
    EXPECT_EQ(archive_get_int(r, "x", &v), 0) << "only the x after the cursor";
    EXPECT_EQ(v, 2);
    EXPECT_EQ(archive_get_int(r, "x", &v), -1);
    EXPECT_EQ(archive_peek_name(r), -1);
    EXPECT_EQ(archive_end_block(r, "anything"), 0);
    archive_free(&r);
}

TEST_F(ArchiveTest, IntegerConversions)
{
    Arch a;
    a.c("c", -2).h("h", 200).l("l300", 300).l("neg", -5).q("q3e9", 3000000000LL).q("big", 1LL << 40).s("s", "7");
    // The block covers all seven items, 0 up to but not including 7, because nothing outside a
    // block would be found.
    a.table().block("v", 1, 0, 7).trailer();
    Archive* r = load(a.bytes);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(archive_start_block(r, "v", 1), 0);
    char c = 0;
    int32_t v = 0;
    int64_t q = 0;
    EXPECT_EQ(archive_get_int(r, "c", &v), 0);
    EXPECT_EQ(v, -2);
    // A value fits if either the signed or the unsigned range of the target holds it, so 200 is
    // accepted for a char.
    EXPECT_EQ(archive_get_char(r, "h", &c), 0);
    EXPECT_EQ(static_cast<uint8_t>(c), 200);
    EXPECT_EQ(archive_get_char(r, "l300", &c), -1);
    // The call fails, but the low byte is stored all the same: 300 is 0x12C, and 0x2C is 44.
    // Callers must go by the return value.
    EXPECT_EQ(c, 44);
    EXPECT_EQ(archive_get_int64(r, "neg", &q), 0);
    EXPECT_EQ(q, -5);
    EXPECT_EQ(archive_get_int(r, "q3e9", &v), 0);
    // 3000000000 fits 32 bits unsigned and is returned with the same bits: 3000000000 - 4294967296
    // = -1294967296.
    EXPECT_EQ(v, -1294967296);
    EXPECT_EQ(archive_get_int(r, "big", &v), -1);
    EXPECT_EQ(archive_get_int(r, "s", &v), -1);
    archive_free(&r);
}

TEST_F(ArchiveTest, BadItemsFailTheWholeLoad)
{
    const std::string big(0x800000, 'a');  // with its NUL one byte over the limit
    struct Case {
        const char* what;
        std::string bytes;
        bool loads;
    };
    // Runs fill on a new Arch, which already has its header, and returns the bytes, so that each
    // row states only what is wrong with it.
    auto with = [](const std::function<void(Arch&)>& fill) {
        Arch a;
        fill(a);
        return a.bytes;
    };
    const Case cases[] = {
        {"string of 8 MiB + 1", with([&](Arch& a) { a.s("s", big); }), false},
        {"bytes of exactly 8 MiB", with([&](Arch& a) { a.b("b", big); }), true},
        {"length beyond the file", with([](Arch& a) { a.head("s", 's').le(1000, 4).raw("abc", 3); }), false},
        {"negative length", with([](Arch& a) { a.head("s", 'b').le(0xFFFFFFFF, 4); }), false},
        {"name length beyond the file", with([](Arch& a) { a.raw("n", 1).le(0x7FFFFFFF, 4).raw("x", 1); }), false},
        {"unknown type letter", with([](Arch& a) { a.head("z", 'z').le(1, 4); }), false},
        {"no item marker", with([](Arch& a) { a.l("x", 1).raw("m", 1); }), false},
        {"value cut short", with([](Arch& a) { a.head("q", 'q').le(1, 4); }), false},
        {"item running into the block table",
         with([](Arch& a) {
             a.l("x", 1);
             // Cuts two bytes off the 4-byte value, so that the table begins where the rest of the
             // item should be.
             a.bytes.resize(a.bytes.size() - 2);
             a.table().block("v", 1, 0, 1).trailer();
         }),
         false},
        {"damaged trailer over a table",
         with([](Arch& a) {
             a.l("x", 1).table().block("v", 1, 0, 1).trailer();
             // The trailer is 24 bytes long and the offset follows its first 8, so it starts 16
             // bytes before the end.
             a.bytes[a.bytes.size() - 16] = 0x7F;  // the table offset
         }),
         false},
        {"bad header", std::string("arch\x02\x00\x33\x11", 8), false},
        {"bad format number", std::string("arch\x01\x00\x34\x11", 8), false},
        {"block claiming items beyond the list", with([](Arch& a) { a.l("x", 1).table().block("v", 1, 0, 900).trailer(); }),
         true},
    };
    for (const auto& c : cases) {
        Archive* r = load(c.bytes);
        EXPECT_EQ(r != nullptr, c.loads) << c.what;
        if (r) {
            // Whatever a table claims, lookups stay inside the item list.
            archive_start_block(r, "v", 1);
            // The last row does hold an x, but its block claims items 0 to 900 of a list of one,
            // and no x may come back from it.
            EXPECT_EQ(archive_get_int(r, "x", nullptr), -1) << c.what;
        }
        // r is null here for the refused files, so archive_free has to accept a null archive.
        archive_free(&r);
    }
    EXPECT_EQ(archive_new(dir, "missing", 1), nullptr);
}

TEST_F(ArchiveTest, BytesCopyAndOversizedPuts)
{
    const std::string log = t / "ScanEngineLog.txt";
    ASSERT_TRUE(log_open(log.c_str()));
    Archive* w = archive_new(dir, "context", 0);
    ASSERT_NE(w, nullptr);
    std::string forty(40, 'x');
    std::string big(0x800000, 'y');
    ASSERT_EQ(archive_start_block(w, "cbr", 1), 0);
    ASSERT_EQ(archive_put_bytes(w, "hdr", forty.data(), 40), 0);
    EXPECT_EQ(archive_put_bytes(w, "huge", big.data(), 0x800001 - 1), 0);
    // The NUL brings the length to 0x800001, one over the limit that the put above just meets. The
    // refused puts leave the archive usable, as the reading below shows.
    EXPECT_EQ(archive_put_string(w, "too_long", big.c_str()), -1) << "no reader could load it";
    EXPECT_EQ(archive_put_bytes(w, "bad", nullptr, 3), -12);
    ASSERT_EQ(archive_end_block(w, "cbr"), 0);
    archive_free(&w);

    Archive* r = archive_new(dir, "context", 1);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(archive_start_block(r, "cbr", 1), 0);
    // The filler 0xEE makes it visible that the rest is cleared: 40 bytes are copied and the other
    // 48 of the 88 become zero.
    std::vector<uint8_t> dest(88, 0xEE);
    EXPECT_EQ(unarchive_bytes_copy(r, "hdr", dest.data(), 88), 0);
    EXPECT_EQ(std::string(dest.begin(), dest.begin() + 40), forty);
    EXPECT_EQ(std::vector<uint8_t>(dest.begin() + 40, dest.end()), std::vector<uint8_t>(48, 0));
    EXPECT_EQ(archive_get_bytes(r, "huge"), 0);
    EXPECT_EQ(r->scratch->count, 0x800000);
    archive_free(&r);
    // The differing length does not fail the copy, it is only logged; the log is closed before it
    // is read.
    log_close();
    EXPECT_NE(lutest::read_file(log).find("unarchive_bytes_copy: count=88 n=40"), std::string::npos);
}

TEST_F(ArchiveTest, FailedWriteIsReported)
{
    // Every write to /dev/full fails for lack of space.
    TfDir* dev = tf_new(nullptr, "/dev");
    ASSERT_NE(dev, nullptr);
    Archive* w = archive_new(dev, "full", 0);
    if (!w) {
        // FAIL returns from the test at once, so the folder is freed first.
        tf_free(&dev);
        FAIL() << "/dev/full cannot be opened";
    }
    // A small value could wait in a buffer and fail only at closing; 1 MiB makes the put itself
    // fail.
    std::string big(1 << 20, 'z');
    EXPECT_EQ(archive_put_bytes(w, "b", big.data(), static_cast<int32_t>(big.size())), -3);
    archive_free(&w);
    tf_free(&dev);
}

TEST_F(ArchiveTest, FileStateIsStoredRelativeAndReopenedInsideTheFolder)
{
    const std::string spans = t / "spans";
    lutest::write_file(spans, "0123456789");
    // The mode "wb+" empties the file, so afterwards it holds just "abcdef", with the position at
    // 6.
    File* f = file_open(spans.c_str(), "wb+", FILE_TYPE_STDIO);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(file_write_full(f, "abcdef", 6), 0);
    Archive* w = archive_new(dir, "context", 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(_archive_fp(w, f, t.path().c_str()), 0);
    // A null file gets a block of its own, which the reader below gives back as null.
    EXPECT_EQ(_archive_fp(w, nullptr, t.path().c_str()), 0);
    file_free(&f);
    // Hand-written blocks a reader must refuse.
    struct Refused {
        const char* name;
        const char* mode;
        int32_t type;
    };
    const Refused refused[] = {
        {"/etc/passwd", "r", FILE_TYPE_STDIO}, {"../spans", "r", FILE_TYPE_STDIO},
        {"sub/../../x", "r", FILE_TYPE_STDIO}, {"..", "r", FILE_TYPE_STDIO},
        {"spans", "x", FILE_TYPE_STDIO},       {"spans", "rbb", FILE_TYPE_STDIO},
        {"spans", "r", 9},                     {"", "r", FILE_TYPE_STDIO},
    };
    for (const auto& c : refused) {
        // Each row becomes one more block named fp. The reader takes them in the order written, so
        // both loops have to run over the same table.
        ASSERT_EQ(archive_start_block(w, "fp", 1), 0);
        archive_put_char(w, "fp_exist", 1);
        archive_put_string(w, "mode", c.mode);
        archive_put_int(w, "io_type", c.type);
        archive_put_int64(w, "pos", 0);
        archive_put_string(w, "name", c.name);
        ASSERT_EQ(archive_end_block(w, "fp"), 0);
    }
    archive_free(&w);

    // Read back against another folder that holds a file of that name.
    TempDir other;
    lutest::write_file(other / "spans", "ABCDEFGHIJ");
    Archive* r = archive_new(dir, "context", 1);
    ASSERT_NE(r, nullptr);
    File* back = nullptr;
    ASSERT_EQ(unarchive_fp(r, &back, other.path().c_str()), 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(file_name(back)), other / "spans");
    EXPECT_EQ(file_tell(back), 6);
    // Written at the restored position 6, "!" replaces the G. Had the file been reopened with its
    // stored mode "wb+", the ten letters would be gone.
    ASSERT_EQ(file_write_full(back, "!", 1), 0);
    file_free(&back);
    EXPECT_EQ(lutest::read_file(other / "spans"), "ABCDEF!HIJ") << "reopening must not empty the file";
    EXPECT_EQ(lutest::read_file(spans), "abcdef");

    // Starts as a non-null value to show that the reader really sets it to null.
    File* none = reinterpret_cast<File*>(1);
    EXPECT_EQ(unarchive_fp(r, &none, other.path().c_str()), 0);
    EXPECT_EQ(none, nullptr);
    for (const auto& c : refused) {
        File* g = nullptr;
        EXPECT_EQ(unarchive_fp(r, &g, other.path().c_str()), -1) << c.name << " " << c.mode;
        EXPECT_EQ(g, nullptr);
        file_free(&g);
    }
    EXPECT_EQ(unarchive_fp(r, &back, other.path().c_str()), -1) << "no fp block left";
    archive_free(&r);
}
