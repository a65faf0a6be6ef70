#pragma once
// The privileged installation of the helper programs. The installer helper
// that places them with an administrator's consent is not part of this
// build: the job answers for what is installed beside the running program.

namespace os {

// Name of the device helper's program, installed beside the engine's own.
inline constexpr const char* kDeviceHelperName = "luhelper";

// 0 when the device helper is in place beside the running program (a
// regular, executable file); ENOTCONN, the answer for an installer that
// cannot be reached, otherwise. An uninstall is not available either.
long runTrustedInstallJob(const char* label, bool uninstall, bool moveToTrash);

}  // namespace os
