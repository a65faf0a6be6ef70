#pragma once
// OV::BitArray: a fixed number of bits, most significant bit first within
// each byte (bit i is 0x80 >> (i % 8) of byte i / 8).

#include <boost/logic/tribool.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

class BitArray {
public:
    BitArray() = default;
    // n zero bits.
    explicit BitArray(size_t n);
    // A copy of len bytes holding len * 8 bits; null or 0 gives no bits.
    BitArray(const void* bytes, size_t len);
    BitArray(const BitArray& other) = default;
    BitArray& operator=(const BitArray& other);
    ~BitArray() = default;

    // False when the index is not below the bit count.
    bool get(uint64_t index, bool* value) const;
    // true sets, false clears, indeterminate leaves the bit; out of range is
    // ignored.
    void set(uint64_t index, boost::logic::tribool value);
    // The storage (null when there is none) and its byte count.
    const uint8_t* bytes(size_t* length) const;
    uint64_t count() const { return bitCount_; }

private:
    uint64_t bitCount_ = 0;
    std::vector<uint8_t> bytes_;
};

}  // namespace orvane
