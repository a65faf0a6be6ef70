#pragma once
// Holding off idle sleep through the login manager (logind): each hold is a
// file descriptor; logind keeps the inhibitor lock until every copy of it is
// closed. Holding off the screen's blanking through the session's screen
// saver, which logind's idle lock does not stop.

#include <cstdint>
#include <memory>
#include <string>

struct sd_bus;

namespace os {

// Asks org.freedesktop.login1 on the system bus for an "idle" inhibitor lock
// in "block" mode, naming who asks and why. Returns a close-on-exec
// descriptor that holds the lock until it is closed, or -1 when there is no
// system bus, no login manager, or the request was refused.
int inhibit_idle(const std::string& who, const std::string& why);

// One hold on the screen's blanking: org.freedesktop.ScreenSaver.Inhibit on
// the session bus ($DBUS_SESSION_BUS_ADDRESS when set). The screen saver
// drops a hold when the connection that asked for it closes, so each hold
// keeps a connection of its own; ending it calls UnInhibit and closes that.
class ScreenSaverInhibit {
public:
    // Null when there is no session bus, no screen saver on it, or it refuses.
    static std::unique_ptr<ScreenSaverInhibit> begin(const std::string& who, const std::string& why);
    ~ScreenSaverInhibit();
    ScreenSaverInhibit(const ScreenSaverInhibit&) = delete;
    ScreenSaverInhibit& operator=(const ScreenSaverInhibit&) = delete;

    uint32_t cookie() const { return cookie_; }

private:
    ScreenSaverInhibit(sd_bus* bus, uint32_t cookie) : bus_(bus), cookie_(cookie) {}
    sd_bus* bus_;
    uint32_t cookie_;
};

}  // namespace os
