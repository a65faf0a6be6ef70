/*
 * Makes blocking calls to the disk service, with a fresh system bus connection for each. A device
 * argument is first reduced to its kernel name and then to the service's object path. Most
 * operations are lambdas run by one shared wrapper, which opens the bus, turns a negative result
 * into the error text and closes the bus again. The two calls used for writing a disk first switch
 * their connection to interactive authorization with a long timeout. Strings and descriptors from
 * a reply belong to that reply, so they are copied before it is released.
 */
#include "os/udisks.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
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
            // Room for "_", two hex digits and the closing NUL. The loop variable is unsigned, so
            // a byte such as 0xC3 gives "_c3" and not a sign-extended number.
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
    // An unknown device is reported before the bus is contacted, in the same "name: message" form
    // as the service's own errors.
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
        // The fallback words cover a failure that left the error without a name or a message.
        error = std::string(err.name ? err.name : "org.freedesktop.DBus.Error.Failed") + ": " +
                (err.message ? err.message : "unmount failed");
    }
    // After a failed call reply is still null, which the unref function accepts, so one cleanup
    // path serves both outcomes.
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
}

namespace {

// One call to the service: opens the bus, runs call, and turns a failure
// into "name: message".
template <class Call>
bool withService(const std::string& device, std::string& error, Call call)
{
    const std::string name = block_device_name(device);
    if (name.empty()) {
        error = "org.freedesktop.DBus.Error.InvalidArgs: no block device " + device;
        return false;
    }
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        error = "org.freedesktop.DBus.Error.NoServer: cannot reach the system bus";
        return false;
    }
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // The lambda receives a live bus, the object path and an empty error to fill. It must release
    // its own replies; bus and error are released here, after the error's text has been copied.
    int r = call(bus, udisks_block_object(name), &err);
    if (r < 0)
        error = std::string(err.name ? err.name : "org.freedesktop.DBus.Error.Failed") + ": " +
                (err.message ? err.message : "request failed");
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
}

constexpr const char* kService = "org.freedesktop.UDisks2";

}  // namespace

bool udisks_available()
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return false;
    sd_bus_message* reply = nullptr;
    // sd-bus reads a D-Bus boolean into an int, so a bool here would be too small.
    int has = 0;
    // The question goes to the bus daemon and not to the service, so asking does not start the
    // service.
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", kService);
    if (r >= 0 && sd_bus_message_read(reply, "b", &has) < 0)
        has = 0;
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return r >= 0 && has;
}

bool udisks_mount(const std::string& device, const std::string& options, std::string& mountPath, std::string& error)
{
    return withService(device, error, [&](sd_bus* bus, const std::string& object, sd_bus_error* err) {
        sd_bus_message* reply = nullptr;
        // The variadic arguments spell out the dictionary: its entry count, then key, type and
        // value for each. The count must match what follows, hence one call with 1 entry and
        // another with 2.
        int r = options.empty()
                    ? sd_bus_call_method(bus, kService, object.c_str(), "org.freedesktop.UDisks2.Filesystem", "Mount",
                                         err, &reply, "a{sv}", 1, "auth.no_user_interaction", "b", 1)
                    : sd_bus_call_method(bus, kService, object.c_str(), "org.freedesktop.UDisks2.Filesystem", "Mount",
                                         err, &reply, "a{sv}", 2, "auth.no_user_interaction", "b", 1, "options", "s",
                                         options.c_str());
        const char* path = nullptr;
        if (r >= 0 && sd_bus_message_read(reply, "s", &path) >= 0 && path)
            mountPath = path;
        sd_bus_message_unref(reply);
        return r;
    });
}

bool udisks_set_label(const std::string& device, const std::string& label, std::string& error)
{
    return withService(device, error, [&](sd_bus* bus, const std::string& object, sd_bus_error* err) {
        return sd_bus_call_method(bus, kService, object.c_str(), "org.freedesktop.UDisks2.Filesystem", "SetLabel",
                                  err, nullptr, "sa{sv}", label.c_str(), 1, "auth.no_user_interaction", "b", 1);
    });
}

bool udisks_eject(const std::string& device, std::string& error)
{
    return withService(device, error, [&](sd_bus* bus, const std::string& object, sd_bus_error* err) {
        sd_bus_message* reply = nullptr;
        // Ejecting acts on the drive object, not the block device, so its path is read from the
        // block object first.
        int r = sd_bus_get_property(bus, kService, object.c_str(), "org.freedesktop.UDisks2.Block", "Drive", err,
                                    &reply, "o");
        const char* drive = nullptr;
        if (r >= 0)
            r = sd_bus_message_read(reply, "o", &drive);
        // The path is copied because drive points into the reply released next. The object path
        // "/" stands for no drive.
        std::string drivePath = r >= 0 && drive ? drive : "/";
        sd_bus_message_unref(reply);
        if (r < 0)
            return r;
        if (drivePath == "/") {
            // No service call failed here, so the error is filled by hand to give the wrapper a
            // name and message to report.
            sd_bus_error_set(err, "org.freedesktop.UDisks2.Error.NotSupported", "no drive to eject");
            return -EOPNOTSUPP;
        }
        return sd_bus_call_method(bus, kService, drivePath.c_str(), "org.freedesktop.UDisks2.Drive", "Eject", err,
                                  nullptr, "a{sv}", 1, "auth.no_user_interaction", "b", 1);
    });
}

int udisks_open_device(const std::string& device, int flags, std::string& error)
{
    int fd = -1;
    // The wrapper's result can be ignored: on a failed call fd keeps its -1 and error is already
    // set.
    withService(device, error, [&](sd_bus* bus, const std::string& object, sd_bus_error* err) {
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus, kService, object.c_str(), "org.freedesktop.UDisks2.Block", "OpenDevice", err,
                                   &reply, "sa{sv}", "r", 2, "auth.no_user_interaction", "b", 1, "flags", "i", flags);
        int received = -1;
        // The received descriptor is closed together with the reply, so the caller gets a
        // duplicate. It is numbered 3 or higher, clear of the standard streams, and closes on
        // exec.
        if (r >= 0 && (r = sd_bus_message_read(reply, "h", &received)) >= 0)
            fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
        sd_bus_message_unref(reply);
        return r;
    });
    return fd;
}

namespace {

// Long enough for the user to read a password dialog and answer it.
constexpr uint64_t kInteractiveTimeoutUsec = 10ull * 60 * 1000 * 1000;

// Must run before the method call it is meant for. The settings belong to the connection, which
// serves one operation, so other calls keep their defaults.
void allow_interaction(sd_bus* bus)
{
    sd_bus_set_allow_interactive_authorization(bus, 1);
    sd_bus_set_method_call_timeout(bus, kInteractiveTimeoutUsec);
}

}  // namespace

int udisks_open_device_for_writing(const std::string& device, int flags, std::string& error)
{
    int fd = -1;
    withService(device, error, [&](sd_bus* bus, const std::string& object, sd_bus_error* err) {
        allow_interaction(bus);
        sd_bus_message* reply = nullptr;
        // The dictionary holds only the flags: leaving out "auth.no_user_interaction" is what lets
        // the service ask for a password.
        int r = sd_bus_call_method(bus, kService, object.c_str(), "org.freedesktop.UDisks2.Block", "OpenDevice", err,
                                   &reply, "sa{sv}", "rw", 1, "flags", "i", flags);
        int received = -1;
        if (r >= 0 && (r = sd_bus_message_read(reply, "h", &received)) >= 0)
            fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
        sd_bus_message_unref(reply);
        return r;
    });
    return fd;
}

bool udisks_rescan(const std::string& device, std::string& error)
{
    return withService(device, error, [&](sd_bus* bus, const std::string& object, sd_bus_error* err) {
        allow_interaction(bus);
        return sd_bus_call_method(bus, kService, object.c_str(), "org.freedesktop.UDisks2.Block", "Rescan", err,
                                  nullptr, "a{sv}", 0);
    });
}

}  // namespace os
