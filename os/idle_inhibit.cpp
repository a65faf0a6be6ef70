/*
 * Takes two kinds of hold through blocking sd-bus calls, each on a bus connection opened for it
 * alone. The login manager's answer is a descriptor that outlives the connection, so inhibit_idle
 * closes the bus before it returns and hands over only the descriptor. The screen saver's answer
 * is a number bound to its connection, so begin keeps the bus open inside the object, and the
 * destructor gives up both.
 */
#include "os/idle_inhibit.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

namespace os {

int inhibit_idle(const std::string& who, const std::string& why)
{
    sd_bus* bus = nullptr;
    // Follows $DBUS_SYSTEM_BUS_ADDRESS when it is set.
    if (sd_bus_open_system(&bus) < 0)
        return -1;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int fd = -1;
    int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "idle",
                               who.c_str(), why.c_str(), "block");
    if (r >= 0) {
        int held = -1;
        // The reply owns its descriptor: keep a copy of our own.
        if (sd_bus_message_read(reply, "h", &held) >= 0 && held >= 0)
            fd = fcntl(held, F_DUPFD_CLOEXEC, 3);
    }
    // Freeing the reply closes the descriptor it carried, so this must come after the copy; the
    // copy alone then keeps the lock.
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return fd;
}

namespace {

constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";

}  // namespace

std::unique_ptr<ScreenSaverInhibit> ScreenSaverInhibit::begin(const std::string& who, const std::string& why)
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0)
        return nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    uint32_t cookie = 0;
    int r = sd_bus_call_method(bus, kScreenSaver, kScreenSaverPath, kScreenSaver, "Inhibit", &error, &reply, "ss",
                               who.c_str(), why.c_str());
    // A reply that does not carry an unsigned number makes r negative and ends as a refusal does.
    if (r >= 0)
        r = sd_bus_message_read(reply, "u", &cookie);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (r < 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return std::unique_ptr<ScreenSaverInhibit>(new ScreenSaverInhibit(bus, cookie));
}

ScreenSaverInhibit::~ScreenSaverInhibit()
{
    // Closing alone would end the hold too; saying so is the polite form.
    sd_bus_call_method(bus_, kScreenSaver, kScreenSaverPath, kScreenSaver, "UnInhibit", nullptr, nullptr, "u",
                       cookie_);
    sd_bus_flush_close_unref(bus_);
}

}  // namespace os
