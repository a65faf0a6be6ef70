/*
 * Splits and trims strings and reads whole files; split passes its work on to split_range, while
 * the other two stand alone.
 */
#include "utility/string_helpers.h"

#include <cstdio>

#include "utility/fs.h"
#include "utility/text.h"

namespace orvane {

std::vector<std::string> split(const std::string& text, const std::string& delims, int merge)
{
    std::vector<std::string> out;
    split_range(text.begin(), text.end(), delims, out, merge);
    return out;
}

std::string& trim_whitespace(std::string& text)
{
    static const char kBlanks[] = "\t\n\r ";
    size_t last = text.find_last_not_of(kBlanks);
    if (last == std::string::npos) {
        text.clear();
        return text;
    }
    // The tail goes first because last was measured on the unchanged string. A non-blank character
    // is known to remain, so the second search always finds one.
    text.erase(last + 1);
    text.erase(0, text.find_first_not_of(kBlanks));
    return text;
}

std::string read_file(const u8string& path)
{
    std::string content;
    FILE* f = orvane::fopen(path, "r");
    if (!f)
        return content;
    char block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0)
        content.append(block, n);
    std::fclose(f);
    return content;
}

}  // namespace orvane
