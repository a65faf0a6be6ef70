/*
 * Splits, formats, searches and converts text held as bytes or as code points. Both splitters feed
 * the same field rule and differ in how they test for a delimiter and what they emit. The
 * formatting functions let vasprintf allocate the result, copy it into a string and free it.
 * Failed formatting or conversion gives an empty string, which a caller cannot tell from an empty
 * result.
 */
#include "utility/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "os/text_encoding.h"
#include "utility/split.h"

namespace orvane {

void split_range(std::string::const_iterator begin, std::string::const_iterator end, const std::string& delims,
                 std::vector<std::string>& out, int mode)
{
    detail::split_fields(
        begin, end, [&delims](char c) { return delims.find(c) != std::string::npos; },
        [&out](auto b, auto e) { out.emplace_back(b, e); }, mode);
}

void split_code_points(const u8string::iterator& begin, const u8string::iterator& end, const u8string& delims,
                       std::vector<u8string>& out, int mode)
{
    // Delimiters are compared as whole code points; a byte-wise test could match one byte inside a
    // different multi-byte character.
    std::u32string set = delims.to_utf32();
    detail::split_fields(
        begin, end, [&set](uint32_t c) { return set.find(static_cast<char32_t>(c)) != std::u32string::npos; },
        [&out](const u8string::iterator& b, const u8string::iterator& e) { out.emplace_back(b, e); }, mode);
}

bool ends_with(const u8string& text, const u8string& end)
{
    size_t n = text.length();
    size_t m = end.length();
    // Must come before the subtraction below, since n - m is unsigned and would wrap.
    if (m > n)
        return false;
    return text.compare(n - m, u8string::npos, end, false) == 0;
}

void format_string_v(std::string& out, const char* fmt, va_list args)
{
    out.clear();
    char* text = nullptr;
    int n = vasprintf(&text, fmt, args);
    if (n > 0 && text)
        out.assign(text, static_cast<size_t>(n));
    std::free(text);
}

std::string format_string(const char* fmt, ...)
{
    std::string out;
    va_list args;
    va_start(args, fmt);
    format_string_v(out, fmt, args);
    va_end(args);
    return out;
}

u8string vformat_u8string(const char* fmt, va_list args)
{
    char* raw = nullptr;
    int n = vasprintf(&raw, fmt, args);
    // After a failure the pointer is not relied on, so null is held instead. The holder frees the
    // text even if building the u8string throws.
    std::unique_ptr<char, decltype(&std::free)> text(n >= 0 ? raw : nullptr, &std::free);
    if (n <= 0 || !text)
        return u8string();
    return u8string(text.get(), static_cast<size_t>(n));
}

bool replace_all(u8string& text, const u8string& what, const u8string& with, size_t start)
{
    if (what.empty())
        return false;
    const size_t whatLength = what.length();
    const size_t withLength = with.length();
    bool replaced = false;
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not replaced again: a to aa turns aba into aabaa and ends.
    for (size_t at = text.find(what, start, false); at != u8string::npos; at = text.find(what, at + withLength, false)) {
        text.replace(at, whatLength, with);
        replaced = true;
    }
    return replaced;
}

u8string format_u8string(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    u8string out;
    try {
        out = vformat_u8string(fmt, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return out;
}

u8string first_prefix(const u8string& path, const u8string& a, const u8string& b, const u8string& c)
{
    // The first match wins, not the longest: /dev as a beats /dev/disk as b. The comparison
    // ignores path components, so /dev also matches /devices.
    for (const u8string* cand : {&a, &b, &c})
        if (path.str().compare(0, cand->size(), cand->str()) == 0)
            return *cand;
    return u8string();
}

bool take_line(std::string& buffer, std::string& line)
{
    size_t lf = buffer.find('\n');
    if (lf == std::string::npos)
        return false;
    // For ab, CR, LF, cd the line feed is at 3 and end drops to 2: line becomes ab and cd stays in
    // the buffer until its own line feed arrives.
    size_t end = lf;
    if (end > 0 && buffer[end - 1] == '\r')
        --end;
    line.assign(buffer, 0, end);
    buffer.erase(0, lf + 1);
    return true;
}

std::string string_from_encoding(const void* bytes, int encoding, ssize_t count)
{
    std::string out;
    if (!bytes)
        return out;
    if (!os::convert_to_utf8(static_cast<const unsigned char*>(bytes), count, encoding, out))
        out.clear();
    return out;
}

u8string u8string_from_encoding(const void* bytes, int encoding, ssize_t count)
{
    return u8string(string_from_encoding(bytes, encoding, count));
}

}  // namespace orvane
