#pragma once
// Holding off idle sleep through the login manager (logind): each hold is a
// file descriptor; logind keeps the inhibitor lock until every copy of it is
// closed.

#include <string>

namespace os {

// Asks org.freedesktop.login1 on the system bus for an "idle" inhibitor lock
// in "block" mode, naming who asks and why. Returns a close-on-exec
// descriptor that holds the lock until it is closed, or -1 when there is no
// system bus, no login manager, or the request was refused.
int inhibit_idle(const std::string& who, const std::string& why);

}  // namespace os
