#pragma once
// OV::UUID: a 16-byte identifier kept in the byte order it was given (GPT
// partition and disk identifiers among others).

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvane {

class UUID {
public:
    // Copies exactly 16 bytes; any other size throws
    // std::invalid_argument("invalid uuid array size").
    UUID(const uint8_t* bytes, size_t size);

    bool isNil() const;
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }
    bool operator==(const UUID& other) const { return bytes_ == other.bytes_; }

    // A new random (version 4, RFC 4122 variant) UUID.
    static UUID generate();

private:
    std::array<uint8_t, 16> bytes_{};
};

}  // namespace orvane
