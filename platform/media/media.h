#pragma once
// OV::Media: one storage object the system shows under a kernel name (a
// whole disk, a partition, a loop device, a RAID set or a mapped volume).
// The media controller makes one per registry medium, feeds it registry
// properties, the registry walk and mount state, and has it probed and
// asked for SMART status; everything above reads media through it.
//
// Locking: every field but the name sits behind one read-write lock per
// medium. The lock is not recursive: a thread taking it twice fails
// (EDEADLK) and throws "failed to lock shared mutex". Locks of two media are
// taken child first, then parent; notifications are posted with no lock
// held.

#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <variant>
#include <vector>

#include "os/device_registry.h"
#include "os/mountinfo.h"
#include "platform/media/media_services.h"
#include "utility/property_list.h"
#include "utility/icon_handle.h"

namespace orvane {

using MediaSet = std::vector<MediaPtr>;  // no medium twice
using MediaValue = std::variant<uint64_t, double>;
using MediaStatistics = std::map<std::string, MediaValue>;
using MediaIcon = Icon;  // an icon-theme name shared by every medium of one kind

// Throws std::system_error with the error number and message.
[[noreturn]] void throwSystemError(int error, const char* message);

// A read-write lock over one POSIX read-write lock.
class SharedMutex {
public:
    SharedMutex();  // throws "failed to create shared mutex"
    ~SharedMutex();
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;
    void lock(bool exclusive);  // throws "failed to lock shared mutex"
    void unlock();              // throws "failed to unlock shared mutex"

private:
    pthread_rwlock_t lock_;
};

// The statistics of a mounted volume, as the mount table and statvfs give them.
struct MountRecord {
    enum : uint64_t { ReadOnly = 0x1, DoNotBrowse = 0x100000, IgnoreOwnership = 0x200000 };
    uint32_t blockSize = 0;
    uint64_t blockCount = 0;
    uint64_t blocksAvailable = 0;
    uint64_t flags = 0;
    std::string fsTypeName;  // as the mount table names it ("vfat", "ext4")
    std::string mountPoint;
};

// The record for a mount-table entry: statvfs of its mount point, read-only
// from its options, ownership ignored for FAT, exFAT and NTFS. False when
// statvfs fails.
// mayStall: the volume is on a card or other removable disk, whose figures
// are read where a card that stopped answering cannot hold the caller.
bool mountRecordForEntry(const std::string& fsType, const std::string& mountPoint, bool readOnly, MountRecord& out,
                         bool mayStall = true);
bool mountRecordForEntry(const os::MountEntry& entry, MountRecord& out, bool mayStall = true);

// Names of the media notifications.
extern const char* const OVMediaNotificationChildChange;
extern const char* const OVMediaNotificationUpdatedInfo;
extern const char* const OVMediaNotificationProbed;
extern const char* const OVMediaNotificationMounted;
extern const char* const OVMediaNotificationUnmounted;
extern const char* const OVMediaNotificationInitialDiscoveryCompleted;

class Media : public std::enable_shared_from_this<Media> {
public:
    // Attribute bits.
    enum : uint64_t {
        UsesDiskArb = 0x1, Mounted = 0x2, MediaWritable = 0x4, Ejectable = 0x8, Whole = 0x10, Leaf = 0x20,
        CD = 0x40, DVD = 0x80, AttrListCounts = 0x200, IconFailed = 0x400, NotMountable = 0x800,
        Permissions = 0x1000, NotSMART = 0x2000, ClaimedByApp = 0x4000, CustomIcon = 0x8000,
        VolumeWritable = 0x10000, SolidState = 0x20000, RAIDMemberBit = 0x40000, RAIDSet = 0x80000,
        Hidden = 0x100000, ProbeBusy = 0x200000, Private = 0x400000, Drobo = 0x800000, Apple = 0x1000000,
        TargetDisk = 0x2000000, CSPhysical = 0x4000000, CSLogical = 0x8000000, SoftRAID = 0x10000000,
        IPod = 0x20000000, CSEncrypted = 0x40000000, APFSStore = 0x80000000, APFSVolume = 0x100000000,
        NoContent = 0x8000000000000000,
    };
    // File-system type codes.
    enum : int32_t {
        FSExt2 = 0, FSExt3 = 1, FSHFS = 2, FSHFSPlus = 3, FSHFSPlusJournaled = 4, FSHFSPlusCaseSensitive = 5,
        FSUFS = 6, FSISO9660 = 7, FSCDAudio = 8, FSUDF = 9, FSFAT = 10, FSNTFS = 11, FSZFS = 12, FSExFAT = 13,
        FSAPFSContainer = 14, FSAPFS = 15, FSUnknown = 0x7fff, FSNone = 0x8000,
    };
    // Transport: location (low 3 bits) and bus.
    enum : uint32_t {
        LocInternal = 1, LocExternal = 2, LocInternalExternal = 3, LocVirtual = 4,
        BusATA = 0x100, BusATAPI = 0x200, BusFireWire = 0x400, BusUSB = 0x800, BusSCSI = 0x1000,
        BusDiskImage = 0x2000, BusSATA = 0x4000, BusFibreChannel = 0x8000, BusRAID = 0x10000,
        BusThunderbolt = 0x20000, BusSecureDigital = 0x40000, BusRAM = 0x80000, BusPCI = 0x100000,
        BusUnknown = 0x80000000,
    };
    enum : uint32_t { OpticalNone = 0x7fff };

    // SMART record of querySMARTStatusViaIOKit.
    struct SMARTRecord {
        int32_t status = 0;
        bool valid = false;
    };

    // --- Construction (the lock is made here; a failure throws) ---
    static MediaPtr initWithIORegProperties(const os::RegistryDictionary& properties);
    static MediaPtr initWithDeviceName(const std::string& bsdName);
    static MediaPtr newDiskImagePlaceholderMedia();
    ~Media();
    Media(const Media&) = delete;
    Media& operator=(const Media&) = delete;

    // --- Locking ---
    void lock(bool exclusive);
    void unlock();

    // --- Identity and ordering ---
    size_t hash() const;
    bool isEqual(const Media* other) const;
    // <0, 0, >0: BSD names compared with digit runs by value.
    int compare(const Media& other) const;
    std::string description();

    // --- Extension value store ---
    std::any valueForKey(const std::string& key);
    void setValueForKey(const std::any& value, const std::string& key);  // empty: removes the key
    bool boolValueForKey(const std::string& key);
    std::optional<std::string> stringValueForKey(const std::string& key);
    std::map<std::string, std::any> internalState();

    // --- Tree ---
    MediaPtr parent();
    std::optional<MediaSet> children();  // nothing until the first addChild
    uint64_t childCount();
    void addChild(const MediaPtr& child);
    void remChild(const MediaPtr& child);
    MediaPtr progenitor();
    MediaSet descendants();

    // --- Plain accessors ---
    const std::string& bsdName() const { return bsdName_; }
    std::string devicePath() const { return "/dev/" + bsdName_; }
    std::string rawDevicePath() const { return "/dev/" + bsdName_; }
    std::string ioRegistryName();
    std::string preferredName();
    std::string vendorName();
    std::string modelName();
    std::string virtualLocation();
    std::string mountPoint();
    std::shared_ptr<void> representedObject();
    void setRepresentedObject(std::shared_ptr<void> object);
    os::RegistryDictionary iconDescription();
    std::string mountURL() { return mountPoint(); }
    uint64_t size() const { return size_.load(); }
    uint64_t deviceSize();
    uint32_t devBlockSize();
    uint64_t devBlockCount();
    uint32_t blockSize();
    uint64_t blockCount();
    uint64_t attributes();
    bool isMounted() { return attributes() & Mounted; }
    bool isMediaWritable() { return attributes() & MediaWritable; }
    bool isEjectable() { return attributes() & Ejectable; }
    // On a card or other disk that can go or stop answering (removable or
    // ejectable, itself or the disk it lies on).
    bool mayStallOnRead();
    bool isWholeDisk() { return attributes() & Whole; }
    bool isLeafDisk() { return attributes() & Leaf; }
    bool usesDiskArb() { return attributes() & UsesDiskArb; }
    bool hasPermissions() { return attributes() & Permissions; }
    bool claimedByApplication() { return attributes() & ClaimedByApp; }
    bool canMount() { return !(attributes() & NotMountable); }
    bool isWritable();
    bool isOptical() { return attributes() & (CD | DVD); }
    bool isSolidState() { return attributes() & SolidState; }
    bool isEncrypted() { return attributes() & CSEncrypted; }
    bool isCoreStorageMember() { return attributes() & CSPhysical; }
    bool isLogicalVolume() { return attributes() & (RAIDSet | CSLogical | APFSVolume); }
    bool isDrobo() { return attributes() & Drobo; }
    bool hasSparseBackingStore() { return attributes() & Drobo; }
    bool isSMART() { return !(attributes() & NotSMART); }
    bool hasJournal();
    bool isJournaled();
    bool hasSparseFiles();
    bool isCaseSensitive();
    bool isCasePreserving();
    bool isRemovable();
    // The disk (or its whole disk) did not answer when the registry read
    // what it holds: not probed, listed by what sysfs tells.
    bool isNotAnswering();
    int32_t fsType();
    std::string volumeFormatName();
    uint32_t transportType() const { return ioTransport_.load() & 7; }
    uint32_t transportBus() const { return ioTransport_.load() & ~7u; }
    std::string transportName();
    uint32_t opticalMediaType() const { return opticalType_.load(); }
    std::string prettySize();
    // Ask the controller to rename the volume.
    void setVolumeName(const std::string& name);
    bool changeVolumeName(const std::string& name);
    bool canAccessRawDevice() const { return true; }
    bool canAccessMountPoint() const { return true; }

    // --- Registry attributes ---
    void updateProperties(const os::RegistryDictionary& properties);
    bool updateAttributesFromIOService(const IOService& service);
    void setIsMounted(const MountRecord* record);
    IOService copyIOService();
    static IOService copyIOServiceForBSDName(const char* bsdName);
    static IOService copyParentForIOService(const IOService& service, const std::string& className);
    IOService copyIOStatisticsProvider();
    void setPrivateUsingDiskArb();
    // udev's record of the device stands for the disk description here.
    void setPrivateWithDiskRef(const std::map<std::string, std::string>& udevRecord);
    void setPrivate(bool isPrivate, uint64_t requirements);
    bool claimedExclusive();
    void setClaimedExclusive(bool claimed);
    std::optional<std::string> copyUUID();
    std::optional<std::string> uuidString();

    // --- File-system information, probing, SMART ---
    int fsInfoUsingCache(bool useCache);
    int fsInfo() { return fsInfoUsingCache(true); }
    void refreshFSInfo() { fsInfoUsingCache(false); }
    uint64_t availableSize();
    uint64_t fileCount();
    uint64_t dirCount();
    std::optional<std::string> volumeName();
    uint64_t usedSize();
    uint64_t fsBlockCount();
    uint64_t fsFreeBlockCount();
    uint32_t fsBlockSize();
    bool lockedByHardware();
    bool lockedBySoftware();
    bool isBlessed();
    bool isEmbeddedHFSPlus();
    bool shouldProbe_();
    std::optional<PropertyList> runProbe();
    void probe(bool force);
    void probe();
    void forceProbe();
    void forceProbeChildren();
    void probeDidFinish();
    int SMART();
    int conditionalSMART();
    int SMARTStatus();
    IOService SMARTService();
    void setSMARTService(const IOService& service);
    void setNotSMART();
    IOService copySMARTIOService();
    static IOService copySMARTCapableParent(const IOService& service);
    static void querySMARTStatusViaIOKit(const IOService& service, SMARTRecord& record);
    // Seconds a SMART status stays fresh (300 at start).
    static void setSMARTFreshnessInterval(uint64_t seconds);
    static uint64_t SMARTFreshnessInterval();

    // --- Roles and lookups ---
    std::string content();
    std::string contentHint();
    bool isEFI();
    bool isAppleBoot();
    bool isHiddenHFS();
    bool hasFileSystem();
    bool APFS();
    bool isHFS();
    bool isHFSPlus();
    bool isWindowsFS();
    bool isExtFS();
    bool isRAIDMember();
    bool isRoot();
    bool isAppRoot();
    bool isAppRootExclusive();
    bool isHomeFolder();
    bool canUnmount();
    bool containsBoot();
    bool containsRoot();
    bool containsMountedVolumes();
    bool containsUnmountableVolumes();
    bool containsHomeFolder();
    bool suppressedUI();
    void setSuppressedUI(bool suppressed);
    bool isFilesystemPrivate();
    bool isTargetDiskModeDevice();
    bool isPossibleTargetDiskModeDevice();
    bool isPossibleOSXRecoveryVolume();
    bool isPossibleOSXFusionDrive();
    bool isPossibleOSXInstallerVolume();
    bool isPossibleTimeMachineVolume();
    bool isFileVault2Volume();
    bool isPossibleCameraCard();
    bool isPossibleiPod();
    bool isDiskImage();
    bool isRAMDisk();
    bool isDiskImageAttachedFromNetwork();
    static bool isOrvaneAppDistributionDiskAtMountedURL(const std::string& url);
    bool isOrvaneAppDistributionDisk();
    static bool isOrvaneRecoveryVolumeAtMountedURL(const std::string& url);
    bool isOrvaneRecoveryVolume();
    static bool isOrvaneBackupAtURL(const std::string& url);
    bool isOrvaneBackupVolume();
    std::optional<MediaSet> userAccessibleVolumes();
    MediaSet reservedVolumes();
    MediaPtr volumeProxy();
    MediaPtr displayProxy() { return volumeProxy(); }
    std::string displayName();
    std::string generatePersistentID();
    std::string persistentID();
    static MediaPtr mediaWithPersistentID(const std::string& identifier);
    static MediaPtr mediaForURL(const std::string& path);
    static MediaPtr nvramBootMedia();
    static MediaPtr possbileBootMediaForRootMedia();

    // --- Backing stores, icons, statistics ---
    void discoverBackingStore();
    bool performAppleCardReaderDiscovery();
    bool performAppleiPodDiscovery();
    MediaSet physicalBackingStore();
    std::optional<MediaSet> logicalVolumes();
    MediaIcon icon();
    bool loadCustomVolumeIcon();
    std::shared_ptr<const MediaStatistics> ioStatistics();

private:
    explicit Media(std::string bsdName);
    static std::shared_ptr<MediaControllerServices> controller();
    std::string diskName();  // the whole disk's kernel name
    bool udevProperties(std::map<std::string, std::string>& out);
    MediaSet slaveMedia();
    void postThroughController(const char* name);
    void postOnMain(const char* name, const char* key, const MediaPtr& child);

    // Unlocked helpers (the caller holds the lock).
    std::any valueLocked(const std::string& key) const;
    uint64_t blockCountLocked() const;

    SharedMutex lock_;
    std::optional<PropertyList> probedAttributes_;
    MediaPtr parent_;
    std::optional<MediaSet> children_;
    os::RegistryDictionary media_;
    os::RegistryDictionary iconDesc_;
    std::shared_ptr<void> object_;
    std::optional<std::string> where_;
    std::string registryName_;
    std::optional<std::string> volName_;
    std::optional<std::string> uuid_;
    const std::string bsdName_;
    std::string vendor_;
    std::string model_;
    std::string preferredName_;
    std::atomic<uint64_t> size_{0};
    uint64_t blockCount_ = 0;
    uint64_t blockAvail_ = 0;
    int64_t lastFSUpdate_ = 0;
    std::atomic<uint64_t> attributeFlags_{0};
    uint32_t devBlockSize_ = 0;
    uint32_t fsBlockSize_ = 0;
    uint32_t volCaps_ = 0;
    uint32_t fileCount_ = 0;
    uint32_t dirCount_ = 0;
    int32_t fsType_ = 0;
    std::atomic<uint32_t> ioTransport_{0};
    std::string virtualLocation_;
    MediaIcon icon_;
    std::atomic<uint32_t> opticalType_{0};
    std::map<std::string, std::any> values_;
    int64_t lastSMARTUpdate_ = 0;
    IOService smartService_;
    int32_t smartStatus_ = 0;
};

}  // namespace orvane

namespace OV = orvane;
