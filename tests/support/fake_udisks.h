#pragma once
// A fake desktop disk service (org.freedesktop.UDisks2) on a test bus: every
// object under .../block_devices answers Filesystem.Unmount, Mount and
// SetLabel and Block.OpenDevice (a descriptor of /dev/null) and has the
// Block.Drive property (.../drives/<name>, whose objects answer
// Drive.Eject); each call is recorded and succeeds, or fails with the
// error a test set. Mount options outside the service's allow list are
// refused as the real service refuses them. Block objects also answer
// Rescan, and a device a test serves is really opened (OpenDevice "rw"
// gives a writable descriptor of it) and re-read (Rescan), as the service
// would as root.

#include <mutex>
#include <string>
#include <vector>

#include "dbus_fixture.h"

namespace lutest {

class FakeUdisks : public BusService {
public:
    struct Unmount {
        std::string object;
        bool noUserInteraction = false;
    };

    struct Call {
        std::string method;  // "Mount", "Unmount", "SetLabel", "OpenDevice", "Eject"
        std::string object;
        std::vector<std::string> optionKeys;
        std::string text;    // Mount's "options", SetLabel's label, OpenDevice's mode
        int flags = 0;       // OpenDevice's "flags"
    };

    explicit FakeUdisks(const std::string& address);
    ~FakeUdisks() override;

    std::vector<Unmount> unmounts();
    std::vector<Call> calls();
    // The next calls fail with this D-Bus error (an empty name: succeed).
    void failWith(const std::string& name, const std::string& message);

    // Mount options: as the real service, Mount refuses an "options" entry
    // outside its allow list (OptionNotPermitted); an administrator may
    // allow more.
    void allowMountOption(const std::string& option);

    // Writing whole disks: OpenDevice and Rescan.
    struct DeviceCall {
        std::string method;   // "OpenDevice", "Rescan"
        std::string object;
        std::string mode;     // OpenDevice's mode
        int flags = 0;
        bool interactive = false;      // the message allows interactive authorization
        bool noUserInteraction = false;  // the option "auth.no_user_interaction" was given
    };
    // OpenDevice and Rescan of the object for the kernel name act on path.
    void serveDevice(const std::string& name, const std::string& path);
    std::vector<DeviceCall> deviceCalls();

private:
    static int onDeviceCall(sd_bus_message* m, void* userdata, sd_bus_error* error);
    std::mutex deviceMutex_;
    std::vector<std::pair<std::string, std::string>> served_;
    std::vector<DeviceCall> deviceCalls_;

    static int onUnmount(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int onCall(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int getDrive(sd_bus* bus, const char* path, const char* interface, const char* property,
                        sd_bus_message* reply, void* userdata, sd_bus_error* error);
    // Reads an a{sv} into the call; false when malformed.
    static bool readOptions(sd_bus_message* m, Call& call);
    std::vector<Call> calls_;
    // The first option of the list the allow list refuses; "" when none.
    std::string refusedMountOption(const std::string& options);
    std::vector<std::string> extraMountOptions_;

    std::mutex mutex_;
    std::vector<Unmount> unmounts_;
    std::string failName_, failMessage_;
};

}  // namespace lutest
