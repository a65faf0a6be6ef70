#pragma once
// Running a program for a client of the device helper: with the served
// user's own ids, never through a shell.

#include <string>
#include <vector>

#include "utility/process.h"

namespace orvane::helper {

// The whole environment a task gets, and all that a helper with more rights
// than its user keeps of its own: nothing of the caller's (a set-user-id
// helper's environment is the caller's own to choose).
extern const char* const kCleanEnvironment[];

// Runs program (no search along PATH, no shell) with the user's ids and a
// minimal environment on a pseudo-terminal, handing its output to callback
// in chunks of at most 1023 bytes and then once with no data; a callback
// answering false stops it with SIGTERM. The exit status, or -1 when it
// could not be started or ended through a signal.
int run_user_task(const std::string& program, const std::vector<std::string>& arguments,
                  const Process::OutputCallback& callback);

}  // namespace orvane::helper
