#pragma once
// Device events: a disk, partition or card that appears, changes or goes.
// The real source is a libudev monitor, "udev" when udev runs here (events
// after its rules, with its properties), else "kernel" (the kernel's own
// netlink messages). A card inserted in a USB reader comes as a "change" of
// the reader's disk, whose size goes from 0 to the card's. Consumers watch
// fd() (poll, or a run loop's descriptor watch) and call receive() until it
// answers false. FakeUeventSource takes events from tests instead.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace os {

struct Uevent {
    std::string action;     // "add", "remove", "change", "move", "bind"...
    std::string devpath;    // below sysfs: "/devices/virtual/block/loop0"
    std::string subsystem;  // "block", "power_supply"...
    std::string devtype;    // "disk", "partition"... ("" when none)
    std::string name;       // kernel name: the last part of devpath ("loop0")
    unsigned major = 0;
    unsigned minor = 0;
    uint64_t seqnum = 0;
    std::map<std::string, std::string> properties;  // every KEY=VALUE the event carried
};

// Parses a raw netlink message: the kernel's ("change@/devices/...\0KEY=VALUE\0...")
// or one udev passed on (header "libudev\0"). False for anything else.
bool parse_uevent_buffer(const void* data, size_t length, Uevent& out);

class UeventSource {
public:
    virtual ~UeventSource() = default;
    // "udev", "kernel" or "fake".
    virtual std::string name() const = 0;
    // Readable while events wait.
    virtual int fd() const = 0;
    // The next waiting event, without blocking; false when none waits.
    virtual bool receive(Uevent& out) = 0;
};

// A libudev monitor of the given subsystems ("block", "power_supply"...):
// "udev" when udev listens on <udevRoot>/control, else "kernel". Null, with a reason
// in *error, when no monitor can be set up.
std::unique_ptr<UeventSource> open_uevent_source(const std::vector<std::string>& subsystems,
                                                 const std::string& udevRoot = "/run/udev",
                                                 std::string* error = nullptr);

// Waits up to timeoutMs for the next event of source; false on time-out.
bool wait_uevent(UeventSource& source, Uevent& out, int timeoutMs);

// Events handed in by tests, delivered in order; push from any thread.
class FakeUeventSource : public UeventSource {
public:
    FakeUeventSource();
    ~FakeUeventSource() override;
    FakeUeventSource(const FakeUeventSource&) = delete;
    FakeUeventSource& operator=(const FakeUeventSource&) = delete;

    std::string name() const override { return "fake"; }
    int fd() const override { return fd_; }
    bool receive(Uevent& out) override;

    void push(Uevent event);
    // Parses a raw netlink buffer and queues it; false (nothing queued) when
    // the buffer is no event.
    bool pushRaw(const void* data, size_t length);

private:
    int fd_ = -1;  // eventfd counting the queued events
    std::mutex mutex_;
    std::deque<Uevent> queue_;
};

}  // namespace os
