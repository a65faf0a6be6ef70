#pragma once
// The process-wide table that translates the engine's English texts at run
// time (key = the English text as the code writes it, value = translation),
// its lookup, and the approximate time-interval text built on it.

#include <exception>
#include <string>
#include <unordered_map>

#include "utility/u8string.h"

namespace orvane {

using LocalizedStringTable = std::unordered_map<u8string, u8string>;

// The one table of the process. It is filled once while the engine starts
// (OV::load_localized_strings, engine/runtime/strings_table.h) and only read
// afterwards, so it has no lock.
LocalizedStringTable& localized_string_table();

// The translation of key, or the key itself when the table has none.
// Throws utf8::invalid_utf8 when the key is not valid UTF-8.
u8string localized_string(const char* key);

// Writes "Exception @ <number>: <what>" and an end of line to standard
// output and flushes it.
void report_exception(int number, const std::exception& e);

// Approximate, translated text of a time interval ("About a minute",
// "1 hour, 5 minutes"). Negative, not-a-number and infinite inputs read as
// 0 seconds; very large ones are capped.
std::string time_interval_text(double seconds);

}  // namespace orvane
