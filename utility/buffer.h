#pragma once
// OV::Buffer: growable byte buffer with a used length of its own. Storage is
// never given back: shrinking keeps the old bytes past the used length.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

class Buffer {
public:
    Buffer() = default;
    explicit Buffer(size_t n);
    Buffer(const void* data, size_t n);
    Buffer(const Buffer& other);
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(const Buffer& other);
    Buffer& operator=(Buffer&& other) noexcept;

    void resize(size_t n);
    void append(const void* data, size_t n);
    void append(const Buffer& other);
    // Copies up to count bytes from offset; returns how many were copied.
    size_t read(size_t offset, size_t count, void* dst) const;
    // Replaces [offset, offset + count) of the used bytes by the source bytes.
    bool replace(size_t offset, size_t count, const void* src, size_t srcLen);
    void clear() { length_ = 0; }

    uint8_t* data() { return storage_.data(); }
    const uint8_t* data() const { return storage_.data(); }
    size_t length() const { return length_; }
    size_t capacity() const { return storage_.size(); }

private:
    std::vector<uint8_t> storage_;
    uint64_t length_ = 0;
};

}  // namespace orvane
