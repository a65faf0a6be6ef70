#pragma once
// Backtraces for exception log lines: the return addresses of a stack as
// "0x..." texts followed by the start of the program's first mapped region,
// so that addresses can be matched to the binary after address-space
// randomisation; and the one log line "Exception @ <site>: ...".

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

// The calling thread's return addresses, innermost first, without this
// function's own frame.
std::vector<void*> callStackReturnAddresses();

// An exception that keeps the stack it was made on.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& what);
    const std::vector<void*>& callStack() const { return callStack_; }

private:
    std::vector<void*> callStack_;
};

// The start of the first region of /proc/self/maps, read once; all ones
// when it cannot be read.
uint64_t firstRegionStart();
// The start of the first region in maps text; all ones when there is none.
uint64_t firstRegionStartIn(const std::string& maps);

// "0x%lx" of each address, then "0x%llx" of firstRegionStart().
std::vector<std::string> formattedCallStackReturnAddresses(const std::vector<void*>& addresses);
// The stack an OV::Exception kept; for any other exception the stack of the
// caller, the nearest there is.
std::vector<std::string> formattedCallStackReturnAddresses(const std::exception& e);

// Writes "Exception @ <site>: <what> Backtrace: (<addresses>)" to the log
// (standard error).
void logException(unsigned site, const std::exception& e);
// The line itself.
std::string exceptionLogLine(unsigned site, const std::exception& e);

}  // namespace orvane

namespace OV = orvane;
