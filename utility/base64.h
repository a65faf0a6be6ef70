#pragma once
// Base64 decoding (RFC 4648 alphabet) of the data elements of property lists.
// Whitespace and "=" are skipped wherever they stand, so padding is optional.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane {

// The decoded bytes in a malloc'ed buffer that the caller frees with free(),
// and their count in *outSize. Null for a null or empty text, a character
// outside the alphabet, or a single character left over at the end; a text
// of only whitespace and "=" gives a buffer of size 0.
uint8_t* base64_decode(const char* text, size_t* outSize);

// Standard Base64 with padding and without line breaks; empty for no bytes.
std::string base64_encode(const void* bytes, size_t size);

}  // namespace orvane
