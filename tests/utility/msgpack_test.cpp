/*
 * Pins down the byte form of MsgPack items and how its readers fail. Each test puts a MsgPack over
 * a ByteStreamBuffer, which reads or writes an in-memory Buffer; writing tests compare the bytes,
 * and reading tests also check the stream position, since it tells how far a reader got before it
 * accepted or refused an item. An item begins with a tag whose low nibble is its type. For
 * integers the high nibble is the number of value bytes minus one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "utility/buffer.h"
#include "utility/byte_stream.h"
#include "utility/msgpack.h"

using orvane::Buffer;
using orvane::ByteStream;
using orvane::ByteStreamBuffer;
using orvane::MsgPack;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const Buffer& b)
{
    return Bytes(b.data(), b.data() + b.length());
}

std::shared_ptr<ByteStreamBuffer> reader_over(Buffer& b)
{
    // The stream is given the buffer's address, so the buffer has to outlive it; the tests declare
    // the buffer first.
    return std::make_shared<ByteStreamBuffer>(&b, ByteStream::Read);
}

// One encoding seen from both sides: write adds the item, bytes is its exact form, and readBack
// has to get the value out of those same bytes.
struct EncodingCase {
    const char* name;
    std::function<bool(MsgPack&)> write;
    Bytes bytes;
    std::function<bool(MsgPack&)> readBack;  // reads the item and checks its value
};

// Wraps a member getter into a check, so plain number cases need no lambda of their own. T is
// named by the caller because it has to be the type the getter stores through its pointer.
template <typename T, typename Getter>
std::function<bool(MsgPack&)> reads(Getter get, T expected)
{
    return [get, expected](MsgPack& m) {
        T v{};
        return (m.*get)(&v) && v == expected;
    };
}

}  // namespace

TEST(MsgPack, EncodingsRoundTripByteExact)
{
    const int32_t i32min = std::numeric_limits<int32_t>::min();
    const int64_t i64min = std::numeric_limits<int64_t>::min();
    // Integer values are big-endian in as few bytes as needed: 300 is 0x012C, two bytes, so type 3
    // gets tag 0x13. Non-negative signed values use the unsigned tags, as i32 300 shows. Negative
    // ones keep a set top bit, and -128 as i32 takes an extra 0xFF (17 FF 80), while the lowest
    // value of a type fills its full width without one. Strings and data carry a length, written
    // as an unsigned 32-bit item, before their bytes.
    const std::vector<EncodingCase> cases = {
        {"u32 0", [](MsgPack& m) { return m.addUInt32(0); }, {0x03, 0x00}, reads<uint32_t>(&MsgPack::getUInt32, 0u)},
        {"u32 255", [](MsgPack& m) { return m.addUInt32(255); }, {0x03, 0xFF}, reads<uint32_t>(&MsgPack::getUInt32, 255u)},
        {"u32 256", [](MsgPack& m) { return m.addUInt32(256); }, {0x13, 0x01, 0x00},
         reads<uint32_t>(&MsgPack::getUInt32, 256u)},
        {"u32 300", [](MsgPack& m) { return m.addUInt32(300); }, {0x13, 0x01, 0x2C},
         reads<uint32_t>(&MsgPack::getUInt32, 300u)},
        {"u32 70000", [](MsgPack& m) { return m.addUInt32(70000); }, {0x23, 0x01, 0x11, 0x70},
         reads<uint32_t>(&MsgPack::getUInt32, 70000u)},
        {"u32 max", [](MsgPack& m) { return m.addUInt32(0xFFFFFFFFu); }, {0x33, 0xFF, 0xFF, 0xFF, 0xFF},
         reads<uint32_t>(&MsgPack::getUInt32, 0xFFFFFFFFu)},
        {"u64 2^32", [](MsgPack& m) { return m.addUInt64(uint64_t{1} << 32); }, {0x44, 0x01, 0, 0, 0, 0},
         reads<uint64_t>(&MsgPack::getUInt64, uint64_t{1} << 32)},
        {"u64 2^56", [](MsgPack& m) { return m.addUInt64(uint64_t{1} << 56); }, {0x74, 0x01, 0, 0, 0, 0, 0, 0, 0},
         reads<uint64_t>(&MsgPack::getUInt64, uint64_t{1} << 56)},
        {"i32 -1", [](MsgPack& m) { return m.addInt32(-1); }, {0x07, 0xFF}, reads<int32_t>(&MsgPack::getInt32, -1)},
        {"i32 -127", [](MsgPack& m) { return m.addInt32(-127); }, {0x07, 0x81}, reads<int32_t>(&MsgPack::getInt32, -127)},
        {"i32 -128", [](MsgPack& m) { return m.addInt32(-128); }, {0x17, 0xFF, 0x80},
         reads<int32_t>(&MsgPack::getInt32, -128)},
        {"i32 -300", [](MsgPack& m) { return m.addInt32(-300); }, {0x17, 0xFE, 0xD4},
         reads<int32_t>(&MsgPack::getInt32, -300)},
        {"i32 -32768", [](MsgPack& m) { return m.addInt32(-32768); }, {0x27, 0xFF, 0x80, 0x00},
         reads<int32_t>(&MsgPack::getInt32, -32768)},
        {"i32 min", [i32min](MsgPack& m) { return m.addInt32(i32min); }, {0x37, 0x80, 0x00, 0x00, 0x00},
         reads<int32_t>(&MsgPack::getInt32, i32min)},
        {"i32 300", [](MsgPack& m) { return m.addInt32(300); }, {0x13, 0x01, 0x2C}, reads<int32_t>(&MsgPack::getInt32, 300)},
        {"i16 200 as u16", [](MsgPack& m) { return m.addInt16(200); }, {0x02, 0xC8},
         reads<uint16_t>(&MsgPack::getUInt16, uint16_t{200})},
        {"i16 200 as i16", [](MsgPack& m) { return m.addInt16(200); }, {0x02, 0xC8},
         reads<int16_t>(&MsgPack::getInt16, int16_t{200})},
        {"i16 -127", [](MsgPack& m) { return m.addInt16(-127); }, {0x06, 0x81},
         reads<int16_t>(&MsgPack::getInt16, int16_t{-127})},
        {"i16 -128", [](MsgPack& m) { return m.addInt16(-128); }, {0x16, 0xFF, 0x80},
         reads<int16_t>(&MsgPack::getInt16, int16_t{-128})},
        {"i16 min", [](MsgPack& m) { return m.addInt16(-32768); }, {0x16, 0x80, 0x00},
         reads<int16_t>(&MsgPack::getInt16, int16_t{-32768})},
        {"i64 -128", [](MsgPack& m) { return m.addInt64(-128); }, {0x18, 0xFF, 0x80},
         reads<int64_t>(&MsgPack::getInt64, int64_t{-128})},
        {"i64 min", [i64min](MsgPack& m) { return m.addInt64(i64min); }, {0x78, 0x80, 0, 0, 0, 0, 0, 0, 0},
         reads<int64_t>(&MsgPack::getInt64, i64min)},
        {"i64 2^40", [](MsgPack& m) { return m.addInt64(int64_t{1} << 40); }, {0x54, 0x01, 0, 0, 0, 0, 0},
         reads<int64_t>(&MsgPack::getInt64, int64_t{1} << 40)},
        {"i8 -128", [](MsgPack& m) { return m.addInt8(-128); }, {0x05, 0x80},
         [](MsgPack& m) {
             int8_t v = 0;
             return m.get(MsgPack::kInt8, &v, 0) && v == -128;
         }},
        {"i8 5 as id", [](MsgPack& m) { return m.addInt8(5); }, {0x01, 0x05},
         reads<uint8_t>(&MsgPack::getMessageId, uint8_t{5})},
        {"string abc", [](MsgPack& m) { return m.addString("abc"); }, {0x0B, 0x03, 0x03, 'a', 'b', 'c'},
         [](MsgPack& m) {
             // No terminator is in the bytes, yet the result has to be usable as a C string.
             const char* s = nullptr;
             return m.getString(&s) && std::string(s) == "abc";
         }},
        {"empty string", [](MsgPack& m) { return m.addString(""); }, {0x0B, 0x03, 0x00},
         [](MsgPack& m) {
             const char* s = nullptr;
             return m.getString(&s) && s && *s == 0;
         }},
        {"null string", [](MsgPack& m) { return m.addString(nullptr); }, {0x0B, 0x03, 0x00},
         [](MsgPack& m) { return m.getString(nullptr); }},
        {"data", [](MsgPack& m) { return m.addData("\x01\x02\x03", 3); }, {0x0C, 0x03, 0x03, 1, 2, 3},
         [](MsgPack& m) {
             const uint8_t* d = nullptr;
             uint32_t n = 0;
             return m.getData(&d, &n) && n == 3 && std::memcmp(d, "\x01\x02\x03", 3) == 0;
         }},
        {"float 1.0", [](MsgPack& m) { return m.addFloat(1.0f); }, {0x09, 0x00, 0x00, 0x80, 0x3F},
         [](MsgPack& m) {
             // Unlike the integers, the four bytes are little-endian: 1.0f is 0x3F800000 and is
             // stored as 00 00 80 3F.
             float f = 0;
             return m.get(MsgPack::kFloat, &f, 0) && f == 1.0f;
         }},
        {"double 1.0", [](MsgPack& m) { return m.add(MsgPack::kDouble, 1.0, 0); },
         {0x0A, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F},
         [](MsgPack& m) {
             double d = 0;
             return m.get(MsgPack::kDouble, &d, 0) && d == 1.0;
         }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b;
        MsgPack w(std::make_shared<ByteStreamBuffer>(&b, ByteStream::Write));
        ASSERT_TRUE(c.write(w));
        EXPECT_EQ(bytes_of(b), c.bytes);

        auto stream = reader_over(b);
        MsgPack r(stream);
        EXPECT_TRUE(c.readBack(r));
        // A reader that left bytes behind would make the next item start in the wrong place.
        EXPECT_EQ(stream->position(), b.length());
    }
}

TEST(MsgPack, ReadersRefuseOtherFamiliesAfterConsumingTheTag)
{
    struct Refusal {
        const char* name;
        Bytes bytes;
        std::function<bool(MsgPack&)> read;
        // How far the stream has moved after the refusal; a refused item is not rewound.
        uint64_t consumed;
    };
    // A type or width that does not fit is refused on the tag, after 1 byte, except in
    // getMessageId, which has moved past two bytes by then. Faults in the value show later: 0x23
    // promises three bytes but one follows, so the stream stops at its end, 2, and 0x07 0x7F is
    // read in full before its clear top bit rules it out.
    const std::vector<Refusal> cases = {
        {"getInt64 on 32-bit negative", {0x07, 0xFF}, [](MsgPack& m) { return m.getInt64(nullptr); }, 1},
        {"getUInt32 on negative", {0x07, 0xFF}, [](MsgPack& m) { return m.getUInt32(nullptr); }, 1},
        {"getInt32 on 64-bit", {0x04, 0x01}, [](MsgPack& m) { return m.getInt32(nullptr); }, 1},
        {"getUInt16 too wide", {0x22, 1, 2, 3}, [](MsgPack& m) { return m.getUInt16(nullptr); }, 1},
        {"type 0", {0x00, 0x01}, [](MsgPack& m) { return m.getUInt32(nullptr); }, 1},
        {"getMessageId on 0x11", {0x11, 0x01}, [](MsgPack& m) { return m.getMessageId(nullptr); }, 2},
        {"getString on data", {0x0C, 0x03, 0x00}, [](MsgPack& m) { return m.getString(nullptr); }, 1},
        {"short value", {0x23, 0x01}, [](MsgPack& m) { return m.getUInt32(nullptr); }, 2},
        {"negative with clear top bit", {0x07, 0x7F}, [](MsgPack& m) { return m.getInt32(nullptr); }, 2},
        {"empty stream", {}, [](MsgPack& m) { return m.getUInt32(nullptr); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b(c.bytes.data(), c.bytes.size());
        auto stream = reader_over(b);
        MsgPack m(stream);
        EXPECT_FALSE(c.read(m));
        EXPECT_EQ(stream->position(), c.consumed);
    }
}

TEST(MsgPack, StringAndDataEdgeCases)
{
    // Any tag with the string type in its low nibble is a string.
    Bytes bytes = {0x1B, 0x03, 0x02, 'h', 'i', 0x0C, 0x03, 0x00};
    Buffer b(bytes.data(), bytes.size());
    MsgPack m(reader_over(b));
    const char* s = nullptr;
    ASSERT_TRUE(m.getString(&s));
    EXPECT_STREQ(s, "hi");
    const uint8_t* d = nullptr;
    uint32_t n = 99;
    ASSERT_TRUE(m.getData(&d, &n));
    EXPECT_EQ(n, 0u);

    // An empty blob cannot be added.
    Buffer out;
    MsgPack w(std::make_shared<ByteStreamBuffer>(&out, ByteStream::Write));
    // Both refusals come before the tag is written, as the empty buffer shows; otherwise a reader
    // would meet a tag with no body.
    EXPECT_FALSE(w.addData("x", 0));
    EXPECT_FALSE(w.addData(nullptr, 3));
    EXPECT_EQ(out.length(), 0u);
}

TEST(MsgPack, LengthsBeyondTheStreamAreRefusedBeforeReading)
{
    // A string claiming 4 GiB - 1 bytes with three behind it, and a blob
    // claiming four with three.
    Bytes huge = {0x0B, 0x33, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'};
    Buffer b(huge.data(), huge.size());
    auto stream = reader_over(b);
    MsgPack m(stream);
    const char* s = nullptr;
    EXPECT_FALSE(m.getString(&s));
    EXPECT_EQ(s, nullptr);
    // String tag, length tag and four length bytes make 6.
    EXPECT_EQ(stream->position(), 6u);  // the body was never read

    Bytes shortData = {0x0C, 0x03, 0x04, 1, 2, 3};
    Buffer d(shortData.data(), shortData.size());
    auto dataStream = reader_over(d);
    MsgPack md(dataStream);
    EXPECT_FALSE(md.getData(nullptr, nullptr));
    EXPECT_EQ(dataStream->position(), 3u);
}

TEST(MsgPack, VariadicForms)
{
    Buffer b;
    MsgPack w(std::make_shared<ByteStreamBuffer>(&b, ByteStream::Write));
    // Type and value alternate, and the 0 ends the list. It can serve as the end because type 0 is
    // refused as an item.
    ASSERT_TRUE(w.add(MsgPack::kMessageId, 7, MsgPack::kString, "x", 0));
    EXPECT_EQ(bytes_of(b), (Bytes{0x01, 0x07, 0x0B, 0x03, 0x01, 0x78}));
    EXPECT_TRUE(w.add(0));  // an empty list writes nothing
    EXPECT_EQ(b.length(), 6u);

    // The casts matter: a plain 1 << 33 does not fit an int, and each wide value is given the type
    // its tag names.
    ASSERT_TRUE(w.add(MsgPack::kUInt16, 0x1234, MsgPack::kUInt32, uint32_t{70000}, MsgPack::kUInt64,
                      uint64_t{1} << 33, MsgPack::kInt16, -200, MsgPack::kInt32, int32_t{-5}, MsgPack::kInt64,
                      int64_t{-70000}, MsgPack::kInt8, -3, 0));

    // The reader starts at the beginning of the buffer, so the first two items come back before
    // the second batch. Types have to be asked for in the order they were written.
    MsgPack r(reader_over(b));
    uint8_t id = 0;
    const char* text = nullptr;
    ASSERT_TRUE(r.get(MsgPack::kMessageId, &id, MsgPack::kString, &text, 0));
    EXPECT_EQ(id, 7);
    EXPECT_STREQ(text, "x");
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    int16_t i16 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    int8_t i8 = 0;
    ASSERT_TRUE(r.get(MsgPack::kUInt16, &u16, MsgPack::kUInt32, &u32, MsgPack::kUInt64, &u64, MsgPack::kInt16, &i16,
                      MsgPack::kInt32, &i32, MsgPack::kInt64, &i64, MsgPack::kInt8, &i8, 0));
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(u32, 70000u);
    EXPECT_EQ(u64, uint64_t{1} << 33);
    EXPECT_EQ(i16, -200);
    EXPECT_EQ(i32, -5);
    EXPECT_EQ(i64, -70000);
    EXPECT_EQ(i8, -3);

    // The first failing item ends a get; values before it are stored, later
    // pointers untouched.
    Bytes mixed = {0x03, 0x05, 0x07, 0xFF, 0x03, 0x09};
    // Three items: 5, then -1 as a 32-bit negative, which the 64-bit reader refuses, then 9, which
    // is never reached.
    Buffer mb(mixed.data(), mixed.size());
    MsgPack rm(reader_over(mb));
    // 42 marks the outputs that must stay as they were.
    uint32_t first = 0, third = 42;
    uint64_t second = 42;
    EXPECT_FALSE(rm.get(MsgPack::kUInt32, &first, MsgPack::kUInt64, &second, MsgPack::kUInt32, &third, 0));
    EXPECT_EQ(first, 5u);
    EXPECT_EQ(second, 42u);
    EXPECT_EQ(third, 42u);
}

TEST(MsgPack, WritesFailOnAReadOnlyStream)
{
    // The buffer has content, so the failures come from the stream's read mode and not from having
    // no data. All three ways of adding, a number, a string and a list, have to pass the stream's
    // failure on.
    Buffer b("abc", 3);
    MsgPack m(reader_over(b));
    EXPECT_FALSE(m.addUInt32(1));
    EXPECT_FALSE(m.addString("x"));
    EXPECT_FALSE(m.add(MsgPack::kUInt32, uint32_t{1}, 0));
}
