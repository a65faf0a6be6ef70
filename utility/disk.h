#pragma once
// The engine-side view of the machine's disks: OV::Disk, a plain record of
// a whole disk (with its partitions as children), and OV::DisksManager, the
// process-wide face that asks the platform layer for the disks, unmounts
// through it and relays its appeared/disappeared events to observers. The
// platform layer plugs in through OV::DisksPlatform; until it does, there
// are no disks and nothing can be unmounted.

#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <vector>

namespace orvane {

class Disk {
public:
    // Two shared image handles: primary for the card list's larger sizes,
    // secondary drawn at 16 x 16. Either may be empty; each points to an
    // OV::IconHandle (utility/icon_handle.h).
    struct Icon {
        std::shared_ptr<void> primary;
        std::shared_ptr<void> secondary;
    };

    void setSize(uint64_t v) { size_ = v; }
    uint64_t size() const { return size_; }
    void setBlockSize(uint32_t v) { blockSize_ = v; }
    uint32_t blockSize() const { return blockSize_; }
    void setDevicePath(const std::string& v) { devicePath_ = v; }
    std::string devicePath() const { return devicePath_; }
    void setVendor(const std::string& v) { vendor_ = v; }
    const std::string& vendor() const { return vendor_; }
    void setModel(const std::string& v) { model_ = v; }
    const std::string& model() const { return model_; }
    void setName(const std::string& v) { name_ = v; }
    const std::string& name() const { return name_; }
    void setBusType(int v) { busType_ = v; }
    int busType() const { return busType_; }
    void setReadOnly(bool v) { readOnly_ = v; }
    bool isReadOnly() const { return readOnly_; }
    void setRemovable(bool v) { removable_ = v; }
    bool isRemovable() const { return removable_; }
    void setEjectable(bool v) { ejectable_ = v; }
    bool isEjectable() const { return ejectable_; }
    void setIcon(const Icon& v) { icon_ = v; }
    const Icon& icon() const { return icon_; }
    void addChild(const Disk& child) { children_.push_back(child); }
    const std::vector<Disk>& children() const { return children_; }
    void setMounted(bool v) { mounted_ = v; }
    bool isMounted() const { return mounted_; }
    void setMountPoint(const std::string& v) { mountPoint_ = v; }
    const std::string& mountPoint() const { return mountPoint_; }

    // "vendor model", else the name, else "Disk <address>", without leading
    // and trailing blanks, tabs, CR and LF.
    std::string description() const;

private:
    uint64_t size_ = 0;
    uint32_t blockSize_ = 0;
    std::string devicePath_;
    std::string vendor_;
    std::string model_;
    std::string name_;
    int32_t busType_ = 0;
    bool readOnly_ = true;
    bool removable_ = false;
    bool ejectable_ = false;
    Icon icon_;
    std::vector<Disk> children_;
    bool mounted_ = false;
    std::string mountPoint_;
};

class DisksManagerObserver {
public:
    virtual void diskAppeared(const Disk& disk) = 0;
    virtual void diskDisappeared(const Disk& disk) = 0;

protected:
    ~DisksManagerObserver() = default;
};

// What the platform layer provides: the current disks and unmounting.
class DisksPlatform {
public:
    virtual ~DisksPlatform() = default;
    virtual std::vector<Disk> currentDisks() = 0;
    virtual bool unmount(const Disk& disk) = 0;
    // The same, given up (false) once stop answers true: the user stopped
    // the wait. A platform whose wait cannot be stopped just unmounts.
    virtual bool unmountUntilStopped(const Disk& disk, const std::function<bool()>& stop) { return unmount(disk); }
};

class DisksManager {
public:
    DisksManager() = delete;

    // Installs the platform layer; made at most once, on the first call of
    // disks() after a factory was set.
    static void setPlatformFactory(std::unique_ptr<DisksPlatform> (*factory)());
    // Drops the platform layer, so that the next disks() makes it anew from
    // the factory then set (none after setPlatformFactory(nullptr)): the
    // program's teardown and tests. Must not run during an unmount.
    static void resetPlatform();

    static std::vector<Disk> disks();
    // Runs without the manager's mutex, so disk events reach the observers
    // while the platform unmounts.
    static bool unmount(const Disk& disk);
    // The same, given up (false) once stop answers true.
    static bool unmount(const Disk& disk, const std::function<bool()>& stop);
    static void addObserver(DisksManagerObserver* observer);
    // An observer that dies before the process takes itself out first.
    static void removeObserver(DisksManagerObserver* observer);
    // Observers run with the manager's mutex held: they must not call back.
    static void notifyDiskAppeared(const Disk& disk);
    static void notifyDiskDisappeared(const Disk& disk);
};

}  // namespace orvane
