#pragma once
// The machine's storage as a tree of registry entries, the shape the media
// layer reads: every disk and partition (class "IOMedia") with the devices
// it hangs off above it (USB device, card-reader host, SATA port, NVMe
// controller...), each with a class name, a name, a parent and a property
// dictionary. Built from sysfs, udev's database (read directly, no daemon
// needed) and, for a device udev has no entry for, libblkid (through an
// identity reader the caller may give: reading a disk can hang on a dying
// card, so the media layer reads in a child process with a time limit).
// A disk whose identity read did not answer is still listed, by what sysfs
// tells, with "Not Answering" set on it and on its partitions.
//
// A whole disk's parent is its driver entry ("IOBlockStorageDriver"), which
// holds what is known of the drive ("Device Characteristics", "SMART
// Capable", a loop device's "Protocol Characteristics"); a partition's
// parent is its disk. Buses show "Protocol Characteristics" with
// "Physical Interconnect" and "Physical Interconnect Location" on the
// ancestor that tells them. An empty card slot, an unbound loop device and
// an MBR extended container have no entry.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os/system_roots.h"
#include "os/udev_db.h"

namespace os {

class RegistryValue;
using RegistryDictionary = std::map<std::string, RegistryValue>;

// A property value: a boolean, an unsigned number, a text or a dictionary.
class RegistryValue {
public:
    enum class Kind { Bool, Number, String, Dictionary };

    RegistryValue() = default;  // an empty text
    RegistryValue(bool value) : kind_(Kind::Bool), bool_(value) {}
    RegistryValue(uint64_t value) : kind_(Kind::Number), number_(value) {}
    RegistryValue(std::string value) : kind_(Kind::String), string_(std::move(value)) {}
    RegistryValue(const char* value) : kind_(Kind::String), string_(value) {}
    RegistryValue(RegistryDictionary value);

    Kind kind() const { return kind_; }
    // The value as that kind: false, 0, "" or an empty dictionary when it is
    // another kind.
    bool boolean() const { return kind_ == Kind::Bool && bool_; }
    uint64_t number() const { return kind_ == Kind::Number ? number_ : 0; }
    const std::string& string() const;
    const RegistryDictionary& dictionary() const;

private:
    Kind kind_ = Kind::String;
    bool bool_ = false;
    uint64_t number_ = 0;
    std::string string_;
    std::shared_ptr<const RegistryDictionary> dictionary_;
};

// The value of key, or null.
const RegistryValue* registry_find(const RegistryDictionary& dict, const std::string& key);

struct RegistryEntry {
    std::string id;         // the sysfs device path ("/devices/..."); a driver entry adds "#driver"
    std::string className;  // "IOMedia", "IOBlockStorageDriver", "IOUSBDevice", "IOSDHost"...
    std::string name;       // the entry's name: a drive's model, a partition's label, a sysfs name
    std::string parentId;   // empty for a root
    RegistryDictionary properties;
};

// What an identity read found on a device: libblkid's answer under udev's
// names (ID_FS_TYPE, ID_PART_TABLE_TYPE, ID_PART_ENTRY_*...).
struct DeviceIdentity {
    enum class Answer { Read, Unreadable, NoAnswer };
    Answer answer = Answer::Unreadable;
    UdevProperties properties;
};
// Reads the identities of the given devices (kernel names; each is
// <roots.dev>/<name>), side by side if it likes; a name missing from the
// answer is unreadable.
using IdentityReader = std::function<std::map<std::string, DeviceIdentity>(const std::vector<std::string>& names)>;

// The key set on an "IOMedia" entry whose disk did not answer its identity
// read in time.
extern const char* const kRegistryNotAnsweringKey;

class DeviceRegistry {
public:
    // Reads every block device sysfs lists under roots.sys. Devices udev
    // has no record of are read through reader, disks first, then the
    // partitions of the disks that answered; without a reader they are not
    // read at all (a read made on the calling thread could stall on a card
    // that stopped answering for as long as the card likes).
    static DeviceRegistry read(const SystemRoots& roots = {}, const IdentityReader& reader = {});
    // A registry of the given entries (doubles in tests): an "IOMedia" entry
    // is found by its "BSD Name"; a later entry with a known id is dropped.
    static DeviceRegistry fromEntries(std::vector<RegistryEntry> entries);

    const std::vector<RegistryEntry>& entries() const { return entries_; }
    // The "IOMedia" entries, sorted by BSD name.
    std::vector<const RegistryEntry*> media() const;
    const RegistryEntry* mediaWithBSDName(const std::string& bsdName) const;
    const RegistryEntry* find(const std::string& id) const;
    const RegistryEntry* parent(const RegistryEntry& entry) const;
    std::vector<const RegistryEntry*> children(const RegistryEntry& entry) const;
    // The nearest ancestor of that class at most maxLevels up; null when none.
    const RegistryEntry* ancestor(const RegistryEntry& entry, const std::string& className, int maxLevels = 10) const;

private:
    friend class RegistryBuilder;
    std::vector<RegistryEntry> entries_;
    std::map<std::string, size_t> byId_;
    std::map<std::string, size_t> byBSDName_;
};

}  // namespace os
