/*
 * Builds folders, small text files and symbolic links on disk that imitate the block-device part
 * of sysfs. Each kind of device picks its own folder, then add_block() writes what all of them
 * share and links the folder under class/block and dev/block. Later calls know a device only by
 * name and find its folder through the class/block link, so a disk must be added before its
 * partitions, and lower devices before what is stacked on them.
 */
#include "fake_sysfs.h"

#include <filesystem>
#include <stdexcept>
#include <stdlib.h>

#include "test_support.h"

namespace fs = std::filesystem;

namespace lutest {

namespace {

// Major 8 and minor 1 give "8:1", which serves both as the content of the dev file and as the link
// name under dev/block.
std::string devnum(unsigned major, unsigned minor)
{
    return std::to_string(major) + ":" + std::to_string(minor);
}

}  // namespace

FakeSysfs::FakeSysfs()
{
    // A writable array, since mkdtemp puts the chosen name in place of the X characters.
    char tmpl[] = "/tmp/lu-sys-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    own_ = true;
    fs::create_directories(root_ + "/class/block");
    fs::create_directories(root_ + "/dev/block");
}

FakeSysfs::FakeSysfs(const std::string& root) : root_(root)
{
    fs::create_directories(root_ + "/class/block");
    fs::create_directories(root_ + "/dev/block");
}

FakeSysfs::~FakeSysfs()
{
    if (own_) {
        // With an error code, remove_all reports a failed removal without throwing, which a
        // destructor must not do.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
}

void FakeSysfs::subsystem(const std::string& dir, const std::string& target)
{
    fs::create_directories(dir);
    fs::create_directories(root_ + "/" + target);
    // When dir already has a subsystem link, the error lands in ec and the old link stays.
    std::error_code ec;
    fs::create_symlink(root_ + "/" + target, dir + "/subsystem", ec);
}

// Makes the chain of parent folders for one host and returns the folder the disk goes into. The
// first SATA host, number 0, ends in ata0/host0/target0:0:0/0:0:0:0/block.
std::string FakeSysfs::host_path(Host host)
{
    // One counter serves every kind of host, so two disks never share a parent folder.
    const int n = hosts_++;
    const std::string pci = root_ + "/devices/pci0000:00";
    const std::string num = std::to_string(n);
    const std::string scsi = "host" + num + "/target" + num + ":0:0/" + num + ":0:0:0";
    std::string dir;
    switch (host) {
    case Host::Sata: {
        std::string port = pci + "/0000:00:17.0/ata" + num;
        dir = port + "/" + scsi;
        subsystem(port + "/host" + num, "bus/scsi");
        subsystem(dir, "bus/scsi");
        return dir + "/block";
    }
    // Host number 1 gives usb1/1-1/1-1:1.0: bus, device and interface, each with its own subsystem
    // link, and the SCSI folders below the interface.
    case Host::Usb: {
        std::string bus = pci + "/0000:00:14.0/usb" + num;
        std::string dev = bus + "/" + num + "-1";
        std::string intf = dev + "/" + num + "-1:1.0";
        subsystem(bus, "bus/usb");
        subsystem(dev, "bus/usb");
        subsystem(intf, "bus/usb");
        dir = intf + "/" + scsi;
        subsystem(intf + "/host" + num, "bus/scsi");
        subsystem(dir, "bus/scsi");
        return dir + "/block";
    }
    case Host::Mmc: {
        std::string mmcHost = pci + "/0000:00:1e." + num + "/mmc_host/mmc" + num;
        std::string card = mmcHost + "/mmc" + num + ":0001";
        subsystem(mmcHost, "class/mmc_host");
        subsystem(card, "bus/mmc");
        return card + "/block";
    }
    case Host::Nvme: {
        // NVMe namespaces sit right inside their controller's folder.
        std::string ctrl = pci + "/0000:00:1d." + num + "/0000:0" + num + ":00.0/nvme/nvme" + num;
        subsystem(ctrl, "class/nvme");
        // The path does not end in "block" as the others do; add_disk() uses that to choose the
        // target of the "device" link.
        return ctrl;
    }
    }
    return dir;
}

void FakeSysfs::add_block(const std::string& dir, const std::string& name, unsigned major, unsigned minor,
                          uint64_t sizeSectors)
{
    // This also creates dir itself, which the files below need. add_holder() relies on the holders
    // folder being there.
    fs::create_directories(dir + "/holders");
    subsystem(dir, "class/block");
    write_file(dir + "/dev", devnum(major, minor) + "\n");
    write_file(dir + "/size", std::to_string(sizeSectors) + "\n");
    write_file(dir + "/ro", "0\n");
    // Without an error code these calls throw when the link exists, so a second device with the
    // same name or number is an error.
    fs::create_symlink(dir, root_ + "/class/block/" + name);
    fs::create_symlink(dir, root_ + "/dev/block/" + devnum(major, minor));
}

std::string FakeSysfs::add_disk(const std::string& name, unsigned major, unsigned minor, Host host, bool removable,
                                uint64_t sizeSectors)
{
    const std::string parent = host_path(host);
    std::string dir = parent + "/" + name;
    add_block(dir, name, major, minor, sizeSectors);
    write_file(dir + "/removable", removable ? "1\n" : "0\n");
    // "device" leads to the SCSI device, MMC card or NVMe controller,
    // where model and vendor live.
    fs::path device = fs::path(parent).filename() == "block" ? fs::path(parent).parent_path() : fs::path(parent);
    // For SATA the link goes from .../0:0:0:0/block/sda to .../0:0:0:0, for NVMe to the controller
    // folder. An attribute such as "device/model" is written through it.
    fs::create_symlink(device, dir + "/device");
    return dir;
}

// The partition gets no removable file and no device link; those exist only in the folder of the
// disk around it.
std::string FakeSysfs::add_partition(const std::string& disk, const std::string& name, int number, unsigned major,
                                     unsigned minor, uint64_t startSector, uint64_t sizeSectors)
{
    std::string dir = device_dir(disk) + "/" + name;
    add_block(dir, name, major, minor, sizeSectors);
    write_file(dir + "/partition", std::to_string(number) + "\n");
    write_file(dir + "/start", std::to_string(startSector) + "\n");
    return dir;
}

std::string FakeSysfs::add_loop(const std::string& name, unsigned minor, const std::string& backingFile,
                                uint64_t sizeSectors)
{
    std::string dir = root_ + "/devices/virtual/block/" + name;
    add_block(dir, name, 7, minor, sizeSectors);
    write_file(dir + "/removable", "0\n");
    // An unbound loop device has no loop folder at all, rather than an empty backing_file.
    if (!backingFile.empty()) {
        fs::create_directories(dir + "/loop");
        write_file(dir + "/loop/backing_file", backingFile + "\n");
    }
    return dir;
}

std::string FakeSysfs::add_stacked(const std::string& name, unsigned major, unsigned minor,
                                   const std::vector<std::string>& lowers)
{
    std::string dir = root_ + "/devices/virtual/block/" + name;
    // The device must be registered before add_holder() runs, which looks it up by name. Its size
    // is fixed at 2048 sectors, 1 MiB.
    add_block(dir, name, major, minor, 2048);
    write_file(dir + "/removable", "0\n");
    fs::create_directories(dir + "/slaves");
    for (const std::string& lower : lowers)
        add_holder(lower, name);
    return dir;
}

// Links both ways: with sdb1 held by dm-0, sdb1/holders/dm-0 and dm-0/slaves/sdb1 appear. Both
// devices must exist already; repeating a pair changes nothing.
void FakeSysfs::add_holder(const std::string& device, const std::string& holder)
{
    std::string lowerDir = device_dir(device);
    std::string upperDir = device_dir(holder);
    std::error_code ec;
    fs::create_directories(upperDir + "/slaves");
    fs::create_symlink(upperDir, lowerDir + "/holders/" + holder, ec);
    fs::create_symlink(lowerDir, upperDir + "/slaves/" + device, ec);
}

void FakeSysfs::set_removable(const std::string& disk, bool removable)
{
    write_file(device_dir(disk) + "/removable", removable ? "1\n" : "0\n");
}

void FakeSysfs::set_attribute(const std::string& device, const std::string& relPath, const std::string& value)
{
    // relPath must be relative: joining an absolute path would drop the device folder and write
    // outside the tree.
    fs::path file = fs::path(device_dir(device)) / relPath;
    fs::create_directories(file.parent_path());
    write_file(file.string(), value + "\n");
}

// Returns the link's target as it was stored, without following it further, and throws for a name
// that was never added.
std::string FakeSysfs::device_dir(const std::string& name) const
{
    std::error_code ec;
    fs::path dir = fs::read_symlink(root_ + "/class/block/" + name, ec);
    if (ec)
        throw std::runtime_error("fake sysfs has no device " + name);
    return dir.string();
}

}  // namespace lutest
