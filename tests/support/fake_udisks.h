#pragma once
// A fake desktop disk service (org.freedesktop.UDisks2) on a test bus: every
// object under .../block_devices answers Filesystem.Unmount, records the
// call and succeeds, or fails with the error a test set.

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

    explicit FakeUdisks(const std::string& address);
    ~FakeUdisks() override;

    std::vector<Unmount> unmounts();
    // The next calls fail with this D-Bus error (an empty name: succeed).
    void failWith(const std::string& name, const std::string& message);

private:
    static int onUnmount(sd_bus_message* m, void* userdata, sd_bus_error* error);

    std::mutex mutex_;
    std::vector<Unmount> unmounts_;
    std::string failName_, failMessage_;
};

}  // namespace lutest
