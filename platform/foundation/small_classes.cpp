/*
 * Upper-cases UTF-8 text one code point at a time, and uses that to accept typed text or offer a
 * replacement.
 */
#include "platform/foundation/small_classes.h"

#include <cstdlib>
#include <utf8proc.h>

namespace orvane {

std::string UppercaseStringFormatter::uppercase(const std::string& text)
{
    std::string out;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        // Invalid text is returned whole, dropping what was converted so far; isPartialStringValid
        // then finds it unchanged and accepts it.
        if (n <= 0)
            return text;
        // The sharp s has no one-letter capital in common use.
        if (cp == 0xDF) {
            // The result can be longer than the text: "straße" becomes "STRASSE".
            out += "SS";
        } else {
            utf8proc_uint8_t buf[4];
            utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_toupper(cp), buf);
            out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
        }
        p += n;
        left -= n;
    }
    return out;
}

bool UppercaseStringFormatter::getObjectValue(std::string* object, const std::string& text, std::string* error) const
{
    // The text is stored as typed; upper-casing happens only in isPartialStringValid.
    if (object)
        *object = text;
    if (error)
        error->clear();
    return true;
}

bool UppercaseStringFormatter::isPartialStringValid(const std::string& proposed, std::string* replacement,
                                                    std::string* error) const
{
    if (error)
        error->clear();
    std::string upper = uppercase(proposed);
    if (upper == proposed)
        return true;
    // "aB" is refused with "AB" offered, and "AB" itself then passes.
    if (replacement)
        *replacement = std::move(upper);
    return false;
}

}  // namespace orvane
