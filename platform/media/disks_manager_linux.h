#pragma once
// OV::DisksManagerLinux: the engine's disk list (OV::DisksManager) filled
// from the media controller's root media, with the controller's appearances
// and removals passed on to the disk list's observers, and the engine's
// unmount requests carried out through the controller.
//
// The program installs it with OV::installDisksManagerLinux() before the
// engine first asks for disks: a self-registering object in a static
// library would be dropped by the linker.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/media/media_controller.h"
#include "utility/disk.h"

namespace orvane {

class DisksManagerLinux : public DisksPlatform {
public:
    // Waits for the controller's first burst of media: until it has been
    // quiet for 0.1 s, or maxWait at most.
    explicit DisksManagerLinux(std::shared_ptr<MediaController> controller,
                               std::chrono::milliseconds maxWait = std::chrono::seconds(2));
    ~DisksManagerLinux() override;

    std::vector<Disk> currentDisks() override;
    bool unmount(const Disk& disk) override;
    bool unmountUntilStopped(const Disk& disk, const std::function<bool()>& stop) override;

    void updateDisks();
    std::vector<Disk> disks();
    Disk existingDiskForMedia(const MediaPtr& media);
    MediaPtr mediaForDisk(const Disk& disk);
    static Disk diskFromMedia_(const MediaPtr& media);

private:
    void mediaAppeared();
    void mediaDisappeared(const MediaPtr& media);

    std::shared_ptr<MediaController> mediaController_;
    std::atomic<bool> haveInitialMedia_{false};
    std::vector<Disk> disks_;
    std::mutex lock_;
    std::vector<uint64_t> observers_;
    uint64_t initialTimer_ = 0;   // main loop only
    uint64_t appearedTimer_ = 0;  // main loop only
};

// The factory OV::DisksManager calls: a bridge over the process's controller
// (null when the machine's devices cannot be watched).
std::unique_ptr<DisksPlatform> makeDisksManagerLinux();
// Makes the engine's disk list come from the media controller.
void installDisksManagerLinux();
// The program's teardown, once the engine has stopped: the disk list's
// bridge goes (its observers and pending calls on the main loop with it),
// then the media controller stops its threads and event sources. Nothing
// of either runs afterwards, and neither is made again.
void shutdownDisksManagerLinux();

}  // namespace orvane

namespace OV = orvane;
