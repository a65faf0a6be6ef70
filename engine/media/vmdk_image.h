#pragma once
// OV::DiskImageVMDK: reader of VMDK disks made of hosted sparse extents,
// either one sparse extent file or a text descriptor naming sparse extent
// files that lie beside it. Compressed extents are refused.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/media/disk_image.h"
#include "utility/u8string.h"

namespace orvane {

class DiskImageVMDK : public DiskImage {
public:
    // One sparse extent on an open stream. Throws std::invalid_argument
    // "invalid disk image" when the stream does not hold one.
    explicit DiskImageVMDK(std::shared_ptr<ByteStream> stream);
    // A sparse extent file, or a descriptor whose extent files lie in the
    // descriptor's own folder. Same exception on failure.
    explicit DiskImageVMDK(const u8string& path);

    uint32_t sectorSize() override { return 512; }
    uint64_t sectorCount() override { return sectorCount_; }
    uint64_t imageSize() override { return imageSize_; }
    bool verify() override { return false; }
    bool readSector(uint64_t sector, void* buffer, uint64_t length) override;

    // A text descriptor as parsed: the create type (0 monolithic sparse,
    // 1 split sparse), the extent lines and the key = value pairs.
    struct ExtentLine {
        uint64_t sectors;
        bool flat;
        std::string fileName;
        uint64_t offset;
    };
    struct Descriptor {
        uint32_t kind = 0;
        std::vector<ExtentLine> extents;
        std::map<std::string, std::string> values;
    };
    // False when the text is not an acceptable descriptor.
    static bool parseDescriptor(const std::string& text, Descriptor& out);

private:
    struct Extent {
        uint64_t capacity;
        uint64_t grainSize;
        uint32_t entriesPerTable;
        // All grain tables one after the other, 512 entries each.
        std::vector<uint32_t> grainTables;
        std::shared_ptr<ByteStream> stream;
        // Wider than a grain number, so that no entry of a table (all ones
        // included) can pass for the grain held when none is.
        uint64_t cachedGrain = UINT64_MAX;
        std::vector<uint8_t> grainBuffer;
    };

    bool loadExtent(const std::shared_ptr<ByteStream>& stream);
    bool openPath(const u8string& path);

    uint64_t sectorCount_ = 0;
    uint64_t imageSize_ = 0;
    std::vector<Extent> extents_;
};

}  // namespace orvane
