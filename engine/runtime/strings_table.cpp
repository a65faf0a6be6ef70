#include "engine/runtime/strings_table.h"

#include <string>

namespace {

// Every character the syntax cares about is ASCII, and no byte of a
// multi-byte UTF-8 sequence is, so the text is read byte by byte and every
// substring cut out of it is still valid UTF-8.
class Cursor {
public:
    explicit Cursor(const std::string& text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }
    char peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
    void step(size_t n = 1) { pos_ += n; }

    void skip_whitespace()
    {
        while (!at_end()) {
            char c = text_[pos_];
            if (c != '\t' && c != '\n' && c != '\r' && c != ' ')
                return;
            ++pos_;
        }
    }

    // Past the next occurrence of end, or to the end of the text.
    void skip_past(const char* end)
    {
        size_t at = text_.find(end, pos_);
        pos_ = at == std::string::npos ? text_.size() : at + std::char_traits<char>::length(end);
    }

    enum Quoted { NotQuoted, Unfinished, Done };

    // A double-quoted string; \" stands for a quote, every other backslash
    // is kept as it is.
    Quoted read_quoted(std::string& out)
    {
        if (at_end() || text_[pos_] != '"')
            return NotQuoted;
        out.clear();
        char prev = '"';
        ++pos_;
        while (true) {
            if (at_end())
                return Unfinished;
            char c = text_[pos_++];
            if (c == '"') {
                if (prev != '\\')
                    return Done;
                out.back() = '"';
            } else {
                out += c;
            }
            prev = c;
        }
    }

private:
    const std::string& text_;
    size_t pos_ = 0;
};

}  // namespace

bool strings_table_load(const orvane::u8string& text, orvane::LocalizedStringTable& table)
{
    table.clear();
    Cursor cur(text.str());
    std::string key;
    std::string value;
    while (true) {
        cur.skip_whitespace();
        if (cur.at_end())
            return true;
        if (cur.peek() == '/' && cur.peek(1) == '*') {
            cur.step(2);
            cur.skip_past("*/");
            continue;
        }
        if (cur.peek() == '/' && cur.peek(1) == '/') {
            cur.step(2);
            cur.skip_past("\n");
            continue;
        }
        switch (cur.read_quoted(key)) {
        case Cursor::NotQuoted:
            return false;
        case Cursor::Unfinished:
            return true;  // an entry cut off by the end of the text is dropped
        case Cursor::Done:
            break;
        }
        cur.skip_whitespace();
        if (cur.at_end() || cur.peek() != '=')
            return false;
        cur.step();
        cur.skip_whitespace();
        if (cur.read_quoted(value) != Cursor::Done)
            return false;
        cur.skip_whitespace();
        if (!cur.at_end() && cur.peek() != ';')
            return false;
        table[orvane::u8string(key)] = orvane::u8string(value);
        if (!cur.at_end())
            cur.step();
    }
}

namespace orvane {

bool load_localized_strings(const char* bytes, size_t length)
{
    try {
        u8string text(bytes, length);
        return strings_table_load(text, localized_string_table());
    } catch (const std::exception& e) {
        report_exception(23, e);
    } catch (...) {
    }
    return false;
}

}  // namespace orvane
