#pragma once
// OV::NumberFormatter: counts and byte sizes as text in the user's locale
// (grouping and decimal separator from the C++ locale named by the
// environment), with unit names that follow the localised-string table.

#include <cstdint>
#include <locale>
#include <string>

namespace orvane {

class NumberFormatter {
public:
    // Uses the user's current locale; the "C" locale when the environment
    // names one that is not installed. One instance per thread.
    NumberFormatter();
    virtual ~NumberFormatter();

    // The value with the locale's grouping ("1,234,567" in en_US).
    std::string stringFromInteger(int64_t value);

    // A number with at most maxFractionDigits fraction digits, a space and a
    // unit: mode 3 uses binary units and base 1024, other modes above 1 the
    // decimal names with base 1024, modes 0 and 1 decimal units and base
    // 1000. The unit is chosen before rounding, so a count just below a step
    // can read "1,000 KB".
    std::string byteCountString(uint64_t bytes, int mode, int maxFractionDigits);

private:
    std::locale locale_;
};

// Replaces the unit names ("bytes", "byte", "KB".."BB", "KiB".."BiB") by
// their translations in the localised-string table. Called once, right after
// the table is loaded.
void localize_byte_units();

}  // namespace orvane
