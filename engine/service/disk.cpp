#include "engine/service/disk.h"

#include <sys/stat.h>
#include <utf8.h>

#include "engine/runtime/engine_log.h"
#include "engine/runtime/loc_cache.h"
#include "engine/service/disk_tool.h"
#include "os/device_access.h"
#include "utility/fs.h"

namespace VH {

orvane::u8string text_from_bytes(const std::string& bytes)
{
    if (orvane::u8string::is_valid_utf8(bytes))
        return orvane::u8string(bytes);
    std::string clean;
    utf8::replace_invalid(bytes.begin(), bytes.end(), std::back_inserter(clean));
    return orvane::u8string(clean);
}

namespace {

// Whether the device holds a volume of the running system, the home
// folder's among them, through any layer the system check follows. A path
// that names no device (an image file, nothing at all) holds none.
bool holds_home_volume(const std::string& path)
{
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    const orvane::DiskToolSystem system = orvane::defaultDiskToolSystem();
    return os::disk_holds_system_volume(path, orvane::homeOf(system), system.tables);
}

}  // namespace

void Disk::setDevicePath(const std::string& path)
{
    devicePath_ = path;
    containsHomeVolume_ = holds_home_volume(path);
}

std::string Disk::busName() const
{
    switch (busType_) {
    case 0: return tr_cstr("Unknown");
    case 1: return "USB";
    case 2: return "FireWire";
    case 3: return "SATA";
    case 4: return "ATA";
    case 5: return "SCSI";
    case 6: return "ATAPI";
    case 7: return "SAS";
    case 8: return "SD";
    case 9: return "Virtual";
    case 10: return "Thunderbolt";
    case 11: return "eSATA";
    case 12: return tr_cstr("File");
    case 13: return tr_cstr("Disk Image");
    case 14: return tr_cstr("Striped RAID");
    case 15: return tr_cstr("Mirrored RAID");
    case 16: return tr_cstr("Concatenated RAID");
    default: break;
    }
    log_warning("Unknown bus: %d", busType_);
    return "";
}

std::string Disk::fsTypeString() const
{
    switch (fsType_) {
    case 0: return "";
    case 48:
    case 49: return "HFS";
    case 50: return "HFS+";
    case 64: return "FAT";
    case 65: return "FAT12";
    case 66: return "FAT16";
    case 67: return "FAT32";
    case 68: return "ExFAT";
    case 81: return "NTFS";
    case 96: return "MFS";
    default: break;
    }
    log_warning("%s: Unknown fs type %d", "fsTypeString", fsType_);
    return "";
}

std::string Disk::formatName() const
{
    if (children_.empty())
        return fsTypeString();
    switch (partitionScheme_) {
    case 1: return "APM";
    case 2: return "GPT";
    case 3: return "MBR";
    case 4: return fsTypeString();
    default: return "Unknown";
    }
}

orvane::u8string Disk::volumeMountPoint() const
{
    return text_from_bytes(volume_.mountPoint());
}

orvane::u8string Disk::volumeName() const
{
    return text_from_bytes(volume_.name());
}

}  // namespace VH
