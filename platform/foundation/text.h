#pragma once
// Text helpers of the platform layer: numeric-aware comparison, number
// reading, removing, replacing and trimming characters, paths for C calls,
// Base64 text, and the two packings that make application versions
// comparable as numbers. Texts are UTF-8; invalid bytes read as U+FFFD.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// A set of characters, as a test on code points.
using CharacterSet = std::function<bool(char32_t)>;
// The set of the listed code points.
CharacterSet characterSetWithCharacters(std::u32string characters);
// White space and line ends (Unicode White_Space).
CharacterSet whitespaceAndNewlineCharacterSet();

// Case-insensitive, diacritic-insensitive comparison in which runs of
// digits compare by their value: "file9" < "File10". -1, 0 or 1.
int caseInsensitiveNumericCompare(std::string_view a, std::string_view b);

// The text read as a decimal number the way strtoull reads it: leading white
// space and a sign accepted, reading stops at the first non-digit, overflow
// gives UINT64_MAX. 0 for text without digits.
uint64_t unsignedLongLongValue(const std::string& text);

std::string stringByRemovingCharactersInSet(std::string_view text, const CharacterSet& set);
// Each run of set characters that follows other text becomes one copy of
// replacement; a run at the very start is dropped.
std::string stringByReplacingCharactersInSet(std::string_view text, const CharacterSet& set,
                                             std::string_view replacement);
std::string stringByTrimmingWhitespace(std::string_view text);
// The same in place.
void trimWhitespace(std::string& text);

// The text as a path for a C call; nothing when it cannot be one (a NUL
// byte inside, or bytes that are not UTF-8).
std::optional<std::string> safeFileSystemRepresentation(std::string_view path);

// Standard Base64 without line breaks; empty for no bytes.
std::string base64EncodedString(const std::vector<uint8_t>& data);
// Decodes standard Base64, skipping characters outside the alphabet. Throws
// std::invalid_argument "Input string cannot be nil." for a null text;
// empty data for ""; nothing when what remains cannot be decoded.
std::optional<std::vector<uint8_t>> dataWithBase64EncodedString(const char* text);

// Version packing: a, b and d (alpha, beta, development) become ".", other
// non-digits are dropped, and the dotted components are packed:
// major<<24 | minor<<16 | patch<<8 | fourth, the low byte 0xFF when fewer
// than four components were given, so a release sorts above its
// pre-releases (2.0.5 -> 0x020005FF, 2.0.5b3 -> 0x02000503).
uint32_t packShortVersionString(const std::optional<std::string>& version);
// Bundle versions: (first component & 0xFFFFF) << 24 | second << 16 |
// third << 8 | 0xFF; further components are ignored.
uint64_t packBundleVersionString(const std::optional<std::string>& version);

}  // namespace orvane

namespace OV = orvane;
