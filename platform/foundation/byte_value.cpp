/*
 * Scales byte counts down in steps of 1000 or 1024, names the result by the number of steps taken,
 * and reads such texts back. The text functions all end in ByteValue::format, while the numeric
 * ones and the bare labels share a second scaling loop with the same rounding rule. Unit words
 * pass through the string table on the way out. The parser does not consult that table: it knows
 * only fixed Latin letters, though it takes the decimal separator from the number formatter.
 */
#include "platform/foundation/byte_value.h"

#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/foundation/number_text.h"
#include "utility/localized_strings.h"

namespace orvane {

namespace {

const char* const kDecimal[10] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB", "BB"};
const char* const kBinary[10] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB", "BiB"};
// Entry 0 is not read: binaryByteUnits() fills that place with the translated word for bytes.
const char* const kOctets[10] = {"", "Kio", "Mio", "Gio", "Tio", "Pio", "Eio", "Zio", "Yio", "Bio"};

// A failed lookup falls back to the key, which is itself the English word, so formatting does not
// fail for want of a translation.
std::string tr(const char* key)
{
    try {
        return orvane::localized_string(key).str();
    } catch (...) {
        return key;
    }
}

// Steps taken and the value shown, as the formatting rounds them: a value
// within one unit below the next step counts as one of the next unit.
double scaled(uint64_t count, double kilo, int& steps)
{
    double v = static_cast<double>(count);
    steps = 0;
    // Needs kilo above 1, or the loop would not end. It stops at kilo itself, leaving an exact
    // multiple such as 1000 to the test below.
    while (v > kilo) {
        v /= kilo;
        ++steps;
    }
    // 999 stays "999 bytes", as the gap is exactly 1. 999,500 leaves the loop as 999.5 after one
    // step; the gap is 0.5, so it is rounded up to 1000, divided once more and shown as 1 with two
    // steps, "1 MB" instead of "999.5 KB".
    if (kilo - v < 1) {
        v = std::ceil(v) / kilo;
        ++steps;
    }
    return v;
}

// humanValue's own loop multiplies by the reciprocal, as the number
// methods always did; the results match the text within rounding.
double human_value(uint64_t count, double kilo, int& steps)
{
    double x = static_cast<double>(count);
    steps = 0;
    if (x > kilo) {
        // 1/1024 is exact in binary floating point and 1/1000 is not, so only decimal steps can
        // differ from scaled() in the last bits.
        const double r = 1.0 / kilo;
        while (x > kilo) {
            x *= r;
            ++steps;
        }
    }
    if (kilo - x < 1) {
        x = std::ceil(x) / kilo;
        ++steps;
    }
    return x;
}

// Tells whether text is left after the blanks. Callers that ignore the answer compare i with the
// size themselves.
bool skip_space(const std::string& s, size_t& i)
{
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v'))
        ++i;
    return i < s.size();
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

ByteUnitTable decimalByteUnits()
{
    ByteUnitTable t;
    for (int i = 0; i < 10; ++i)
        t[i] = tr(kDecimal[i]);
    return t;
}

ByteUnitTable binaryByteUnits()
{
    ByteUnitTable t;
    const std::string bytes = tr("bytes");
    // The translated word decides, not a language setting. Once it is "octets", the other names
    // come straight from the table without a lookup.
    const bool octets = bytes == "octets";
    t[0] = bytes;
    for (int i = 1; i < 10; ++i)
        t[i] = octets ? kOctets[i] : tr(kBinary[i]);
    return t;
}

std::string ByteValue::format(uint64_t count, double kilo, const ByteUnitTable& monikers, unsigned maxFractionDigits)
{
    int steps = 0;
    double v = scaled(count, kilo, steps);
    // Even the largest 64-bit count takes only six steps of 1000, so the limit matters just for a
    // small kilo given by the caller. The value is then still divided by all its steps, although
    // the unit stays at the last name.
    if (steps > 9)
        steps = 9;
    static const DecimalFormatter formatter;
    // The singular goes by the count, not by the shown value: 1 gives "1 byte", but 1000 gives "1
    // KB" and 0 gives "0 bytes".
    const std::string unit = count == 1 ? tr("byte") : monikers[static_cast<size_t>(steps)];
    return formatter.stringFromDouble(v, maxFractionDigits) + " " + unit;
}

std::string ByteValue::humanReadableByteStringWithBytes(uint64_t count, double kilo,
                                                        const ByteUnitTable& monikers) const
{
    return format(count, kilo, monikers, maxFractionDigits_);
}

std::string ByteValue::humanReadableStringBase2WithBytes(uint64_t count) const
{
    return format(count, 1024, binaryByteUnits(), maxFractionDigits_);
}

std::string ByteValue::humanReadableStringBase10WithBytes(uint64_t count) const
{
    return format(count, 1000, decimalByteUnits(), maxFractionDigits_);
}

std::string ByteValue::humanReadableStringFromByteCount(uint64_t count) const
{
    return humanReadableStringBase10WithBytes(count);
}

std::string ByteValue::SIHumanReadableStringFromByteCount(uint64_t count) const
{
    return humanReadableStringBase10WithBytes(count);
}

std::string ByteValue::alternateHumanReadableStringFromByteCount(uint64_t count) const
{
    return humanReadableStringBase2WithBytes(count);
}

std::string ByteValue::binaryHumanReadableStringFromByteCount(uint64_t count) const
{
    return humanReadableStringBase2WithBytes(count);
}

std::string ByteValue::SIBinaryHumanReadableStringFromByteCount(uint64_t count) const
{
    return format(count, 1024, decimalByteUnits(), maxFractionDigits_);
}

bool ByteValue::getByteValueFromString(const std::string& text, uint64_t* value)
{
    if (!value)
        return false;
    *value = 0;
    std::string s = text;
    // Upper-casing ASCII letters here lets all later tests look for capitals only.
    for (char& c : s) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    static const DecimalFormatter formatter;
    const std::string& sep = formatter.decimalSeparator();

    // The number: sign, digits, the user's decimal separator, digits, and an
    // exponent only when digits follow it.
    size_t i = 0;
    if (!skip_space(s, i))
        return false;
    std::string number;
    bool negative = false, digitsOnly = true;
    if (s[i] == '+' || s[i] == '-') {
        negative = s[i] == '-';
        number += s[i++];
    }
    size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) {
        number += s[i++];
        ++digits;
    }
    // Digits on one side of the separator are enough, so with "." as separator ".5 K" and "5. K"
    // both pass. The copy in number gets "." whatever the user's separator is, because from_chars
    // ignores the locale.
    if (!sep.empty() && s.compare(i, sep.size(), sep) == 0) {
        size_t j = i + sep.size();
        size_t fraction = 0;
        std::string part;
        while (j < s.size() && is_digit(s[j])) {
            part += s[j++];
            ++fraction;
        }
        if (digits + fraction > 0) {
            number += "." + part;
            digits += fraction;
            digitsOnly = false;
            i = j;
        }
    }
    // Past this point number holds at least one digit, so looking at number[0] below is valid.
    if (digits == 0)
        return false;
    // E is both exponent and unit letter. "1E3" has digits after it and reads as 1000; in "1E" it
    // is left in place for the unit scan.
    if (i < s.size() && s[i] == 'E') {
        size_t j = i + 1;
        std::string exp = "e";
        if (j < s.size() && (s[j] == '+' || s[j] == '-'))
            exp += s[j++];
        size_t expDigits = 0;
        while (j < s.size() && is_digit(s[j])) {
            exp += s[j++];
            ++expDigits;
        }
        if (expDigits > 0) {
            number += exp;
            digitsOnly = false;
            i = j;
        }
    }
    double v = 0;
    // from_chars takes a minus sign but no plus, so a leading plus is skipped.
    auto [end, ec] = std::from_chars(number.data() + (number[0] == '+' ? 1 : 0), number.data() + number.size(), v);
    if (ec == std::errc::result_out_of_range)
        v = negative ? -HUGE_VAL : HUGE_VAL;
    else if (ec != std::errc())
        return false;
    // The infinity set for an out-of-range number ends here. "-0" gets through, since negative
    // zero is not below zero.
    if (std::isinf(v) || std::isnan(v) || v < 0)
        return false;

    skip_space(s, i);
    size_t unitStart = i;
    // strchr also finds the terminating zero, so the second test stops the scan at a zero byte
    // inside the text. The whole run of letters is taken, so that "KM" can be refused by its
    // length.
    while (i < s.size() && std::strchr("KMGTPE", s[i]) && s[i])
        ++i;
    const size_t unitLength = i - unitStart;
    // Without a unit letter the number must be whole and end the text: "1.5" and "10 B" are
    // refused, while "1.5E3" gives 1500.
    if (unitLength == 0) {
        if (i != s.size() || v != std::floor(v))
            return false;
        // Whole numbers read exactly, so 18446744073709551615 is not lost to
        // the double's rounding.
        if (digitsOnly && !negative) {
            const char* first = number.data() + (number[0] == '+' ? 1 : 0);
            uint64_t exact = 0;
            auto r = std::from_chars(first, number.data() + number.size(), exact);
            if (r.ec != std::errc())
                return false;
            *value = exact;
            return true;
        }
        // Numbers with a fraction or exponent, and "-0", arrive here. Converting a double of 2^64
        // or more to uint64_t is undefined, so the limit is tested first.
        if (v >= 18446744073709551616.0)
            return false;
        *value = static_cast<uint64_t>(v);
        return true;
    }
    const char unit = s[unitStart];
    const bool binary = i < s.size() && s[i] == 'I';
    while (i < s.size() && std::strchr("IBO", s[i]) && s[i])
        ++i;
    skip_space(s, i);
    if (i != s.size() || unitLength != 1)
        return false;
    const double step = binary ? 1024.0 : 1000.0;
    const int power = static_cast<int>(std::strchr("KMGTPE", unit) - "KMGTPE") + 1;
    // The overflow flag is sticky, so it is cleared to make the test below speak of this product
    // alone.
    std::feclearexcept(FE_OVERFLOW);
    double product = v * std::pow(step, power);
    // Written as a negated "less than" so that not-a-number is refused too. "16 EIB" is exactly
    // 2^64 and fails; "15 EIB" fits.
    if (std::fetestexcept(FE_OVERFLOW) || !(product < 18446744073709551616.0))
        return false;
    *value = static_cast<uint64_t>(product);
    return true;
}

double humanValue(uint64_t count)
{
    int steps;
    return human_value(count, 1000, steps);
}

double alternateHumanValue(uint64_t count)
{
    int steps;
    return human_value(count, 1024, steps);
}

double humanValueScale(uint64_t count)
{
    int steps;
    human_value(count, 1000, steps);
    return steps;
}

double humanValueUsingScale(uint64_t count, double power)
{
    // Comparisons with not-a-number are false, so the negated form sends it down this branch along
    // with powers below 1.
    if (!(power >= 1))
        return humanValue(count);
    return static_cast<double>(count) / std::pow(1000.0, power);
}

std::string humanReadableLabel(uint64_t count)
{
    int steps;
    human_value(count, 1000, steps);
    // Rounds as humanValue() does, so the two agree: 999,500 gives 1 and "MB". The word comes from
    // the table even for a count of 1, which gives "bytes" and not "byte".
    return decimalByteUnits()[static_cast<size_t>(steps > 9 ? 9 : steps)];
}

std::string alternateHumanReadableLabel(uint64_t count)
{
    int steps;
    human_value(count, 1024, steps);
    return binaryByteUnits()[static_cast<size_t>(steps > 9 ? 9 : steps)];
}

std::string humanReadableStringFromByteCount(uint64_t count, unsigned maxFractionDigits)
{
    return ByteValue::format(count, 1000, decimalByteUnits(), maxFractionDigits);
}

std::string SIHumanReadableStringFromByteCount(uint64_t count)
{
    // Fixed at two fraction digits, like the two functions below; a ByteValue's own setting has no
    // effect here.
    return ByteValue::format(count, 1000, decimalByteUnits(), 2);
}

std::string alternateHumanReadableStringFromByteCount(uint64_t count)
{
    return ByteValue::format(count, 1024, binaryByteUnits(), 2);
}

std::string binaryHumanReadableStringFromByteCount(uint64_t count)
{
    return ByteValue::format(count, 1024, binaryByteUnits(), 2);
}

}  // namespace orvane
