#pragma once
// Small std::string helpers shared by several subsystems: splitting at
// delimiter characters, trimming whitespace and reading a whole file.

#include <string>
#include <vector>

#include "utility/u8string.h"

namespace orvane {

// The fields of text between any of the delimiter characters. A leading
// delimiter and a trailing one end no field; two delimiters in a row give an
// empty field unless merge is 1.
std::vector<std::string> split(const std::string& text, const std::string& delims, int merge);

// Removes leading and trailing tab, line feed, carriage return and space in
// place; returns the same string.
std::string& trim_whitespace(std::string& text);

// The whole content of a file; empty when it cannot be opened. A read error
// ends the content early.
std::string read_file(const u8string& path);

}  // namespace orvane
