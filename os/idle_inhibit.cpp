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
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return fd;
}

}  // namespace os
