/*
 * Checks how byte counts become text and how text becomes byte counts, together with the decimal
 * formatter for numbers in a given locale. Formatting picks a unit, divides by 1000 or 1024 for
 * each step and rounds to a number of fraction digits, which a caller passes per call or sets on a
 * ByteValue object. Parsing goes the other way but is stricter: it reports failure and sets the
 * result to zero. Several tests guard against shared state, both between threads and through the C
 * library's locale.
 */
#include "platform/foundation/byte_value.h"
#include "platform/foundation/number_text.h"

#include <atomic>
#include <clocale>
#include <cstdint>
#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(ByteValue, FormatsDecimalBinaryAndMixedSteps)
{
    struct Case {
        // The unit changes at 999.5, not at 1000: 999500 is 999.5 KB and already becomes 1 MB. The
        // largest count, about 1.8447e19, divided by 1000 six times gives 18.45 EB.
        uint64_t count;
        const char* base10;
    } cases[] = {
        {0, "0 bytes"},       {1, "1 byte"},      {2, "2 bytes"},          {999, "999 bytes"},
        {1000, "1 KB"},       {1500, "1.5 KB"},   {999500, "1 MB"},        {1234567, "1.23 MB"},
        {UINT64_MAX, "18.45 EB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OV::humanReadableStringFromByteCount(c.count), c.base10) << c.count;

    EXPECT_EQ(OV::binaryHumanReadableStringFromByteCount(1536), "1.5 KiB");
    EXPECT_EQ(OV::alternateHumanReadableStringFromByteCount(1), "1 byte");
    OV::ByteValue value;
    // Steps of 1024 with the short label: 1048576 / 1024 / 1024 = 1, written MB and not MiB.
    EXPECT_EQ(value.SIBinaryHumanReadableStringFromByteCount(1048576), "1 MB");
    EXPECT_EQ(value.humanReadableStringBase2WithBytes(1023), "1023 bytes");
    EXPECT_EQ(value.humanReadableStringBase2WithBytes(1048064), "1 MiB");  // 1023.5 KiB rounds up a unit
    // The digits set here stay with this object: 1600 is 1.6 KB, which rounds to 2.
    value.setMaxFractionDigits(0);
    EXPECT_EQ(value.humanReadableStringFromByteCount(1600), "2 KB");
}

TEST(ByteValue, FractionDigitsBelongToEachCall)
{
    EXPECT_EQ(OV::humanReadableStringFromByteCount(1600, 0), "2 KB");
    // The zero digits of the call before must leave no trace here.
    EXPECT_EQ(OV::SIHumanReadableStringFromByteCount(1600), "1.6 KB");

    // Two threads asking for different digits never see each other's.
    std::atomic<int> wrong{0};
    // 1666 is 1.666 KB, so zero digits give 2 and two digits give 1.67. If the setting were
    // shared, a thread would sometimes see the other's text.
    auto run = [&wrong](unsigned digits, const char* expected) {
        for (int i = 0; i < 2000; ++i) {
            if (OV::humanReadableStringFromByteCount(1666, digits) != expected)
                ++wrong;
        }
    };
    std::thread a(run, 0, "2 KB"), b(run, 2, "1.67 KB");
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ByteValue, NumbersAndLabels)
{
    EXPECT_DOUBLE_EQ(OV::humanValue(1500), 1.5);
    EXPECT_DOUBLE_EQ(OV::humanValueScale(1500), 1);
    EXPECT_DOUBLE_EQ(OV::humanValue(999600), 1.0);
    // The scale counts steps of 1000. At 999.6 KB the value moves up to step 2 and is given as
    // exactly 1, not 0.9996.
    EXPECT_DOUBLE_EQ(OV::humanValueScale(999600), 2);
    EXPECT_DOUBLE_EQ(OV::alternateHumanValue(1536), 1.5);
    EXPECT_DOUBLE_EQ(OV::humanValueUsingScale(3000000, 2), 3);
    // A fractional scale counts as a whole step: 0.5 still divides by 1000 and gives 1.5.
    EXPECT_DOUBLE_EQ(OV::humanValueUsingScale(1500, 0.5), 1.5);
    EXPECT_EQ(OV::humanReadableLabel(1500), "KB");
    EXPECT_EQ(OV::alternateHumanReadableLabel(3 << 20), "MiB");
    EXPECT_EQ(OV::humanReadableLabel(12), "bytes");
}

TEST(ByteValue, ParsesOneUnitLetterAndRefusesTheRest)
{
    // Case does not matter, and O may stand in place of B. A letter alone means powers of 1000, so
    // "3 t" is 3 times 1000 to the fourth; an added i means powers of 1024. The largest count must
    // come back exactly, which a double cannot do, as it would round to 2 to the 64th.
    struct Good {
        const char* text;
        uint64_t value;
    } good[] = {
        {"1024", 1024},
        {"1.5 KB", 1500},
        {"2GiB", 2ull << 30},
        {"3 t", 3000000000000ull},
        {"1 MO", 1000000},
        {"  7 k ", 7000},
        {"1e3", 1000},
        {"18446744073709551615", UINT64_MAX},
        {"15 EIB", 15ull << 60},
    };
    for (const Good& g : good) {
        uint64_t v = 1;
        EXPECT_TRUE(OV::ByteValue::getByteValueFromString(g.text, &v)) << g.text;
        EXPECT_EQ(v, g.value) << g.text;
    }
    // "16 EIB" is 16 times 2 to the 60th, one more than 64 bits can hold. "1.5" has no unit and
    // would be a fraction of a byte. The word bytes is refused, so formatted text does not always
    // parse back.
    const char* bad[] = {"-1 K", "1.5", "1 KM", "1 K extra", "1 bytes", "16 EIB", "18446744073709551616",
                         "", "KB", "inf", "nan K", "1e999 K"};
    for (const char* b : bad) {
        // Starts at 1, so the zero expected below must have been written by the failed call.
        uint64_t v = 1;
        EXPECT_FALSE(OV::ByteValue::getByteValueFromString(b, &v)) << b;
        EXPECT_EQ(v, 0u) << b;
    }
}

TEST(DecimalFormatter, UsesTheLocaleSeparators)
{
    OV::DecimalFormatter c(std::locale::classic());
    EXPECT_EQ(c.stringFromDouble(1234.5678, 2), "1234.57");
    EXPECT_EQ(c.stringFromDouble(2.5, 0), "2");  // ties to even
    // Rounds to zero, and the minus sign has to go with the digits.
    EXPECT_EQ(c.stringFromDouble(-0.001, 2), "0");
    EXPECT_EQ(c.stringFromInt(-42), "-42");

    std::locale german;
    try {
        german = std::locale("de_DE.UTF-8");
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    }
    OV::DecimalFormatter de(german);
    // Two is the most digits allowed, not a fixed number, so no zero is added after the 5.
    EXPECT_EQ(de.stringFromDouble(1234.5, 2), "1.234,5");
    EXPECT_EQ(de.stringFromUnsignedLongLong(1234567), "1.234.567");
    EXPECT_EQ(de.decimalSeparator(), ",");

    // A GUI toolkit switches the C library's locale; the formatter's own
    // locale still decides.
    const std::string old = setlocale(LC_NUMERIC, nullptr);
    ASSERT_TRUE(setlocale(LC_NUMERIC, "de_DE.UTF-8"));
    EXPECT_EQ(c.stringFromDouble(1.5, 2), "1.5");
    EXPECT_EQ(OV::humanReadableStringFromByteCount(1500), "1.5 KB");
    // The C locale is shared by the whole process, so it is put back for the tests that follow.
    setlocale(LC_NUMERIC, old.c_str());
}

}  // namespace
