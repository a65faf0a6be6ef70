/*
 * Keeps a bit count beside the packed bytes. Access is checked against that count and not the byte
 * size, because the last byte may have spare bits.
 */
#include "utility/bit_array.h"

namespace orvane {

// Rounds up to whole bytes: 10 bits take 17 / 8 = 2.
BitArray::BitArray(size_t n) : bitCount_(n), bytes_((n + 7) / 8, 0) {}

BitArray::BitArray(const void* bytes, size_t len)
{
    if (!bytes || len == 0)
        return;
    const auto* p = static_cast<const uint8_t*>(bytes);
    bytes_.assign(p, p + len);
    bitCount_ = static_cast<uint64_t>(len) * 8;
}

BitArray& BitArray::operator=(const BitArray& other)
{
    if (this != &other) {
        bytes_ = other.bytes_;
        bitCount_ = other.bitCount_;
    }
    return *this;
}

bool BitArray::get(uint64_t index, bool* value) const
{
    if (index >= bitCount_)
        return false;
    // A null value only asks whether the index exists.
    if (value)
        *value = (bytes_[index / 8] & (0x80 >> (index % 8))) != 0;
    return true;
}

void BitArray::set(uint64_t index, boost::logic::tribool value)
{
    if (index >= bitCount_ || boost::logic::indeterminate(value))
        return;
    // For index 10 this is 0x80 >> 2 = 0x20, in byte 1.
    uint8_t mask = static_cast<uint8_t>(0x80 >> (index % 8));
    if (value)
        bytes_[index / 8] |= mask;
    else
        bytes_[index / 8] &= static_cast<uint8_t>(~mask);
}

const uint8_t* BitArray::bytes(size_t* length) const
{
    if (length)
        *length = bytes_.size();
    return bytes_.empty() ? nullptr : bytes_.data();
}

}  // namespace orvane
