#pragma once
// Small text helpers: field splitting, formatting, line taking and the
// conversion of legacy encodings to UTF-8.

#include <cstdarg>
#include <string>
#include <sys/types.h>
#include <vector>

#include "utility/u8string.h"

namespace orvane {

// Splits [begin, end) into fields ending at every character of delims.
// A delimiter at index 0 ends no field, two delimiters in a row end an empty
// field (dropped when mode is 1), and a trailing empty field is never added.
void split_range(std::string::const_iterator begin, std::string::const_iterator end, const std::string& delims,
                 std::vector<std::string>& out, int mode = 0);
// The same on code points.
void split_code_points(const u8string::iterator& begin, const u8string::iterator& end, const u8string& delims,
                       std::vector<u8string>& out, int mode = 0);

bool ends_with(const u8string& text, const u8string& end);

std::string format_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void format_string_v(std::string& out, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
// Replaces every occurrence of what at or after the code-point index start,
// going on after each inserted text; true when anything was replaced. An
// empty what replaces nothing.
bool replace_all(u8string& text, const u8string& what, const u8string& with, size_t start = 0);
u8string format_u8string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Throws utf8::invalid_utf8 when the formatted text is not valid UTF-8.
u8string vformat_u8string(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

// The first candidate the path starts with, else the empty string.
u8string first_prefix(const u8string& path, const u8string& a, const u8string& b, const u8string& c);

// Moves the first line (without its line feed and a carriage return right
// before it) from buffer to line; false when the buffer holds no line feed.
bool take_line(std::string& buffer, std::string& line);

// Encoding indexes of string_from_encoding.
enum TextEncoding { kEncodingUTF16LE = 0, kEncodingUTF16BE = 1, kEncodingMacRoman = 2, kEncodingLatin1 = 3 };

// UTF-8 text of bytes in a legacy encoding; count -1 means up to the first
// NUL character. Empty for an unknown encoding or bytes that cannot be
// converted.
std::string string_from_encoding(const void* bytes, int encoding, ssize_t count);
// The same as the system's text type.
u8string u8string_from_encoding(const void* bytes, int encoding, ssize_t count);

}  // namespace orvane
