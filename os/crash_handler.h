#pragma once
// The application's own crash reports: a handler for the fatal signals that
// writes a short report (signal, version, backtrace) into the user's private
// crash folder, where the crash reporter finds it at the next start.

#include <string>

namespace os {

// The user's crash folder: $XDG_STATE_HOME (when absolute) or, else,
// <home from the password database>/.local/state, then "Lumiret/crashes".
// Created 0700 when missing; empty when it cannot be made or is not a private
// folder of this user (a link, another owner, open to others).
std::string crash_reports_dir();

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an
// alternate stack. Reports are named "<appName>_<UTC time>_<pid>.crash" and
// are made 0600, never over an existing file or through a link, in the crash
// folder opened now; after writing, the signal takes its default action.
// Call it once, first thing in main. False (nothing installed) when the
// folder cannot be used.
bool install_crash_handler(const std::string& appName);

}  // namespace os
