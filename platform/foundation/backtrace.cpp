/*
 * Captures the calling thread's stack with backtrace() and turns it into hexadecimal texts for log
 * lines. An Exception records its stack while it is being constructed, and the texts are made only
 * when they are asked for. Exceptions of other types carry no stack, so the one at the formatting
 * call stands in. The region start closes each list of texts and is not a frame.
 */
#include "platform/foundation/backtrace.h"

#include <cstdio>
#include <execinfo.h>

#include "utility/string_helpers.h"

namespace orvane {

std::vector<void*> callStackReturnAddresses()
{
    std::vector<void*> frames(128);
    int n = backtrace(frames.data(), static_cast<int>(frames.size()));
    // Entry 0 is this function's own frame and is dropped. Stacks deeper than 128 entries lose
    // their outermost frames.
    if (n <= 1)
        return {};
    return std::vector<void*>(frames.begin() + 1, frames.begin() + n);
}

Exception::Exception(const std::string& what) : std::runtime_error(what), callStack_(callStackReturnAddresses()) {}

// "00400000-0040b000 r-xp" gives 0x400000. Sixteen digits fill the 64 bits, so the shift never
// pushes a digit out.
uint64_t firstRegionStartIn(const std::string& maps)
{
    size_t i = 0;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < maps.size() && digits < 16; ++i, ++digits) {
        char c = maps[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            break;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    if (digits == 0 || i >= maps.size() || maps[i] != '-')
        return ~uint64_t(0);
    return v;
}

uint64_t firstRegionStart()
{
    static const uint64_t start = firstRegionStartIn(orvane::read_file(orvane::u8string("/proc/self/maps")));
    return start;
}

std::vector<std::string> formattedCallStackReturnAddresses(const std::vector<void*>& addresses)
{
    std::vector<std::string> out;
    char text[32];
    for (void* a : addresses) {
        std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a)));
        out.push_back(text);
    }
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(firstRegionStart()));
    out.push_back(text);
    return out;
}

std::vector<std::string> formattedCallStackReturnAddresses(const std::exception& e)
{
    if (const auto* own = dynamic_cast<const Exception*>(&e))
        return formattedCallStackReturnAddresses(own->callStack());
    return formattedCallStackReturnAddresses(callStackReturnAddresses());
}

std::string exceptionLogLine(unsigned site, const std::exception& e)
{
    std::string line = "Exception @ " + std::to_string(site) + ": " + e.what() + " Backtrace: (";
    bool first = true;
    for (const std::string& a : formattedCallStackReturnAddresses(e)) {
        if (!first)
            line += ", ";
        line += a;
        first = false;
    }
    return line + ")";
}

void logException(unsigned site, const std::exception& e)
{
    // The newline goes out in the same write as the text, so lines logged by several threads do
    // not mix.
    std::string line = exceptionLogLine(site, e) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace orvane
