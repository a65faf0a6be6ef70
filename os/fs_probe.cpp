/*
 * Turns what libblkid reads from a device, or what udev has recorded about it, into an
 * FsProbeResult. Both sources first become a map under udev's property names, so
 * probe_result_from_udev serves either. probe_block_device prefers reading the device and turns to
 * sysfs and udev's record only when it cannot be opened. identity_text and parse_identity_text
 * carry such a map as text and back. The two descriptor helpers own the descriptor they are given
 * and close it on success and failure alike.
 */
#include "os/fs_probe.h"

#include <blkid/blkid.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8.h>

#include "os/sysfs_block.h"

namespace os {

namespace {

void set_error(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

bool is_journaled_ext(const std::string& type)
{
    return type == "ext3" || type == "ext4" || type == "ext4dev";
}

// Fills the fields that depend on the type name alone.
void apply_type(FsProbeResult& out, const std::string& type, const std::string& usage, const std::string& tableType)
{
    // A file system type wins over a partition table. With neither, out keeps its defaults, and
    // journaled is touched for the ext family alone, where the name settles it.
    if (!type.empty()) {
        out.fstype = fs_type_code(type, usage);
        if (type == "ext2" || is_journaled_ext(type))
            out.journaled = is_journaled_ext(type);
    } else if (!tableType.empty()) {
        out.fstype = FS_TYPE_NONE;
    }
}

bool plain_kernel_name(const std::string& name)
{
    // The name is appended to roots.dev, so a slash or ".." could lead out of that folder, and a
    // NUL would cut the path short in c_str().
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

uint32_t fs_type_code(const std::string& type, const std::string& usage)
{
    // Tested before the table, so a RAID member gives FS_TYPE_NONE whatever its type name is.
    if (usage == "raid")
        return FS_TYPE_NONE;
    static const struct {
        const char* name;
        uint32_t code;
    } table[] = {
        {"vfat", FS_TYPE_FAT},      {"msdos", FS_TYPE_FAT},        {"exfat", FS_TYPE_EXFAT},
        {"ntfs", FS_TYPE_NTFS},     {"ntfs3", FS_TYPE_NTFS},       {"ext2", FS_TYPE_EXT2},
        {"ext3", FS_TYPE_EXT3},     {"ext4", FS_TYPE_EXT3},        {"ext4dev", FS_TYPE_EXT3},
        {"hfs", FS_TYPE_HFS},       {"hfsplus", FS_TYPE_HFS_PLUS}, {"iso9660", FS_TYPE_ISO9660},
        {"udf", FS_TYPE_UDF},       {"ufs", FS_TYPE_UFS},          {"zfs_member", FS_TYPE_ZFS},
        {"apfs", FS_TYPE_APFS},
    };
    for (const auto& t : table)
        if (type == t.name)
            return t.code;
    // A type was found but has no code here, "btrfs" for example; that differs from FS_TYPE_NONE.
    return FS_TYPE_UNKNOWN;
}

std::string clean_medium_text(const std::string& text)
{
    std::string valid;
    // Each malformed sequence becomes a replacement character first, because utf8::next throws on
    // invalid input.
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
    std::string out;
    out.reserve(valid.size());
    auto it = valid.begin();
    while (it != valid.end()) {
        auto start = it;
        uint32_t cp = utf8::next(it, valid.end());
        // C0 and C1 controls, and the two non-characters XML refuses.
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || cp == 0xfffe || cp == 0xffff)
            continue;
        // The iterator has already moved past the character, so this range is its one to four
        // bytes, copied unchanged.
        out.append(start, it);
    }
    return out;
}

namespace {

// Escapes the one character udev's "\xNN" decoding would misread.
std::string udev_encode(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // Without this a label holding the four characters \x41 would decode to "A". Written as
        // \x5cx41 it decodes back to \x41.
        if (c == '\\')
            out += "\\x5c";
        else
            out.push_back(c);
    }
    return out;
}

// What libblkid finds on an open descriptor, under udev's names; closes it.
bool blkid_descriptor(int fd, const std::string& path, UdevProperties& props, std::string* error)
{
    props.clear();
    blkid_probe pr = blkid_new_probe();
    if (!pr || blkid_probe_set_device(pr, fd, 0, 0) != 0) {
        if (pr)
            blkid_free_probe(pr);
        // The probe only borrows the descriptor, so freeing the probe does not close it.
        close(fd);
        set_error(error, path + ": cannot be probed");
        return false;
    }
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE |
                                              BLKID_SUBLKS_USAGE);
    blkid_probe_enable_partitions(pr, 1);
    blkid_probe_set_partitions_flags(pr, BLKID_PARTS_ENTRY_DETAILS);
    // 0 means values were found, 1 that nothing was recognised, -1 an error. With 1 and -2 the
    // call succeeds and props stays empty, so an empty map means read but not identified.
    int rc = blkid_do_safeprobe(pr);
    // -2: more than one signature claims the device; naming one of them
    // would be a guess, so nothing is reported.
    bool ok = rc >= 0 || rc == -2;
    if (rc == 0) {
        static const struct {
            const char* blkid;
            const char* udev;
            bool encode;
        } names[] = {
            {"TYPE", "ID_FS_TYPE", false},
            {"USAGE", "ID_FS_USAGE", false},
            {"UUID", "ID_FS_UUID", false},
            {"LABEL", "ID_FS_LABEL_ENC", true},
            {"PTTYPE", "ID_PART_TABLE_TYPE", false},
            {"PTUUID", "ID_PART_TABLE_UUID", false},
            {"PART_ENTRY_SCHEME", "ID_PART_ENTRY_SCHEME", false},
            {"PART_ENTRY_TYPE", "ID_PART_ENTRY_TYPE", false},
            {"PART_ENTRY_UUID", "ID_PART_ENTRY_UUID", false},
            {"PART_ENTRY_NAME", "ID_PART_ENTRY_NAME", true},
            {"PART_ENTRY_NUMBER", "ID_PART_ENTRY_NUMBER", false},
        };
        for (const auto& n : names) {
            const char* v = nullptr;
            size_t len = 0;
            if (blkid_probe_lookup_value(pr, n.blkid, &v, &len) == 0 && v) {
                // The reported length can include the closing NUL, which strnlen leaves out. The
                // bytes belong to the probe and have to be copied before it is freed.
                std::string value(v, strnlen(v, len));
                props[n.udev] = n.encode ? udev_encode(value) : value;
            }
        }
    }
    blkid_free_probe(pr);
    close(fd);
    if (!ok)
        set_error(error, path + ": the device cannot be read");
    return ok;
}

// Probes an open descriptor; closes it.
bool probe_descriptor(int fd, const std::string& path, FsProbeResult& out, std::string* error)
{
    out = FsProbeResult();
    std::optional<bool> readOnly;
    struct stat st;
    // Asked before blkid_descriptor, which closes fd. A regular file, such as a disk image, leaves
    // readOnly without a value instead of false.
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        int ro = 0;
        if (ioctl(fd, BLKROGET, &ro) == 0)
            readOnly = ro != 0;
    }
    UdevProperties props;
    if (!blkid_descriptor(fd, path, props, error))
        return false;
    out = probe_result_from_udev(props);
    // Set last, since the assignment above replaces the whole result.
    out.hardwareLocked = readOnly;
    return true;
}

}  // namespace

// Devices are opened read-only and without waiting: an optical drive then
// neither closes its tray nor waits for a disc.
bool blkid_properties(const std::string& path, UdevProperties& out, std::string* error)
{
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        set_error(error, path + ": " + strerror(errno));
        return false;
    }
    return blkid_descriptor(fd, path, out, error);
}

bool probe_path(const std::string& path, FsProbeResult& out, std::string* error)
{
    out = FsProbeResult();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        set_error(error, path + ": " + strerror(errno));
        return false;
    }
    return probe_descriptor(fd, path, out, error);
}

std::string identity_text(const UdevProperties& props)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const auto& [key, value] : props) {
        out += key;
        out += '=';
        // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative,
        // count as controls and index hex out of range.
        for (unsigned char c : value) {
            // A newline in a value becomes \x0a, so a real newline always ends a property. The
            // backslash is escaped too, which adds a second layer to an encoded label: \x5c is
            // written as \x5cx5c, and parsing takes one layer off again.
            if (c < 0x20 || c == 0x7f || c == '\\') {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
        out += '\n';
    }
    return out;
}

// Empty text is a valid empty map. After a false return out may still hold the lines read before
// the bad one, so it must not be used.
bool parse_identity_text(const std::string& text, UdevProperties& out)
{
    out.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            return false;  // cut short
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // The first "=" splits the line, so A=b=c gives key A with value b=c.
        const size_t eq = line.find('=');
        if (eq == 0 || eq == std::string::npos)
            return false;
        for (size_t i = 0; i < eq; ++i)
            if (!(std::isupper(static_cast<unsigned char>(line[i])) || std::isdigit(static_cast<unsigned char>(line[i])) ||
                  line[i] == '_'))
                return false;
        out[line.substr(0, eq)] = udev_decode(line.substr(eq + 1));
    }
    return true;
}

FsProbeResult probe_result_from_udev(const UdevProperties& props)
{
    FsProbeResult out;
    apply_type(out, udev_value(props, "ID_FS_TYPE"), udev_value(props, "ID_FS_USAGE"),
               udev_value(props, "ID_PART_TABLE_TYPE"));
    out.uuid = clean_medium_text(udev_value(props, "ID_FS_UUID"));
    std::string label = udev_value(props, "ID_FS_LABEL_ENC");
    // Decoding comes before cleaning because it can bring control characters back: \x0a turns into
    // a newline, which clean_medium_text then drops.
    out.name = clean_medium_text(label.empty() ? udev_value(props, "ID_FS_LABEL") : udev_decode(label));
    out.genuuid = clean_medium_text(udev_value(props, "ID_PART_TABLE_UUID"));
    return out;
}

bool probe_block_device(const std::string& name, FsProbeResult& out, const SystemRoots& roots, std::string* error)
{
    out = FsProbeResult();
    if (!plain_kernel_name(name)) {
        set_error(error, "not a device name: " + name);
        return false;
    }
    std::string path = roots.dev + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // Once the device is open its own answer stands: a failed probe is returned as an error,
    // without trying udev's record.
    if (fd >= 0)
        return probe_descriptor(fd, path, out, error);
    // Saved because the lookups below may overwrite errno, and the final message has to tell why
    // the open failed.
    int openErrno = errno;
    BlockDeviceInfo info;
    UdevProperties props;
    // sysfs supplies the device number under which udev's record is found, so both are needed. The
    // read-only state then comes from sysfs, as there is no descriptor to ask.
    if (block_device_info(name, info, roots.sys) && udev_block_properties(info.major, info.minor, props, roots.udev)) {
        out = probe_result_from_udev(props);
        out.hardwareLocked = info.readOnly;
        return true;
    }
    set_error(error, path + ": " + strerror(openErrno));
    return false;
}

}  // namespace os
