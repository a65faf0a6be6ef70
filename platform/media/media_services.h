#pragma once
// What a medium needs from the media controller: the registry snapshot it
// walks, the other media, notifications on the main thread, the SMART query
// and where the machine's tables are. The controller implements it and
// installs itself with OV::setMediaController; tests install a double.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/device_access.h"
#include "os/device_registry.h"
#include "os/system_roots.h"

namespace orvane {

class Media;
using MediaPtr = std::shared_ptr<Media>;

// One entry of the registry, as the media hold and walk it:
// the snapshot it belongs to and the entry; empty when none.
struct IOService {
    std::shared_ptr<const os::DeviceRegistry> registry;
    const os::RegistryEntry* entry = nullptr;

    explicit operator bool() const { return registry && entry; }
    const os::RegistryDictionary& properties() const;
    IOService parent() const;
    std::vector<IOService> children() const;
    bool conformsTo(const std::string& className) const { return entry && entry->className == className; }
};

// Where a medium reads the machine. Tests point every path at fixtures.
struct MediaEnvironment {
    os::SystemRoots roots;                         // sysfs, /dev, udev's database
    std::string mountinfo = "/proc/self/mountinfo";
    std::string utab = "/run/mount/utab";          // userspace mount options (x-gvfs-hide)
    std::string procStat = "/proc/stat";           // boot time
    std::string efivars = "/sys/firmware/efi/efivars";
    std::string smartctl = "/usr/sbin/smartctl";
    std::string home;                              // the user's home; empty: $HOME
    // What the kernel holds open behind a loop device (kernel name), as
    // os::SystemTables::loopBacking: empty, the kernel's own answer. Tests
    // over fake sysfs trees answer for their loops.
    std::function<bool(const std::string& loop, os::LoopBacking* backing)> loopBacking;
    std::string bundlePath;                        // the application's folder; empty: the main bundle's
    // How long the probe tool may run before it is killed and the medium
    // stays unprobed: probes run one after another on one thread.
    std::chrono::milliseconds probeTimeout{30000};
    // The probe tool's address space in bytes (0: no limit): it reads
    // whatever a card holds. A sanitizer-built tool reserves terabytes for
    // its shadow memory and cannot start under any such limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    uint64_t probeMemoryLimit = 0;
#else
    uint64_t probeMemoryLimit = 512ull << 20;
#endif
    // How long a killed probe may take to go before it is left behind (a
    // read stuck in the kernel outlives SIGKILL).
    std::chrono::milliseconds probeKillWait{2000};
    // How long the read of a disk udev has no record of (what it holds,
    // its partitions) may take, done by the probe tool while the registry
    // is read: a disk that takes longer is listed by what sysfs tells and
    // marked not answering. Disks are read side by side, so the registry
    // waits this long (and probeKillWait) whatever the number of them.
    std::chrono::milliseconds identityTimeout{5000};
};

class MediaControllerServices {
public:
    virtual ~MediaControllerServices() = default;

    virtual const MediaEnvironment& environment() const = 0;
    // The registry snapshot the controller last read.
    virtual std::shared_ptr<const os::DeviceRegistry> registry() const = 0;

    virtual MediaPtr mediaWithBSDName(const std::string& bsdName) = 0;
    // Every registered medium.
    virtual std::vector<MediaPtr> media() = 0;
    // Makes, fills and registers a medium for a registry entry; null when
    // its attribute pass fails.
    virtual MediaPtr createMediaWithIOService(const IOService& service, const os::RegistryDictionary& properties) = 0;
    virtual MediaPtr mediaMountedAtPath(const std::string& path) = 0;

    // Posts name with the medium on the main thread (UpdatedInfo delayed and
    // coalesced per medium).
    virtual void postNotification(const std::string& name, const MediaPtr& media) = 0;
    // The SMART status of a medium; -8999 while a query of the same name runs.
    virtual int SMARTStatusForMedia(const MediaPtr& media) = 0;
    // Asks for the volume to be renamed; 0 when the request started, else an
    // error number (45 while renaming is not available).
    virtual int renameMedia(const MediaPtr& media, const std::string& name);
    // A file beside the application ("dmprobe"); empty when missing.
    virtual std::string pathForResource(const std::string& name) = 0;
    // Whether the controller is shutting down: work still running for it
    // (a probe) stops early.
    virtual bool isClosing() const { return false; }

    std::vector<MediaPtr> mediaPassingTest(const std::function<bool(const MediaPtr&)>& test);
    // Walks the registry upward from the medium's entry; the block answers
    // whether to go on with that parent's own parents.
    void enumerateParentsOfMedia(const MediaPtr& media,
                                 const std::function<bool(const MediaPtr&, const IOService&)>& block);
};

// The process's controller; null before one is installed.
std::shared_ptr<MediaControllerServices> mediaController();
void setMediaController(std::shared_ptr<MediaControllerServices> controller);

}  // namespace orvane

namespace OV = orvane;
