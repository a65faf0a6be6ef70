/*
 * Translates between the names the registry uses, the numeric codes of the media layer and the
 * texts shown to the user. Names are looked up in constant maps built on first use, codes in
 * switches, and neither changes afterwards. The two directions are not exact inverses: several
 * names share a code, and the display text can differ from the registry's name, as "File" becomes
 * 4 and 4 is shown as "Virtual".
 */
#include "platform/media/media_tables.h"

#include <map>

#include "utility/localized_strings.h"

namespace orvane {

namespace {

// Used for the texts that are translated; the other names are returned as they stand in every
// language.
std::string tr(const char* text) { return localized_string(text).str(); }

}  // namespace

std::optional<uint32_t> transportForInterconnect(const std::string& name)
{
    // Values are bits and can be combined: "Internal/External" is 1 | 2 = 3, and "RAM" is 0x80000
    // | 4. Matching is exact, case included.
    static const std::map<std::string, uint32_t> table = {
        {"Internal", 1}, {"External", 2}, {"Internal/External", 3}, {"File", 4}, {"RAM", 0x80004},
        {"ATA", 0x100}, {"ATAPI", 0x200}, {"FireWire", 0x400}, {"USB", 0x800},
        {"SCSI Parallel Interface", 0x1000}, {"SAS", 0x1000}, {"Virtual Interface", 0x2000}, {"SATA", 0x4000},
        {"Fibre Channel Interface", 0x8000}, {"RAID", 0x10000}, {"Thunderbolt", 0x20000},
        {"Secure Digital", 0x40000}, {"PCI", 0x100000},
    };
    auto it = table.find(name);
    if (it == table.end())
        return std::nullopt;
    return it->second;
}

uint32_t opticalMediaTypeForName(const std::string& name)
{
    // The HD DVD names share the codes of DVD types, so "HD DVD-ROM" gives 3, which is shown as
    // "DVD-ROM".
    static const std::map<std::string, uint32_t> table = {
        {"CD-ROM", 0}, {"CD-R", 1}, {"CD-RW", 2}, {"DVD-ROM", 3}, {"DVD-R", 4}, {"DVD-RW", 5},
        {"DVD+R", 6}, {"DVD+RW", 7}, {"DVD-RAM", 8}, {"HD DVD-ROM", 3}, {"HD DVD-R", 6},
        {"HD DVD-RW", 7}, {"HD DVD-RAM", 8}, {"BD-ROM", 9}, {"BD-R", 10}, {"BD-RE", 11},
    };
    auto it = table.find(name);
    // 0 is also the code of "CD-ROM", so a caller cannot tell an unknown name by the result.
    return it == table.end() ? 0 : it->second;
}

std::optional<std::string> opticalMediaNameForType(uint32_t code)
{
    switch (code) {
    case 0: return "CD-ROM";
    case 1: return "CD-R";
    case 2: return "CD-RW";
    case 3: return "DVD-ROM";
    case 4: return "DVD-R";
    case 5: return "DVD-RW";
    case 6: return "DVD+R";
    case 7: return "DVD+RW";
    case 8: return "DVD-RAM";
    case 9: return "Blu-ray";
    case 10: return tr("Blu-ray Recordable");
    case 11: return tr("Blu-ray Record/Erase");
    case 0x7fff: return tr("Unknown Optical Disc");
    default: return std::nullopt;
    }
}

std::optional<std::string> fsTypeDisplayName(int32_t code)
{
    // 0x9000 is shown as Unknown, but 16 and negative codes, which lie below the bound and have no
    // case, give nothing.
    if (code > 0x7fff)
        code = 0x7fff;
    switch (code) {
    case 0: return "Linux Ext2";
    case 1: return tr("Linux Ext3 (Journaled)");
    case 2: return tr("Mac OS Standard");
    case 3: return tr("Mac OS Extended");
    case 4: return tr("Mac OS Extended (Journaled)");
    case 5: return tr("Mac OS Extended (Case-sensitive, Journaled)");
    case 6: return "UNIX";
    case 7: return "ISO 9660";
    case 8: return tr("CD Audio");
    case 9: return tr("Universal Disk Format (UDF)");
    case 10: return "Windows FAT";
    case 11: return "Windows NTFS";
    case 12: return "ZFS";
    case 13: return "Windows Extended FAT";
    case 14: return "APFS Container";
    case 15: return "APFS";
    case 0x7fff: return tr("Unknown");
    default: return std::nullopt;
    }
}

std::optional<std::string> transportBusDisplayName(uint32_t bits)
{
    if (bits > 0x80000000u)
        bits = 0x80000000u;
    // The whole value must match, so a caller has to split a combination first: 0x80004 gives
    // nothing, while 0x80000 and 4 give RAM and Virtual.
    switch (bits) {
    case 1: return tr("Internal");
    case 2: return tr("External");
    case 3: return tr("Internal/External");
    case 4: return tr("Virtual");
    case 0x100: return "ATA";
    case 0x200: return "ATAPI";
    case 0x400: return "FireWire";
    case 0x800: return "USB";
    case 0x1000: return "SCSI";
    case 0x2000: return tr("Disk Image");
    case 0x4000: return "SATA";
    case 0x8000: return tr("Fibre Channel");
    case 0x10000: return "RAID";
    case 0x20000: return "Thunderbolt";
    case 0x40000: return "Secure Digital";
    case 0x80000: return tr("RAM");
    case 0x100000: return "PCI";
    case 0x80000000u: return tr("Unknown");
    default: return std::nullopt;
    }
}

}  // namespace orvane
