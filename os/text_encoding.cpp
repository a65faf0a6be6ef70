/*
 * Turns text in one of four numbered encodings into UTF-8. The caller's number picks a path: the
 * UTF-16 forms go through a decoder that joins surrogate pairs, while the single-byte forms are
 * mapped byte by byte. Both paths hand finished code points to the same UTF-8 writer, which
 * appends to the caller's string. No state is kept between calls.
 */
#include "os/text_encoding.h"

#include <cstdint>
#include <cstring>

namespace os {

namespace {

// MacRoman 0x80-0xFF (0xDB is the euro sign, as current systems map it).
const uint16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7,
    0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5,
    0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9,
    0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248,
    0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D,
    0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7,
    0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD,
    0x02DB, 0x02C7,
};

// Picks the shortest form by range and puts six bits in each trailing byte. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void put_utf8(uint32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool from_utf16(const unsigned char* b, ssize_t count, bool bigEndian, std::string& out)
{
    auto unit = [&](size_t i) -> uint16_t {
        return bigEndian ? static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1])
                         : static_cast<uint16_t>(b[2 * i + 1] << 8 | b[2 * i]);
    };
    size_t units;
    // A negative count measures the text by looking for a zero unit, so the buffer must hold one
    // on a two-byte step from its start.
    if (count < 0) {
        units = 0;
        while (unit(units) != 0)
            ++units;
    } else {
        if (count % 2)
            return false;
        units = static_cast<size_t>(count) / 2;
    }
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate needs its partner inside the counted units; text cut between the
            // two is refused.
            if (i + 1 >= units)
                return false;
            uint32_t lo = unit(i + 1);
            if (lo < 0xDC00 || lo > 0xDFFF)
                return false;
            // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // U+1F600.
            put_utf8(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00), out);
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        } else {
            put_utf8(u, out);
        }
    }
    return true;
}

}  // namespace

bool convert_to_utf8(const unsigned char* bytes, ssize_t count, int encoding, std::string& out)
{
    // Earlier content is dropped even for an unknown encoding. After a UTF-16 failure out may hold
    // the characters before the bad unit, so use it only on true.
    out.clear();
    switch (encoding) {
    case 0:
    case 1:
        return from_utf16(bytes, count, encoding == 1, out);
    case 2:
    case 3: {
        size_t n = count < 0 ? std::strlen(reinterpret_cast<const char*>(bytes)) : static_cast<size_t>(count);
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = bytes[i];
            // Latin-1 byte values are already code points, as are MacRoman's below 0x80; only the
            // upper MacRoman half needs the table.
            put_utf8(encoding == 2 && c >= 0x80 ? kMacRomanHigh[c - 0x80] : c, out);
        }
        return true;
    }
    default:
        return false;
    }
}

}  // namespace os
