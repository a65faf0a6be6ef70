/*
 * Packs three-valued flags four to a byte and keeps a running count of those that are not false.
 * get and set reach an entry through byte index / 4 and the shift from shift_of. Code that changes
 * the bits must keep setCount_ in step, since setCount() just returns the field.
 */
#include "utility/tribool_vector.h"

#include <cstring>
#include <stdexcept>

namespace orvane {

namespace {
// Index 0 gives 6 and index 3 gives 0; index 5 lies in byte 1 at shift 4.
unsigned shift_of(uint64_t index)
{
    return 6 - 2 * static_cast<unsigned>(index % 4);
}
}  // namespace

TriboolVector::TriboolVector(size_t n) : count_(n), storage_((n + 3) / 4)
{
    if (storage_.length())
        std::memset(storage_.data(), 0, storage_.length());
}

// The entry count comes back as a multiple of four: 5 entries take 2 bytes, which load as 8.
TriboolVector::TriboolVector(const Buffer& stored) : count_(uint64_t{stored.length()} * 4), storage_(stored)
{
    for (size_t i = 0; i < storage_.length(); ++i) {
        uint8_t b = storage_.data()[i];
        for (unsigned s = 0; s < 8; s += 2)
            if ((b >> s) & 3)
                ++setCount_;
    }
}

int TriboolVector::get(uint64_t index) const
{
    if (index >= count_)
        throw std::out_of_range("tribool index out of range");
    unsigned bits = (storage_.data()[index / 4] >> shift_of(index)) & 3;
    // 11 is never written; stored bytes that hold it read as indeterminate,
    // matching the set count, which counts it as not false.
    return bits == 3 ? Indeterminate : static_cast<int>(bits);
}

void TriboolVector::set(uint64_t index, int value)
{
    if (index >= count_)
        throw std::out_of_range("tribool index out of range");
    if (value < False || value > Indeterminate)
        throw std::invalid_argument("tribool value out of range");
    uint8_t& b = storage_.data()[index / 4];
    unsigned shift = shift_of(index);
    // The count moves when an entry goes between false and not false; 1 to 2 leaves it alone.
    // Storing 2 at index 1 of byte 0x40 gives 0x60.
    bool wasSet = ((b >> shift) & 3) != 0;
    b = static_cast<uint8_t>((b & ~(3u << shift)) | (static_cast<unsigned>(value) << shift));
    bool isSet = value != False;
    if (!wasSet && isSet)
        ++setCount_;
    else if (wasSet && !isSet)
        --setCount_;
}

void TriboolVector::fill(int value)
{
    if (value < False || value > Indeterminate)
        throw std::invalid_argument("tribool value out of range");
    uint8_t pattern = value == True ? 0x55 : value == Indeterminate ? 0xAA : 0x00;
    if (storage_.length())
        std::memset(storage_.data(), pattern, storage_.length());
    setCount_ = pattern ? count_ : 0;
}

}  // namespace orvane
