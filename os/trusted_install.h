#pragma once
// The privileged installation of the helper programs. The application hooks
// in its installer-helper client; without it (headless runs, the tools) the
// job answers for what is installed beside the running program.

#include <string>

namespace os {

// Name of the device helper's program, installed beside the engine's own.
inline constexpr const char* kDeviceHelperName = "luhelper";

// 0 when the device helper is in place beside the running program (a
// regular, executable file); ENOTCONN, the answer for an installer that
// cannot be reached, otherwise. An uninstall is not available either.
// why, when given, gets words for the user on a failure: its cause and
// what to do.
long runTrustedInstallJob(const char* label, bool uninstall, bool moveToTrash, std::string* why = nullptr);

// The application installs the real job (its installer helper) here; while
// none is set the answer above stands. Null removes it.
using TrustedInstallHook = long (*)(const char* label, bool uninstall, bool moveToTrash, std::string* why);
void set_trusted_install_hook(TrustedInstallHook hook);

// True while the application's installer-helper client is hooked in: only
// then is the device helper the installer put in its installed place this
// copy's to run. Without it (a copy the installer helper does not serve, a
// run with --no-installer, the tools) only the helper beside the program
// runs, with its user's rights.
bool trusted_install_hook_installed();

}  // namespace os
