/*
 * Builds the list of disks a caller can choose from. reload() walks the platform's disks, reads
 * the medium on each, adds one child entry per partition and ties mounted volumes to those
 * children. addDevicePath() and addImageFile() append entries for paths the platform doesn't list,
 * filled from a medium in the same way. These live in the same list, which reload() empties first,
 * so they must be added again after it. Disk arrivals and departures are only logged and posted as
 * notifications; the list itself changes when reload() is called.
 */
#include "engine/service/disks_manager.h"

#include <algorithm>

#include "engine/media/disk_image.h"
#include "engine/media/image_file_backend.h"
#include "engine/media/media.h"
#include "engine/media/media_create.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/file.h"
#include "engine/runtime/notifications.h"
#include "engine/runtime/progress.h"
#include "os/sysfs_block.h"
#include "utility/held_path.h"
#include "utility/path.h"

namespace VH {

namespace {

// Platform disks carry bus codes up to 11; the codes above name the entries
// the engine makes itself (added paths, images, RAID sets).
constexpr int32_t kLastPlatformBus = 11;
// Must stay above kLastPlatformBus: reload() turns a platform bus above 11 into 0, so 12 and 13
// can only come from addDevicePath() and addImageFile().
constexpr int32_t kBusFile = 12;
constexpr int32_t kBusDiskImage = 13;

// One child entry per partition medium; a medium without partitions that
// holds a file system lends the entry its name and type.
void add_partitions(Disk& entry, Media* md)
{
    const int32_t count = media_num_children(md);
    if (count > 0) {
        for (int32_t i = 0; i < count; ++i) {
            Media* child = media_with_id(media_child_id(md, static_cast<uint32_t>(i)));
            // A partition whose medium can't be found is left out, so the entry may end with fewer
            // children than count.
            if (!child)
                continue;
            auto part = std::make_shared<Disk>();
            part->setMediaId(static_cast<int32_t>(media_id(child)));
            part->setBusType(entry.busType());
            // A negative size becomes 0; cast directly, -1 would turn into 18446744073709551615
            // bytes.
            part->setSize(static_cast<uint64_t>(std::max<int64_t>(media_size(child), 0)));
            part->setStartOffset(static_cast<uint64_t>(media_start_pos(child)));
            part->setStopOffset(static_cast<uint64_t>(media_stop_pos(child)));
            const char* path = media_path(child);
            part->setDevicePath(path ? path : "");
            part->setBlockSize(media_block_size(child));
            const char* name = media_name(child);
            part->setName(name ? name : "");
            part->setFsType(media_fs_type_code(child));
            // Only the answer 1 marks the partition read-only; any other value leaves it writable
            // in the list.
            part->setReadOnly(media_is_read_only(child) == 1);
            entry.addChild(part);
        }
    } else if (media_fs_type(md) != 0) {
        const char* name = media_name(md);
        entry.setName(name ? name : "");
        entry.setFsType(media_fs_type_code(md));
    }
}

// Each partition takes the last mounted volume of its disk that lives on it.
void match_volumes(Disk& entry, const std::vector<orvane::Volume>& volumes, const std::string& sysRoot)
{
    for (const std::shared_ptr<Disk>& child : entry.children()) {
        // Compared with the volume's whole-disk node below, so a child matches only when its
        // medium reports the path of the disk, not that of a partition node.
        const std::string device = child->devicePath();
        for (const orvane::Volume& volume : volumes) {
            if (volume.wholeDiskDevice() != device || !is_volume_matched_to_device(volume, *child, sysRoot))
                continue;
            // A volume without icons leaves those set earlier in place.
            const auto [small, large] = volume.icons();
            if (small || large)
                child->setIcons({small, large});
            child->setVolume(volume);
        }
    }
}

}  // namespace

// Tries the start offset first, which settles the match without looking at names. If the offset
// differs or sysfs has no answer, it falls back to the same disk, the same name and nearly the
// same size.
bool is_volume_matched_to_device(const orvane::Volume& volume, const Disk& entry, const std::string& sysRoot)
{
    // Where the volume's own device starts within its disk; a whole disk
    // starts at 0. Read from sysfs, so no device is opened for it.
    const std::string device = volume.partitionDevice();
    os::BlockDeviceInfo info;
    if (os::block_device_info(os::block_name_from_path(device), info, sysRoot)) {
        // sysfs counts partition starts in 512-byte units whatever the disk's block size: start
        // sector 2048 gives 1048576, compared with the entry's offset in bytes.
        const uint64_t base = info.isPartition ? info.startSector * 512 : 0;
        if (base == entry.startOffset())
            return true;
    } else {
        log_error("%s: Can't open disk %s", "is_volume_matched_to_device", device.c_str());
    }

    if (entry.devicePath() != volume.wholeDiskDevice() || entry.name() != volume.name())
        return false;
    const uint64_t t = volume.totalBytes();
    const uint64_t s = entry.size();
    // Also covers both sizes being 0, which would otherwise divide 0 by 0 below.
    if (t == s)
        return true;
    // A file system may leave a few sectors of its partition unused.
    const double larger = static_cast<double>(std::max(t, s));
    const double smaller = static_cast<double>(std::min(t, s));
    // Measured against the larger size: 1,000,000,000 and 999,600,000 bytes differ by 0.04 % and
    // match, while 999,000,000 differs by 0.1 % and doesn't.
    return (larger - smaller) / larger * 100.0 < 0.05;
}

// Registers for disk events only; the list stays empty until reload() or one of the add methods is
// called.
DisksManager::DisksManager(const orvane::VolumeSources& sources) : sources_(sources)
{
    orvane::DisksManager::addObserver(this);
}

// The observer list was given a bare pointer to this object, so it must be taken off before the
// object goes.
DisksManager::~DisksManager()
{
    orvane::DisksManager::removeObserver(this);
}

// Takes effect at the next reload(). userData is kept as a plain pointer and must stay valid while
// the filter is set.
void DisksManager::setOpenFilter(Filter filter, void* userData)
{
    openFilter_ = {filter, userData};
}

void DisksManager::setListFilter(Filter filter, void* userData)
{
    listFilter_ = {filter, userData};
}

// The mutex isn't recursive, so a filter must not call reload(), addDevicePath() or addImageFile()
// on this manager. Entries handed out earlier by copyDisks() live on through their shared
// pointers, but are no longer the ones listed.
void DisksManager::reload()
{
    // Held for the whole rebuild, filters included.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<orvane::Disk> platformDisks = orvane::DisksManager::disks();
    const std::vector<orvane::Volume> volumes = orvane::Volume::mountedVolumes(sources_);
    disks_.clear();

    progress_push(0, static_cast<int64_t>(platformDisks.size()));
    for (const orvane::Disk& d : platformDisks) {
        auto entry = std::make_shared<Disk>();
        const std::string description = d.description();
        // Counted before the open filter can skip the disk, so the progress still reaches the
        // total pushed above.
        progress_inc();
        progress_set_message(description.c_str());

        entry->setSize(d.size());
        // Stands when no medium can be made; otherwise the medium's own start and stop offsets
        // replace it.
        entry->setStopOffset(d.size());
        entry->setBlockSize(static_cast<int32_t>(d.blockSize()));
        entry->setName(description);
        int32_t bus = d.busType();
        if (bus > kLastPlatformBus || bus < 0) {
            log_warning("Unknown bus: %d", bus);
            bus = 0;
        }
        entry->setBusType(bus);
        entry->setDevicePath(d.devicePath());
        entry->setIcons(d.icon());
        entry->setReadOnly(d.isReadOnly());
        entry->setRemovable(d.isRemovable());
        entry->setEjectable(d.isEjectable());
        entry->setNotAnswering(d.isNotAnswering());

        // Runs before the medium is made, so a hidden disk isn't read here. The filter can judge
        // by size, bus, path or flags, but not yet by partitions or file system.
        if (openFilter_.hides(*entry))
            continue;

        bool answered = true;
        if (Media* md = media_from_disk(d, &answered)) {
            // One the platform took for answering may not answer the read
            // the medium makes: it is listed unread all the same.
            entry->setNotAnswering(!answered);
            entry->setMediaId(static_cast<int32_t>(media_id(md)));
            entry->setPartitionScheme(media_partition_scheme(md));
            entry->setStartOffset(static_cast<uint64_t>(media_start_pos(md)));
            entry->setStopOffset(static_cast<uint64_t>(media_stop_pos(md)));
            add_partitions(*entry, md);
            entry->setFsType(media_fs_type_code(md));
            entry->setPartitionScheme(media_partition_scheme(md));
        }
        // Volumes are matched to children only; a disk whose file system sits directly on it gets
        // none here.
        if (entry->childCount() > 0 && !volumes.empty())
            match_volumes(*entry, volumes, sources_.sysRoot);

        // Sees the finished entry, with partitions, scheme, file system and volumes.
        if (!listFilter_.hides(*entry))
            disks_.push_back(entry);
    }
    progress_pop();
}

// Returns true even when no medium can be made from the path; the entry is then listed without a
// medium id or partitions.
bool DisksManager::addDevicePath(const std::string& path)
{
    auto entry = std::make_shared<Disk>();
    entry->setSize(static_cast<uint64_t>(std::max<int64_t>(path_size(path.c_str()), 0)));
    entry->setBlockSize(1);
    entry->setBusType(kBusFile);
    entry->setDevicePath(path);
    entry->setImagePath(text_from_bytes(path));
    entry->setName(orvane::shown_name(path));

    if (Media* md = media_from_device_path(path.c_str())) {
        entry->setMediaId(static_cast<int32_t>(media_id(md)));
        add_partitions(*entry, md);
        entry->setFsType(media_fs_type_code(md));
        entry->setPartitionScheme(media_partition_scheme(md));
    }
    append(entry);
    return true;
}

bool DisksManager::addImageFile(const std::string& path)
{
    // The image layer takes text paths; other bytes cannot name an image.
    if (!orvane::u8string::is_valid_utf8(path))
        return false;
    std::shared_ptr<orvane::DiskImage> image = orvane::DiskImage::fromPath(orvane::u8string(path));
    if (!image)
        return false;

    auto entry = std::make_shared<Disk>();
    // In bytes: 2048 sectors of 512 bytes give 1048576.
    entry->setSize(image->sectorCount() * image->sectorSize());
    entry->setBlockSize(512);
    entry->setBusType(kBusDiskImage);
    entry->setDevicePath(path);
    entry->setImagePath(orvane::u8string(path));
    entry->setName(orvane::shown_name(path));

    // From here on the file layer reads the path as the image's sectors.
    vf_add_disk_image(path.c_str());
    // Needs the registration just above, since the medium is read through the file layer. If none
    // can be made, the image is still listed, without partitions.
    if (Media* md = media_from_image_path(path.c_str())) {
        entry->setMediaId(static_cast<int32_t>(media_id(md)));
        add_partitions(*entry, md);
        entry->setFsType(media_fs_type_code(md));
        entry->setPartitionScheme(media_partition_scheme(md));
    }
    append(entry);
    return true;
}

// Copies the pointers, not the entries: a change made through one shows in the manager's list too.
std::vector<std::shared_ptr<Disk>> DisksManager::copyDisks() const
{
    return disks_;
}

void DisksManager::append(const std::shared_ptr<Disk>& disk)
{
    std::lock_guard<std::mutex> lock(mutex_);
    disks_.push_back(disk);
}

// Carries no payload, so a listener that wants the new disk in the list has to call reload().
void DisksManager::diskAppeared(const orvane::Disk& disk)
{
    log_info("%s connected", disk.description().c_str());
    notification_post("kDeviceListDeviceAddedEvent", nullptr);
}

// The path sent along tells listeners which disk went; its entry stays listed until the next
// reload().
void DisksManager::diskDisappeared(const orvane::Disk& disk)
{
    log_info("%s disconnected", disk.description().c_str());
    const std::string path = disk.devicePath();
    notification_post("kDeviceListDeviceRemovedEvent", path.c_str());
}

}  // namespace VH
