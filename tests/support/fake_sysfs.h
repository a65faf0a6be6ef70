#pragma once
// A fake sysfs tree for tests of the block-device layer, laid out as the
// kernel does: device folders under devices/ (behind a SATA, USB, MMC or
// NVMe host, or virtual for loop and dm devices), partitions inside their
// disk's folder, "subsystem" links on the bus devices, and the
// class/block/<name> and dev/block/MAJ:MIN links pointing at them.

#include <cstdint>
#include <string>
#include <vector>

namespace lutest {

enum class Host { Sata, Usb, Mmc, Nvme };

class FakeSysfs {
public:
    // In a fresh folder of its own, removed at scope end.
    FakeSysfs();
    // In the given folder (created when missing), left in place.
    explicit FakeSysfs(const std::string& root);
    ~FakeSysfs();
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    const std::string& root() const { return root_; }

    // A whole disk behind its own host of that kind. Returns its folder.
    std::string add_disk(const std::string& name, unsigned major, unsigned minor, Host host = Host::Sata,
                         bool removable = false, uint64_t sizeSectors = 2048);
    // A partition inside the disk's folder.
    std::string add_partition(const std::string& disk, const std::string& name, int number, unsigned major,
                              unsigned minor, uint64_t startSector = 2048, uint64_t sizeSectors = 1024);
    // A loop device (major 7); an empty backing file leaves it unbound.
    std::string add_loop(const std::string& name, unsigned minor, const std::string& backingFile,
                         uint64_t sizeSectors = 2048);
    // A virtual device (dm-N with major 253, mdN with major 9) built on
    // the given devices: their holders/ list it, its slaves/ lists them.
    std::string add_stacked(const std::string& name, unsigned major, unsigned minor,
                            const std::vector<std::string>& lowers);
    void add_holder(const std::string& device, const std::string& holder);

    void set_removable(const std::string& disk, bool removable);
    // Any file below a device's folder, e.g. ("sdb", "device/model", "Reader").
    void set_attribute(const std::string& device, const std::string& relPath, const std::string& value);
    // The device's real folder (what class/block/<name> points at).
    std::string device_dir(const std::string& name) const;

private:
    std::string host_path(Host host);
    void add_block(const std::string& dir, const std::string& name, unsigned major, unsigned minor,
                   uint64_t sizeSectors);
    void subsystem(const std::string& dir, const std::string& target);

    std::string root_;
    bool own_ = false;
    int hosts_ = 0;
};

}  // namespace lutest
