#pragma once
// Asking polkit (org.freedesktop.PolicyKit1 on the system bus) whether a
// process may carry out an action: the way a root service authorizes a
// request by the process that sent it, not by what that process says.

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace os {

enum class PolkitAnswer { Authorized, NotAuthorized, Failed };

// The process is told by its pid and start time (clock ticks since boot,
// field 22 of /proc/<pid>/stat), so a pid reused meanwhile is another
// subject. interactive lets polkit's agent ask the user for a password.
// Follows $DBUS_SYSTEM_BUS_ADDRESS when it is set (tests).
PolkitAnswer polkit_check_process(pid_t pid, uint64_t startTime, uid_t uid, const std::string& action,
                                  bool interactive);

// A process's start time in clock ticks since boot; 0 when unknown.
uint64_t process_start_time(pid_t pid);

}  // namespace os
