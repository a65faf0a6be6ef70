// The answers derived from a medium's attributes: partition and file-system
// kinds, the roles a volume plays on this machine, the volumes a user can
// use, a persistent identifier, and lookups by path, identifier and the
// firmware's boot entry.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "os/mount_utab.h"
#include "os/mountinfo.h"
#include "os/notification_center.h"
#include "os/run_loop.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/media/media.h"
#include "platform/media/media_internal.h"

namespace orvane {

namespace {

// Answers questions about a medium from its stored flags, adding stat calls, mount-table reads and
// marker-file checks where flags are not enough. content() and contentHint() translate type GUIDs
// through this table, and the kind tests compare the translated names; a type missing here comes
// back unchanged. Questions about the drive are passed to progenitor(), while those about volumes
// go down through children() or descendants(). Fields are copied out under a brief lock before
// other work is done. At load time ModuleInit registers an observer that starts the search for the
// boot medium after the first discovery.
const std::map<std::string, std::string>& partitionTypeNames()
{
    static const std::map<std::string, std::string> names = {
        {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple_APFS"},
        {"41504653-0000-11AA-AA11-00306543ECAC", "Apple_APFS_Volume"},
        {"48465300-0000-11AA-AA11-00306543ECAC", "Apple_HFS"},
        {"55465300-0000-11AA-AA11-00306543ECAC", "UFS"},
        {"6A898CC3-1DD2-11B2-99A6-080020736631", "ZFS"},
        {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "ExFAT"},
        {"52414944-0000-11AA-AA11-00306543ECAC", "Apple_RAID"},
        {"48AB5423-983E-4181-B04E-302B613618B5", "Hidden_HFS"},
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI"},
        {"426F6F74-0000-11AA-AA11-00306543ECAC", "Apple_Boot"},
        {"53746F72-6167-11AA-AA11-00306543ECAC", "Apple_CoreStorage"},
        {"FA709C7E-65B1-4593-BFD5-E71D61DE9B02", "SoftRAID_RAID"},
    };
    return names;
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool reachable(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Puts exactly one slash between the parts when dir ends in at most one. An empty dir yields a
// path at the root, so callers such as isPossibleTimeMachineVolume rule out an empty mount point
// first.
std::string join(const std::string& dir, const std::string& name)
{
    return dir.empty() || dir.back() != '/' ? dir + "/" + name : dir + name;
}

// Equal st_dev values mean the same file system, which is how the role tests below compare places
// without comparing paths. out is not written on failure.
bool deviceOf(const std::string& path, dev_t& out)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    out = st.st_dev;
    return true;
}

MediaEnvironment environment()
{
    auto c = mediaController();
    return c ? c->environment() : MediaEnvironment();
}

// The file-system number of the volume holding the application, read once.
bool applicationVolume(dev_t& out)
{
    // The first call settles the answer for the life of the process, a failure included. When it
    // is unknown the caller gets device 0 and false, so the result must be checked.
    static std::once_flag once;
    static bool known = false;
    static dev_t device = 0;
    std::call_once(once, [] {
        std::string path = environment().bundlePath;
        if (path.empty())
            if (auto b = Bundle::mainBundle())
                path = b->bundlePath();
        known = !path.empty() && deviceOf(path, device);
    });
    out = device;
    return known;
}

// The mount point of the file system holding path (deepest mount whose
// device is the path's).
std::string volumeOfPath(const std::string& path)
{
    dev_t dev;
    if (!deviceOf(path, dev))
        return {};
    std::string best;
    // A candidate must have the path's device number and be a leading part of the path. If one
    // device is mounted at "/mnt/a" and at "/mnt/a/b", then "/mnt/a/b/f" fits both and the longer
    // one wins.
    for (const os::MountEntry& m : os::read_mountinfo(environment().mountinfo))
        if (m.major == major(dev) && m.minor == minor(dev) && m.mountPoint.size() > best.size() &&
            path.compare(0, m.mountPoint.size(), m.mountPoint) == 0)
            best = m.mountPoint;
    return best;
}

// Whether the userspace mount options of the mount at mountPoint ask file
// managers not to show it.
bool hiddenByUtab(const std::string& mountPoint)
{
    std::istringstream list(os::utab_options(environment().utab, mountPoint));
    std::string opt;
    // Options are compared whole between the commas, so a longer option that merely begins with
    // this text does not match.
    while (std::getline(list, opt, ','))
        if (opt == "x-gvfs-hide")
            return true;
    return false;
}

std::string hex(const unsigned char* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// An empty file counts as read and gives an empty string, so callers check the length as well.
bool readFile(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// The GUID, as text, of the partition the firmware booted from: the
// hard-drive node of the current boot entry's device path.
std::optional<std::string> efiBootPartitionGUID(const std::string& efivars)
{
    static const char* const globalGUID = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
    std::string current;
    // Each variable file starts with four attribute bytes; two more hold the entry number, hence
    // the minimum of six.
    if (!readFile(efivars + "/BootCurrent-" + globalGUID, current) || current.size() < 6)
        return std::nullopt;
    // The number is stored low byte first: bytes 01 00 give 1, and the file sought is "/Boot0001-"
    // followed by the GUID.
    unsigned number = static_cast<unsigned char>(current[4]) | (static_cast<unsigned char>(current[5]) << 8);
    char name[64];
    std::snprintf(name, sizeof name, "/Boot%04X-%s", number, globalGUID);
    std::string option;
    // Four bytes of file attributes and the six-byte fixed head of the entry must be present
    // before the reads below.
    if (!readFile(efivars + name, option) || option.size() < 4 + 6)
        return std::nullopt;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(option.data()) + 4;  // after the attributes
    size_t n = option.size() - 4;
    size_t pathLength = p[4] | (p[5] << 8);
    size_t pos = 6;
    // Stops at the two-byte terminator, or at the end of the data if there is none. In that case
    // pos passes the end and the node loop does not run.
    while (pos + 1 < n && (p[pos] || p[pos + 1]))  // the UTF-16 description
        pos += 2;
    pos += 2;
    // The declared path length is cut to the bytes really present, so the loop cannot read beyond
    // them.
    size_t end = std::min(n, pos + pathLength);
    while (pos + 4 <= end) {
        unsigned type = p[pos], subtype = p[pos + 1];
        size_t length = p[pos + 2] | (p[pos + 3] << 8);
        // A node's length includes its own four-byte head. A smaller value would stall the loop,
        // with 0 never advancing, and a larger one would run past the end.
        if (length < 4 || pos + length > end)
            break;
        if (type == 0x7f)
            break;
        // Only a hard-drive node whose signature is a GUID will do; the length test covers byte
        // 41, read right after it. Other nodes are stepped over.
        if (type == 0x04 && subtype == 0x01 && length >= 42 && p[pos + 41] == 0x02) {
            const unsigned char* g = p + pos + 24;
            char text[40];
            // The first three groups are stored low byte first and so are printed reversed: 28 73
            // 2A C1 becomes C12A7328. The last two groups keep their order. The text takes 36
            // characters plus the terminator.
            std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                          g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
                          g[14], g[15]);
            return std::string(text);
        }
        pos += length;
    }
    return std::nullopt;
}

// Finds the boot medium once the first discovery pass is done.
struct ModuleInit {
    ModuleInit()
    {
        // Static so that the lambda can use it without a capture; the observer needs it to remove
        // itself and so run just once.
        static uint64_t token = 0;
        token = os::NotificationCenter::default_center().add_observer(
            OVMediaNotificationInitialDiscoveryCompleted, nullptr, [](const os::Notification&) {
                os::NotificationCenter::default_center().remove_observer(token);
                // The search runs later on the main loop, outside the notification. Its result is
                // dropped here because the call is made to fill the method's own cache.
                os::RunLoop::main()->post_after(std::chrono::milliseconds(150),
                                                [] { Media::possbileBootMediaForRootMedia(); });
            });
    }
};
ModuleInit g_moduleInit;

}  // namespace

// ---- Kinds ----

std::string Media::content()
{
    std::string v;
    {
        Locked l(lock_, false);
        if (const os::RegistryValue* c = os::registry_find(media_, "Content"))
            v = c->string();
    }
    // The lookup is exact and the keys are upper case, so a GUID in lower case is returned
    // untranslated.
    auto it = partitionTypeNames().find(v);
    return it == partitionTypeNames().end() ? v : it->second;
}

std::string Media::contentHint()
{
    std::string v;
    {
        Locked l(lock_, false);
        if (const os::RegistryValue* c = os::registry_find(media_, "Content Hint"))
            v = c->string();
    }
    auto it = partitionTypeNames().find(v);
    return it == partitionTypeNames().end() ? v : it->second;
}

// content() has already turned the partition's GUID into the short name, so this one comparison
// covers both forms.
bool Media::isEFI() { return equalsIgnoringCase(content(), "EFI"); }
bool Media::isAppleBoot() { return equalsIgnoringCase(content(), "Apple_Boot"); }

bool Media::isHiddenHFS()
{
    std::string c = content();
    return equalsIgnoringCase(c, "Hidden_HFS") || equalsIgnoringCase(c, "48AB5423-983E-4181-B04E-302B613618B5");
}

// Both halves are needed: a known file-system number alone does not make a medium mountable.
bool Media::hasFileSystem() { return fsType() < FSUnknown && canMount(); }
bool Media::APFS() { return fsType() == FSAPFS || (attributes() & APFSVolume); }

bool Media::isHFS()
{
    int32_t t = fsType();
    // Relies on the HFS numbers being consecutive; a new number placed between them would count as
    // HFS here and in isHFSPlus.
    return t >= FSHFS && t <= FSHFSPlusCaseSensitive && canMount();
}

bool Media::isHFSPlus()
{
    int32_t t = fsType();
    return t >= FSHFSPlus && t <= FSHFSPlusCaseSensitive && canMount();
}

bool Media::isWindowsFS()
{
    int32_t t = fsType();
    return (t == FSFAT || t == FSNTFS || t == FSExFAT) && canMount();
}

// Does not ask for canMount(), unlike the tests above. ext4 is included because setIsMounted
// records it under the number of ext3.
bool Media::isExtFS()
{
    int32_t t = fsType();
    return t == FSExt2 || t == FSExt3;
}

// A disk counts as a member as soon as something below it is one, so a whole disk answers for its
// partitions.
bool Media::isRAIDMember()
{
    if (attributes() & RAIDMemberBit)
        return true;
    if (auto kids = children())
        for (const MediaPtr& k : *kids)
            if (k->isRAIDMember())
                return true;
    return false;
}

// ---- Roles ----

bool Media::isRoot() { return mountPoint() == "/"; }

// Compares device numbers, so an application in a plain folder of the root file system makes the
// root volume its volume. The mounted test comes first to keep an empty path from stat.
bool Media::isAppRoot()
{
    dev_t app, here;
    return isMounted() && applicationVolume(app) && deviceOf(mountPoint(), here) && app == here;
}

bool Media::isAppRootExclusive() { return isAppRoot() && !isRoot(); }

bool Media::isHomeFolder()
{
    if (!isMounted())
        return false;
    std::string home = environment().home;
    // The configured home takes precedence and the HOME variable is the fallback. With neither, no
    // volume qualifies.
    if (home.empty()) {
        const char* h = getenv("HOME");
        home = h ? h : "";
    }
    dev_t a, b;
    return !home.empty() && deviceOf(mountPoint(), a) && deviceOf(home, b) && a == b;
}

// Refuses the three volumes the running session depends on: the system's, the application's and
// the user's.
bool Media::canUnmount() { return !isRoot() && !isAppRoot() && !isHomeFolder(); }

bool Media::containsBoot()
{
    for (const MediaPtr& m : descendants())
        if (m->isRoot())
            return true;
    return false;
}

// Wider than containsBoot, as the volume holding the application counts too.
bool Media::containsRoot()
{
    for (const MediaPtr& m : descendants())
        if (m->isRoot() || m->isAppRoot())
            return true;
    return false;
}

bool Media::containsMountedVolumes()
{
    for (const MediaPtr& m : descendants())
        if (m->isMounted())
            return true;
    return false;
}

// True when some descendant must not be unmounted, that is, when canUnmount() is false for it.
bool Media::containsUnmountableVolumes()
{
    for (const MediaPtr& m : descendants())
        if (!m->canUnmount())
            return true;
    return false;
}

bool Media::containsHomeFolder()
{
    for (const MediaPtr& m : descendants())
        if (m->isHomeFolder())
            return true;
    return false;
}

// The stored value is what setPrivate and the registry walk put there. EFI and boot partitions
// stay suppressed even after setSuppressedUI(false).
bool Media::suppressedUI() { return boolValueForKey("ovSupressGUI") || isEFI() || isAppleBoot(); }

void Media::setSuppressedUI(bool suppressed) { setValueForKey(suppressed ? std::any(true) : std::any(), "ovSupressGUI"); }

bool Media::isFilesystemPrivate()
{
    if (suppressedUI())
        return true;
    if (!isMounted())
        return false;
    std::string where = mountPoint();
    if (hiddenByUtab(where))
        return true;
    // A root mounted read-only is treated as a system image and not as a place for the user's
    // files.
    return where == "/" && !isWritable();
}

bool Media::isTargetDiskModeDevice()
{
    // The flag is set on the drive and not passed to its partitions, so the question goes to the
    // top medium, where the recursion ends.
    MediaPtr p = progenitor();
    if (p.get() != this)
        return p->isTargetDiskModeDevice();
    return attributes() & TargetDisk;
}

bool Media::isPossibleTargetDiskModeDevice()
{
    MediaPtr p = progenitor();
    if (p.get() != this)
        return p->isPossibleTargetDiskModeDevice();
    // Without the explicit flag, a FireWire bus and the Apple flag together are enough for a
    // possible match.
    return (attributes() & TargetDisk) || (transportBus() & BusFireWire && attributes() & Apple);
}

// Judges by circumstance alone: an unmountable partition, not a whole disk, on a GUID-partitioned
// drive.
bool Media::isPossibleOSXRecoveryVolume()
{
    if (canMount() || isCoreStorageMember())
        return false;
    MediaPtr p = progenitor();
    if (p.get() == this)
        return false;
    if (lower(p->content()).find("guid_partition") == std::string::npos)
        return false;
    uint64_t s = size();
    // The range runs from 512 MiB inclusive to 10 GiB exclusive, so a partition of exactly
    // 10737418240 bytes is refused.
    return s >= 536870912ull && s < 10737418240ull;
}

bool Media::isPossibleOSXFusionDrive() { return (attributes() & CSLogical) && physicalBackingStore().size() > 1; }

bool Media::isPossibleOSXInstallerVolume()
{
    if (!isMounted())
        return false;
    std::string services = join(mountURL(), "System/Library/CoreServices");
    // The system folder without its Finder suggests an installer. Recovery volumes can look the
    // same and are excluded by name.
    return reachable(services) && !reachable(join(services, "Finder.app")) && !isOrvaneRecoveryVolume() &&
           !isPossibleOSXRecoveryVolume();
}

bool Media::isPossibleTimeMachineVolume()
{
    std::string where = mountURL();
    return !where.empty() && reachable(join(where, "Backups.backupdb"));
}

// The comparison with the full mask demands both flags; a plain bit test would accept a logical
// volume that is not encrypted.
bool Media::isFileVault2Volume() { return (attributes() & (CSLogical | CSEncrypted)) == (CSLogical | CSEncrypted); }

bool Media::isPossibleCameraCard()
{
    // volumeProxy() lets a whole card answer with the file system of its only usable volume.
    int32_t t = volumeProxy()->fsType();
    if (t != FSFAT && t != FSExFAT)
        return false;
    if (transportBus() & BusSecureDigital)
        return true;
    // The limit leaves room for a nominal 128 GB card of 128000000000 bytes. It applies only to
    // other buses, as Secure Digital was accepted above.
    return isEjectable() && !isOptical() && size() < 128100000000ull;
}

bool Media::isPossibleiPod() { return progenitor()->attributes() & IPod; }

bool Media::isDiskImage()
{
    uint32_t bus = transportBus();
    return (bus & BusRAM) || (bus & BusDiskImage);
}

bool Media::isRAMDisk() { return transportBus() & BusRAM; }

bool Media::isDiskImageAttachedFromNetwork()
{
    if (!isDiskImage())
        return false;
    std::string image = progenitor()->virtualLocation();
    if (image.empty())
        return false;
    std::string folder = std::filesystem::path(image).parent_path().string();
    // The folder of the image is looked up, so the volume can be found even if the image file
    // itself is gone.
    std::string volume = volumeOfPath(folder.empty() ? "/" : folder);
    if (volume.empty())
        return false;
    auto c = mediaController();
    // Local mounts have a medium in the controller and network mounts do not, so finding none at
    // that mount point is taken as the sign of a network.
    return !(c && c->mediaMountedAtPath(volume));
}

// ---- Marker volumes ----

bool Media::isOrvaneAppDistributionDiskAtMountedURL(const std::string& url)
{
    std::string path = url;
    // Trailing slashes go, but one character is kept so that "///" becomes "/" and is refused
    // below as the root.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return !path.empty() && path != "/" && reachable(join(path, ".com.orvanelabs.appdist"));
}

bool Media::isOrvaneAppDistributionDisk()
{
    std::string where = mountURL();
    return !where.empty() && isOrvaneAppDistributionDiskAtMountedURL(where);
}

bool Media::isOrvaneRecoveryVolumeAtMountedURL(const std::string& url)
{
    // The qualified name picks the free function; without it the method would call itself.
    return orvane::isOrvaneRecoveryVolumeAtMountedURL(url);
}

bool Media::isOrvaneRecoveryVolume()
{
    std::string where = mountURL();
    return !where.empty() && isOrvaneRecoveryVolumeAtMountedURL(where);
}

bool Media::isOrvaneBackupAtURL(const std::string& url) { return reachable(join(url, ".com.orvanelabs.backup")); }

bool Media::isOrvaneBackupVolume()
{
    std::string where = mountURL();
    // A volume carrying both markers counts as a recovery volume, not as a backup.
    return !where.empty() && isOrvaneBackupAtURL(where) && !isOrvaneRecoveryVolume();
}

// ---- Volumes for the user ----

std::optional<MediaSet> Media::userAccessibleVolumes()
{
    std::optional<MediaSet> kids = children();
    // A medium without children can only offer itself. The result tells two cases apart: nullopt
    // when it is not usable, and an empty set when children exist but none qualifies.
    if (!kids || kids->empty()) {
        if (hasFileSystem() && !isFilesystemPrivate())
            return MediaSet{shared_from_this()};
        return std::nullopt;
    }
    MediaSet out;
    for (const MediaPtr& k : *kids) {
        // A mountable child with an unrecognised file system is offered too, and for it the
        // privacy test is not applied.
        if ((k->hasFileSystem() && !k->isFilesystemPrivate()) || (k->canMount() && k->fsType() == FSUnknown)) {
            out.push_back(k);
        } else if (!k->canMount() && k->childCount()) {
            // Only an unmountable child with children of its own is entered, so the search goes
            // through containers but stops at volumes.
            if (auto more = k->userAccessibleVolumes())
                out.insert(out.end(), more->begin(), more->end());
        }
    }
    return out;
}

MediaSet Media::reservedVolumes()
{
    MediaSet out;
    // Looks at direct children only; partitions nested deeper are not reported.
    if (auto kids = children())
        for (const MediaPtr& k : *kids)
            if (k->isEFI() || k->isAppleBoot() || k->isPossibleOSXRecoveryVolume())
                out.push_back(k);
    return out;
}

// Stands in for a disk by its single usable volume. With none, or with two or more, there is no
// clear choice and the medium itself is returned, so the result is not null.
MediaPtr Media::volumeProxy()
{
    auto volumes = userAccessibleVolumes();
    if (volumes && volumes->size() == 1)
        return volumes->front();
    return shared_from_this();
}

std::string Media::displayName()
{
    if (auto name = volumeName())
        return *name;
    // An unnamed volume falls back to its device name, such as sda1, while a whole disk shows the
    // name from the registry.
    return isWholeDisk() ? ioRegistryName() : bsdName_;
}

// ---- Identity ----

std::string Media::generatePersistentID()
{
    MediaPtr p = progenitor();
    // Tries the UUID, then the serial number, then the probe's "genuuid". The serial belongs to
    // the drive, so it is used only where own is true; two partitions would otherwise share it.
    auto identity = [](const MediaPtr& m, bool own) -> std::optional<std::string> {
        std::optional<std::string> id = m->uuidString();
        if (!id && own)
            id = m->stringValueForKey("e_SerialNumber_");
        if (!id) {
            std::optional<PropertyList> probed;
            {
                Locked l(m->lock_, false);
                probed = m->probedAttributes_;
            }
            if (probed)
                id = (*probed)["genuuid"].string();
        }
        return id;
    };
    auto sizeBytes = [](uint64_t v) {
        unsigned char b[8];
        // Writes the low byte first whatever the machine's byte order, so that 258 always becomes
        // 02 01 followed by six zero bytes and the digest stays comparable.
        for (int i = 0; i < 8; ++i)
            b[i] = static_cast<unsigned char>(v >> (8 * i));
        return std::string(reinterpret_cast<char*>(b), 8);
    };
    bool own = p.get() == this;
    // The order and form of these parts define the identifier; any change here gives the same
    // medium a new one, and identifiers saved earlier stop matching.
    std::string input = sizeBytes(size()) + p->ioRegistryName() + identity(shared_from_this(), own).value_or("");
    // A partition adds its drive's size and identity, so equal partitions on different drives can
    // be told apart.
    if (!own)
        input += sizeBytes(p->size()) + identity(p, true).value_or("");

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
    // The digest has 20 bytes, so the identifier is 40 lower-case hex characters.
    std::string id = hex(digest, length);
    setValueForKey(id, "$persistantID$");
    return id;
}

std::string Media::persistentID()
{
    // Once stored, the identifier is reused even if the size or UUID it was made from changes
    // later.
    if (auto id = stringValueForKey("$persistantID$"))
        return *id;
    return generatePersistentID();
}

MediaPtr Media::mediaWithPersistentID(const std::string& identifier)
{
    auto c = mediaController();
    if (!c)
        return nullptr;
    for (const MediaPtr& m : c->media())
        if (m->stringValueForKey("$persistantID$") == identifier)
            return m;
    return nullptr;
}

MediaPtr Media::mediaForURL(const std::string& path)
{
    std::string p = path;
    // A file yet to be created is placed by its folder. Only one level is climbed, so a path whose
    // folder is missing as well finds nothing.
    if (!reachable(p))
        p = std::filesystem::path(p).parent_path().string();
    std::string volume = volumeOfPath(p);
    if (volume.empty())
        return nullptr;
    auto c = mediaController();
    return c ? c->mediaMountedAtPath(std::filesystem::path(volume).lexically_normal().string()) : nullptr;
}

MediaPtr Media::nvramBootMedia()
{
    auto c = mediaController();
    if (!c)
        return nullptr;
    std::optional<std::string> guid = efiBootPartitionGUID(c->environment().efivars);
    // Without a boot GUID the search ends here; the root volume is considered only when a GUID was
    // read but matched no medium.
    if (!guid)
        return nullptr;
    for (const MediaPtr& m : c->media()) {
        std::string uuid;
        {
            Locked l(m->lock_, false);
            if (const os::RegistryValue* v = os::registry_find(m->media_, "UUID"))
                uuid = v->string();
        }
        // Case is ignored because the GUID from the firmware is printed in upper case while the
        // registry's text may not be.
        if (!uuid.empty() && equalsIgnoringCase(uuid, *guid))
            return m;
    }
    MediaPtr root = c->mediaMountedAtPath("/");
    // A logical volume is refused as the fallback, since the firmware starts from a partition and
    // not from a volume built on top of one.
    return root && !root->isLogicalVolume() ? root : nullptr;
}

MediaPtr Media::possbileBootMediaForRootMedia()
{
    static std::once_flag once;
    static MediaPtr boot;
    // One search serves the whole process and an empty result is kept too, so a call before the
    // root medium is known would fix the answer at null.
    std::call_once(once, [] {
        auto c = mediaController();
        MediaPtr root = c ? c->mediaMountedAtPath("/") : nullptr;
        if (!root)
            return;
        if (!root->isLogicalVolume()) {
            // A root on an ordinary partition is its own boot medium, and the firmware is not
            // asked.
            boot = root;
            return;
        }
        MediaPtr b = nvramBootMedia();
        // A root on a logical volume needs a separate boot partition, so any other kind of medium
        // is turned down.
        if (!b || !b->isAppleBoot())
            return;
        MediaPtr bp = b->progenitor();
        for (const MediaPtr& m : root->physicalBackingStore())
            if (m->progenitor() == bp) {
                boot = b;
                return;
            }
    });
    return boot;
}

}  // namespace orvane
