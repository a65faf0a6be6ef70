#include "helpers/device/logger_file.h"

#include <stdexcept>

namespace orvane::log {

namespace {

const int kFileLevels[8] = {0, 1, 2, 3, 4, 10, 15, 16};

// The longest message text written whole; the helper's own texts are far
// shorter, a user's program name or path need not be.
constexpr size_t kMessageBytes = 4096;

std::string hex_escape(unsigned char ch)
{
    static const char digits[] = "0123456789abcdef";
    return {'\\', 'x', digits[ch >> 4], digits[ch & 15]};
}

}  // namespace

std::string logger_file::printable(const std::string& text)
{
    // A message's own line end is the file's; every other one is escaped.
    size_t size = text.size();
    if (size > 0 && text[size - 1] == '\n')
        --size;
    size_t kept = size < kMessageBytes ? size : kMessageBytes;
    // Cut between characters, not inside one.
    while (kept < size && kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80)
        --kept;
    std::string out;
    out.reserve(kept + 32);
    for (size_t i = 0; i < kept; ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        switch (ch) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (ch < 0x20 || ch == 0x7F) {
                out += hex_escape(ch);
            } else if (ch == 0xC2 && i + 1 < kept && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                // A C1 control (U+0080 to U+009F) in UTF-8: terminals take
                // some (CSI, OSC) as the start of an escape sequence.
                out += hex_escape(ch);
                out += hex_escape(static_cast<unsigned char>(text[++i]));
            } else {
                out += static_cast<char>(ch);
            }
        }
    }
    if (kept < size)
        out += " ... (" + std::to_string(size - kept) + " bytes more)";
    return out;
}

int logger_file::file_level(int level)
{
    if (static_cast<unsigned>(level) >= 8)
        throw std::runtime_error("invalid log level");
    return kFileLevels[level];
}

void logger_file::log(int level, const char* fmt, const Args& args)
{
    // Texts carry what users named (program names, paths): a line of the
    // file is one message, and none of its bytes can start another or move
    // the terminal that shows it.
    std::string text = printable(format_args(fmt, args));
    int mapped = file_level(level);
    // Passed as an argument so that a "%" in the text is written as it is.
    ovlog_queued_msg(handle_, mapped, "%s", text.c_str());
}

void logger_file::set_level(int level)
{
    ovlog_queued_setlevel(handle_, file_level(level));
}

}  // namespace orvane::log
