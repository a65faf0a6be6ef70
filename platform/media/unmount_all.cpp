#include "platform/media/unmount_all.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <SimpleIni.h>

#include "os/device_access.h"
#include "os/dirs.h"
#include "os/mountinfo.h"
#include "os/sysfs_block.h"
#include "os/notification_center.h"
#include "platform/foundation/url.h"

namespace orvane {

namespace {

// The loop devices over files, by the device of the volume each file lies
// on. The volume is told by the device number of the file the kernel holds
// open, as the system check tells it, never by sysfs's path text: that
// names a deleted file, or one in another mount namespace, just the same.
std::map<std::string, std::vector<MediaPtr>> loopDevicesByHost()
{
    std::map<std::string, std::vector<MediaPtr>> out;
    auto c = mediaController();
    if (!c)
        return out;
    std::vector<MediaPtr> loops = c->mediaPassingTest([](const MediaPtr& m) { return !m->virtualLocation().empty(); });
    if (loops.empty())
        return out;
    const MediaEnvironment& env = c->environment();
    os::SystemTables tables;
    tables.sysRoot = env.roots.sys;
    tables.mountinfo = env.mountinfo;
    tables.loopBacking = env.loopBacking;
    const std::vector<os::MountEntry> table = os::read_mountinfo(env.mountinfo);
    for (const MediaPtr& loop : loops) {
        os::BlockDeviceInfo info;
        os::LoopBacking backing;
        // A loop over a block device lies on no volume.
        if (!os::block_device_info(loop->bsdName(), info, env.roots.sys) ||
            !os::loop_backing_for_check(info, tables, &backing) || backing.rdev != 0)
            continue;
        std::set<std::string> hosts;
        for (const os::MountEntry& e : table)
            if (makedev(e.major, e.minor) == backing.dev)
                for (const std::string& name : os::mount_block_names(e, env.roots.sys))
                    hosts.insert(name);
        for (const std::string& name : hosts)
            out[name].push_back(loop);
    }
    return out;
}

// Appends the mounted volumes below m, each after what lies below it: its
// partitions, the logical volumes built on it or them, and the loop devices
// over files on its volume, whatever the nesting.
void addChildren(const MediaPtr& m, const std::map<std::string, std::vector<MediaPtr>>& loops,
                 std::vector<MediaPtr>& out, std::set<Media*>& seen)
{
    std::vector<MediaPtr> list;
    if (auto children = m->children())
        list = *children;
    if (auto lvs = m->logicalVolumes())
        list.insert(list.end(), lvs->begin(), lvs->end());
    if (auto it = loops.find(m->bsdName()); it != loops.end() && m->isMounted())
        list.insert(list.end(), it->second.begin(), it->second.end());
    for (const MediaPtr& c : list) {
        if (!seen.insert(c.get()).second)
            continue;
        addChildren(c, loops, out, seen);
        if (c->isMounted())
            out.push_back(c);
    }
}

MediaPtr mediaOf(const os::Notification& n) { return std::static_pointer_cast<Media>(n.object); }

}  // namespace

std::vector<MediaPtr> UnmountAllController::mountedVolumes(const MediaPtr& media)
{
    std::vector<MediaPtr> out;
    std::set<Media*> seen{media.get()};
    addChildren(media, loopDevicesByHost(), out, seen);
    if (media->isMounted())
        out.push_back(media);
    return out;
}

UnmountAllController::UnmountAllController(MediaPtr root, std::shared_ptr<UnmountAllDelegate> delegate,
                                           std::shared_ptr<MediaController> controller)
    : delegate_(std::move(delegate)), controller_(std::move(controller)), root_(std::move(root))
{
}

UnmountAllController::~UnmountAllController()
{
    for (uint64_t t : observers_)
        os::NotificationCenter::default_center().remove_observer(t);
}

void UnmountAllController::unmountAllWithMedia(const MediaPtr& media, std::shared_ptr<UnmountAllDelegate> delegate,
                                               std::shared_ptr<MediaController> controller)
{
    if (!controller)
        controller = std::dynamic_pointer_cast<MediaController>(mediaController());
    std::shared_ptr<UnmountAllController> c(new UnmountAllController(media, std::move(delegate), std::move(controller)));
    c->strongSelf_ = c;
    // The list, the observers and every step live on the main loop, where
    // the notices come: run there, nothing races with childChanged.
    os::RunLoop::main()->post([c] { c->start(); });
}

void UnmountAllController::start()
{
    mounts_ = mountedVolumes(root_);
    auto& center = os::NotificationCenter::default_center();
    std::weak_ptr<UnmountAllController> weak = weak_from_this();
    auto on = [&](const char* name, void (UnmountAllController::*handler)(const MediaPtr&)) {
        observers_.push_back(center.add_observer(name, nullptr, [weak, handler](const os::Notification& n) {
            if (auto self = weak.lock())
                ((*self).*handler)(mediaOf(n));
        }));
    };
    on(OVMediaNotificationUnmounted, &UnmountAllController::volUnmount);
    observers_.push_back(center.add_observer(OVMediaNotificationChildChange, nullptr, [weak](const os::Notification& n) {
        auto self = weak.lock();
        if (!self)
            return;
        MediaPtr removed;
        if (auto it = n.userInfo.find("remove"); it != n.userInfo.end())
            if (auto* child = std::any_cast<MediaPtr>(&it->second))
                removed = *child;
        self->childChanged(mediaOf(n), removed);
    }));
    on(OVMediaNotificationOpFailure, &UnmountAllController::mediaError);
    on(OVMediaNotificationDisappeared, &UnmountAllController::mediaError);
    beginUnmountAll();
}

void UnmountAllController::beginUnmountAll()
{
    if (!mounts_.empty())
        unmountMedia(mounts_.front());
    else
        unmountAllDidComplete();
}

void UnmountAllController::unmountMedia(const MediaPtr& volume)
{
    if (completed_)
        return;
    if (delegate_ && !delegate_->unmountAllShouldContinueFor(root_)) {
        stopped_ = true;
        mounts_.clear();
        unmountAllDidComplete();
        return;
    }
    int result = controller_ ? controller_->unmount(volume, shouldForceUnmountAll(), false) : 45;
    if (result) {
        // A refusal at once posts no failure notice: say why here.
        const char* why = result == 2    ? "the device is not known"
                          : result == 22 ? "nothing of it is mounted"
                          : result == 36 ? "another operation of it is under way"
                          : result == 45 ? "unmounting is not available here"
                                         : "unknown error";
        std::fprintf(stderr, "OVMedia: '%s' cannot be unmounted: %s (%d)\n", volume->bsdName().c_str(), why, result);
        failed_ = true;
        unmountAllDidComplete();
    }
}

bool UnmountAllController::listed(const MediaPtr& media) const
{
    return media && std::find(mounts_.begin(), mounts_.end(), media) != mounts_.end();
}

void UnmountAllController::volUnmount(const MediaPtr& media)
{
    if (completed_ || !listed(media))
        return;
    mounts_.erase(std::remove(mounts_.begin(), mounts_.end(), media), mounts_.end());
    std::shared_ptr<UnmountAllController> self = shared_from_this();
    if (mounts_.empty())
        os::RunLoop::main()->post([self] { self->unmountAllDidComplete(); });
    else
        os::RunLoop::main()->post([self, next = mounts_.front()] { self->unmountMedia(next); });
}

// A listed volume taken out of the tree (its card pulled) has vanished. The
// notice comes after the tree changed, so the rebuilt list no longer names
// such a volume and its Disappeared would go unseen: count it here.
void UnmountAllController::childChanged(const MediaPtr& media, const MediaPtr& removed)
{
    if (completed_)
        return;
    if (listed(removed)) {
        mediaError(removed);
        return;
    }
    if (media != root_)
        return;
    std::vector<MediaPtr> fresh = mountedVolumes(root_);
    bool vanished = false;
    for (const MediaPtr& m : mounts_)
        if (std::find(fresh.begin(), fresh.end(), m) == fresh.end() && m->isMounted())
            vanished = true;
    mounts_ = std::move(fresh);
    if (vanished) {
        failed_ = true;
        std::shared_ptr<UnmountAllController> self = shared_from_this();
        os::RunLoop::main()->post([self] { self->unmountAllDidComplete(); });
    }
}

void UnmountAllController::mediaError(const MediaPtr& media)
{
    if (completed_ || !listed(media))
        return;
    failed_ = true;
    std::shared_ptr<UnmountAllController> self = shared_from_this();
    os::RunLoop::main()->post([self] { self->unmountAllDidComplete(); });
}

void UnmountAllController::unmountAllDidComplete()
{
    if (completed_ || (!mounts_.empty() && !failed_))
        return;
    if (!failed_ && !stopped_) {
        // Done means nothing below the disk is mounted: not a volume mounted
        // again meanwhile, nor one the list could not foresee.
        std::vector<MediaPtr> left = mountedVolumes(root_);
        if (!left.empty()) {
            failed_ = true;
            std::fprintf(stderr, "OVMedia: unmounting the volumes of '%s' left '%s' mounted\n",
                         root_->bsdName().c_str(), left.front()->bsdName().c_str());
        }
    }
    completed_ = true;
    for (uint64_t t : observers_)
        os::NotificationCenter::default_center().remove_observer(t);
    observers_.clear();
    if (delegate_)
        delegate_->unmountAllDidCompleteFor(root_, failed_);
    // Let go after this turn: callers up the stack still use the object.
    std::shared_ptr<UnmountAllController> self = std::move(strongSelf_);
    os::RunLoop::main()->post([self] {});
}

bool UnmountAllController::unmountAllWithMedia(const MediaPtr& media, std::shared_ptr<MediaController> controller,
                                               const std::function<bool()>& stop)
{
    using Clock = std::chrono::steady_clock;
    struct Sync : UnmountAllDelegate {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false, success = false;
        bool givenUp = false;  // the caller no longer waits: nothing more is unmounted
        Clock::time_point stepStarted = Clock::now();
        bool unmountAllShouldContinueFor(const MediaPtr&) override
        {
            std::lock_guard<std::mutex> l(mutex);
            stepStarted = Clock::now();
            return !givenUp;
        }
        void unmountAllDidCompleteFor(const MediaPtr&, bool failed) override
        {
            std::lock_guard<std::mutex> l(mutex);
            success = !failed && !givenUp;
            done = true;
            cv.notify_all();
        }
    };
    if (!media)
        return false;
    if (!controller)
        controller = std::dynamic_pointer_cast<MediaController>(mediaController());
    // Each unmount fails at the controller's time limit; this bound only
    // backs that up, one unmount at a time, so that the caller never waits
    // much longer than one unmount may take.
    const auto limit = (controller ? controller->unmountTimeout() : std::chrono::milliseconds(0)) + kWaitMargin;
    auto sync = std::make_shared<Sync>();
    unmountAllWithMedia(media, sync, std::move(controller));
    std::unique_lock<std::mutex> l(sync->mutex);
    while (!sync->done) {
        const bool stopped = stop && stop();
        if (stopped || Clock::now() >= sync->stepStarted + limit) {
            sync->givenUp = true;
            if (stopped)
                std::fprintf(stderr, "OVMedia: unmounting the volumes of '%s' was stopped\n", media->bsdName().c_str());
            else
                std::fprintf(stderr, "OVMedia: unmounting the volumes of '%s' got no answer in %.1f s\n",
                             media->bsdName().c_str(), std::chrono::duration<double>(limit).count());
            return false;
        }
        if (os::RunLoop::is_main_thread()) {
            // Called on the main loop itself: turn it, or nothing would run.
            l.unlock();
            os::RunLoop::current()->run_until(os::RunLoop::Clock::now() + std::chrono::milliseconds(250));
            l.lock();
        } else {
            sync->cv.wait_for(l, std::chrono::milliseconds(250));
        }
    }
    return sync->success;
}

bool desktopFileManagerPresent(const std::string& mimeTool, const std::vector<std::string>& applicationDirs)
{
    auto entry = URLForDefaultApplicationOpeningURL("/", mimeTool, applicationDirs, nullptr);
    if (!entry)
        return false;
    CSimpleIniA ini(true, false, false);
    if (ini.LoadFile(entry->c_str()) < 0)
        return false;
    // TryExec names the program when the command line is more than that.
    std::string program = ini.GetValue("Desktop Entry", "TryExec", "");
    if (program.empty()) {
        std::string exec = ini.GetValue("Desktop Entry", "Exec", "");
        size_t start = exec.find_first_not_of(" \t");
        if (start == std::string::npos)
            return false;
        if (exec[start] == '"') {
            size_t end = exec.find('"', start + 1);
            if (end == std::string::npos)
                return false;
            program = exec.substr(start + 1, end - start - 1);
        } else {
            program = exec.substr(start, exec.find_first_of(" \t", start) - start);
        }
    }
    if (program.empty())
        return false;
    auto runnable = [](const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
    };
    if (program.find('/') != std::string::npos)
        return program[0] == '/' && runnable(program);
    // A bare name counts only in the system's own program folders.
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"})
        if (runnable(std::string(dir) + "/" + program))
            return true;
    return false;
}

bool shouldForceUnmountAll(uid_t uid, const std::string& mountinfo, const std::string& mimeTool,
                           const std::vector<std::string>& applicationDirs)
{
    if (Media::isOrvaneRecoveryVolumeAtMountedURL("/"))
        return true;
    if (uid != 0)
        return false;
    struct stat st;
    if (::stat("/", &st) != 0 || st.st_uid != 0)
        return false;
    const os::MountEntry* root = nullptr;
    std::vector<os::MountEntry> table = os::read_mountinfo(mountinfo);
    for (const os::MountEntry& e : table)
        if (e.mountPoint == "/")
            root = &e;  // the last one is what "/" shows
    // Local: a file system on a block device.
    if (!root || root->source.rfind("/dev/", 0) != 0)
        return false;
    if (root->readOnly)
        return true;
    // Without the desktop's file manager (a minimal system) nobody is there
    // to let go of a volume when asked.
    return !desktopFileManagerPresent(mimeTool, applicationDirs);
}

bool shouldForceUnmountAll(uid_t uid, const std::string& mountinfo)
{
    return shouldForceUnmountAll(uid, mountinfo, "/usr/bin/xdg-mime", os::application_dirs());
}

bool shouldForceUnmountAll() { return shouldForceUnmountAll(::getuid()); }

}  // namespace orvane
