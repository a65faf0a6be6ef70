#pragma once
// VH::DisksManager: the engine's disk list. It rebuilds the list from the
// platform's disks (each asked of two filters, tied to its medium, with its
// partitions and their mounted volumes), appends the device paths and image
// files the user added, and, as an observer of OV::DisksManager, turns disk
// events into the engine's "kDeviceListDeviceAddedEvent" and
// "kDeviceListDeviceRemovedEvent" notifications.
//
// reload, addDevicePath, addImageFile and copyDisks run on the engine thread;
// the disk events arrive on the platform's event thread.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/media/volume.h"
#include "engine/service/disk.h"
#include "utility/disk.h"

namespace VH {

// Whether a mounted volume lives on a partition entry: the volume's own
// device starts where the entry does (the start read from sysfs under
// sysRoot), else the entry has the volume's whole disk, name and size
// (within 0.05 %).
bool is_volume_matched_to_device(const orvane::Volume& volume, const Disk& entry,
                                 const std::string& sysRoot = "/sys");

class DisksManager : private orvane::DisksManagerObserver {
public:
    // true = leave the disk out.
    using Filter = bool (*)(const Disk& disk, void* userData);

    // Registers with OV::DisksManager. The volume sources are where the
    // mount table and sysfs are read (tests point them at fixtures).
    explicit DisksManager(const orvane::VolumeSources& sources = orvane::VolumeSources());
    // Unregisters, so that no disk event reaches a dead list.
    ~DisksManager();
    DisksManager(const DisksManager&) = delete;
    DisksManager& operator=(const DisksManager&) = delete;

    // Asked before a platform disk's medium is made (true: the disk is
    // skipped) and after its partitions and volumes are known (true: not
    // listed). Both empty at first: every disk is listed.
    void setOpenFilter(Filter filter, void* userData);
    void setListFilter(Filter filter, void* userData);

    // Empties the list and fills it from the platform's disks.
    void reload();
    // Appends an entry for a device or plain file (bus 12); always true.
    bool addDevicePath(const std::string& path);
    // Appends an entry for a disk-image file (bus 13), registering the image
    // with the file layer; false, and nothing added, when it is no image.
    bool addImageFile(const std::string& path);
    // The list's entries (shared, not copied). Call on the thread that
    // changes the list.
    std::vector<std::shared_ptr<Disk>> copyDisks() const;

private:
    // Platform disk events: a log line and the engine's notification.
    void diskAppeared(const orvane::Disk& disk) override;
    void diskDisappeared(const orvane::Disk& disk) override;

    struct FilterSlot {
        Filter filter = nullptr;
        void* userData = nullptr;
        bool hides(const Disk& disk) const { return filter && filter(disk, userData); }
    };

    void append(const std::shared_ptr<Disk>& disk);

    std::vector<std::shared_ptr<Disk>> disks_;
    std::mutex mutex_;
    FilterSlot openFilter_;
    FilterSlot listFilter_;
    orvane::VolumeSources sources_;
};

}  // namespace VH
