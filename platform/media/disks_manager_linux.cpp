#include "platform/media/disks_manager_linux.h"

#include <algorithm>
#include <condition_variable>

#include "os/notification_center.h"
#include "platform/foundation/text.h"
#include "platform/media/unmount_all.h"
#include "utility/icon_handle.h"

namespace orvane {

namespace {

std::string lastComponent(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int busTypeFor(uint32_t bus, int fallback)
{
    switch (bus) {
    case 0x800: return 1;
    case 0x400: return 2;
    case 0x4000: return 3;
    case 0x100: return 4;
    case 0x1000: return 5;
    case 0x200: return 6;
    case 0x40000: return 8;
    case 0x2000: return 9;
    case 0x20000: return 10;
    case 0x100000: return 12;
    default: return fallback;
    }
}

// The desktop's icon for a disk-image file, by its extension.
Icon iconForImageFile(const std::string& path)
{
    std::string name = lastComponent(path);
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::make_shared<IconHandle>(ext == "iso" ? "application-x-cd-image" : "application-x-raw-disk-image");
}

}  // namespace

DisksManagerLinux::DisksManagerLinux(std::shared_ptr<MediaController> controller, std::chrono::milliseconds maxWait)
    : mediaController_(std::move(controller))
{
    auto& center = os::NotificationCenter::default_center();
    // Runs on the main loop: each appearance moves its kind's one pending
    // call on. The end of the first burst and a later burst are separate
    // calls: a first burst cut short by the cap ends with no event.
    observers_.push_back(center.add_observer(OVMediaNotificationAppeared, nullptr, [this](const os::Notification&) {
        auto main = os::RunLoop::main();
        bool initial = !haveInitialMedia_;
        uint64_t& timer = initial ? initialTimer_ : appearedTimer_;
        auto delay = initial ? std::chrono::milliseconds(100) : std::chrono::milliseconds(250);
        if (timer && main->reschedule(timer, delay))
            return;
        timer = main->post_after(delay, [this, initial] {
            if (initial) {
                initialTimer_ = 0;
                haveInitialMedia_ = true;
            } else {
                appearedTimer_ = 0;
                mediaAppeared();
            }
        });
    }));

    auto start = std::chrono::steady_clock::now();
    while (!haveInitialMedia_) {
        if (os::RunLoop::is_main_thread())
            os::RunLoop::current()->run_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (std::chrono::steady_clock::now() - start >= maxWait)
            haveInitialMedia_ = true;
    }
    updateDisks();
    observers_.push_back(center.add_observer(OVMediaNotificationDisappeared, nullptr, [this](const os::Notification& n) {
        mediaDisappeared(std::static_pointer_cast<Media>(n.object));
    }));
}

DisksManagerLinux::~DisksManagerLinux()
{
    for (uint64_t t : observers_)
        os::NotificationCenter::default_center().remove_observer(t);
    // Nothing of ours may run on the main loop after this.
    os::RunLoop::main()->post_sync([this] {
        for (uint64_t* timer : {&initialTimer_, &appearedTimer_}) {
            if (*timer)
                os::RunLoop::main()->cancel(*timer);
            *timer = 0;
        }
    });
}

std::vector<Disk> DisksManagerLinux::currentDisks()
{
    updateDisks();
    return disks();
}

void DisksManagerLinux::mediaAppeared() { DisksManager::notifyDiskAppeared(Disk()); }

void DisksManagerLinux::mediaDisappeared(const MediaPtr& media)
{
    Disk gone = existingDiskForMedia(media);
    // A medium that changed before it went (a loop device being detached
    // already reports size 0) is no longer listed as it was; the removal
    // still names its own device, so that the work that reads that device,
    // and only that, learns of it.
    if (gone.devicePath().empty() && media && !media->parent())
        gone = diskFromMedia_(media);
    DisksManager::notifyDiskDisappeared(gone);
}

void DisksManagerLinux::updateDisks()
{
    std::lock_guard<std::mutex> l(lock_);
    disks_.clear();
    for (const MediaPtr& m : mediaController_->rootMedia()) {
        Disk d = diskFromMedia_(m);
        if (auto children = m->children())
            for (const MediaPtr& c : *children)
                d.addChild(diskFromMedia_(c));
        disks_.push_back(std::move(d));
    }
}

std::vector<Disk> DisksManagerLinux::disks()
{
    std::lock_guard<std::mutex> l(lock_);
    return disks_;
}

Disk DisksManagerLinux::existingDiskForMedia(const MediaPtr& media)
{
    if (!media)
        return Disk();
    std::string path = media->rawDevicePath();
    uint64_t size = media->size();
    std::lock_guard<std::mutex> l(lock_);
    for (const Disk& d : disks_)
        if (d.devicePath() == path && d.size() == size)
            return d;
    return Disk();
}

// Linux has no raw-device twin: "/dev/sdb" is sdb.
MediaPtr DisksManagerLinux::mediaForDisk(const Disk& disk)
{
    std::string name = lastComponent(disk.devicePath());
    return name.empty() ? nullptr : mediaController_->mediaWithBSDName(name);
}

Disk DisksManagerLinux::diskFromMedia_(const MediaPtr& m)
{
    Disk d;
    if (std::string preferred = m->preferredName(); !preferred.empty()) {
        d.setName(preferred);
    } else if (m->parent()) {
        d.setName(m->ioRegistryName());
    } else {
        if (std::string v = stringByTrimmingWhitespace(m->vendorName()); !v.empty())
            d.setVendor(v);
        if (std::string v = stringByTrimmingWhitespace(m->modelName()); !v.empty())
            d.setModel(v);
    }
    d.setDevicePath(m->rawDevicePath());
    d.setSize(m->deviceSize());
    d.setBlockSize(m->blockSize());
    d.setReadOnly(!m->isWritable());
    d.setRemovable(m->isRemovable());
    d.setEjectable(m->isEjectable());

    int fallback = 0;
    Icon icon;
    if (m->transportType() == 4) {
        fallback = 9;
        if (std::string location = m->virtualLocation(); !location.empty()) {
            if (std::string name = stringByTrimmingWhitespace(lastComponent(location)); !name.empty())
                d.setName(name);
            d.setVendor("");
            d.setModel("");
            icon = iconForImageFile(location);
        }
    }
    d.setBusType(busTypeFor(m->transportBus(), fallback));
    if (!icon)
        icon = m->icon();
    if (icon) {
        // The small one is drawn at 16 x 16: a handle of its own.
        d.setIcon({icon, std::make_shared<IconHandle>(*icon)});
    }
    d.setMounted(m->isMounted());
    d.setMountPoint(m->mountPoint());
    return d;
}

bool DisksManagerLinux::unmount(const Disk& disk)
{
    return unmountUntilStopped(disk, nullptr);
}

bool DisksManagerLinux::unmountUntilStopped(const Disk& disk, const std::function<bool()>& stop)
{
    MediaPtr m = mediaForDisk(disk);
    if (!m)
        return false;
    // A partition too is free only once its volume (and whatever is
    // mounted on it) has gone, not when the request was taken.
    return UnmountAllController::unmountAllWithMedia(m, mediaController_, stop);
}

std::unique_ptr<DisksPlatform> makeDisksManagerLinux()
{
    std::shared_ptr<MediaController> c = MediaController::mediaController();
    if (!c)
        return nullptr;
    return std::make_unique<DisksManagerLinux>(c);
}

void installDisksManagerLinux() { DisksManager::setPlatformFactory(&makeDisksManagerLinux); }

void shutdownDisksManagerLinux()
{
    DisksManager::setPlatformFactory(nullptr);
    DisksManager::resetPlatform();
    MediaController::closeProcessController();
}

}  // namespace orvane
