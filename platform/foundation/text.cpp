/*
 * Handles UTF-8 text by decoding it to code points, testing or comparing those, and encoding what
 * is kept, so a multi-byte character is never cut in half. Removing, replacing and trimming share
 * that path, and the comparison first brings both sides to a folded form. The two version packers
 * split their text with a helper built on the replacing function, then place the fields at fixed
 * bit positions. Path checking stands apart: it refuses invalid bytes instead of replacing them.
 */
#include "platform/foundation/text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <utf8proc.h>

#include "utility/base64.h"

namespace orvane {

namespace {

// The code points of UTF-8 text; each invalid byte reads as U+FFFD.
std::u32string decode(std::string_view text)
{
    std::u32string out;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        // Moving on by a single byte lets decoding recover at the next valid character: an "a", a
        // stray 0xFF and a "b" give three code points. It also ensures that the loop ends.
        if (n <= 0) {
            cp = 0xFFFD;
            n = 1;
        }
        out.push_back(static_cast<char32_t>(cp));
        p += n;
        left -= n;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp)
{
    // Four bytes is the longest UTF-8 form of a code point.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Case-folded, decomposed, without combining marks; invalid text falls back
// to its plain code points.
std::u32string comparison_form(std::string_view text)
{
    // utf8proc_map allocates this buffer with malloc, so it is freed here after decoding; on an
    // error there is nothing to free.
    utf8proc_uint8_t* mapped = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                      static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                                      static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD |
                                                                     UTF8PROC_STRIPMARK));
    if (n < 0)
        return decode(text);
    std::u32string out = decode(std::string_view(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n)));
    std::free(mapped);
    return out;
}

bool is_digit(char32_t c)
{
    // ASCII digits only; digits of other scripts compare as ordinary characters.
    return c >= U'0' && c <= U'9';
}

// intValue-style reading of a field of digits, saturating.
uint32_t int_value(const std::string& field)
{
    // The limit is tested after each digit, so v is at most INT32_MAX before the next
    // multiplication and 64 bits always hold the product. An empty field gives 0.
    uint64_t v = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > INT32_MAX)
            return INT32_MAX;
    }
    return static_cast<uint32_t>(v);
}

uint64_t long_long_value(const std::string& field)
{
    uint64_t v = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > INT64_MAX)
            return INT64_MAX;
    }
    return v;
}

std::vector<std::string> version_components(const std::optional<std::string>& version)
{
    if (!version)
        return {};
    static const CharacterSet letters = characterSetWithCharacters(U"abd");
    std::string cleaned = stringByReplacingCharactersInSet(*version, letters, ".");
    cleaned.erase(std::remove_if(cleaned.begin(), cleaned.end(),
                                 [](char c) { return !(c == '.' || (c >= '0' && c <= '9')); }),
                  cleaned.end());
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = cleaned.find('.', start);
        parts.push_back(cleaned.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

CharacterSet characterSetWithCharacters(std::u32string characters)
{
    // The returned function owns the characters, so it may outlive the caller's string.
    return [characters = std::move(characters)](char32_t c) { return characters.find(c) != std::u32string::npos; };
}

CharacterSet whitespaceAndNewlineCharacterSet()
{
    return [](char32_t c) {
        // Tab, the line ends and U+0085 are control characters in Unicode, so the separator
        // categories below would miss them.
        if ((c >= 0x09 && c <= 0x0D) || c == 0x85)
            return true;
        utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
        return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
    };
}

int caseInsensitiveNumericCompare(std::string_view a, std::string_view b)
{
    const std::u32string x = comparison_form(a);
    const std::u32string y = comparison_form(b);
    size_t i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        // Two digit runs meeting at the same point are compared as whole numbers; a digit against
        // a non-digit falls through to the code point comparison.
        if (is_digit(x[i]) && is_digit(y[j])) {
            size_t ei = i, ej = j;
            while (ei < x.size() && is_digit(x[ei]))
                ++ei;
            while (ej < y.size() && is_digit(y[ej]))
                ++ej;
            // Leading zeros are skipped, but the last digit stays, so "000" still counts as the
            // one-digit number 0. "007" and "7" therefore compare equal.
            size_t si = i, sj = j;
            while (si + 1 < ei && x[si] == U'0')
                ++si;
            while (sj + 1 < ej && y[sj] == U'0')
                ++sj;
            // Without leading zeros the longer run is the larger number, so no value is computed
            // and runs of any length work. "file9" against "file10" has lengths 1 and 2 and gives
            // -1.
            if (ei - si != ej - sj)
                return ei - si < ej - sj ? -1 : 1;
            for (; si < ei; ++si, ++sj) {
                if (x[si] != y[sj])
                    return x[si] < y[sj] ? -1 : 1;
            }
            i = ei;
            j = ej;
            continue;
        }
        if (x[i] != y[j])
            return x[i] < y[j] ? -1 : 1;
        ++i;
        ++j;
    }
    // One text has run out while all before it was equal, so the shorter one sorts first: "file"
    // before "file1".
    if (i < x.size())
        return 1;
    if (j < y.size())
        return -1;
    return 0;
}

uint64_t unsignedLongLongValue(const std::string& text)
{
    errno = 0;
    // strtoull negates a signed number in unsigned arithmetic, so "-1" gives UINT64_MAX.
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    return static_cast<uint64_t>(v);
}

std::string stringByRemovingCharactersInSet(std::string_view text, const CharacterSet& set)
{
    std::string out;
    for (char32_t c : decode(text)) {
        if (!set(c))
            append_utf8(out, c);
    }
    return out;
}

std::string stringByReplacingCharactersInSet(std::string_view text, const CharacterSet& set,
                                             std::string_view replacement)
{
    std::string out;
    bool inRun = false;
    for (char32_t c : decode(text)) {
        if (set(c)) {
            // The replacement is written when a run begins, so with "-" in the set and "." as
            // replacement "a--b" gives "a.b", "--a" gives "a" and "a--" gives "a.".
            if (!inRun && !out.empty())
                out.append(replacement);
            inRun = true;
        } else {
            inRun = false;
            append_utf8(out, c);
        }
    }
    return out;
}

std::string stringByTrimmingWhitespace(std::string_view text)
{
    static const CharacterSet space = whitespaceAndNewlineCharacterSet();
    const std::u32string cps = decode(text);
    // Both ends move inwards but never cross, so text made up of white space alone leaves an empty
    // range and gives "".
    size_t first = 0, last = cps.size();
    while (first < last && space(cps[first]))
        ++first;
    while (last > first && space(cps[last - 1]))
        --last;
    std::string out;
    for (size_t i = first; i < last; ++i)
        append_utf8(out, cps[i]);
    return out;
}

void trimWhitespace(std::string& text)
{
    // The result is complete before it is assigned, so the view of text stays valid while it is
    // read.
    text = stringByTrimmingWhitespace(text);
}

std::optional<std::string> safeFileSystemRepresentation(std::string_view path)
{
    // A C call would stop at the NUL and act on a shorter path than the one given.
    if (path.find('\0') != std::string_view::npos)
        return std::nullopt;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(path.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(path.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0)
            return std::nullopt;
        p += n;
        left -= n;
    }
    return std::string(path);
}

std::string base64EncodedString(const std::vector<uint8_t>& data)
{
    return orvane::base64_encode(data.data(), data.size());
}

std::optional<std::vector<uint8_t>> dataWithBase64EncodedString(const char* text)
{
    if (!text)
        throw std::invalid_argument("Input string cannot be nil.");
    if (!*text)
        return std::vector<uint8_t>();
    // "=" is not kept, so padding goes along with line breaks: "TQ==" followed by a newline
    // reaches the decoder as "TQ".
    std::string kept;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/')
            kept += c;
    }
    size_t size = 0;
    uint8_t* bytes = orvane::base64_decode(kept.c_str(), &size);
    if (!bytes)
        return std::nullopt;
    // The decoder's buffer is copied and then released with free, so the caller never owns it.
    std::vector<uint8_t> out(bytes, bytes + size);
    std::free(bytes);
    return out;
}

uint32_t packShortVersionString(const std::optional<std::string>& version)
{
    const std::vector<std::string> parts = version_components(version);
    if (parts.empty())
        return 0;
    // The shift pushes out all but the low 8 bits of the first field. The masks below likewise
    // keep each later field from spilling into its neighbour: 300 is stored as 44. "10.4.11" gives
    // 0x0A040BFF.
    uint32_t v = int_value(parts[0]) << 24;
    if (parts.size() > 1)
        v |= (int_value(parts[1]) & 0xFF) << 16;
    if (parts.size() > 2)
        v |= (int_value(parts[2]) & 0xFF) << 8;
    // A fourth field takes the low byte. Without one the byte is filled only if something else is
    // set, so "0" packs to 0, just like a missing version.
    if (parts.size() > 3)
        v |= int_value(parts[3]) & 0xFF;
    else if (v != 0)
        v |= 0xFF;
    return v;
}

uint64_t packBundleVersionString(const std::optional<std::string>& version)
{
    const std::vector<std::string> parts = version_components(version);
    if (parts.empty())
        return 0;
    // The first field may take 20 bits above the lower 24, which needs a 64-bit result. "6179.3"
    // gives 0x18230300FF, since 6179 is 0x1823.
    uint64_t v = (long_long_value(parts[0]) & 0xFFFFF) << 24;
    if (parts.size() > 1)
        v |= uint64_t(int_value(parts[1]) & 0xFF) << 16;
    if (parts.size() > 2)
        v |= uint64_t(int_value(parts[2]) & 0xFF) << 8;
    if (v != 0)
        v |= 0xFF;
    return v;
}

}  // namespace orvane
