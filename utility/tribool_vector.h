#pragma once
// OV::TriboolVector: one three-valued flag per entry (0 false, 1 true,
// 2 indeterminate), two bits each, four to a byte with the first entry in the
// top two bits. The stored bytes are its persistent form; they do not record
// the entry count.

#include <cstddef>
#include <cstdint>

#include "utility/buffer.h"

namespace orvane {

class TriboolVector {
public:
    enum Value : int { False = 0, True = 1, Indeterminate = 2 };

    // n entries, all false.
    explicit TriboolVector(size_t n);
    // Entries from stored bytes: four per byte.
    explicit TriboolVector(const Buffer& stored);

    // Both throw std::out_of_range("tribool index out of range") for an index
    // not below the entry count; set throws std::invalid_argument for a value
    // other than 0, 1 or 2.
    int get(uint64_t index) const;
    void set(uint64_t index, int value);
    // Every stored byte becomes 0x55 (true), 0xAA (indeterminate) or 0x00;
    // other values throw std::invalid_argument.
    void fill(int value);

    uint64_t count() const { return count_; }
    // Entries that are not false.
    uint64_t setCount() const { return setCount_; }
    const Buffer& storage() const { return storage_; }

private:
    uint64_t count_ = 0;
    Buffer storage_;
    uint64_t setCount_ = 0;
};

}  // namespace orvane
