/*
 * Throws system errors for callers and swallows debug traces without output.
 */
#include "os/diagnostics.h"

#include <system_error>

// The arguments are still evaluated at each call, though nothing is formatted.
void debugLog(const char*, ...) {}

void throwSystemError(int code, const std::string& message)
{
    throw std::system_error(code, std::system_category(), message);
}
