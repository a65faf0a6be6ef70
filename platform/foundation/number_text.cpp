/*
 * Turns numbers into text with a locale's separators. The constructor copies the separators and
 * group sizes out of the locale, and later calls use only those copies. Integers go through
 * std::to_string and doubles through to_chars, so both start as plain digits; group then puts in
 * the separators. Signs are kept away from group, which counts every character as a digit.
 */
#include "platform/foundation/number_text.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utf8proc.h>
#include <vector>

namespace orvane {

namespace {

// A code point takes at most four bytes in UTF-8. One that cannot be encoded gives an empty
// string, which for the thousands separator turns grouping off.
std::string utf8_of(wchar_t c)
{
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n > 0 ? n : 0));
}

}  // namespace

const std::locale& DecimalFormatter::userLocale()
{
    // A static local is set up once, even with several threads calling. std::locale("") throws
    // when the environment names a locale that is not installed.
    static const std::locale locale = [] {
        try {
            return std::locale("");
        } catch (const std::runtime_error&) {
            return std::locale::classic();
        }
    }();
    return locale;
}

DecimalFormatter::DecimalFormatter() : DecimalFormatter(userLocale()) {}

DecimalFormatter::DecimalFormatter(const std::locale& locale)
{
    // The wide facet gives separators such as a narrow no-break space as one
    // character.
    const auto& punct = std::use_facet<std::numpunct<wchar_t>>(locale);
    decimal_ = utf8_of(punct.decimal_point());
    thousands_ = utf8_of(punct.thousands_sep());
    grouping_ = punct.grouping();
}

// Cuts groups from the right, then joins them in reverse. Each byte of grouping_ is a group size
// and the last one repeats: sizes 3 and 2 cut 12345678 into 678, 45, 23 and 1, giving 1,23,45,678.
std::string DecimalFormatter::group(const std::string& digits) const
{
    if (grouping_.empty() || thousands_.empty())
        return digits;
    std::string out;
    size_t end = digits.size();
    size_t g = 0;
    std::vector<std::string> groups;
    while (end > 0) {
        int size = g < grouping_.size() ? grouping_[g] : grouping_.back();
        if (g < grouping_.size())
            ++g;
        // A size of 0 or less, or CHAR_MAX, means no further grouping. A size that reaches the
        // start takes what is left, so 123 gets no leading separator.
        if (size <= 0 || size == CHAR_MAX || static_cast<size_t>(size) >= end) {
            groups.push_back(digits.substr(0, end));
            break;
        }
        groups.push_back(digits.substr(end - static_cast<size_t>(size), static_cast<size_t>(size)));
        end -= static_cast<size_t>(size);
    }
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
        if (!out.empty())
            out += thousands_;
        out += *it;
    }
    return out;
}

std::string DecimalFormatter::stringFromDouble(double value, unsigned maxFractionDigits) const
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-∞" : "∞";
    // The largest double has 309 whole digits; with sign, point and 40 fraction digits that is 351
    // characters, which fits the buffer below.
    if (maxFractionDigits > 40)
        maxFractionDigits = 40;
    // to_chars rounds the exact binary value (ties to even) and, unlike
    // printf, ignores the C locale that a GUI toolkit may have switched.
    char text[400];
    auto done = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed,
                              static_cast<int>(maxFractionDigits));
    if (done.ec != std::errc())
        return "NaN";
    std::string s(text, done.ptr);
    bool negative = !s.empty() && s[0] == '-';
    if (negative)
        s.erase(0, 1);
    std::string whole = s, fraction;
    size_t dot = s.find('.');
    if (dot != std::string::npos) {
        whole = s.substr(0, dot);
        fraction = s.substr(dot + 1);
        // The limit is a maximum, not a fixed width: 1234.5 with three digits arrives as
        // "1234.500" and keeps only "5".
        while (!fraction.empty() && fraction.back() == '0')
            fraction.pop_back();
    }
    // -0.0004 with three digits is "-0.000" by now, with nothing left but zeros.
    if (negative && whole.find_first_not_of('0') == std::string::npos && fraction.empty())
        negative = false;  // no "-0"
    std::string out = negative ? "-" : "";
    out += group(whole);
    if (!fraction.empty())
        out += decimal_ + fraction;
    return out;
}

std::string DecimalFormatter::stringFromDouble(double value) const
{
    return stringFromDouble(value, maxFractionDigits_);
}

std::string DecimalFormatter::stringFromFloat(float value) const
{
    // Widening is exact, so the float's own error shows when enough digits are asked for: 0.1f
    // gives 0.1 with three digits but 0.1000000015 with ten.
    return stringFromDouble(static_cast<double>(value), maxFractionDigits_);
}

std::string DecimalFormatter::stringFromUnsignedLongLong(unsigned long long value) const
{
    return group(std::to_string(value));
}

std::string DecimalFormatter::stringFromInteger(long value) const
{
    // Negating as unsigned also works for the lowest long, whose positive value does not fit in a
    // long.
    if (value < 0)
        return "-" + group(std::to_string(0ULL - static_cast<unsigned long long>(value)));
    return group(std::to_string(value));
}

std::string DecimalFormatter::stringFromUnsignedInteger(unsigned long value) const
{
    return stringFromUnsignedLongLong(value);
}

std::string DecimalFormatter::stringFromInt(int32_t value) const
{
    return stringFromInteger(value);
}

std::string DecimalFormatter::stringFromUnsignedInt(uint32_t value) const
{
    return stringFromUnsignedLongLong(value);
}

}  // namespace orvane
