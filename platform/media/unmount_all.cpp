#include "platform/media/unmount_all.h"

#include <algorithm>
#include <condition_variable>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <SimpleIni.h>

#include "os/dirs.h"
#include "os/mountinfo.h"
#include "os/notification_center.h"
#include "platform/foundation/url.h"

namespace orvane {

namespace {

void addChildren(const MediaPtr& m, std::vector<MediaPtr>& out)
{
    std::vector<MediaPtr> list;
    if (auto children = m->children())
        list = *children;
    if (auto lvs = m->logicalVolumes())
        list.insert(list.end(), lvs->begin(), lvs->end());
    for (const MediaPtr& c : list) {
        if (auto grand = c->children(); grand && !grand->empty())
            addChildren(c, out);
        if (c->isMounted() && std::find(out.begin(), out.end(), c) == out.end())
            out.push_back(c);
    }
}

MediaPtr mediaOf(const os::Notification& n) { return std::static_pointer_cast<Media>(n.object); }

}  // namespace

std::vector<MediaPtr> UnmountAllController::mountedVolumes(const MediaPtr& media)
{
    std::vector<MediaPtr> out;
    addChildren(media, out);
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
        mounts_.clear();
        unmountAllDidComplete();
        return;
    }
    int result = controller_ ? controller_->unmount(volume, shouldForceUnmountAll(), false) : 45;
    if (result) {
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

bool UnmountAllController::unmountAllWithMedia(const MediaPtr& media, std::shared_ptr<MediaController> controller)
{
    struct Sync : UnmountAllDelegate {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false, success = false;
        void unmountAllDidCompleteFor(const MediaPtr&, bool failed) override
        {
            std::lock_guard<std::mutex> l(mutex);
            success = !failed;
            done = true;
            cv.notify_all();
        }
    };
    if (!media)
        return false;
    auto sync = std::make_shared<Sync>();
    unmountAllWithMedia(media, sync, std::move(controller));
    std::unique_lock<std::mutex> l(sync->mutex);
    while (!sync->done) {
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
