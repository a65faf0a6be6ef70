/*
 * Turns integers and byte counts into UTF-8 text, writing the digits through a wide stream that
 * carries the formatter's locale. Byte counts also take a unit name from one table shared by the
 * whole process, which starts in English and is overwritten by localize_byte_units. No lock covers
 * that table, so the overwrite has to finish before other threads format sizes.
 */
#include "utility/number_formatter.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "utility/localized_strings.h"
#include "utility/u8string.h"

namespace orvane {

namespace {

const char* const kDecimalUnits[10] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB", "BB"};
const char* const kBinaryUnits[10] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB", "BiB"};

// The names in use: English until the strings table has been loaded.
struct UnitNames {
    std::string singular = "byte";
    std::string decimal[10];
    std::string binary[10];

    UnitNames()
    {
        for (int i = 0; i < 10; ++i) {
            decimal[i] = kDecimalUnits[i];
            binary[i] = kBinaryUnits[i];
        }
    }
};

UnitNames& unit_names()
{
    static UnitNames names;
    return names;
}

// Builds the table during this file's static initialisation; keeping it inside unit_names() also
// lets an earlier initialiser elsewhere use it.
[[maybe_unused]] UnitNames& g_unitNamesAtStart = unit_names();

std::locale user_locale()
{
    try {
        return std::locale("");
    } catch (const std::runtime_error&) {
        return std::locale::classic();
    }
}

// Wide streams give the locale's separators as whole characters (a narrow
// no-break space, for one), which are then written out as UTF-8.
std::string to_utf8(const std::wstring& w)
{
    // Copying element by element relies on wchar_t holding a whole code point, as it does on
    // Linux.
    std::u32string cps(w.begin(), w.end());
    try {
        return u8string(cps).str();
    } catch (const std::exception&) {
        return std::string();
    }
}

}  // namespace

NumberFormatter::NumberFormatter() : locale_(user_locale()) {}

NumberFormatter::~NumberFormatter() = default;

std::string NumberFormatter::stringFromInteger(int64_t value)
{
    std::wostringstream out;
    out.imbue(locale_);
    out << static_cast<long long>(value);
    return to_utf8(out.str());
}

std::string NumberFormatter::byteCountString(uint64_t bytes, int mode, int maxFractionDigits)
{
    const UnitNames& names = unit_names();
    const std::string* table = mode == 3 ? names.binary : names.decimal;
    const double base = mode > 1 ? 1024.0 : 1000.0;

    double v = static_cast<double>(bytes);
    int i = 0;
    // The largest uint64_t stops at index 6, about 18.4 EB in base 1000; the bound of 9 keeps i
    // inside the tables.
    while (v >= base && i < 9) {
        v /= base;
        ++i;
    }

    std::wostringstream out;
    out.imbue(locale_);
    out << std::fixed << std::setprecision(std::clamp(maxFractionDigits, 0, 15)) << v;
    std::wstring number = out.str();
    // At most, not exactly, that many fraction digits: drop trailing zeros
    // and a decimal separator left alone.
    const wchar_t point = std::use_facet<std::numpunct<wchar_t>>(locale_).decimal_point();
    // Without this test whole numbers would lose real zeros: 500 bytes with no fraction digits
    // would read "5". With two digits, 1536 in mode 3 goes from "1.50" to "1.5 KiB".
    if (number.find(point) != std::wstring::npos) {
        while (!number.empty() && number.back() == L'0')
            number.pop_back();
        if (!number.empty() && number.back() == point)
            number.pop_back();
    }

    const std::string& unit = bytes == 1 ? names.singular : table[i];
    return to_utf8(number) + " " + unit;
}

void localize_byte_units()
{
    UnitNames& names = unit_names();
    const std::string bytes = localized_string("bytes").str();
    names.singular = localized_string("byte").str();
    names.decimal[0] = bytes;
    names.binary[0] = bytes;
    for (int i = 1; i < 10; ++i) {
        // The lookup key is the constant English name, not the entry being replaced.
        names.decimal[i] = localized_string(kDecimalUnits[i]).str();
        names.binary[i] = localized_string(kBinaryUnits[i]).str();
    }
}

}  // namespace orvane
