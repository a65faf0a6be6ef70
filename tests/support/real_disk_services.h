#pragma once
// The desktop's real disk service for root-only tests: udisksd and polkitd
// started on a private system bus, with a polkit rule that lets one user
// do what the disk service offers without being asked. The machine's own
// udev tells udisksd of devices. Whatever cannot run here (not root, a
// program missing, udev not telling of a new loop device) leaves ok() false
// with the reason in why(); tests skip on it.

#include <string>
#include <sys/types.h>

#include "dbus_fixture.h"

namespace lutest {

class RealDiskServices {
public:
    // userName: the user the rule lets in ("nobody").
    explicit RealDiskServices(const std::string& userName);
    ~RealDiskServices();
    RealDiskServices(const RealDiskServices&) = delete;
    RealDiskServices& operator=(const RealDiskServices&) = delete;

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    const std::string& address() const { return bus_.address(); }
    // Waits (bounded) until the service shows the block device with that
    // kernel name; false with why() set when it does not.
    bool waitForDevice(const std::string& name);
    // What the two programs printed, for failure messages.
    std::string log() const;

private:
    pid_t start(const std::string& program, const std::string& logName);
    bool waitForName(const std::string& name);

    TempDir dir_;
    DbusDaemon bus_;
    std::string rule_;
    pid_t polkitd_ = -1;
    pid_t udisksd_ = -1;
    std::string why_;
};

}  // namespace lutest
