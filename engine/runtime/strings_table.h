#pragma once
// The engine's message strings: the parser of the translation text (entries
// "key" = "value"; with /* */ and // comments between them) and the loader
// that fills the process-wide localised-string table from it.

#include <cstddef>

#include "utility/localized_strings.h"
#include "utility/u8string.h"

// Clears the table, then stores every entry of text; a later entry for a key
// replaces the earlier one. True when the whole text was read, false at the
// first syntax error (the entries read before it stay in the table).
bool strings_table_load(const orvane::u8string& text, orvane::LocalizedStringTable& table);

namespace orvane {

// Fills the process-wide table from the bytes of a strings text (length 0:
// up to the terminating NUL). False on a syntax error or an exception; an
// exception (invalid UTF-8, for one) is also reported on standard output.
bool load_localized_strings(const char* bytes, size_t length);

}  // namespace orvane
