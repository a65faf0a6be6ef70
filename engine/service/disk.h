#pragma once
// VH::Disk: one entry of the engine's disk list: a platform disk, a device
// path or an image file the user added, or one partition of those, tied to
// its medium in the media list by mediaId. Always held by shared pointer;
// the user interface reads copies.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/media/volume.h"
#include "utility/disk.h"
#include "utility/u8string.h"

namespace VH {

// Paths and mount-table texts may hold bytes that are not UTF-8; the text
// type refuses those, so they become replacement characters.
orvane::u8string text_from_bytes(const std::string& bytes);

class Disk {
public:
    void setDevicePath(const std::string& path);  // also recomputes containsHomeVolume
    void setBusType(int32_t v) { busType_ = v; }
    void setBlockSize(int32_t v) { blockSize_ = v; }
    void setMediaId(int32_t v) { mediaId_ = v; }
    void setFsType(int32_t v) { fsType_ = v; }
    void setPartitionScheme(int32_t v) { partitionScheme_ = v; }
    void addChild(const std::shared_ptr<Disk>& child) { children_.push_back(child); }
    void setImagePath(const orvane::u8string& v) { imagePath_ = v; }
    void setIcons(const orvane::Disk::Icon& v) { icon_ = v; }
    void setVolume(const orvane::Volume& v) { volume_ = v; }
    void setReadOnly(bool v) { readOnly_ = v; }
    void setRemovable(bool v) { removable_ = v; }
    // The disk did not answer when it was listed: shown by what the system
    // tells of it, its content (partitions, file system) not read.
    void setNotAnswering(bool v) { notAnswering_ = v; }
    void setEjectable(bool v) { ejectable_ = v; }
    void setSize(uint64_t v) { size_ = v; }
    void setStartOffset(uint64_t v) { startOffset_ = v; }
    void setStopOffset(uint64_t v) { stopOffset_ = v; }
    void setName(const std::string& v) { name_ = v; }

    std::string devicePath() const { return devicePath_; }
    int32_t busType() const { return busType_; }
    // The bus table's text; an unknown code gives "" and a warning.
    std::string busName() const;
    int32_t blockSize() const { return blockSize_; }
    int32_t mediaId() const { return mediaId_; }
    int32_t fsType() const { return fsType_; }
    int32_t partitionScheme() const { return partitionScheme_; }
    std::string name() const { return name_; }
    uint64_t size() const { return size_; }
    uint64_t startOffset() const { return startOffset_; }
    uint64_t stopOffset() const { return stopOffset_; }
    orvane::u8string imagePath() const { return imagePath_; }
    bool isImageFile() const { return !imagePath_.empty(); }
    bool isReadOnly() const { return readOnly_; }
    bool isRemovable() const { return removable_; }
    bool isNotAnswering() const { return notAnswering_; }
    bool isEjectable() const { return ejectable_; }
    // The file-system table's text; an unknown code gives "" and a warning.
    std::string fsTypeString() const;
    // Without children the file system's text; with children the partition
    // scheme's ("APM", "GPT", "MBR"), the file system's for a medium that is
    // one file system, else "Unknown".
    std::string formatName() const;
    size_t childCount() const { return children_.size(); }
    // Throws std::out_of_range past the end.
    std::shared_ptr<Disk> childAt(size_t index) const { return children_.at(index); }
    const std::vector<std::shared_ptr<Disk>>& children() const { return children_; }
    const orvane::Disk::Icon& icon() const { return icon_; }
    void* primaryIcon() const { return icon_.primary.get(); }
    void* secondaryIcon() const { return icon_.secondary.get(); }
    const orvane::Volume& volume() const { return volume_; }
    orvane::u8string volumeMountPoint() const;
    orvane::u8string volumeName() const;
    bool containsHomeVolume() const { return containsHomeVolume_; }

private:
    std::string devicePath_;
    int32_t busType_ = 0;
    int32_t blockSize_ = 0;
    int32_t mediaId_ = -1;
    int32_t fsType_ = 0;
    int32_t partitionScheme_ = 0;
    std::vector<std::shared_ptr<Disk>> children_;
    orvane::u8string imagePath_;
    orvane::Disk::Icon icon_;
    orvane::Volume volume_;
    bool readOnly_ = true;
    bool removable_ = false;
    bool notAnswering_ = false;
    bool ejectable_ = false;
    uint64_t size_ = 0;
    uint64_t startOffset_ = 0;
    uint64_t stopOffset_ = 0;
    std::string name_;
    bool containsHomeVolume_ = false;
};

}  // namespace VH
