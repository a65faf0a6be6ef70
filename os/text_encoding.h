#pragma once
// Conversion of legacy encodings to UTF-8: UTF-16LE (0), UTF-16BE (1),
// MacRoman (2) and ISO Latin-1 (3).

#include <string>
#include <sys/types.h>

namespace os {

// count -1 converts up to the first NUL character (a NUL code unit for the
// UTF-16 encodings). False for an unknown encoding, an odd UTF-16 byte count
// or a lone surrogate.
bool convert_to_utf8(const unsigned char* bytes, ssize_t count, int encoding, std::string& out);

}  // namespace os
