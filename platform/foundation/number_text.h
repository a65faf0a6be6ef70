#pragma once
// OV::DecimalFormatter: numbers as text in decimal style with the user's
// locale (grouping and decimal separator) and at most a set number of
// fraction digits, rounding half to even.

#include <cstdint>
#include <locale>
#include <string>

namespace orvane {

class DecimalFormatter {
public:
    // The user's locale from the environment ("C" when it is not installed).
    DecimalFormatter();
    explicit DecimalFormatter(const std::locale& locale);

    // Three digits until set, as a decimal-style formatter starts.
    void setMaxFractionDigits(unsigned digits) { maxFractionDigits_ = digits; }
    unsigned maxFractionDigits() const { return maxFractionDigits_; }

    std::string stringFromUnsignedInt(uint32_t value) const;
    std::string stringFromInt(int32_t value) const;
    std::string stringFromUnsignedInteger(unsigned long value) const;
    std::string stringFromInteger(long value) const;
    std::string stringFromUnsignedLongLong(unsigned long long value) const;
    std::string stringFromFloat(float value) const;
    std::string stringFromDouble(double value) const;
    // The same with the digits given for this call only.
    std::string stringFromDouble(double value, unsigned maxFractionDigits) const;

    // The locale's decimal separator, as UTF-8.
    const std::string& decimalSeparator() const { return decimal_; }

    // The user's locale, read once.
    static const std::locale& userLocale();

private:
    std::string group(const std::string& digits) const;

    unsigned maxFractionDigits_ = 3;
    std::string decimal_ = ".";
    std::string thousands_;
    std::string grouping_;
};

}  // namespace orvane

namespace OV = orvane;
