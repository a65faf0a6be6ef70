/*
 * Manages a vector whose size is the capacity, with length_ counting the used bytes at its front.
 * Growing may move the storage, so pointers from data() don't outlive it. Copies take only the
 * used bytes, while moves take the whole storage and leave the source empty.
 */
#include "utility/buffer.h"

#include <cstring>

namespace orvane {

Buffer::Buffer(size_t n) : storage_(n, 0), length_(n) {}

Buffer::Buffer(const void* data, size_t n)
{
    if (data && n)
        append(data, n);
}

Buffer::Buffer(const Buffer& other) : storage_(other.storage_.begin(), other.storage_.begin() + other.length_),
                                      length_(other.length_)
{
}

Buffer::Buffer(Buffer&& other) noexcept : storage_(std::move(other.storage_)), length_(other.length_)
{
    // Emptied together, so the source's length can't claim bytes it no longer has.
    other.storage_ = {};
    other.length_ = 0;
}

Buffer& Buffer::operator=(const Buffer& other)
{
    if (this != &other) {
        storage_.assign(other.storage_.begin(), other.storage_.begin() + other.length_);
        length_ = other.length_;
    }
    return *this;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept
{
    if (this != &other) {
        storage_ = std::move(other.storage_);
        length_ = other.length_;
        other.storage_ = {};
        other.length_ = 0;
    }
    return *this;
}

void Buffer::resize(size_t n)
{
    // Only added storage is zeroed. Bytes kept from a shrink reappear when the length grows over
    // them again.
    if (storage_.size() < n)
        storage_.resize(n, 0);
    length_ = n;
}

void Buffer::append(const void* data, size_t n)
{
    if (!data || n == 0)
        return;
    size_t old = length_;
    if (storage_.size() < old + n)
        storage_.resize(old + n, 0);
    std::memmove(storage_.data() + old, data, n);
    length_ = old + n;
}

void Buffer::append(const Buffer& other)
{
    if (&other == this || other.length_ == 0 || other.storage_.empty())
        return;
    append(other.storage_.data(), other.length_);
}

size_t Buffer::read(size_t offset, size_t count, void* dst) const
{
    if (!dst || offset >= length_)
        return 0;
    size_t n = count < length_ - offset ? count : length_ - offset;
    std::memcpy(dst, storage_.data() + offset, n);
    return n;
}

bool Buffer::replace(size_t offset, size_t count, const void* src, size_t srcLen)
{
    // Subtracting avoids an overflow in offset + count. An offset equal to the length with a count
    // of 0 appends.
    if (!src || srcLen == 0 || offset > length_ || count > length_ - offset)
        return false;
    // The source may lie inside this buffer; work from a copy.
    std::vector<uint8_t> source(static_cast<const uint8_t*>(src), static_cast<const uint8_t*>(src) + srcLen);
    size_t tail = length_ - offset - count;
    // Putting 4 bytes over 2 at offset 1 of a 5-byte buffer moves the 2-byte tail from 3 to 5 and
    // makes the length 7.
    if (srcLen > count) {
        size_t grow = srcLen - count;
        if (storage_.size() < length_ + grow)
            storage_.resize(length_ + grow, 0);
        std::memmove(storage_.data() + offset + srcLen, storage_.data() + offset + count, tail);
        length_ += grow;
    } else if (srcLen < count) {
        size_t shrink = count - srcLen;
        // Moves everything up to the storage end, since the storage size drops by the same amount.
        std::memmove(storage_.data() + offset + srcLen, storage_.data() + offset + count,
                     storage_.size() - offset - count);
        storage_.resize(storage_.size() - shrink);
        length_ -= shrink;
    }
    std::memcpy(storage_.data() + offset, source.data(), srcLen);
    return true;
}

}  // namespace orvane
