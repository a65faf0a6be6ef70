/*
 * Checks small value types and helpers against bytes and numbers worked out by hand. The tests
 * share nothing with each other, but the steps within one often build on the state left by earlier
 * lines, above all for bits, extents and rates. Inserting or reordering a step therefore changes
 * later expectations. The machine identifier test works on files in a temporary folder that it
 * removes at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "utility/bit_array.h"
#include "utility/buffer.h"
#include "utility/extent.h"
#include "utility/machine_identifier.h"
#include "utility/monotonic_clock.h"
#include "utility/rate_estimator.h"
#include "utility/tribool_vector.h"
#include "utility/uuid.h"

using orvane::BitArray;
using orvane::Buffer;
using orvane::Extent;
using orvane::TriboolVector;

TEST(BitArray, MostSignificantBitFirst)
{
    BitArray a(9);
    size_t n = 0;
    // Nine bits round up to two bytes. The pointer is kept across the set() calls below, which
    // must change the array in place.
    const uint8_t* bytes = a.bytes(&n);
    ASSERT_EQ(n, 2u);
    a.set(0, true);
    a.set(8, true);
    a.set(3, boost::logic::indeterminate);
    a.set(9, true);  // out of range: ignored
    // Bit i is 0x80 >> (i % 8) in byte i / 8, so bits 0 and 8 each give 0x80. Setting bit 3 to
    // indeterminate left its 0x10 clear.
    EXPECT_EQ(bytes[0], 0x80);
    EXPECT_EQ(bytes[1], 0x80);
    bool v = false;
    EXPECT_FALSE(a.get(9, &v));
    ASSERT_TRUE(a.get(8, &v));
    EXPECT_TRUE(v);
    a.set(0, false);
    EXPECT_EQ(bytes[0], 0x00);

    // 0x41 is 01000001 in binary, so counting from the top, bits 1 and 7 are set.
    const uint8_t raw[] = {0x41};
    BitArray b(raw, 1);
    EXPECT_EQ(b.count(), 8u);
    ASSERT_TRUE(b.get(1, &v));
    EXPECT_TRUE(v);
    ASSERT_TRUE(b.get(7, &v));
    EXPECT_TRUE(v);

    a = b;
    EXPECT_EQ(a.count(), 8u);
    // A null source gives an empty array despite the count of 4, and bytes() then returns null
    // with length 0.
    a = BitArray(nullptr, 4);
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(a.bytes(&n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(TriboolVector, TwoBitLayoutAndSetCount)
{
    TriboolVector t(5);
    // Five values of two bits need 10 bits, hence two bytes.
    ASSERT_EQ(t.storage().length(), 2u);
    t.set(0, TriboolVector::True);
    t.set(1, TriboolVector::Indeterminate);
    // The first value sits in the top two bits: True is 01 and Indeterminate is 10, so 01 10 00 00
    // makes 0x60.
    EXPECT_EQ(t.storage().data()[0], 0x60);
    EXPECT_EQ(t.setCount(), 2u);
    t.set(1, TriboolVector::True);  // set to set: count unchanged
    EXPECT_EQ(t.setCount(), 2u);
    t.set(0, TriboolVector::False);
    // setCount() counts the values that are not False, so Indeterminate counts too and only a
    // change to or from False moves it.
    EXPECT_EQ(t.setCount(), 1u);
    EXPECT_EQ(t.get(1), TriboolVector::True);
    t.set(4, TriboolVector::Indeterminate);
    EXPECT_EQ(t.storage().data()[1], 0x80);

    t.fill(TriboolVector::True);
    EXPECT_EQ(t.storage().data()[0], 0x55);
    // fill() writes whole bytes, including the three unused pairs of the last one, yet the set
    // count below is 5 and not 8.
    EXPECT_EQ(t.storage().data()[1], 0x55);
    EXPECT_EQ(t.setCount(), 5u);
    t.fill(TriboolVector::Indeterminate);
    EXPECT_EQ(t.storage().data()[0], 0xAA);
    t.fill(TriboolVector::False);
    EXPECT_EQ(t.setCount(), 0u);

    EXPECT_THROW(t.get(5), std::out_of_range);
    EXPECT_THROW(t.set(5, 1), std::out_of_range);
    EXPECT_THROW(t.set(0, 3), std::invalid_argument);
}

TEST(TriboolVector, RebuiltFromStoredBytes)
{
    const uint8_t stored[] = {0x60, 0x55};
    TriboolVector t(Buffer(stored, 2));
    // Stored bytes carry no element count, so each byte yields four values. The set count is
    // worked out from them: 2 in 0x60 plus 4 in 0x55.
    EXPECT_EQ(t.count(), 8u);
    EXPECT_EQ(t.setCount(), 6u);
    EXPECT_EQ(t.get(0), TriboolVector::True);
    EXPECT_EQ(t.get(1), TriboolVector::Indeterminate);
    EXPECT_EQ(t.get(2), TriboolVector::False);
    EXPECT_EQ(t.get(7), TriboolVector::True);
}

TEST(Extents, MergeAsTheyCome)
{
    std::vector<Extent> list;
    orvane::add_extent(list, {0, 10});
    // An extent that starts exactly at the end of another extends it: 0..10 and 10..15 become
    // 0..15.
    orvane::add_extent(list, {10, 5});
    EXPECT_EQ(list, (std::vector<Extent>{{0, 15}}));
    orvane::add_extent(list, {3, 4});
    EXPECT_EQ(list, (std::vector<Extent>{{0, 15}}));
    // Start 12 lies inside 0..15 and the new end is 12 + 10 = 22, so the extent grows to length
    // 22.
    orvane::add_extent(list, {12, 10});
    EXPECT_EQ(list, (std::vector<Extent>{{0, 22}}));
    orvane::add_extent(list, {30, 2});
    EXPECT_EQ(list, (std::vector<Extent>{{0, 22}, {30, 2}}));
    orvane::add_extent(list, {40, 0});
    EXPECT_EQ(list.size(), 2u);
    // Starting before an extent and overlapping it: appended separately.
    orvane::add_extent(list, {28, 4});
    EXPECT_EQ(list, (std::vector<Extent>{{0, 22}, {30, 2}, {28, 4}}));
    // An extension is not merged with later extents.
    orvane::add_extent(list, {20, 20});
    EXPECT_EQ(list, (std::vector<Extent>{{0, 40}, {30, 2}, {28, 4}}));
}

TEST(UUID, BytesNilAndGeneration)
{
    uint8_t zero[16] = {};
    EXPECT_TRUE(orvane::UUID(zero, 16).isNil());
    EXPECT_THROW(orvane::UUID(zero, 15), std::invalid_argument);

    orvane::UUID a = orvane::UUID::generate();
    orvane::UUID b = orvane::UUID::generate();
    EXPECT_FALSE(a.isNil());
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.bytes()[6] >> 4, 4);        // version 4
    EXPECT_EQ(a.bytes()[8] & 0xC0, 0x80);   // RFC 4122 variant
}

TEST(RateEstimator, MeanOfRatesAndRestarts)
{
    orvane::RateEstimator r;
    // The first update only sets the starting point. With no rate yet, the estimate is 0.
    EXPECT_EQ(r.update(0, 1000, 10.0), 0.0);
    EXPECT_DOUBLE_EQ(r.update(200, 1000, 12.0), 8.0);  // 100 per second
    // A repeated time gives no new rate, which would need a division by zero, so the earlier
    // estimate stands.
    EXPECT_DOUBLE_EQ(r.update(200, 1000, 12.0), 8.0);  // no time passed
    // Second rate 300/s: mean 200/s, 500 left.
    EXPECT_DOUBLE_EQ(r.update(500, 1000, 13.0), 2.5);
    // Done beyond total: nothing left rather than a wrapped remainder.
    EXPECT_DOUBLE_EQ(r.update(1200, 1000, 14.0), 0.0);
    // Going back restarts instead of wrapping the difference around.
    EXPECT_EQ(r.update(100, 1000, 15.0), 0.0);
    // The restart dropped the earlier rates: only 50 per second counts, so 850 left takes 17
    // seconds.
    EXPECT_DOUBLE_EQ(r.update(150, 1000, 16.0), 850.0 / 50.0);

    double t0 = orvane::monotonic_seconds();
    double t1 = orvane::monotonic_seconds();
    EXPECT_GT(t0, 0.0);
    EXPECT_GE(t1, t0);
}

TEST(MachineIdentifier, GroupedDigestOfTheMachineId)
{
    // mkdtemp() replaces the X characters in place, so this must be a writable array.
    char dir[] = "/tmp/lumiret-mid-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string good = std::string(dir) + "/good";
    std::string bad = std::string(dir) + "/bad";
    // The temporary stream closes at the end of the statement, so the text is on file before it is
    // read. The 32 hex digits stand for 16 bytes.
    std::ofstream(good) << "0123456789abcdef0123456789abcdef\n";
    std::ofstream(bad) << "not an id\n";

    char* id = orvane::machine_identifier_from(good.c_str());
    ASSERT_NE(id, nullptr);
    // The caller owns the returned text. It is copied and freed before the comparison.
    std::string text(id);
    std::free(id);
    // SHA-1 of the 16 id bytes and the program's 24-byte salt.
    EXPECT_EQ(text, "35F5E8BE-8EB7-C64F-B72A-6671C80E3AB3-0BC16942");

    EXPECT_EQ(orvane::machine_identifier_from(bad.c_str()), nullptr);
    EXPECT_EQ(orvane::machine_identifier_from((std::string(dir) + "/missing").c_str()), nullptr);
    EXPECT_STREQ(orvane::machine_identifier_fallback(), "00000000-0000-0000-C000-000000000046");
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}
