// Mount, unmount, eject, rename and claim through the controller's backend,
// with one pending operation per medium and failures posted as notices.

#include <atomic>
#include <cstdio>

#include "os/notification_center.h"
#include "platform/media/media_controller.h"
#include "utility/localized_strings.h"

namespace orvane {

// Turns mounts, unmounts, ejects, renames and claims into asynchronous requests to the configured
// backend. A mount or unmount first joins its pending list under lock_, which makes a second one
// for the same medium return 36, and then calls the backend with the lock free. The return value
// tells whether the request was taken; the outcome comes later, from a callback or a time limit.
// Successes are queued as state updates, while failures other than a claim's meet in
// reportDiskArbFailure, which clears the pending state and posts the notice. Callbacks hold the
// controller weakly, so an answer after its end is dropped.
const char* const OVMediaNotificationOpFailure = "OVMediaNotificationOpFailure";
const char* const OVMediaNotificationClaimRequestDidComplete = "OVMediaNotificationClaimRequestDidComplete";
const char* const OVMediaNotificationDidReleaseClaim = "OVMediaNotificationDidReleaseClaim";
const char* const OVMediaNotificationApplicationWillMount = "OVMediaNotificationApplicationWillMount";
const char* const OVMediaNotificationApplicationWillUnmount = "OVMediaNotificationApplicationWillUnmount";

namespace {

// Index 0 stands for no error and has no text to translate.
const char* const kErrorTexts[13] = {"",
                                     "Unknown Error",
                                     "Device is busy",
                                     "Bad argument",
                                     "Device is locked",
                                     "Resource shortage",
                                     "Device not found",
                                     "Device not mounted",
                                     "Operation not permitted",
                                     "Not authorized",
                                     "Device not ready",
                                     "Device is read only",
                                     "Unsupported request"};

// Turns a status into an index of kErrorTexts. Where the masked bits equal 0xC000 the low byte is
// translated case by case: 0xC010 carries 16 and gives 2, "Device is busy". Otherwise a low byte
// below 13 is the index itself: 0xF8DA0004 gives 4, "Device is locked".
int errorIndex(int32_t status)
{
    uint32_t s = static_cast<uint32_t>(status);
    if ((s & 0x3FFC000) == 0xC000) {
        unsigned e = s & 0xFF;
        switch (e) {
        case 0: return 0;
        case 1: return 8;
        case 2: return 6;
        case 6: return 10;
        case 16: return 2;
        case 22: return 3;
        default: return 1;
        }
    }
    unsigned low = s & 0xFF;
    if (low < 13)
        return static_cast<int>(low);
    // Two plain values beyond the table still have a text: 16 is busy, and 60, which the time
    // limits report, is "Device not ready". A plain 22 ends as "Unknown Error", whereas 0xC016
    // gives "Bad argument".
    return low == 16 ? 2 : low == 60 ? 10 : 1;
}

bool pendingIn(const std::vector<MediaPtr>& list, const MediaPtr& m)
{
    return std::find(list.begin(), list.end(), m) != list.end();
}

// The failure texts go through the translation table.
std::string tr(const char* text) { return localized_string(text).str(); }

}  // namespace

std::string MediaController::diskArbErrorString(int32_t status)
{
    int index = errorIndex(status);
    return index == 0 ? std::string() : tr(kErrorTexts[index]);
}

// Returns 0 once the request is taken, 22 for a null medium, 36 while a mount or unmount of it is
// pending, 45 without a backend and 2 when the backend does not have the disk. A nonzero result
// posts no failure notice, so the caller has to act on it.
int MediaController::mount(const MediaPtr& media, const std::string& path, uint64_t options)
{
    if (!media)
        return 22;
    uint64_t request;
    {
        // Both lists are checked and one is joined under a single exclusive hold, so two threads
        // cannot both get in. The block ends before the backend is called, because
        // reportDiskArbFailure takes lock_ itself.
        Guard g(lock_, true);
        if (pendingIn(pending_[0], media) || pendingIn(pending_[1], media))
            return 36;
        pending_[0].push_back(media);
        request = ++nextRequest_;
        mountRequests_[media.get()] = request;
    }
    int result = 0;
    std::shared_ptr<MountBackend> backend = config_.backend;
    if (!backend) {
        result = 45;
    } else if (!backend->hasDisk(media->bsdName())) {
        result = 2;
    } else if (!allowMount(media->bsdName())) {
        // Our own mounts are the only ones a delegate can stop here.
        result = 0;
        // A refusal counts as a taken request: the caller gets 0 and the failure follows from the
        // queue with the text "Device is locked". That report also drops the pending entry, so the
        // timer set below finds nothing to fail.
        std::weak_ptr<MediaController> weak = weak_from_this();
        std::string name = media->bsdName();
        enqueue([weak, name] {
            if (auto self = weak.lock())
                self->reportDiskArbFailure(name, 5, static_cast<int32_t>(0xF8DA0004));
        });
    } else {
        postNotification(OVMediaNotificationApplicationWillMount, media);
        std::weak_ptr<MediaController> weak = weak_from_this();
        std::string name = media->bsdName();
        backend->mount(media, path, options, [weak, name](int32_t status) {
            auto self = weak.lock();
            if (!self)
                return;
            if (status)
                self->reportDiskArbFailure(name, 5, status);
            else
                self->enqueue([self] { self->updateMountStatus(); });
        });
    }
    if (result) {
        // The request was not taken, so both traces of it are undone. An entry left behind would
        // make later mounts and unmounts of this medium return 36.
        Guard g(lock_, true);
        removePendingLocked(pending_[0], media);
        mountRequests_.erase(media.get());
        return result;
    }
    // The timer belongs to this request: a later mount of the same medium
    // still pending when it fires is not failed by it.
    std::weak_ptr<MediaController> weak = weak_from_this();
    // If request 7 fails early and request 8 mounts the same medium again, the timer of 7 finds 8
    // in mountRequests_ and leaves. The map is keyed by address, and the captured media keeps that
    // address from passing to another medium in the meantime.
    processorLoop_->post_after(config_.mountTimeout, [weak, media, request] {
        auto self = weak.lock();
        if (!self)
            return;
        {
            // A shared hold is enough to look, and it has to end before the report, which takes
            // lock_ exclusively.
            Guard g(self->lock_, false);
            auto it = self->mountRequests_.find(media.get());
            if (!pendingIn(self->pending_[0], media) || it == self->mountRequests_.end() || it->second != request)
                return;
        }
        self->reportDiskArbFailure(media->bsdName(), 5, 60);
    });
    return 0;
}

// Returns 0 once the unmount or eject has begun, and otherwise 22, 36, 45 or 2 as mount() does; 22
// also stands for a medium with nothing mounted when no eject applies. Asking to eject a medium
// that is not ejectable is treated as a plain unmount.
int MediaController::unmount(const MediaPtr& media, bool force, bool eject)
{
    if (!media)
        return 22;
    bool ejectable = media->isEjectable();
    MediaPtr target = media;
    uint32_t flags = force ? MountBackend::UnmountForce : 0;
    if (ejectable && eject) {
        // An eject concerns the whole disk, so the request moves to the nearest whole disk,
        // starting with the medium itself: ejecting partition sdb1 becomes a request for sdb. If
        // the chain has none, the target stays the medium given.
        for (MediaPtr p = media; p; p = p->parent())
            if (p->isWholeDisk()) {
                target = p;
                break;
            }
        flags |= MountBackend::UnmountWhole;
    }
    // A whole disk's volumes are its partitions': unmounting it unmounts
    // them too, else the disk would be reported free while they stay mounted.
    if (auto children = target->children(); children && !children->empty())
        flags |= MountBackend::UnmountWhole;
    {
        // The entry is made for the target, not for the medium passed in, so ejecting two
        // partitions of one disk meets here and the second call gets 36.
        Guard g(lock_, true);
        if (pendingIn(pending_[0], target) || pendingIn(pending_[1], target))
            return 36;
        pending_[1].push_back(target);
    }
    // diskArbUnmount uses the backend without a check of its own, so this test has to come first.
    int result = config_.backend ? diskArbUnmount(target, flags, ejectable && eject) : 45;
    if (result)
        removePending(target);
    return result;
}

int MediaController::diskArbUnmount(const MediaPtr& media, uint32_t flags, bool eject)
{
    std::shared_ptr<MountBackend> backend = config_.backend;
    if (!backend->hasDisk(media->bsdName()))
        return 2;
    bool mounted = media->isMounted();
    // A whole disk need not be mounted itself: one mounted partition among its direct children is
    // enough to go through the unmount.
    if (auto children = media->children())
        for (const MediaPtr& c : *children)
            mounted = mounted || c->isMounted();
    if (!mounted) {
        if (!eject)
            return 22;
        // With nothing to unmount the eject starts at once, without the notice to observers and
        // without the time limit below.
        ejectMedia(media);
        return 0;
    }
    // Observers get to let go of the volume before it goes: wait for them,
    // inline when already on the main loop.
    std::weak_ptr<MediaController> weak = weak_from_this();
    // Capturing this is enough here, since post_sync returns after the block has run.
    os::RunLoop::main()->post_sync([this, media] {
        postNow(OVMediaNotificationApplicationWillUnmount, media, {}, media);
    });
    std::string name = media->bsdName();
    const bool whole = flags & MountBackend::UnmountWhole;
    // 0 waiting, 1 answered, 2 given up: a backend that never answers fails
    // the request at the time limit, and its late answer is not reported
    // again (a late success still counts: the volume is gone).
    auto answer = std::make_shared<std::atomic<int>>(0);
    backend->unmount(media, flags, [weak, name, media, eject, whole, answer](int32_t status) {
        auto self = weak.lock();
        if (!self)
            return;
        // The exchange marks the request answered and tells in the same step whether the timer had
        // given up first. A late failure is then dropped, as the timer has already reported one.
        const bool late = answer->exchange(1) == 2;
        if (status) {
            if (!late)
                self->reportDiskArbFailure(name, 2, status);
            return;
        }
        self->enqueue([self, name, media, eject, whole, late] {
            self->volumeDidUnmount(name);
            // Only what the backend was asked to unmount is unmounted.
            if (auto children = media->children(); children && whole)
                for (const MediaPtr& c : *children)
                    self->volumeDidUnmount(c->bsdName());
            // The eject has to wait for the unmount. After a late answer it is left out, because
            // the request was already reported as failed.
            if (eject && !late)
                self->ejectMedia(media);
        });
    });
    processorLoop_->post_after(config_.unmountTimeout, [weak, name, answer] {
        int waiting = 0;
        // Swaps 0 for 2 in one step, so the timer and the callback cannot both report. If the
        // answer came first the value is 1, the swap fails and the timer does nothing.
        if (!answer->compare_exchange_strong(waiting, 2))
            return;
        if (auto self = weak.lock())
            self->reportDiskArbFailure(name, 2, 60);
    });
    return 0;
}

// Needs a backend, which unmount() has checked before this is reached. The medium is looked up
// again by name when the answer comes, since it may have left the registry by then; if it is still
// marked mounted, it is queued as unmounted.
void MediaController::ejectMedia(const MediaPtr& media)
{
    std::weak_ptr<MediaController> weak = weak_from_this();
    std::string name = media->bsdName();
    config_.backend->eject(media, [weak, name](int32_t status) {
        auto self = weak.lock();
        if (!self)
            return;
        if (status) {
            self->reportDiskArbFailure(name, 1, status);
            return;
        }
        MediaPtr m = self->mediaWithBSDName(name);
        if (m && m->isMounted())
            self->enqueue([self, name] { self->volumeDidUnmount(name); });
    });
}

// Returns 45 for a null medium as well as for a missing backend, and 2 when the backend does not
// have the disk. It takes no pending entry and sets no time limit. The new name is applied through
// nameOfDevice after the backend has confirmed it.
int MediaController::renameMedia(const MediaPtr& media, const std::string& name)
{
    std::shared_ptr<MountBackend> backend = config_.backend;
    if (!media || !backend)
        return 45;
    if (!backend->hasDisk(media->bsdName()))
        return 2;
    std::weak_ptr<MediaController> weak = weak_from_this();
    std::string bsd = media->bsdName();
    backend->rename(media, name, [weak, bsd, name](int32_t status) {
        auto self = weak.lock();
        if (!self)
            return;
        if (!status)
            self->enqueue([self, bsd, name] { self->nameOfDevice(bsd, name); });
        else if (self->mediaWithBSDName(bsd))
            self->reportDiskArbFailure(bsd, 6, status);
    });
    return 0;
}

// Has no return value: the result arrives as a claim notice. Without a backend the claim completes
// at once with 0, as granted; a disk the backend does not have completes with 0xF8DA0006.
void MediaController::claimMedia(const MediaPtr& media)
{
    if (!media)
        return;
    std::shared_ptr<MountBackend> backend = config_.backend;
    if (!backend) {
        claimDidCompleteWithDevice(media->bsdName(), 0);
        return;
    }
    if (!backend->hasDisk(media->bsdName())) {
        claimDidCompleteWithDevice(media->bsdName(), static_cast<int32_t>(0xF8DA0006));
        return;
    }
    std::weak_ptr<MediaController> weak = weak_from_this();
    std::string name = media->bsdName();
    backend->claim(media, [weak, name](int32_t status) {
        if (auto self = weak.lock())
            self->backgroundLoop_->post([self, name, status] { self->claimDidCompleteWithDevice(name, status); });
    });
}

// The notice is posted for failed claims too, so observers must read the status in it, where 0
// means granted. A medium that is no longer known gets neither the flag nor a notice.
void MediaController::claimDidCompleteWithDevice(const std::string& bsdName, int32_t status)
{
    MediaPtr m = mediaWithBSDName(bsdName);
    if (!m)
        return;
    if (status == 0)
        m->setClaimedExclusive(true);
    postNotification(OVMediaNotificationClaimRequestDidComplete, m, {{"OVMediaKeyOpFailureError", status}}, m);
}

// Releases nothing itself. It answers true when the device is unknown or this application holds no
// claim on it, and false while it does.
bool MediaController::releaseClaimForDevice(const std::string& bsdName)
{
    MediaPtr m = mediaWithBSDName(bsdName);
    return !m || !m->claimedByApplication();
}

void MediaController::releaseClaimOnMedia(const MediaPtr& media)
{
    if (!media)
        return;
    std::shared_ptr<MountBackend> backend = config_.backend;
    if (!backend) {
        media->setClaimedExclusive(false);
        return;
    }
    if (!media->claimedByApplication())
        return;
    // Cleared before claimWasReleased queues its probe, because an unforced Media::probe turns
    // back at a claimed medium. It is cleared even if the backend no longer has the disk;
    // unclaiming and the notice are then skipped.
    media->setClaimedExclusive(false);
    if (!backend->hasDisk(media->bsdName()))
        return;
    backend->unclaim(media);
    postNotification(OVMediaNotificationDidReleaseClaim, media);
    // Other processes are not told; this one looks at the medium again.
    claimWasReleased(media->bsdName());
}

void MediaController::claimWasReleased(const std::string& bsdName)
{
    MediaPtr m = mediaWithBSDName(bsdName);
    if (!m)
        return;
    // The medium and its direct children are gathered now, so the queued job needs no second
    // look-up.
    std::vector<MediaPtr> list{m};
    if (auto children = m->children())
        list.insert(list.end(), children->begin(), children->end());
    std::weak_ptr<MediaController> weak = weak_from_this();
    backgroundLoop_->post([weak, list] {
        if (auto self = weak.lock())
            self->probeMedia(list);
    });
}

// The op selects the wording: 5 is mount, 2 unmount, 1 and 3 eject, 4 a change request and 6
// rename. An unmount that ran out of time arrives as 2 with status 60 and gives "Unmount", "Device
// not ready" and the hint that the drive may be in use.
void MediaController::reportDiskArbFailure(const std::string& bsdName, int op, int32_t status)
{
    MediaPtr m = mediaWithBSDName(bsdName);
    if (!m)
        return;
    // Cleared ahead of the switch, so the quiet return for a mounted medium also leaves it free
    // for the next request.
    removePending(m);
    {
        Guard g(lock_, true);
        mountRequests_.erase(m.get());
    }
    std::map<std::string, std::any> info;
    std::string id, title, message;
    switch (op) {
    case 5:
        // A failure reported for a medium that is mounted by now is dropped, since what was asked
        // for has come about.
        if (m->isMounted())
            return;
        id = OVMediaNotificationMounted;
        title = tr("Mount");
        message = tr("Please verify the drive, it may need to be repaired.");
        break;
    case 2:
        id = OVMediaNotificationUnmounted;
        title = tr("Unmount");
        message = tr("The drive may be in use by an application.");
        break;
    case 1:
    case 3:
        id = OVMediaNotificationUnmounted;
        title = tr("Eject");
        break;
    case 4: title = tr("Change Request"); break;
    case 6:
        id = OVMediaNotificationRenamed;
        title = tr("Rename");
        break;
    default: title = tr("Unknown"); break;
    }
    info["OVMediaKeyOpFailureID"] = id;
    info["OVMediaKeyOpFailureType"] = title;
    info["OVMediaKeyOpFailureBSDName"] = bsdName;
    info["OVMediaKeyOpFailureError"] = status;
    info["OVMediaKeyOpFailureErrorString"] = diskArbErrorString(status);
    if (!message.empty())
        info["OVMediaKeyOpFailureMsgString"] = message;
    postNotification(OVMediaNotificationOpFailure, m, info, m);
    std::fprintf(stderr, "OVMedia: DiskArb failure for device '%s', with type %d and status 0x%X\n", bsdName.c_str(),
                 op, static_cast<unsigned>(status));
}

}  // namespace orvane
