#include "os/device_registry.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sys/stat.h>

#include "os/fs_probe.h"
#include "os/sysfs_block.h"
#include "os/udev_db.h"

namespace os {

const char* const kRegistryNotAnsweringKey = "Not Answering";

namespace {

const unsigned kLoopMajor = 7;

std::string real_path(const std::string& p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

std::string base_name(const std::string& p)
{
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The first line of a sysfs attribute, without surrounding blanks (SCSI
// pads vendor and model); empty when the file is missing.
std::string attribute(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line))
        return std::string();
    size_t first = line.find_first_not_of(" \t\r\n");
    size_t last = line.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string uevent_value(const std::string& dir, const std::string& key)
{
    std::ifstream in(dir + "/uevent");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    return std::string();
}

bool is_ata_port(const std::string& name)
{
    return name.size() > 3 && name.compare(0, 3, "ata") == 0 &&
           std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

RegistryDictionary protocol(const std::string& interconnect, const std::string& location)
{
    return {{"Physical Interconnect", interconnect}, {"Physical Interconnect Location", location}};
}

void put_text(RegistryDictionary& dict, const std::string& key, const std::string& value)
{
    if (!value.empty())
        dict[key] = clean_medium_text(value);
}

std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// What names the content of a whole disk with a partition table.
std::string scheme_content(const std::string& tableType)
{
    if (tableType == "gpt")
        return "GUID_partition_scheme";
    if (tableType == "dos")
        return "FDisk_partition_scheme";
    if (tableType == "mac")
        return "Apple_partition_scheme";
    return tableType + "_partition_scheme";
}

// A device folder along a disk's sysfs path, with what the path above it says.
struct Ancestor {
    std::string id;   // relative to sysfs: "/devices/..."
    std::string dir;  // absolute
    std::string name;
    std::string subsystem;
    std::string devtype;
    bool ataPort = false;
};

}  // namespace

RegistryValue::RegistryValue(RegistryDictionary value)
    : kind_(Kind::Dictionary), dictionary_(std::make_shared<const RegistryDictionary>(std::move(value)))
{
}

const std::string& RegistryValue::string() const
{
    static const std::string empty;
    return kind_ == Kind::String ? string_ : empty;
}

const RegistryDictionary& RegistryValue::dictionary() const
{
    static const RegistryDictionary empty;
    return kind_ == Kind::Dictionary && dictionary_ ? *dictionary_ : empty;
}

const RegistryValue* registry_find(const RegistryDictionary& dict, const std::string& key)
{
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

class RegistryBuilder {
public:
    RegistryBuilder(DeviceRegistry& registry, const SystemRoots& roots, const IdentityReader& reader)
        : reg_(registry), roots_(roots), reader_(reader), sysReal_(real_path(roots.sys))
    {
    }

    void build()
    {
        if (sysReal_.empty())
            return;
        std::vector<BlockDeviceInfo> disks, partitions;
        for (const std::string& name : list_block_devices(roots_.sys)) {
            BlockDeviceInfo info;
            if (!block_device_info(name, info, roots_.sys))
                continue;
            (info.isPartition ? partitions : disks).push_back(info);
            if (info.isPartition)
                hasPartitions_[info.wholeDisk] = true;
        }
        // A partition is read only once its disk answered: a disk that
        // does not answer would hold each of its partitions' reads too.
        std::vector<std::string> unknown;
        std::set<std::string> listed;
        for (const BlockDeviceInfo& d : disks)
            if (isListedDisk(d)) {
                listed.insert(d.name);
                lookUp(d, unknown);
            }
        readIdentities(unknown);
        unknown.clear();
        for (const BlockDeviceInfo& p : partitions)
            if (p.sizeSectors != 0 && listed.count(p.wholeDisk) && !notAnswering_.count(p.wholeDisk))
                lookUp(p, unknown);
        readIdentities(unknown);
        for (const BlockDeviceInfo& d : disks)
            addDisk(d);
        for (const BlockDeviceInfo& p : partitions)
            addPartition(p);
    }

private:
    // An empty card slot or an unbound loop device is no medium.
    static bool isListedDisk(const BlockDeviceInfo& info)
    {
        return info.sizeSectors != 0 && !(info.major == kLoopMajor && info.backingFile.empty());
    }

    // udev's record of the device, else its name joins those to read.
    void lookUp(const BlockDeviceInfo& info, std::vector<std::string>& unknown)
    {
        UdevProperties props;
        if (udev_block_properties(info.major, info.minor, props, roots_.udev))
            identities_[info.name] = std::move(props);
        else
            unknown.push_back(info.name);
    }

    void readIdentities(const std::vector<std::string>& names)
    {
        if (names.empty() || !reader_)
            return;
        std::map<std::string, DeviceIdentity> answers = reader_(names);
        for (auto& [name, id] : answers) {
            if (id.answer == DeviceIdentity::Answer::NoAnswer)
                notAnswering_.insert(name);
            else if (id.answer == DeviceIdentity::Answer::Read)
                identities_[name] = std::move(id.properties);
        }
    }

    UdevProperties identity(const BlockDeviceInfo& info) const
    {
        auto it = identities_.find(info.name);
        return it == identities_.end() ? UdevProperties() : it->second;
    }

    RegistryEntry& add(RegistryEntry entry)
    {
        auto found = reg_.byId_.find(entry.id);
        if (found != reg_.byId_.end())
            return reg_.entries_[found->second];
        reg_.byId_[entry.id] = reg_.entries_.size();
        reg_.entries_.push_back(std::move(entry));
        return reg_.entries_.back();
    }

    // The device folders from /devices down to (not including) the disk.
    std::vector<Ancestor> ancestors(const std::string& diskPath) const
    {
        std::vector<Ancestor> out;
        size_t pos = std::string("/devices").size();
        while ((pos = diskPath.find('/', pos + 1)) != std::string::npos) {
            Ancestor a;
            a.id = diskPath.substr(0, pos);
            a.dir = sysReal_ + a.id;
            a.name = base_name(a.id);
            std::string subsystemDir = real_path(a.dir + "/subsystem");
            a.subsystem = subsystemDir.empty() ? std::string() : base_name(subsystemDir);
            a.devtype = uevent_value(a.dir, "DEVTYPE");
            a.ataPort = is_ata_port(a.name);
            // Folders that are no device (class groups such as "block" or
            // "nvme", "virtual") carry neither a subsystem nor a uevent file.
            if (!a.subsystem.empty() || a.ataPort || exists(a.dir + "/uevent"))
                out.push_back(std::move(a));
        }
        return out;
    }

    static std::string class_name(const Ancestor& a)
    {
        if (a.subsystem == "usb") {
            bool interface = a.devtype.empty() ? a.name.find(':') != std::string::npos : a.devtype == "usb_interface";
            return interface ? "IOUSBInterface" : "IOUSBDevice";
        }
        if (a.subsystem == "scsi") {
            if (a.name.compare(0, 4, "host") == 0)
                return "IOSCSIHost";
            if (a.name.compare(0, 6, "target") == 0)
                return "IOSCSITarget";
            return "IOSCSIDevice";
        }
        if (a.subsystem == "mmc_host")
            return "IOSDHost";
        if (a.subsystem == "mmc")
            return "IOSDCard";
        if (a.subsystem == "nvme")
            return "IONVMeController";
        if (a.subsystem == "pci")
            return "IOPCIDevice";
        if (a.ataPort)
            return "IOATAPort";
        return "IOService";
    }

    // Adds the chain above a disk; answers the id of its lowest entry and
    // what the chain tells of the drive.
    std::string addAncestors(const std::vector<Ancestor>& chain, bool& onUsb, bool& smartCapable)
    {
        onUsb = false;
        bool onAta = false, onNvme = false, onSas = false;
        std::string parent;
        for (size_t i = 0; i < chain.size(); ++i) {
            const Ancestor& a = chain[i];
            RegistryEntry e;
            e.id = a.id;
            e.className = class_name(a);
            e.name = a.name;
            e.parentId = parent;
            if (e.className == "IOUSBDevice") {
                // The walk stops at the nearest USB device: the reader, not its hub.
                e.properties["Protocol Characteristics"] = protocol("USB", "External");
                put_text(e.properties, "USB Serial Number", attribute(a.dir + "/serial"));
                put_text(e.properties, "USB Product Name", attribute(a.dir + "/product"));
                onUsb = true;
            } else if (e.className == "IOSDHost") {
                e.properties["Protocol Characteristics"] = protocol("Secure Digital", onUsb ? "External" : "Internal");
                RegistryDictionary card;
                if (i + 1 < chain.size() && chain[i + 1].subsystem == "mmc") {
                    const std::string& dir = chain[i + 1].dir;
                    put_text(card, "Product Name", attribute(dir + "/name"));
                    put_text(card, "Serial Number", attribute(dir + "/serial"));
                    put_text(card, "Card Type", attribute(dir + "/type"));
                    put_text(card, "Manufacturer ID", attribute(dir + "/manfid"));
                    put_text(card, "OEM ID", attribute(dir + "/oemid"));
                    put_text(card, "Manufacturing Date", attribute(dir + "/date"));
                }
                e.properties["Card Characteristics"] = std::move(card);
            } else if (e.className == "IOATAPort") {
                e.properties["Protocol Characteristics"] = protocol("SATA", "Internal");
                onAta = true;
            } else if (e.className == "IONVMeController") {
                e.properties["Protocol Characteristics"] = protocol("PCI", "Internal");
                onNvme = true;
            } else if (e.className == "IOSCSIHost" && !onUsb && !onAta) {
                e.properties["Protocol Characteristics"] = protocol("SAS", "Internal");
                onSas = true;
            }
            parent = add(std::move(e)).id;
        }
        smartCapable = (onAta || onNvme || onSas) && !onUsb;
        return parent;
    }

    void addDisk(const BlockDeviceInfo& info)
    {
        const bool loop = info.major == kLoopMajor;
        if (!isListedDisk(info))
            return;
        std::string path = block_sysfs_path(info.name, roots_.sys);
        if (path.empty())
            return;
        const std::string dir = sysReal_ + path;
        UdevProperties props = identity(info);

        bool onUsb = false, smartCapable = false;
        std::string top = addAncestors(ancestors(path), onUsb, smartCapable);

        // The drive, seen from the disk's "device" link (SCSI device, MMC
        // card or NVMe controller).
        const std::string device = real_path(dir + "/device");
        std::string vendor, model, serial;
        if (!device.empty()) {
            vendor = attribute(device + "/vendor");
            model = attribute(device + "/model");
            if (model.empty())
                model = attribute(device + "/name");
            serial = attribute(device + "/serial");
        }
        // Behind USB the serial number is the USB device's; udev's would be
        // the same, and the reader's entry already carries it.
        if (serial.empty() && !onUsb)
            serial = udev_value(props, "ID_SERIAL_SHORT");

        RegistryEntry driver;
        driver.id = path + "#driver";
        driver.className = "IOBlockStorageDriver";
        driver.name = "IOBlockStorageDriver";
        driver.parentId = top;
        RegistryDictionary characteristics;
        put_text(characteristics, "Vendor Name", vendor);
        put_text(characteristics, "Product Name", model);
        put_text(characteristics, "Serial Number", serial);
        std::string rotational = attribute(dir + "/queue/rotational");
        if (!rotational.empty())
            characteristics["Medium Type"] = rotational == "0" ? "Solid State" : "Rotational";
        if (!characteristics.empty())
            driver.properties["Device Characteristics"] = std::move(characteristics);
        if (smartCapable)
            driver.properties["SMART Capable"] = true;
        if (loop) {
            RegistryDictionary pc = protocol("Virtual Interface", "File");
            pc["Virtual Interface Location Path"] = info.backingFile;
            driver.properties["Protocol Characteristics"] = std::move(pc);
        }
        std::string driverId = add(std::move(driver)).id;

        RegistryEntry media;
        media.id = path;
        media.className = "IOMedia";
        std::string label = vendor.empty() ? model : model.empty() ? vendor : vendor + " " + model;
        media.name = label.empty() ? info.name : clean_medium_text(label);
        media.parentId = driverId;
        RegistryDictionary& p = media.properties;
        fillCommon(p, info);
        p["Whole"] = true;
        p["Leaf"] = !hasPartitions_[info.name] && info.holders.empty();
        p["Ejectable"] = info.removable || loop || disk_on_usb_or_mmc(info.name, roots_.sys);
        std::string table = udev_value(props, "ID_PART_TABLE_TYPE");
        // Without a partition table the disk's content is left open: the
        // probe tells whether a file system fills it.
        std::string content = table.empty() ? std::string() : scheme_content(table);
        p["Content"] = content;
        p["Content Hint"] = content;
        if (notAnswering_.count(info.name))
            p[kRegistryNotAnsweringKey] = true;
        addMedia(std::move(media), info.name);
    }

    void addPartition(const BlockDeviceInfo& info)
    {
        auto disk = reg_.byBSDName_.find(info.wholeDisk);
        if (disk == reg_.byBSDName_.end() || info.sizeSectors == 0)
            return;
        const std::string diskId = reg_.entries_[disk->second].id;
        std::string path = block_sysfs_path(info.name, roots_.sys);
        if (path.empty())
            return;
        UdevProperties props = identity(info);
        std::string type = udev_value(props, "ID_PART_ENTRY_TYPE");
        std::string scheme = udev_value(props, "ID_PART_ENTRY_SCHEME");
        if (isExtendedContainer(info, type, scheme))
            return;

        RegistryEntry media;
        media.id = path;
        media.className = "IOMedia";
        std::string label = clean_medium_text(udev_decode(udev_value(props, "ID_PART_ENTRY_NAME")));
        media.name = label.empty() ? info.name : label;
        media.parentId = diskId;
        RegistryDictionary& p = media.properties;
        fillCommon(p, info);
        p["Whole"] = false;
        p["Leaf"] = info.holders.empty();
        const RegistryValue* ejectable = registry_find(reg_.entries_[disk->second].properties, "Ejectable");
        p["Ejectable"] = ejectable && ejectable->boolean();
        std::string content = scheme == "gpt" ? upper(type) : type;
        p["Content"] = content;
        p["Content Hint"] = content;
        std::string uuid = udev_value(props, "ID_PART_ENTRY_UUID");
        if (!uuid.empty())
            p["UUID"] = upper(clean_medium_text(uuid));
        if (notAnswering_.count(info.wholeDisk) || notAnswering_.count(info.name))
            p[kRegistryNotAnsweringKey] = true;
        addMedia(std::move(media), info.name);
    }

    // An MBR extended partition only holds the chain of logical ones; the
    // kernel shows it one or two sectors long.
    bool isExtendedContainer(const BlockDeviceInfo& info, const std::string& type, const std::string& scheme) const
    {
        if (!type.empty())
            return (scheme.empty() || scheme == "dos") && (type == "0x5" || type == "0xf" || type == "0x85");
        if (info.partitionNumber > 4)
            return false;
        uint64_t blockSize = block_logical_block_size(info.name, roots_.sys);
        return info.sizeSectors * 512 <= std::max<uint64_t>(1024, blockSize);
    }

    void fillCommon(RegistryDictionary& p, const BlockDeviceInfo& info)
    {
        p["BSD Name"] = info.name;
        // sysfs counts 512-byte units whatever the device's block size.
        p["Size"] = static_cast<uint64_t>(info.sizeSectors * 512);
        p["Preferred Block Size"] = static_cast<uint64_t>(block_logical_block_size(info.name, roots_.sys));
        p["Writable"] = !info.readOnly;
        p["Removable"] = info.removable;
    }

    void addMedia(RegistryEntry entry, const std::string& bsdName)
    {
        std::string id = entry.id;
        add(std::move(entry));
        reg_.byBSDName_[bsdName] = reg_.byId_[id];
    }

    DeviceRegistry& reg_;
    const SystemRoots& roots_;
    const IdentityReader& reader_;
    std::string sysReal_;
    std::map<std::string, bool> hasPartitions_;
    std::map<std::string, UdevProperties> identities_;
    std::set<std::string> notAnswering_;
};

DeviceRegistry DeviceRegistry::read(const SystemRoots& roots, const IdentityReader& reader)
{
    DeviceRegistry registry;
    RegistryBuilder(registry, roots, reader).build();
    return registry;
}

DeviceRegistry DeviceRegistry::fromEntries(std::vector<RegistryEntry> entries)
{
    DeviceRegistry reg;
    for (RegistryEntry& e : entries) {
        if (reg.byId_.count(e.id))
            continue;
        size_t index = reg.entries_.size();
        reg.byId_[e.id] = index;
        if (e.className == "IOMedia")
            if (const RegistryValue* name = registry_find(e.properties, "BSD Name"))
                reg.byBSDName_[name->string()] = index;
        reg.entries_.push_back(std::move(e));
    }
    return reg;
}

std::vector<const RegistryEntry*> DeviceRegistry::media() const
{
    std::vector<const RegistryEntry*> out;
    for (const auto& [name, index] : byBSDName_)
        out.push_back(&entries_[index]);
    return out;
}

const RegistryEntry* DeviceRegistry::mediaWithBSDName(const std::string& bsdName) const
{
    auto it = byBSDName_.find(bsdName);
    return it == byBSDName_.end() ? nullptr : &entries_[it->second];
}

const RegistryEntry* DeviceRegistry::find(const std::string& id) const
{
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : &entries_[it->second];
}

const RegistryEntry* DeviceRegistry::parent(const RegistryEntry& entry) const
{
    return entry.parentId.empty() ? nullptr : find(entry.parentId);
}

std::vector<const RegistryEntry*> DeviceRegistry::children(const RegistryEntry& entry) const
{
    std::vector<const RegistryEntry*> out;
    for (const RegistryEntry& e : entries_)
        if (e.parentId == entry.id)
            out.push_back(&e);
    return out;
}

const RegistryEntry* DeviceRegistry::ancestor(const RegistryEntry& entry, const std::string& className,
                                              int maxLevels) const
{
    const RegistryEntry* e = parent(entry);
    for (int level = 0; e && level < maxLevels; ++level, e = parent(*e))
        if (e->className == className)
            return e;
    return nullptr;
}

}  // namespace os
