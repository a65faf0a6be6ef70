#pragma once
// OV::MediaController: the process's one view of the machine's storage. It
// keeps one OV::Media per block device name, follows device events and the
// mount table, and posts every media event on the main run loop.
//
// Threads: "ov.diskeventmonitor" receives device events and mount-table
// changes and hands them to the serial queue "ov.diskeventprocessor", which
// makes every registry change, one at a time in arrival order; probing and
// backing-store discovery run on a background thread; notifications are
// delivered on os::RunLoop::main(). Queries may come from any thread.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

#include "os/run_loop.h"
#include "os/uevent.h"
#include "platform/media/media.h"

namespace orvane {

extern const char* const OVMediaNotificationAppeared;
extern const char* const OVMediaNotificationCreationFailed;
extern const char* const OVMediaNotificationDisappeared;
extern const char* const OVMediaNotificationRenamed;

class MediaController;

extern const char* const OVMediaNotificationOpFailure;
extern const char* const OVMediaNotificationClaimRequestDidComplete;
extern const char* const OVMediaNotificationDidReleaseClaim;
extern const char* const OVMediaNotificationApplicationWillMount;
extern const char* const OVMediaNotificationApplicationWillUnmount;
extern const char* const OVMediaNotificationSMARTStatus;

// Who mounts, unmounts, ejects, renames and claims for the controller.
// Each request answers once through done with 0 or a failure status
// (0xF8DA00xx, or 0xC000 | errno for a failed system call), on any thread.
class MountBackend {
public:
    using Done = std::function<void(int32_t status)>;
    static constexpr uint32_t UnmountWhole = 0x1;
    static constexpr uint32_t UnmountForce = 0x80000;

    virtual ~MountBackend() = default;
    // Whether the device can be handled at all (false: 2, "not found").
    virtual bool hasDisk(const std::string& bsdName) = 0;
    virtual void mount(const MediaPtr& media, const std::string& path, uint64_t options, Done done) = 0;
    virtual void unmount(const MediaPtr& media, uint32_t flags, Done done) = 0;
    virtual void eject(const MediaPtr& media, Done done) = 0;
    virtual void rename(const MediaPtr& media, const std::string& name, Done done) = 0;
    virtual void claim(const MediaPtr& media, Done done) = 0;
    virtual void unclaim(const MediaPtr& media) = 0;
};

// Answers whether a medium may be mounted by the controller's own mounts.
class MediaControllerDelegate {
public:
    virtual ~MediaControllerDelegate() = default;
    virtual bool allowMediaToMount(const MediaPtr& media) = 0;
};

// Where the controller reads the machine; tests point it at fixtures.
struct MediaControllerConfig {
    MediaEnvironment env;
    // Device events; null: a udev (else kernel) monitor of block devices.
    std::unique_ptr<os::UeventSource> events;
    std::string cmdline = "/proc/cmdline";
    std::string filesystems = "/proc/filesystems";
    // Opens readers the kernel does not poll, so that an inserted card is
    // noticed; off in tests that use fixture trees.
    bool pollReaders = true;
    // Null: no mounting here (requests answer 45).
    std::shared_ptr<MountBackend> backend;
    // How long a mount may stay unanswered.
    std::chrono::milliseconds mountTimeout{30000};
    // How long an unmount may stay unanswered; then it has failed ("Device
    // not ready"). Generous: a card's unmount writes back what is cached.
    std::chrono::milliseconds unmountTimeout{120000};
    // The outside disk service answering SMART queries (a Unix socket);
    // empty: none, smartctl is asked.
    std::string smartServiceSocket;
    // How long the service may take to answer.
    std::chrono::milliseconds smartServiceTimeout{30000};
};

class MediaController : public MediaControllerServices, public std::enable_shared_from_this<MediaController> {
public:
    // The process's controller on this machine, made and installed
    // (setMediaController) on first use; null when no device events can be
    // received.
    static std::shared_ptr<MediaController> mediaController();
    // A controller over the given machine, installed as the process's
    // (setMediaController) and started: its media look up their parents
    // through the installed controller from the first pass on.
    static std::shared_ptr<MediaController> create(MediaControllerConfig config);
    ~MediaController() override;

    // Stops the threads (queued events are dropped, none is handled from
    // then on, no notice is delivered any more) and forgets every medium
    // (breaking the parent/child links). The program's teardown and tests.
    void shutdown();
    // The program's teardown: shuts the process's controller down, if one
    // was made, and makes none again.
    static void closeProcessController();

    static bool hasExFATSupport(const std::string& filesystems = "/proc/filesystems");
    bool singleUserBoot() const;

    // Queries.
    size_t mediaCount();
    std::vector<MediaPtr> media() override;
    std::vector<MediaPtr> rootMedia();
    MediaPtr mediaWithBSDName(const std::string& bsdName) override;
    std::vector<MediaPtr> mediaWithFSType(int32_t code);
    std::vector<MediaPtr> mediaWithIOTransportBus(uint32_t bus);
    MediaPtr mediaMountedAtPath(const std::string& path) override;

    // Registry maintenance; on the serial queue.
    void updateMedia(const std::vector<os::RegistryDictionary>& dictionaries);
    void removeMedia(const std::vector<os::RegistryDictionary>& dictionaries);
    MediaPtr createMediaWithIOService(const IOService& service, const os::RegistryDictionary& properties) override;
    void removeDevice(const std::string& bsdName);
    void updateMountStatus();
    bool volumeDidUnmount(const std::string& bsdName);
    void removePending(const MediaPtr& media);
    void nameOfDevice(const std::string& bsdName, const std::string& newName);
    bool allowMount(const std::string& bsdName);

    // Requests; 0 when started, else 2 (no such device), 22 (nothing to
    // unmount), 36 (an operation of the medium is pending) or 45 (no
    // backend). Outcomes arrive as notifications.
    static constexpr uint64_t MountReadOnly = 0x1;
    static constexpr uint64_t MountHidden = 0x2;
    int mount(const MediaPtr& media, const std::string& path = {}, uint64_t options = 0);
    // With eject, an ejectable medium's whole disk is unmounted and ejected.
    int unmount(const MediaPtr& media, bool force, bool eject);
    int renameMedia(const MediaPtr& media, const std::string& name) override;
    void claimMedia(const MediaPtr& media);
    void claimDidCompleteWithDevice(const std::string& bsdName, int32_t status);
    void releaseClaimOnMedia(const MediaPtr& media);
    bool releaseClaimForDevice(const std::string& bsdName);
    void claimWasReleased(const std::string& bsdName);
    void reportDiskArbFailure(const std::string& bsdName, int op, int32_t status);
    // The text of a failure status.
    static std::string diskArbErrorString(int32_t status);

    // Reads again, on the serial queue, the disks that did not answer when
    // the registry last read them; one that answers now is applied anew
    // (its partitions appear, it is probed).
    void retryNotAnswering();

    // Runs task on the serial queue "ov.diskeventprocessor".
    void enqueue(std::function<void()> task);
    // Waits until everything queued so far (and the probing it started) ran.
    void drain();

    // Notifications, delivered on the main loop.
    void postNotification(const std::string& name, const MediaPtr& media) override;
    void postNotification(const std::string& name, std::shared_ptr<void> object,
                          std::map<std::string, std::any> userInfo = {}, MediaPtr media = nullptr);

    // Tables.
    static uint32_t opticalMediaTypeForName(const std::string& name);
    static std::optional<std::string> opticalMediaNameForType(uint32_t code);
    static std::optional<std::string> fsTypeDisplayName(int32_t code);
    static std::optional<std::string> transportBusDisplayName(uint32_t bits);

    const MediaEnvironment& environment() const override { return config_.env; }
    std::chrono::milliseconds unmountTimeout() const { return config_.unmountTimeout; }
    std::shared_ptr<const os::DeviceRegistry> registry() const override;
    int SMARTStatusForMedia(const MediaPtr& media) override;
    // The description of a status: "OVMediaKeySMARTStatus" (int32_t),
    // "OVMediaKeySMARTStatusSeverity" (uint32_t) and its text, and the
    // status text when there is one.
    static std::map<std::string, std::any> SMARTStatusDescription(int32_t status);
    // Polls the root disks' SMART status every intervalMs (and when a SMART
    // disk appears); flag 0x1 reports verified disks too. False for an
    // interval of 0 or a monitor already running.
    bool monitorSMARTStatusWithPollInterval(uint64_t intervalMs, uint32_t flags);
    void monitorSMARTStatusStop();
    // Optional gate: rounds in which it answers false are skipped.
    void setShouldProbeSMARTStatus(std::function<bool()> gate);
    std::string pathForResource(const std::string& name) override;
    bool isClosing() const override { return closed_; }

    std::shared_ptr<MediaControllerDelegate> delegate();
    void setDelegate(std::shared_ptr<MediaControllerDelegate> delegate);

    // Walks the registry below each medium (all when media is empty): the
    // block sees the entries of that class, and answers whether to go on;
    // media nested below are not entered.
    void enumerateMedia(const std::vector<MediaPtr>& media, const std::string& className,
                        const std::function<bool(const MediaPtr&, const IOService&)>& block);

protected:
    explicit MediaController(MediaControllerConfig config);
    void start();

    // Pending mounts [0] and unmounts or ejects [1]; guarded by lock_.
    std::vector<MediaPtr> pending_[2];
    SharedMutex lock_;

private:
    struct Guard {
        SharedMutex& m;
        Guard(SharedMutex& mutex, bool exclusive) : m(mutex) { m.lock(exclusive); }
        ~Guard() noexcept(false) { m.unlock(); }
    };

    void monitorThread();
    void handleEvent(const os::Uevent& event);
    // Reads the registry anew. A disk that did not answer before is read
    // again only when it is device (or holds it) or with retry: a read of
    // it costs the time limit, and the other devices' events do not wait
    // for it.
    void refreshRegistry(const std::string& device = {}, bool retry = false);
    // The identities of devices udev has no record of, read side by side
    // by the probe tool, each within identityTimeout.
    std::map<std::string, os::DeviceIdentity> readIdentities(const std::vector<std::string>& names,
                                                             const std::string& device, bool retry);
    // Applies the registry's entry of a device with its partitions, or
    // removes the device when the registry no longer lists it.
    void applyDevice(const std::string& name, bool removed);
    void removeMediaAndDescendants(const std::string& bsdName);
    void probeMedia(std::vector<MediaPtr> media);
    void pollReaders();
    void nudgeReader(const std::string& node);
    void postNow(const std::string& name, const std::shared_ptr<void>& object,
                 const std::map<std::string, std::any>& userInfo, const MediaPtr& media);
    static void removePendingLocked(std::vector<MediaPtr>& list, const MediaPtr& media);

    MediaControllerConfig config_;
    std::map<std::string, MediaPtr> media_;
    std::shared_ptr<MediaControllerDelegate> delegate_;
    // The last volume label udev gave each medium; serial queue only.
    std::map<std::string, std::string> labels_;
    // Devices whose last identity read did not answer; serial queue only.
    std::set<std::string> notAnswering_;

    int diskArbUnmount(const MediaPtr& media, uint32_t flags, bool eject);
    void ejectMedia(const MediaPtr& media);
    std::map<Media*, uint64_t> mountRequests_;  // guarded by lock_
    uint64_t nextRequest_ = 0;

    mutable std::mutex registryMutex_;
    std::shared_ptr<const os::DeviceRegistry> registry_;

    std::atomic<bool> closed_{false};
    std::atomic<bool> missingToolTold_{false};
    // The children opening readers (see nudgeReader), by device node; only
    // the disk-event thread touches it.
    std::map<std::string, pid_t> nudges_;
    std::thread monitor_;
    std::thread processor_;
    std::thread background_;
    std::shared_ptr<os::RunLoop> monitorLoop_;
    std::shared_ptr<os::RunLoop> processorLoop_;
    std::shared_ptr<os::RunLoop> backgroundLoop_;
    std::mutex startMutex_;
    std::condition_variable started_;
    int loopsStarted_ = 0;

    // Main loop only: the delayed UpdatedInfo of each medium.
    std::map<Media*, std::pair<uint64_t, MediaPtr>> delayedUpdates_;
    std::mutex delayedMutex_;

    std::mutex smartMutex_;
    std::set<std::string> smartQueries_;
    // Asks the outside service; nothing when it cannot be reached.
    std::optional<int32_t> queryService(const std::string& bsdName);
    void monitorSMARTStatusThread(uint32_t flags);
    std::atomic<uint64_t> smonPollInterval_{0};
    std::atomic<bool> smonActive_{false};
    std::thread smonThread_;
    std::mutex smonMutex_;
    std::condition_variable smonWake_;
    bool smonCondition_ = false;
    uint64_t smonObserver_ = 0;
    std::function<bool()> smonGate_;
};

}  // namespace orvane

namespace OV = orvane;
