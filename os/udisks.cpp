#include "os/udisks.h"

#include <cstdio>
#include <systemd/sd-bus.h>

#include "os/sysfs_block.h"

namespace os {

std::string udisks_block_object(const std::string& name)
{
    std::string path = "/org/freedesktop/UDisks2/block_devices/";
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            path += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "_%02x", c);
            path += hex;
        }
    }
    return path;
}

bool udisks_unmount(const std::string& device, std::string& error)
{
    const std::string name = block_device_name(device);
    if (name.empty()) {
        error = "org.freedesktop.DBus.Error.InvalidArgs: no block device " + device;
        return false;
    }
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        error = "org.freedesktop.DBus.Error.NoServer: cannot reach the system bus";
        return false;
    }
    const std::string object = udisks_block_object(name);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus, "org.freedesktop.UDisks2", object.c_str(), "org.freedesktop.UDisks2.Filesystem",
                           "Unmount", &err, &reply, "a{sv}", 1, "auth.no_user_interaction", "b", 1);
    if (r < 0) {
        error = std::string(err.name ? err.name : "org.freedesktop.DBus.Error.Failed") + ": " +
                (err.message ? err.message : "unmount failed");
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
}

}  // namespace os
