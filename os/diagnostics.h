#pragma once
// A debug trace that is compiled in but switched off, and the exception the
// lock wrappers raise when the system refuses them.

#include <string>

// Writes nothing: the trace is kept for the call sites, its output is off.
void debugLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Throws std::system_error with code in the system category.
[[noreturn]] void throwSystemError(int code, const std::string& message);
