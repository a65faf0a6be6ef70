/*
 * Converts between raw bytes and Base64 text. Decoding shifts characters of 6 bits each into a
 * 24-bit group and writes three bytes whenever four have gathered, then settles a short group
 * after the loop. Encoding splits three bytes into four characters and pads the last group.
 */
#include "utility/base64.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace orvane {

namespace {
int sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
}  // namespace

uint8_t* base64_decode(const char* text, size_t* outSize)
{
    if (!text || !outSize)
        return nullptr;
    *outSize = 0;
    size_t length = std::strlen(text);
    if (length == 0)
        return nullptr;
    // Three bytes for each started group of four characters: 5 characters reserve 6 bytes. Skipped
    // characters count too, so the loop can't write past the end.
    auto* out = static_cast<uint8_t*>(std::malloc((length + 3) / 4 * 3));
    if (!out)
        return nullptr;

    size_t n = 0;
    uint32_t group = 0;
    int count = 0;
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // The ASCII test comes first because isspace follows the locale and could take a high byte
        // for whitespace.
        if (c == '=' || (c < 0x80 && std::isspace(c)))
            continue;
        int v = sextet(c);
        if (v < 0) {
            std::free(out);
            return nullptr;
        }
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out[n++] = static_cast<uint8_t>(group >> 16);
            out[n++] = static_cast<uint8_t>(group >> 8);
            out[n++] = static_cast<uint8_t>(group);
            group = 0;
            count = 0;
        }
    }
    // Bits that don't fill a byte are dropped. "TQ" gives 19 and 16, so group is 19 * 64 + 16 =
    // 1232, and 1232 >> 4 = 77, the letter M. One character alone has only 6 bits, too few for a
    // byte.
    switch (count) {
    case 1:
        std::free(out);
        return nullptr;
    case 2:
        out[n++] = static_cast<uint8_t>(group >> 4);
        break;
    case 3:
        out[n++] = static_cast<uint8_t>(group >> 10);
        out[n++] = static_cast<uint8_t>(group >> 2);
        break;
    default:
        break;
    }
    // realloc to size 0 may free the buffer, so an empty result keeps its allocation. If shrinking
    // fails, the old block is still valid and is returned.
    if (n != 0) {
        if (auto* smaller = static_cast<uint8_t*>(std::realloc(out, n)))
            out = smaller;
    }
    *outSize = n;
    return out;
}

std::string base64_encode(const void* bytes, size_t size)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* p = static_cast<const uint8_t*>(bytes);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (size - i == 1) {
        uint32_t v = uint32_t(p[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace orvane
