#pragma once
// The engine's device commands, Test and Format, as the bodies their
// handlers run between the start and end callbacks: finding and unmounting
// the medium's device, the surface test with its progress, the secure
// overwrite, and partition-and-format.

#include <cstdint>
#include <functional>
#include <string>

#include "utility/u8string.h"

namespace VH {

// Status when the medium's device is not in the platform disk list or could
// not be unmounted.
constexpr int kStatusNotUnmounted = -41;

// Unmounts the platform disk whose device path equals path byte for byte,
// inside a progress frame "Unmounting..." that the user may abort: the wait
// then ends with false. True only when such a disk exists and its unmount
// succeeded.
bool findAndUnmountMedia(const char* path);

// Test: -7 for no listed medium, -41, -5 on abort (also of the unmount), -1 when the test failed,
// else 0; error is the test's message, badBlocks its count.
int runTestCommand(int32_t mediaId, std::string& error, uint64_t& badBlocks);

// Format: -7, -41 and -5 (secure only), -1 when the overwrite or the format
// failed, else 0; text is the tool's error line for the user.
int runFormatCommand(int32_t mediaId, bool schemeFlag, uint32_t fileSystem, const char* label, bool secure,
                     orvane::u8string& text);

// Called by a secure format between its last check and its first write,
// with the disk's path; tests change the disk there. Empty: none.
void setBeforeOverwriteHookForTests(std::function<void(const std::string& path)> hook);

// The error text as the user interface gets it: text that is not valid
// UTF-8 is logged and becomes empty.
orvane::u8string errorTextForUser(const std::string& error);

}  // namespace VH
