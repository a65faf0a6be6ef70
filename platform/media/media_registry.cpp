// How a medium takes its attributes from the registry (its own properties
// and a walk up the entries above it), from the mount table and from udev's
// view of the device (private, claimed, volume UUID).
#include <algorithm>
#include <cstdio>
#include <set>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include "os/sysfs_block.h"
#include "os/udev_db.h"
#include "platform/media/media.h"
#include "platform/media/media_internal.h"
#include "platform/media/media_tables.h"

namespace orvane {

namespace {

// Gathers registry, mount and udev facts into locals, then publishes them as the flags, sizes and
// names a medium keeps under lock_. updateProperties stores the entry's dictionary and settles the
// content flags; updateAttributesFromIOService reads those flags, above all Whole and RAIDSet, to
// choose between copying from a parent medium and climbing the registry, so the properties must be
// applied first. setIsMounted lays the mount's figures over this state and, on unmount, restores
// the size from the stored dictionary. Notifications, calls into other media and the release of
// old references happen after the lock is given up.
const std::set<std::string> kNonVolumeTypes = {
    "024DEE41-33E7-11D3-9D69-0008C781F39F", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
    "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "8DA63339-0007-60C0-C436-083AC8230908",
    "4A6F7572-6E61-11AA-AA11-00306543ECAC", "52414944-0000-11AA-AA11-00306543ECAC",
    "52414944-5F4F-11AA-AA11-00306543ECAC", "426F6F74-0000-11AA-AA11-00306543ECAC",
    "53746F72-6167-11AA-AA11-00306543ECAC", "7C3457EF-0000-11AA-AA11-00306543ECAC",
    "B6FA30DA-92D2-4A9A-96F1-871EC6486200", "2E313465-19B9-463F-8126-8A7993773801",
    "FA709C7E-65B1-4593-BFD5-E71D61DE9B02",
};
// Matched with case anywhere in a content name: "Apple_partition_map" is caught by "partition",
// while "Apple_HFS" holds none of these and stays mountable.
const char* const kNonVolumeFragments[] = {"partition", "Boot", "Driver", "Patches", "CD_DA",
                                           "Apple_Boot", "Apple_RAID", "Apple_Boot_RAID"};
// Compared as whole strings, so GUID and name forms are both listed. The last GUID is in
// kSoftRAIDTypes too, so such a partition gets both RAIDMemberBit and SoftRAID.
const std::set<std::string> kRAIDMemberTypes = {
    "52414944-0000-11AA-AA11-00306543ECAC", "52414944-5F4F-11AA-AA11-00306543ECAC", "Apple_RAID",
    "Apple_Boot_RAID", "FA709C7E-65B1-4593-BFD5-E71D61DE9B02",
};
// Each of these is in kNonVolumeTypes as well, so a partition of such a type also ends up
// NotMountable.
const std::set<std::string> kSoftRAIDTypes = {
    "B6FA30DA-92D2-4A9A-96F1-871EC6486200", "2E313465-19B9-463F-8126-8A7993773801",
    "FA709C7E-65B1-4593-BFD5-E71D61DE9B02",
};

const os::RegistryValue* find(const os::RegistryDictionary& d, const char* key) { return os::registry_find(d, key); }

// A missing key and a value of another kind both read as an empty string; callers that must tell
// them apart test find() first.
std::string text(const os::RegistryDictionary& d, const char* key)
{
    const os::RegistryValue* v = find(d, key);
    return v && v->kind() == os::RegistryValue::Kind::String ? v->string() : std::string();
}

bool flag(const os::RegistryDictionary& d, const char* key)
{
    const os::RegistryValue* v = find(d, key);
    return v && v->boolean();
}

bool hasNonVolumeFragment(const std::string& s)
{
    for (const char* f : kNonVolumeFragments)
        if (s.find(f) != std::string::npos)
            return true;
    return false;
}

}  // namespace

// The udev record is looked up by device number, so sysfs is asked for major and minor first. A
// device sysfs does not know gives false before udev is consulted. Without a controller the
// default roots are used.
bool Media::udevProperties(std::map<std::string, std::string>& out)
{
    auto c = controller();
    os::SystemRoots roots = c ? c->environment().roots : os::SystemRoots();
    os::BlockDeviceInfo info;
    if (!os::block_device_info(bsdName_, info, roots.sys))
        return false;
    return os::udev_block_properties(info.major, info.minor, out, roots.udev);
}

// ---- Properties ----

void Media::updateProperties(const os::RegistryDictionary& properties)
{
    // Device-mapper and md devices are the logical volumes of this system;
    // what they are shows in udev's record, read before the lock is taken.
    bool mdSet = bsdName_.rfind("md", 0) == 0;
    bool dmVolume = bsdName_.rfind("dm-", 0) == 0;
    std::string lvUUID;
    bool encrypted = false;
    if (mdSet || dmVolume) {
        std::map<std::string, std::string> udev;
        udevProperties(udev);
        lvUUID = os::udev_value(udev, mdSet ? "MD_UUID" : "DM_UUID");
        // Device-mapper UUIDs begin with the subsystem that made the mapping, so "CRYPT-LUKS2-..."
        // marks an encrypted volume and "LVM-..." does not.
        encrypted = dmVolume && lvUUID.rfind("CRYPT-", 0) == 0;
    }

    // Declared outside the locked stretch so that the service moved into it below is released when
    // the method returns, after the unlock.
    IOService releasedService;
    lock_.lock(true);
    // The whole dictionary is kept because later steps read it again: setIsMounted takes "Size"
    // from it on unmount, and the registry walk takes the optical "Type".
    media_ = properties;
    const os::RegistryValue* sizeValue = find(properties, "Size");
    size_ = sizeValue ? sizeValue->number() : 0;
    const os::RegistryValue* blockValue = find(properties, "Preferred Block Size");
    devBlockSize_ = blockValue ? static_cast<uint32_t>(blockValue->number()) : 0;
    opticalType_ = OpticalNone;

    uint64_t a = attributeFlags_;
    // Only flags worked out afresh below are cleared here; Mounted, Hidden and others set
    // elsewhere survive a repeated call.
    a &= ~(MediaWritable | Ejectable | Whole | Leaf | NotMountable | NoContent);
    if (flag(properties, "Ejectable"))
        a |= Ejectable;
    if (flag(properties, "Writable"))
        a |= MediaWritable;
    if (flag(properties, "Whole"))
        a |= Whole;
    if (flag(properties, "Leaf"))
        a |= Leaf;

    const os::RegistryValue* contentValue = find(properties, "Content");
    const os::RegistryValue* hintValue = find(properties, "Content Hint");
    std::string content = contentValue ? contentValue->string() : std::string();
    std::string hint = hintValue ? hintValue->string() : std::string();
    // Content decides first. A missing key counts as not mountable, unlike a key that is present
    // but blank, which goes on to the hint.
    if (!contentValue || kNonVolumeTypes.count(content) || hasNonVolumeFragment(content)) {
        a |= NotMountable;
    } else if (content.empty()) {
        // With both texts present and blank nothing is declared about the medium, so it stays
        // mountable only if fsType_ already holds a known file system.
        if (hintValue && hint.empty()) {
            a |= NoContent;
            if (fsType_ >= FSUnknown)
                a |= NotMountable;
        } else if (!hintValue || kNonVolumeTypes.count(hint) || hint.find("partition") != std::string::npos) {
            // A blank Content leaves the decision to the hint, by a narrower test: of the
            // fragments only "partition" is looked for, so "Apple_Boot" sets the flag as Content
            // but not as a hint.
            a |= NotMountable;
        }
    }
    // The type tests below use one text: Content when it says something, otherwise the hint.
    std::string effective = content.empty() ? hint : content;

    // Both store flags require NotMountable, so this must come after the decision above.
    a &= ~(CSPhysical | APFSStore);
    if ((a & NotMountable) && effective == "53746F72-6167-11AA-AA11-00306543ECAC")
        a |= CSPhysical;
    if ((a & NotMountable) && effective == "7C3457EF-0000-11AA-AA11-00306543ECAC")
        a |= APFSStore;

    if (effective == "41504653-0000-11AA-AA11-00306543ECAC") {
        // The partition type alone fixes the file system here, before any mount or probe has
        // reported one.
        a |= APFSVolume;
        fsType_ = FSAPFS;
    } else {
        a &= ~APFSVolume;
        // Only the type set by the branch above is undone; a file system learned from a mount is
        // kept.
        if (fsType_ == FSAPFS)
            fsType_ = FSUnknown;
    }

    a = kRAIDMemberTypes.count(effective) ? (a | RAIDMemberBit) : (a & ~RAIDMemberBit);
    a = kSoftRAIDTypes.count(effective) ? (a | SoftRAID) : (a & ~SoftRAID);

    const os::RegistryValue* raid = find(properties, "RAID");
    std::string uuidText = text(properties, "UUID");
    // Either a positive "RAID" number or an md name makes a set: md0 qualifies without the
    // property and then takes MD_UUID if the dictionary has no "UUID".
    if ((raid && raid->number() > 0) || mdSet) {
        a |= RAIDSet;
        // The registry's own UUID wins over udev's. If neither is known, an earlier "raiduuid"
        // stays in place.
        if (!uuidText.empty())
            values_["raiduuid"] = uuidText;
        else if (!lvUUID.empty())
            values_["raiduuid"] = lvUUID;
        if (find(properties, "SoftRAID Volume ID"))
            a |= SoftRAID;
    } else if (flag(properties, "CoreStorage") || dmVolume) {
        // Device-mapper volumes share this flag with CoreStorage ones, so isFileVault2Volume and
        // isPossibleOSXFusionDrive answer for both.
        a |= CSLogical;
        if (!uuidText.empty())
            values_["raiduuid"] = uuidText;
        else if (!lvUUID.empty())
            values_["raiduuid"] = lvUUID;
        if (find(properties, "CoreStorage LVG UUID"))
            values_["com.apple.corestorage.lvg.uuid"] = text(properties, "CoreStorage LVG UUID");
        // The presence of the key is what counts, its value is not read; for device-mapper the
        // CRYPT- prefix found earlier has the same effect.
        if (find(properties, "CoreStorage Encrypted") || encrypted)
            a |= CSEncrypted;
    } else {
        a &= ~RAIDSet;
        values_.erase("raiduuid");
    }
    attributeFlags_ = a;

    // An empty text does not overwrite uuid_, so an identifier cached earlier by uuidString
    // survives a refresh without one.
    if (!uuidText.empty())
        uuid_ = uuidText;
    releasedService = std::move(smartService_);
    smartService_ = IOService();
    lock_.unlock();
}

// ---- Registry lookups ----

IOService Media::copyIOService() { return copyIOServiceForBSDName(bsdName_.c_str()); }

// A null name throws, while a missing controller or registry yields an empty service. The result
// carries the registry beside the entry, so later steps upward stay in the same snapshot.
IOService Media::copyIOServiceForBSDName(const char* bsdName)
{
    if (!bsdName)
        throw std::runtime_error("NULL!");
    auto c = mediaController();
    if (!c)
        return {};
    std::shared_ptr<const os::DeviceRegistry> reg = c->registry();
    if (!reg)
        return {};
    return {reg, reg->mediaWithBSDName(bsdName)};
}

// Searches the registry the service came from, not the controller's current one, so that both
// entries belong together. An empty service passes through as empty.
IOService Media::copyParentForIOService(const IOService& service, const std::string& className)
{
    if (!service)
        return {};
    return {service.registry, service.registry->ancestor(*service.entry, className, 10)};
}

IOService Media::copyIOStatisticsProvider() { return copyParentForIOService(copyIOService(), "IOBlockStorageDriver"); }

// ---- Registry walk ----

bool Media::updateAttributesFromIOService(const IOService& service)
{
    if (!service)
        return false;
    std::string serviceName = service.entry->name.empty() ? "UNKNOWN" : service.entry->name;
    // One snapshot steers the whole method, so Whole and RAIDSet must already have been set by
    // updateProperties.
    uint64_t attrs = attributes();
    auto c = controller();

    MediaPtr parentMedia;
    // A partition looks for the medium above it, as sda1 finds sda. If the controller does not
    // have that medium yet it is created here, so partitions may be discovered before their disk.
    if (!(attrs & Whole)) {
        IOService p = copyParentForIOService(service, "IOMedia");
        if (p && c) {
            std::string parentName = text(p.properties(), "BSD Name");
            if (!parentName.empty()) {
                parentMedia = c->mediaWithBSDName(parentName);
                if (!parentMedia)
                    parentMedia = c->createMediaWithIOService(p, p.properties());
            }
        }
    }

    // The low three bits hold the location and the rest the bus, hence the masks 7 and ~7 below.
    // The walk may fill the two halves from different entries.
    uint32_t transport = BusUnknown;
    std::optional<std::string> preferred, vendor, model, serial;
    std::string virtualLocation;
    bool solid = false, mediumTypeReported = false;
    uint32_t parentOptical = OpticalNone;
    int opticalKind = 0;  // 0 none, 1 CD, 2 DVD, 3 Blu-ray
    uint64_t collected = 0;

    // The order of the cases matters: a RAID set gets a fixed transport even when a parent was
    // found, a medium with a parent copies from it, and only what is left climbs the registry.
    if (attrs & RAIDSet) {
        transport = BusRAID | LocVirtual;
    } else if (parentMedia) {
        transport = parentMedia->ioTransport_.load();
        parentOptical = parentMedia->opticalMediaType();
        // The optical types are grouped by range: a parent type of 5 fails the first test, passes
        // the second and gives kind 2. Values above 11 leave the kind at 0.
        if (parentOptical <= 2)
            opticalKind = 1;
        else if (parentOptical <= 8)
            opticalKind = 2;
        else if (parentOptical <= 11)
            opticalKind = 3;
        solid = parentMedia->isSolidState();
        // Only these two flags pass to a partition. Apple and TargetDisk stay on the drive, which
        // is why the target-disk questions are put to progenitor().
        collected |= parentMedia->attributes() & (Hidden | Drobo);
        parentMedia->setPrivateUsingDiskArb();
    } else {
        IOService characteristics;  // the entry that described the drive
        int depth = 0;
        for (IOService e = service.parent(); e && depth < 64; e = e.parent(), ++depth) {
            // Tested before an entry is read, so the entry that completes bus and location still
            // has its device characteristics taken, and nothing above it is visited.
            if ((transport & ~7u) != BusUnknown && (transport & 7))
                break;
            const os::RegistryDictionary& P = e.properties();
            const os::RegistryValue* pcValue = find(P, "Protocol Characteristics");
            // Static, so that the reference bound to it on the next line stays valid when an entry
            // has no such dictionary.
            static const os::RegistryDictionary none;
            const os::RegistryDictionary& PC = pcValue ? pcValue->dictionary() : none;

            std::string pn = text(PC, "Preferred Name");
            preferred = pn.empty() ? std::nullopt : std::optional<std::string>(pn);

            // The protocol dictionary takes precedence whenever it has the key, even with a blank
            // value; the entry's own key is only the fallback.
            std::string bus = find(PC, "Physical Interconnect") ? text(PC, "Physical Interconnect")
                                                                 : text(P, "Physical Interconnect");
            // The bus nearest to the medium wins, since entries higher up are ignored once one is
            // known. Location bits found earlier are preserved.
            if ((transport & ~7u) == BusUnknown)
                if (auto v = transportForInterconnect(bus))
                    transport = (transport & 7) | *v;

            std::string loc = find(PC, "Physical Interconnect Location")
                                  ? text(PC, "Physical Interconnect Location")
                                  : text(P, "Physical Interconnect Location");
            if ((transport & 7) == 0)
                if (auto v = transportForInterconnect(loc)) {
                    // A location word can stand for a bus as well. With transport at 16, a value
                    // of 2 is merged to give 18, while a value of 34 carries bus bits and replaces
                    // the transport.
                    transport = *v >= 8 ? *v : (transport | *v);
                    if ((transport & 7) == LocVirtual && text(PC, "Physical Interconnect Location") == "File") {
                        virtualLocation = text(PC, "Virtual Interface Location Path");
                        // Images with a dotted file name are hidden: "/data/.cache.img" is,
                        // "/data/.cache/disk.img" is not, since only the last component is tested.
                        // "backupTargetTmp" counts anywhere in the path.
                        if (lastPathComponent(virtualLocation).rfind(".", 0) == 0 ||
                            virtualLocation.find("backupTargetTmp") != std::string::npos)
                            collected |= Hidden;
                    }
                }

            // Vendor, model, serial and medium type are all reassigned for each entry that has
            // this dictionary, so in the end they describe one and the same entry, the one kept in
            // characteristics.
            if (const os::RegistryValue* dcValue = find(P, "Device Characteristics")) {
                const os::RegistryDictionary& DC = dcValue->dictionary();
                solid = text(DC, "Medium Type") == "Solid State";
                // Remembers that the drive stated a medium type, which below outranks a guess from
                // its name.
                if (find(DC, "Medium Type"))
                    mediumTypeReported = true;
                std::string v = text(DC, "Vendor Name");
                vendor = find(DC, "Vendor Name") ? std::optional<std::string>(v) : std::nullopt;
                if (equalsIgnoringCase(v, "drobo"))
                    collected |= Drobo;
                else if (v == "AAPL" || equalsIgnoringCase(v, "apple"))
                    collected |= Apple;
                model = find(DC, "Product Name") ? std::optional<std::string>(text(DC, "Product Name")) : std::nullopt;
                serial = find(DC, "Serial Number") ? std::optional<std::string>(text(DC, "Serial Number"))
                                                   : std::nullopt;
                characteristics = e;
            }
        }
        // The drive's entry sits below the entry that names the bus, so the
        // USB serial number is looked for once the walk knows the bus.
        if (characteristics && (transport & ~7u) == BusUSB && !serial) {
            IOService usb = copyParentForIOService(characteristics, "IOUSBDevice");
            if (usb && find(usb.properties(), "USB Serial Number"))
                serial = text(usb.properties(), "USB Serial Number");
        }
        if (service.conformsTo("IOBDMedia"))
            opticalKind = 3;
        else if (service.conformsTo("IODVDMedia"))
            opticalKind = 2;
        else if (service.conformsTo("IOCDMedia"))
            opticalKind = 1;
        // The name is a last resort: "X SSD 500" counts as solid state only if no medium type was
        // reported. A name containing "OWC" is judged by its text even when one was.
        if (!solid && (!mediumTypeReported || serviceName.find("OWC") != std::string::npos) &&
            serviceName.find("SSD") != std::string::npos)
            solid = true;
        setPrivateUsingDiskArb();
        if (serviceName.find("[write once]") != std::string::npos)
            collected |= Hidden;
        // A drive whose entries name no location is taken to be built in.
        if ((transport & 7) == 0)
            transport |= LocInternal;
    }

    std::optional<std::string> serialKey;
    // Vendor, model and serial are joined without separators: "V", "M1" and "007" give "VM1007".
    // Without a serial there is no key at all, because vendor and model alone would not tell two
    // equal drives apart.
    if (serial)
        serialKey = vendor.value_or("") + model.value_or("") + *serial;

    os::RegistryDictionary iconDesc;
    if (parentMedia)
        iconDesc = parentMedia->iconDescription();
    // The nearest icon description wins, starting at the medium's own entry, and is sought only
    // when the parent medium supplied none.
    if (iconDesc.empty())
        for (IOService e = service; e; e = e.parent())
            if (const os::RegistryValue* v = find(e.properties(), "IOMediaIcon")) {
                iconDesc = v->dictionary();
                break;
            }

    if (equalsIgnoringCase(serviceName, "AAPL FireWire Target Media"))
        collected |= TargetDisk;

    // Keeps the old parent alive after parent_ is overwritten, so that it can still be told to
    // drop this child once the lock is released.
    MediaPtr formerParent;
    {
        lock_.lock(true);
        ioTransport_ = transport;
        registryName_ = preferred && !preferred->empty() ? *preferred : serviceName;
        preferredName_ = preferred.value_or("");
        if (parentMedia != parent_) {
            formerParent = parent_;
            parent_ = parentMedia;
        }
        // An empty description leaves the icon found by an earlier walk in place.
        if (!iconDesc.empty())
            iconDesc_ = iconDesc;
        vendor_ = vendor.value_or("");
        model_ = model.value_or("");
        virtualLocation_ = virtualLocation;
        uint64_t a = attributeFlags_;
        // Optical media are treated as read-only whatever the registry says. Blu-ray, kind 3,
        // shares the DVD flag.
        if (opticalKind >= 2)
            a = (a & ~MediaWritable) | DVD;
        else if (opticalKind == 1)
            a = (a & ~MediaWritable) | CD;
        const os::RegistryValue* typeValue = find(media_, "Type");
        // The medium's own "Type" is preferred; a track or partition without one takes the type of
        // its parent disc.
        if (opticalKind && typeValue)
            opticalType_ = opticalMediaTypeForName(typeValue->string());
        else if (parentMedia)
            opticalType_ = parentOptical;
        else
            opticalType_ = OpticalNone;
        a = solid ? (a | SolidState) : (a & ~SolidState);
        // External and virtual media count as ejectable even if the "Ejectable" property was
        // absent or false.
        if ((transport & 7) == LocExternal || (transport & 7) == LocVirtual)
            a |= Ejectable;
        // Must follow the optical step, which clears MediaWritable; discs therefore end up with
        // ProbeBusy set.
        a = (a & MediaWritable) ? (a & ~ProbeBusy) : (a | ProbeBusy);
        // Collected flags are only added, so a walk that no longer finds a reason for Hidden does
        // not remove it.
        a |= collected;
        attributeFlags_ = a;
        if (collected & Hidden)
            values_["ovSupressGUI"] = true;
        lock_.unlock();
    }

    setValueForKey(serialKey ? std::any(*serialKey) : std::any(), "e_SerialNumber_");
    // The medium must already be owned by a shared_ptr, otherwise shared_from_this throws.
    MediaPtr self = shared_from_this();
    // The links are changed without this medium's lock held, because both calls go into another
    // medium. The old parent lets go before the new one takes the child.
    if (formerParent)
        formerParent->remChild(self);
    if (parentMedia && parentMedia != formerParent)
        parentMedia->addChild(self);
    return true;
}

// ---- Mount state ----

bool mountRecordForEntry(const std::string& fsType, const std::string& mountPoint, bool readOnly, MountRecord& out,
                         bool mayStall)
{
    struct statfs st;
    // On failure the record is left untouched, so callers must check the result before using it.
    if (!volumeFigures(mountPoint, mayStall, &st))
        return false;
    // Block counts are in units of f_frsize; f_bsize serves only when that field is zero.
    out.blockSize = static_cast<uint32_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
    out.blockCount = st.f_blocks;
    // This is the space open to ordinary users, which leaves out blocks reserved for root.
    out.blocksAvailable = st.f_bavail;
    out.flags = 0;
    // Either source is enough: the mount entry's own flag or the one the kernel reports for the
    // file system.
    if (readOnly || (st.f_flags & ST_RDONLY))
        out.flags |= MountRecord::ReadOnly;
    // These file systems keep no owners; the kernel makes them up per mount.
    if (fsType == "vfat" || fsType == "msdos" || fsType == "exfat" || fsType == "ntfs" || fsType == "ntfs3")
        out.flags |= MountRecord::IgnoreOwnership;
    out.fsTypeName = fsType;
    out.mountPoint = mountPoint;
    return true;
}

bool mountRecordForEntry(const os::MountEntry& entry, MountRecord& out, bool mayStall)
{
    return mountRecordForEntry(entry.fsType, entry.mountPoint, entry.readOnly, out, mayStall);
}

// A null record means the medium is no longer mounted. Repeated calls with a record refresh the
// figures, but the icon is loaded and the notification posted only on the change to mounted. An
// unmount of something not mounted returns without notice.
void Media::setIsMounted(const MountRecord* record)
{
    if (record) {
        // Several names share a number: "vfat" and "msdos" are both 10, and "ext4" is recorded
        // under the number of "ext3".
        static const std::map<std::string, int32_t> types = {
            {"ext2", 0}, {"ext3", 1}, {"ext4", 1}, {"hfs", 2}, {"hfsplus", 3}, {"ufs", 6}, {"cd9660", 7},
            {"iso9660", 7}, {"cddafs", 8}, {"udf", 9}, {"msdos", 10}, {"vfat", 10}, {"ntfs", 11}, {"ntfs3", 11},
            {"ufsd_NTFS", 11}, {"zfs", 12}, {"exfat", 13}, {"apfs", 15}, {"Unknown", 0x7fff},
        };
        int32_t type = FSUnknown;
        auto it = types.find(record->fsTypeName);
        if (it != types.end()) {
            type = it->second;
        } else if (record->fsTypeName == "fuseblk") {
            // A FUSE mount does not say what it holds; the probe does (below).
        } else {
            std::fprintf(stderr, "OVMedia: Unknown filesystem '%s'.\n", record->fsTypeName.c_str());
        }
        lock_.lock(true);
        if (record->fsTypeName == "fuseblk" && probedAttributes_) {
            // A probed code is accepted only below FSUnknown; otherwise the mount stays of unknown
            // type.
            if (auto code = (*probedAttributes_)["fstype"].integer(); code && *code < FSUnknown)
                type = static_cast<int32_t>(*code);
        }
        bool wasMounted = attributeFlags_ & Mounted;
        fsType_ = type;
        uint64_t a = attributeFlags_ | Mounted;
        // Content naming CD_DA gets NotMountable in updateProperties, yet an audio disc can be
        // mounted, so the flag is dropped once it is.
        if (type == FSCDAudio)
            a &= ~NotMountable;
        a = (record->flags & MountRecord::ReadOnly) ? (a & ~VolumeWritable) : (a | VolumeWritable);
        if (!(record->flags & MountRecord::IgnoreOwnership))
            a |= Permissions;
        attributeFlags_ = a;
        fsBlockSize_ = record->blockSize;
        blockCount_ = record->blockCount;
        // While mounted, the size is that of the file system: 262144 blocks of 4096 bytes give
        // 1073741824, even on a larger partition.
        size_ = record->blockCount * record->blockSize;
        blockAvail_ = record->blocksAvailable;
        where_ = record->mountPoint;
        lock_.unlock();
        // Waits until where_ is set and the lock is free.
        if (!wasMounted)
            loadCustomVolumeIcon();
        fsInfoUsingCache(false);
        // A journal is what separates ext3 from ext2, so a volume mounted as ext2 that has one is
        // recorded as FSExt3. The question follows the refresh of the file-system information.
        if (fsType() == FSExt2 && hasJournal()) {
            lock_.lock(true);
            fsType_ = FSExt3;
            lock_.unlock();
        }
        // Posted last, so that observers find type, figures and mount point already in place.
        if (!wasMounted)
            postThroughController(OVMediaNotificationMounted);
        return;
    }
    if (!isMounted())
        return;
    // Takes the custom icon out of the locked stretch, so that it is destroyed after the unlock.
    MediaIcon dropped;
    lock_.lock(true);
    // fsType_ is left alone, so an unmounted volume still knows which file system it held.
    attributeFlags_ &= ~(Mounted | Permissions | VolumeWritable);
    fsBlockSize_ = 0;
    blockCount_ = 0;
    blockAvail_ = 0;
    lastFSUpdate_ = 0;
    const os::RegistryValue* sizeValue = find(media_, "Size");
    // Goes back from the file system's size to the device's own, by the same rule as
    // updateProperties: 0 if the key is missing.
    size_ = sizeValue ? sizeValue->number() : 0;
    where_.reset();
    if (attributeFlags_ & CustomIcon) {
        attributeFlags_ &= ~CustomIcon;
        dropped = std::move(icon_);
        icon_.reset();
    }
    lock_.unlock();
    fsInfoUsingCache(false);
    postThroughController(OVMediaNotificationUnmounted);
}

// ---- Private, claims, UUID ----

void Media::setPrivateUsingDiskArb()
{
    std::map<std::string, std::string> udev;
    // Without a udev record the privacy state stays as it was, rather than being reset to public.
    if (!udevProperties(udev))
        return;
    setPrivateWithDiskRef(udev);
}

void Media::setPrivateWithDiskRef(const std::map<std::string, std::string>& udevRecord)
{
    // Desktop tools leave a device alone when udev marks it to be ignored.
    setPrivate(os::udev_value(udevRecord, "UDISKS_IGNORE") == "1", Private);
}

// Sets the flags only when none of them is present and clears them only when all are. A medium
// hidden for another reason, with Hidden but not Private, is therefore changed by neither call.
void Media::setPrivate(bool isPrivate, uint64_t requirements)
{
    uint64_t c = requirements | Hidden;
    std::optional<MediaSet> kids;
    bool changed = false;
    lock_.lock(true);
    // The children are copied under the lock and visited after it, so the lock is not held during
    // the recursion.
    kids = children_;
    uint64_t a = attributeFlags_;
    if (isPrivate && !(a & c)) {
        attributeFlags_ = a | c;
        values_["ovSupressGUI"] = true;
        changed = true;
    } else if (!isPrivate && (a & c) == c) {
        attributeFlags_ = a & ~c;
        values_.erase("ovSupressGUI");
        changed = true;
    }
    lock_.unlock();
    // The descent ends at a medium whose state did not change, leaving its children as they are.
    if (changed && kids)
        for (const MediaPtr& k : *kids)
            k->setPrivate(isPrivate, requirements);
}

bool Media::claimedExclusive()
{
    // A claim on a medium covers everything below it: a claimed sda makes sda1 claimed too.
    if (MediaPtr p = parent())
        if (p->claimedExclusive())
            return true;
    if (attributes() & ClaimedByApp)
        return true;
    // Another program holds the device when something is built on it
    // (device-mapper, md) or it is open exclusively through such a holder.
    auto c = controller();
    os::BlockDeviceInfo info;
    if (!os::block_device_info(bsdName_, info, c ? c->environment().roots.sys : "/sys"))
        return false;
    return !info.holders.empty();
}

// Marks this medium alone; those below learn of it when claimedExclusive climbs to their parents.
void Media::setClaimedExclusive(bool claimed)
{
    lock_.lock(true);
    if (claimed)
        attributeFlags_ |= ClaimedByApp;
    else
        attributeFlags_ &= ~ClaimedByApp;
    lock_.unlock();
}

std::optional<std::string> Media::copyUUID()
{
    std::map<std::string, std::string> udev;
    // udev is asked first and without the lock; the probe's result fills in when udev has no
    // file-system UUID.
    if (udevProperties(udev)) {
        std::string u = os::udev_value(udev, "ID_FS_UUID");
        if (!u.empty())
            return u;
    }
    Locked l(lock_, false);
    if (probedAttributes_)
        if (auto u = (*probedAttributes_)["uuid"].string(); u && !u->empty())
            return u;
    return std::nullopt;
}

// The lock is released before copyUUID, which takes it itself. A found identifier is cached, a
// failed search is not, so a later call tries again once udev or the probe knows more.
std::optional<std::string> Media::uuidString()
{
    {
        Locked l(lock_, false);
        if (uuid_)
            return uuid_;
    }
    std::optional<std::string> u = copyUUID();
    if (u) {
        Locked l(lock_, true);
        uuid_ = u;
    }
    return u;
}

}  // namespace orvane
