#pragma once
// OV::UnmountAllController: unmounts every mounted volume below a root
// medium (nested volumes first, logical volumes on it too, the root last),
// one after the other through the media controller, following the media
// notices to learn when each is done. All its work runs on the main loop,
// where the notices arrive. The blocking form serves the engine's unmount of
// a whole disk.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/media_controller.h"

namespace orvane {

class UnmountAllDelegate {
public:
    virtual ~UnmountAllDelegate() = default;
    // Asked before each unmount; false stops without counting as a failure.
    virtual bool unmountAllShouldContinueFor(const MediaPtr&) { return true; }
    virtual void unmountAllDidCompleteFor(const MediaPtr& root, bool failed) = 0;
};

class UnmountAllController : public std::enable_shared_from_this<UnmountAllController> {
public:
    // Starts the work; the controller keeps itself alive until it completes.
    static void unmountAllWithMedia(const MediaPtr& media, std::shared_ptr<UnmountAllDelegate> delegate,
                                    std::shared_ptr<MediaController> controller = nullptr);
    // Blocks until done; true when every mounted volume was unmounted. The
    // wait ends (false) when one unmount takes longer than the controller's
    // limit for it plus a small margin, or when stop, asked at least every
    // 0.25 s, answers true (the user stopped it); nothing more is unmounted
    // then.
    static bool unmountAllWithMedia(const MediaPtr& media, std::shared_ptr<MediaController> controller = nullptr,
                                    const std::function<bool()>& stop = nullptr);
    // What the wait allows one unmount beyond the controller's own limit.
    static constexpr std::chrono::seconds kWaitMargin{5};

    // The mounted volumes of media in unmount order: everything mounted
    // below it (partitions, logical volumes on it or them, loop devices over
    // files on its volumes, and so on down), each after what lies below it,
    // media itself last.
    static std::vector<MediaPtr> mountedVolumes(const MediaPtr& media);

    ~UnmountAllController();

private:
    UnmountAllController(MediaPtr root, std::shared_ptr<UnmountAllDelegate> delegate,
                         std::shared_ptr<MediaController> controller);
    void start();
    void beginUnmountAll();
    void unmountMedia(const MediaPtr& volume);
    void unmountAllDidComplete();
    void volUnmount(const MediaPtr& media);
    void childChanged(const MediaPtr& media, const MediaPtr& removed);
    void mediaError(const MediaPtr& media);
    bool listed(const MediaPtr& media) const;

    std::shared_ptr<UnmountAllController> strongSelf_;
    std::shared_ptr<UnmountAllDelegate> delegate_;
    std::shared_ptr<MediaController> controller_;
    MediaPtr root_;
    std::vector<MediaPtr> mounts_;
    bool failed_ = false;
    bool stopped_ = false;  // the delegate said not to go on
    bool completed_ = false;
    std::vector<uint64_t> observers_;
};

// Whether the unmounts are forced: when the system runs from the recovery
// volume, or as the superuser from a local root file system (a block
// device) that is read-only or has no desktop file manager in place.
// Forcing is MNT_FORCE only, never a lazy detach, which would leave the file
// system live while the disk is written.
bool shouldForceUnmountAll(uid_t uid, const std::string& mountinfo, const std::string& mimeTool,
                           const std::vector<std::string>& applicationDirs);
bool shouldForceUnmountAll(uid_t uid, const std::string& mountinfo = "/proc/self/mountinfo");
bool shouldForceUnmountAll();

// Whether the desktop's file manager is in place: the application the
// desktop opens folders with (asked of mimeTool, "xdg-mime") is a desktop
// entry in applicationDirs whose program (TryExec, else Exec's first word)
// exists, by absolute path or in /usr/local/bin, /usr/bin or /bin.
bool desktopFileManagerPresent(const std::string& mimeTool, const std::vector<std::string>& applicationDirs);

}  // namespace orvane

namespace OV = orvane;
