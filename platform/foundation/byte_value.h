#pragma once
// Byte counts as short texts ("1.5 KB", "18.45 EB", "1.5 KiB") in decimal
// (1000) or binary (1024) steps, and such texts read back into counts.
// OV::ByteValue keeps its own number of fraction digits; the free functions
// take theirs with each call, so threads never see each other's setting.

#include <array>
#include <cstdint>
#include <string>

namespace orvane {

// Unit words by the number of steps taken (0 = "bytes").
using ByteUnitTable = std::array<std::string, 10>;
// "bytes", "KB" ... "BB" and "bytes", "KiB" ... "BiB", translated through
// the localised-string table ("octets" for bytes switches the binary names
// to "Kio" ... "Bio").
ByteUnitTable decimalByteUnits();
ByteUnitTable binaryByteUnits();

class ByteValue {
public:
    ByteValue() = default;  // two fraction digits

    void setMaxFractionDigits(unsigned digits) { maxFractionDigits_ = digits; }

    // The worker: count in steps of kilo, named from monikers.
    std::string humanReadableByteStringWithBytes(uint64_t count, double kilo, const ByteUnitTable& monikers) const;
    std::string humanReadableStringBase2WithBytes(uint64_t count) const;
    std::string humanReadableStringBase10WithBytes(uint64_t count) const;
    std::string humanReadableStringFromByteCount(uint64_t count) const;       // base 10
    std::string SIHumanReadableStringFromByteCount(uint64_t count) const;     // base 10
    std::string alternateHumanReadableStringFromByteCount(uint64_t count) const;  // base 2
    std::string binaryHumanReadableStringFromByteCount(uint64_t count) const;     // base 2
    // Steps of 1024 with the decimal names: 1,048,576 -> "1 MB".
    std::string SIBinaryHumanReadableStringFromByteCount(uint64_t count) const;

    // Reads "1024", "1.5 KB", "2GiB", "3 t", "1 MO" (any case): a number,
    // then optionally one unit letter of KMGTPE, suffix letters of I, B, O
    // (a first I makes the steps 1024) and nothing else. Refuses negative,
    // not integral without a unit, 2^64 and more. *value is 0 on failure.
    static bool getByteValueFromString(const std::string& text, uint64_t* value);

    // The same as a plain function of digits, for the shared helpers below.
    static std::string format(uint64_t count, double kilo, const ByteUnitTable& monikers, unsigned maxFractionDigits);

private:
    unsigned maxFractionDigits_ = 2;
};

// Byte counts as numbers.
double humanValue(uint64_t count);           // in decimal steps
double alternateHumanValue(uint64_t count);  // in binary steps
double humanValueScale(uint64_t count);      // the number of decimal steps
// count / 1000^power; humanValue below 1 or for not a number.
double humanValueUsingScale(uint64_t count, double power);
std::string humanReadableLabel(uint64_t count);           // the decimal unit word alone
std::string alternateHumanReadableLabel(uint64_t count);  // the binary unit word alone

std::string humanReadableStringFromByteCount(uint64_t count, unsigned maxFractionDigits = 2);
std::string SIHumanReadableStringFromByteCount(uint64_t count);
std::string alternateHumanReadableStringFromByteCount(uint64_t count);
std::string binaryHumanReadableStringFromByteCount(uint64_t count);

}  // namespace orvane

namespace OV = orvane;
