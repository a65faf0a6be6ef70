#pragma once
// Loop devices for root-only tests: a free device taken with losetup over an
// image file (with partition scanning when asked) and detached at scope end
// on every path, a mount that is undone at scope end, a device-mapper device
// over one (removed at scope end) and a swap area switched on for the scope.
// Several test programs run at once, so a device is never named in advance.

#include <string>

namespace lutest {

class LoopDevice {
public:
    // Attaches image to the first free loop device. Not root, or losetup
    // failing: ok() is false and why() says so (tests skip on it).
    explicit LoopDevice(const std::string& image, bool partitions = false, bool readOnly = false);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool ok() const { return !device_.empty(); }
    bool attached() const { return ok(); }
    const std::string& why() const { return why_; }
    const std::string& device() const { return device_; }   // "/dev/loop3"
    std::string name() const { return device_.substr(device_.rfind('/') + 1); }  // "loop3"
    // "/dev/loopNpK" once the kernel shows it (partx -u, then up to 5 s);
    // empty when it does not come.
    std::string partition(int number) const;

private:
    std::string device_;
    std::string why_;
};

// The node of the block device "/" is mounted from ("/dev/vda2"), told by
// the device number the mount table gives; empty, with why, when "/" is
// not on a block device here (an overlay in a container, say).
std::string root_block_device(std::string* why);

class ScopedMount {
public:
    // flags: mount(2)'s (MS_NOSUID, MS_NODEV...).
    ScopedMount(const std::string& device, const std::string& folder, const std::string& type,
                unsigned long flags = 0);
    ~ScopedMount();
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

    bool ok() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::string folder_;
    bool mounted_ = false;
    std::string error_;
};

// A device-mapper device with a unique name over the given table ("0 N
// linear /dev/loop3 0", "0 N flakey /dev/loop3 0 0 60 1 drop_writes"...).
// Without root, the dmsetup tool or the kernel's device-mapper, ok() is
// false and why() says which (tests skip on it).
class DmDevice {
public:
    explicit DmDevice(const std::string& table);
    ~DmDevice();
    DmDevice(const DmDevice&) = delete;
    DmDevice& operator=(const DmDevice&) = delete;

    bool ok() const { return !device_.empty(); }
    const std::string& why() const { return why_; }
    const std::string& device() const { return device_; }  // "/dev/mapper/lutest-..."

private:
    std::string name_;
    std::string device_;
    std::string why_;
};

// A swap area made on device (mkswap) and switched on until scope end.
class ScopedSwap {
public:
    explicit ScopedSwap(const std::string& device);
    ~ScopedSwap();
    ScopedSwap(const ScopedSwap&) = delete;
    ScopedSwap& operator=(const ScopedSwap&) = delete;

    bool ok() const { return on_; }
    const std::string& why() const { return why_; }

private:
    std::string device_;
    bool on_ = false;
    std::string why_;
};

}  // namespace lutest
