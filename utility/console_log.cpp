/*
 * Turns a printf-style format and a list of packed arguments into text and delivers it. emit
 * receives a message that has already passed the level check, and either hands it unformatted to
 * global_logger or builds the line with format_args. format_args walks the format, reduces each
 * conversion to its flags, width and precision, and passes that with the next argument to
 * run_snprintf, which appends the length and letter that fit the argument's stored kind. The C
 * library therefore never reads a value as a type it does not have.
 */
#include "utility/console_log.h"

#include <cstdio>
#include <cstring>

namespace orvane::log {

int global_level = 4;
std::shared_ptr<logger> global_logger;

namespace {

// conversion arrives without length modifier or letter, and conv is never the terminator, which
// strchr would count as a match. A letter that does not suit the kind falls back to a natural one:
// 42 under %s is printed with lld as "42", while 3 under %.1f is converted to double and gives
// "3.0".
std::string run_snprintf(const std::string& conversion, const Arg& a, char conv)
{
    char buf[512];
    std::string f = conversion;
    int n = -1;
    switch (a.kind) {
    case Arg::Signed:
        if (std::strchr("eEfFgGaA", conv)) {
            f += conv;
            n = std::snprintf(buf, sizeof buf, f.c_str(), static_cast<double>(a.i));
        } else if (conv == 'c') {
            f += 'c';
            n = std::snprintf(buf, sizeof buf, f.c_str(), static_cast<int>(a.i));
        } else if (conv == 'p') {
            f += 'p';
            n = std::snprintf(buf, sizeof buf, f.c_str(), reinterpret_cast<const void*>(static_cast<intptr_t>(a.i)));
        } else {
            f += std::strchr("ouxX", conv) ? std::string("ll") + conv : std::string("lld");
            n = std::snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(a.i));
        }
        break;
    case Arg::Unsigned:
        if (std::strchr("eEfFgGaA", conv)) {
            f += conv;
            n = std::snprintf(buf, sizeof buf, f.c_str(), static_cast<double>(a.u));
        } else if (conv == 'c') {
            f += 'c';
            n = std::snprintf(buf, sizeof buf, f.c_str(), static_cast<int>(a.u));
        } else if (conv == 'p') {
            f += 'p';
            n = std::snprintf(buf, sizeof buf, f.c_str(), reinterpret_cast<const void*>(static_cast<uintptr_t>(a.u)));
        } else {
            f += std::strchr("oxX", conv) ? std::string("ll") + conv : std::string("llu");
            n = std::snprintf(buf, sizeof buf, f.c_str(), static_cast<unsigned long long>(a.u));
        }
        break;
    case Arg::Floating:
        f += std::strchr("eEfFgGaA", conv) ? conv : 'g';
        n = std::snprintf(buf, sizeof buf, f.c_str(), a.d);
        break;
    case Arg::Text:
        if (conv == 'p') {
            f += 'p';
            n = std::snprintf(buf, sizeof buf, f.c_str(), static_cast<const void*>(a.s));
        } else {
            // Strings can be long: size the output first.
            f += 's';
            const char* s = a.s ? a.s : "(null)";
            // The first call only measures. The string needs one extra byte because snprintf also
            // writes a terminator, which the resize then drops.
            int need = std::snprintf(nullptr, 0, f.c_str(), s);
            if (need < 0)
                return std::string();
            std::string out(static_cast<size_t>(need) + 1, '\0');
            std::snprintf(out.data(), out.size(), f.c_str(), s);
            out.resize(static_cast<size_t>(need));
            return out;
        }
        break;
    case Arg::Pointer:
        f += 'p';
        n = std::snprintf(buf, sizeof buf, f.c_str(), a.p);
        break;
    }
    if (n < 0)
        return std::string();
    // snprintf returns the length it wanted, not what it stored, so the copy is capped: a number
    // with width 600 yields the 511 characters that fit in buf.
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

std::string format_args(const char* fmt, const Args& args)
{
    std::string out;
    if (!fmt)
        return out;
    size_t next = 0;
    const char* p = fmt;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string conversion = "%";
        // The test of *p comes first because strchr also finds the terminator, so without it the
        // loop would run past the end of fmt.
        while (*p && std::strchr("-+ #0'", *p))
            conversion += *p++;
        // A star takes its value from the argument list before the converted value does: "%*d"
        // with 5 and 42 becomes "%5", then prints 42 padded to five columns. With no argument left
        // it counts as 0.
        auto number = [&](bool allowStar) {
            if (allowStar && *p == '*') {
                ++p;
                long long v = 0;
                if (next < args.size()) {
                    const Arg& a = args[next++];
                    v = a.kind == Arg::Signed ? a.i : static_cast<long long>(a.u);
                }
                conversion += std::to_string(v);
                return;
            }
            while (*p >= '0' && *p <= '9')
                conversion += *p++;
        };
        number(true);
        if (*p == '.') {
            conversion += *p++;
            number(true);
        }
        while (*p && std::strchr("hlLqjzt", *p))
            ++p;  // sizes come from the argument's own type
        char conv = *p;
        // The format ended inside a conversion, so its text is kept from the percent sign on.
        if (!conv) {
            out.append(start);
            break;
        }
        ++p;
        // %n would make snprintf write through a pointer; it is dropped and takes no argument.
        if (conv == 'n')
            continue;
        if (next >= args.size()) {
            out.append(start, p);
            continue;
        }
        out += run_snprintf(conversion, args[next++], conv);
    }
    return out;
}

namespace detail {
void emit(int level, const char* fmt, const Args& args)
{
    // The logger gets borrowed data: text arguments point into the strings given to print, so they
    // must be copied if kept beyond this call.
    if (global_logger) {
        global_logger->log(level, fmt, args);
        return;
    }
    std::string line = "[" + std::to_string(level) + "] " + format_args(fmt, args) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}
}  // namespace detail

}  // namespace orvane::log
