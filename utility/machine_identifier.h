#pragma once
// A per-machine identifier: the SHA-1 of the machine's 16-byte identifier and
// a constant of the program, as 40 upper-case hex digits grouped
// 8-4-4-4-12-8 and joined with "-" (45 characters).

namespace orvane {

// Newly allocated text the caller frees with free(), or null when the
// machine's identifier cannot be read (from /etc/machine-id).
char* machine_identifier();
// The same from a given machine-id file.
char* machine_identifier_from(const char* machineIdPath);
// What callers use in place of a null identifier.
const char* machine_identifier_fallback();

}  // namespace orvane
