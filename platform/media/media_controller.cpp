#include "platform/media/media_controller.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "os/child_call.h"
#include "os/fs_probe.h"
#include "os/mountinfo.h"
#include "os/sysfs_block.h"
#include "os/udev_db.h"
#include "os/notification_center.h"
#include "platform/foundation/bundle.h"
#include "platform/media/media_tables.h"
#include "platform/media/mount_backend_linux.h"
#include "platform/media/tool_runner.h"

namespace orvane {

const char* const OVMediaNotificationAppeared = "OVMediaNotificationAppeared";
const char* const OVMediaNotificationCreationFailed = "OVMediaNotificationCreationFailed";
const char* const OVMediaNotificationDisappeared = "OVMediaNotificationDisappeared";
const char* const OVMediaNotificationRenamed = "OVMediaNotificationRenamed";

namespace {

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The volume label udev holds for a device, cleaned as the media show it;
// nothing when udev has no record of it.
std::optional<std::string> udevLabelOf(const std::string& name, const os::SystemRoots& roots)
{
    os::BlockDeviceInfo info;
    os::UdevProperties props;
    if (!os::block_device_info(name, info, roots.sys) ||
        !os::udev_block_properties(info.major, info.minor, props, roots.udev))
        return std::nullopt;
    return os::probe_result_from_udev(props).name;
}

const std::string& bsdNameOf(const os::RegistryDictionary& dict)
{
    static const std::string none;
    const os::RegistryValue* v = os::registry_find(dict, "BSD Name");
    return v ? v->string() : none;
}

std::mutex g_singletonMutex;
std::shared_ptr<MediaController> g_singleton;
// Set by closeProcessController: the program is ending and no controller
// is made again.
bool g_closed = false;

}  // namespace

std::shared_ptr<MediaController> MediaController::mediaController()
{
    std::lock_guard<std::mutex> l(g_singletonMutex);
    if (g_singleton || g_closed)
        return g_singleton;
    MediaControllerConfig config;
    std::string error;
    config.events = os::open_uevent_source({"block"}, config.env.roots.udev, &error);
    if (!config.events) {
        std::fprintf(stderr, "OVMedia: no device events: %s\n", error.c_str());
        return nullptr;
    }
    config.backend = defaultMountBackend();
    g_singleton = create(std::move(config));
    return g_singleton;
}

std::shared_ptr<MediaController> MediaController::create(MediaControllerConfig config)
{
    std::shared_ptr<MediaController> c(new MediaController(std::move(config)));
    // Installed before the first pass runs: a partition made then finds its
    // disk through the installed controller, and would get no parent (so no
    // whole disk to eject) if an older controller, or none, stood there.
    setMediaController(c);
    c->start();
    return c;
}

MediaController::MediaController(MediaControllerConfig config) : config_(std::move(config)) {}

MediaController::~MediaController()
{
    if (monitor_.joinable() || processor_.joinable() || background_.joinable()) {
        std::fprintf(stderr, "OVMedia: Oops! Somebody released the global media controller!\n");
        // Its threads still turn (the program ends while a command reads a
        // card that does not answer, and the teardown was left out): they
        // are stopped here, in bounded time, rather than ending the program
        // as threads destroyed unjoined do.
        shutdown();
    }
}

void MediaController::start()
{
    auto startLoop = [this](const char* name, std::shared_ptr<os::RunLoop>& slot) {
        return std::thread([this, name, &slot] {
            pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
            {
                std::lock_guard<std::mutex> l(startMutex_);
                slot = os::RunLoop::current();
                ++loopsStarted_;
            }
            started_.notify_all();
            slot->run();
        });
    };
    processor_ = startLoop("ov.diskeventprocessor", processorLoop_);
    background_ = startLoop("ov.diskprobe", backgroundLoop_);
    {
        std::unique_lock<std::mutex> l(startMutex_);
        started_.wait(l, [this] { return loopsStarted_ == 2; });
    }
    // The initial pass runs first on the queue; discovery completes after it.
    enqueue([this] {
        refreshRegistry();
        // A read cut short by the shutdown: nothing is applied any more.
        if (closed_)
            return;
        std::vector<os::RegistryDictionary> all;
        for (const os::RegistryEntry* e : registry()->media())
            all.push_back(e->properties);
        updateMedia(all);
        postNotification(OVMediaNotificationInitialDiscoveryCompleted, shared_from_this());
    });
    monitor_ = std::thread([this] { monitorThread(); });
    // Shutdown stops the loops it finds: one not yet made would run for ever
    // and its thread could never be joined.
    std::unique_lock<std::mutex> l(startMutex_);
    started_.wait(l, [this] { return loopsStarted_ == 3; });
}

void MediaController::closeProcessController()
{
    std::shared_ptr<MediaController> c;
    {
        std::lock_guard<std::mutex> l(g_singletonMutex);
        g_closed = true;
        c = g_singleton;
    }
    if (c)
        c->shutdown();
}

void MediaController::shutdown()
{
    // From here on no device event is handled and no notice delivered:
    // what they would touch is being taken apart.
    closed_ = true;
    monitorSMARTStatusStop();
    if (smonThread_.joinable())
        smonThread_.join();
    for (auto* loop : {&monitorLoop_, &processorLoop_, &backgroundLoop_}) {
        std::shared_ptr<os::RunLoop> l;
        {
            std::lock_guard<std::mutex> g(startMutex_);
            l = *loop;
        }
        if (l)
            l->stop();
    }
    for (std::thread* t : {&monitor_, &processor_, &background_}) {
        if (!t->joinable())
            continue;
        // The last reference may go on one of its own threads.
        if (t->get_id() == std::this_thread::get_id())
            t->detach();
        else
            t->join();
    }
    // Work still queued on the stopped loops (events, probes, completions)
    // never runs now; some of it holds the controller itself, which would
    // then never be freed.
    for (auto* loop : {&monitorLoop_, &processorLoop_, &backgroundLoop_}) {
        std::shared_ptr<os::RunLoop> l;
        {
            std::lock_guard<std::mutex> g(startMutex_);
            l = *loop;
        }
        if (l)
            l->discard();
    }
    std::map<std::string, MediaPtr> all;
    {
        Guard g(lock_, true);
        all.swap(media_);
        pending_[0].clear();
        pending_[1].clear();
    }
    for (auto& [name, m] : all)
        if (MediaPtr p = m->parent())
            p->remChild(m);
    std::lock_guard<std::mutex> l(delayedMutex_);
    delayedUpdates_.clear();
}

void MediaController::enqueue(std::function<void()> task)
{
    if (closed_)
        return;
    processorLoop_->post([this, task = std::move(task)] {
        if (!closed_)
            task();
    });
}

void MediaController::drain()
{
    // The loops no longer turn once shut down.
    if (closed_)
        return;
    processorLoop_->post_sync([] {});
    backgroundLoop_->post_sync([] {});
}

// ---- the disk-event thread ----

void MediaController::monitorThread()
{
    pthread_setname_np(pthread_self(), "ov.diskeventmon");
    std::shared_ptr<os::RunLoop> loop = os::RunLoop::current();
    {
        std::lock_guard<std::mutex> l(startMutex_);
        monitorLoop_ = loop;
        ++loopsStarted_;
    }
    started_.notify_all();
    std::unique_ptr<os::UeventSource> events = std::move(config_.events);
    if (events) {
        loop->watch(events->fd(), POLLIN, [this, &events](short) {
            os::Uevent ev;
            while (events->receive(ev))
                if (ev.subsystem == "block")
                    enqueue([this, ev] { handleEvent(ev); });
        });
    }
    // Without a session (single-user boot) volume events are not followed.
    std::unique_ptr<os::MountTableWatch> mounts;
    if (!singleUserBoot()) {
        mounts = std::make_unique<os::MountTableWatch>(config_.env.mountinfo);
        if (mounts->isOpen())
            loop->watch(mounts->fd(), POLLPRI, [this, &mounts](short) {
                mounts->wait(0);
                enqueue([this] { updateMountStatus(); });
            });
    }
    std::function<void()> poll;
    if (config_.pollReaders)
        poll = [&] {
            pollReaders();
            loop->post_after(std::chrono::seconds(2), poll);
        };
    if (poll)
        loop->post_after(std::chrono::seconds(2), poll);
    loop->run();
}

// A reader whose kernel driver does not poll for media (events_poll_msecs
// of -1 or 0) and that no disk service watches only notices a card when it
// is opened; opening without blocking is enough for the kernel to look.
void MediaController::pollReaders()
{
    if (std::filesystem::exists("/run/udisks2"))
        return;
    std::string classDir = config_.env.roots.sys + "/class/block";
    DIR* d = opendir(classDir.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string dir = classDir + "/" + name;
        if (readText(dir + "/removable").rfind("1", 0) != 0)
            continue;
        std::string poll = readText(dir + "/events_poll_msecs");
        if (poll.empty() || std::atoll(poll.c_str()) > 0 || readText(dir + "/events").find("media_change") == std::string::npos)
            continue;
        if (MediaPtr m = mediaWithBSDName(name); m && m->claimedByApplication())
            continue;
        nudgeReader(config_.env.roots.dev + "/" + name);
    }
    closedir(d);
}

// The open is made by a child process that nobody waits for: a reader that
// stopped answering can hold an open in the kernel for as long as it likes,
// and a thread caught so could not be taken back, while this one also
// receives the device events and is joined at the shutdown. A reader whose
// last nudge has not ended yet is not nudged again. Between fork and exit
// the child makes async-signal-safe calls only.
void MediaController::nudgeReader(const std::string& node)
{
    for (auto it = nudges_.begin(); it != nudges_.end();) {
        pid_t r;
        do
            r = ::waitpid(it->second, nullptr, WNOHANG);
        while (r < 0 && errno == EINTR);
        it = r != 0 ? nudges_.erase(it) : std::next(it);
    }
    if (nudges_.count(node))
        return;
    const char* path = node.c_str();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Nothing of ours stays open in a child that may wait for ever.
        os::close_descriptors_but(-1);
        const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0)
            ::close(fd);
        ::_exit(0);
    }
    if (pid > 0)
        nudges_[node] = pid;
}

void MediaController::refreshRegistry(const std::string& device, bool retry)
{
    os::IdentityReader reader = [this, &device, retry](const std::vector<std::string>& names) {
        return readIdentities(names, device, retry);
    };
    auto reg = std::make_shared<os::DeviceRegistry>(os::DeviceRegistry::read(config_.env.roots, reader));
    std::lock_guard<std::mutex> l(registryMutex_);
    registry_ = std::move(reg);
}

std::map<std::string, os::DeviceIdentity> MediaController::readIdentities(const std::vector<std::string>& names,
                                                                          const std::string& device, bool retry)
{
    using Answer = os::DeviceIdentity::Answer;
    std::map<std::string, os::DeviceIdentity> out;
    std::vector<std::string> toRead;
    for (const std::string& name : names) {
        // "sdb" holds "sdb1": an event of the disk reads its partitions too.
        bool own = !device.empty() && name.compare(0, device.size(), device) == 0;
        struct stat st;
        if (notAnswering_.count(name) && !retry && !own)
            out[name].answer = Answer::NoAnswer;
        else if (::stat((config_.env.roots.dev + "/" + name).c_str(), &st) != 0)
            out[name].answer = Answer::Unreadable;  // no node to read: no tool started for it
        else
            toRead.push_back(name);
    }
    const std::string tool = pathForResource("dmprobe");
    const MediaEnvironment& env = config_.env;
    if (tool.empty()) {
        // Without the tool nothing is read: a read made here could stall
        // on a card that stopped answering, and with it this thread, the
        // disk list and the shutdown. The disks are listed from sysfs.
        if (!toRead.empty() && !missingToolTold_.exchange(true))
            std::fprintf(stderr, "OVMedia: the probe tool dmprobe is not beside the application; disks are listed "
                                 "without what they hold\n");
        for (const std::string& name : toRead)
            out[name].answer = Answer::Unreadable;
    } else {
        // Side by side: the registry waits for the slowest disk, never for
        // the sum of them.
        const Process::Limited limits = mediaToolLimits(env.identityTimeout, env.probeMemoryLimit, env.probeKillWait,
                                                        [this] { return closed_.load(); });
        std::vector<os::DeviceIdentity> answers(toRead.size());
        std::vector<std::thread> readers;
        for (size_t i = 0; i < toRead.size(); ++i)
            readers.emplace_back([&, i] {
                std::string output;
                os::DeviceIdentity& id = answers[i];
                const Process::Outcome r = Process::run(tool, {"--identity", env.roots.dev + "/" + toRead[i]}, limits, output);
                if (r.timedOut || r.stopped)
                    id.answer = Answer::NoAnswer;
                else
                    id.answer = r.status == 0 && os::parse_identity_text(output, id.properties) ? Answer::Read
                                                                                               : Answer::Unreadable;
            });
        for (std::thread& t : readers)
            t.join();
        for (size_t i = 0; i < toRead.size(); ++i)
            out[toRead[i]] = std::move(answers[i]);
    }
    for (const std::string& name : toRead) {
        if (out[name].answer == Answer::NoAnswer) {
            if (notAnswering_.insert(name).second && !closed_)
                std::fprintf(stderr, "OVMedia: '%s' did not answer within %lld ms; it is listed unread\n", name.c_str(),
                             static_cast<long long>(env.identityTimeout.count()));
        } else {
            notAnswering_.erase(name);
        }
    }
    return out;
}

std::shared_ptr<const os::DeviceRegistry> MediaController::registry() const
{
    std::lock_guard<std::mutex> l(registryMutex_);
    return registry_ ? registry_ : std::make_shared<os::DeviceRegistry>();
}

// A device that appears or changes is applied with its partitions; one
// that goes, or whose medium went (a reader's size back to 0), is removed
// with everything below it.
void MediaController::handleEvent(const os::Uevent& event)
{
    const bool removed = event.action == "remove";
    if (removed)
        notAnswering_.erase(event.name);
    refreshRegistry(removed ? std::string() : event.name);
    if (!closed_)
        applyDevice(event.name, removed);
}

void MediaController::applyDevice(const std::string& name, bool removed)
{
    auto reg = registry();
    const os::RegistryEntry* entry = removed ? nullptr : reg->mediaWithBSDName(name);
    if (!entry) {
        removeMediaAndDescendants(name);
        return;
    }
    std::vector<os::RegistryDictionary> dicts{entry->properties};
    for (const os::RegistryEntry* child : reg->children(*entry))
        if (child->className == "IOMedia")
            dicts.push_back(child->properties);
    // Partitions that no longer exist (a new card with fewer partitions).
    for (const MediaPtr& m : media())
        if (MediaPtr p = m->parent(); p && p->bsdName() == name && !reg->mediaWithBSDName(m->bsdName()))
            removeMediaAndDescendants(m->bsdName());
    updateMedia(dicts);
}

void MediaController::retryNotAnswering()
{
    enqueue([this] {
        if (notAnswering_.empty())
            return;
        std::set<std::string> before = notAnswering_;
        refreshRegistry({}, true);
        if (closed_)
            return;
        std::set<std::string> disks;
        for (const std::string& name : before) {
            if (notAnswering_.count(name))
                continue;
            MediaPtr m = mediaWithBSDName(name);
            while (m && m->parent())
                m = m->parent();
            if (m)
                disks.insert(m->bsdName());
        }
        for (const std::string& name : disks)
            applyDevice(name, false);
    });
}

void MediaController::removeMediaAndDescendants(const std::string& bsdName)
{
    MediaPtr top = mediaWithBSDName(bsdName);
    if (!top)
        return;
    std::vector<MediaPtr> below;
    for (const MediaPtr& m : media())
        for (MediaPtr p = m->parent(); p; p = p->parent())
            if (p == top) {
                below.push_back(m);
                break;
            }
    std::vector<os::RegistryDictionary> dicts;
    for (auto it = below.rbegin(); it != below.rend(); ++it)
        dicts.push_back({{"BSD Name", (*it)->bsdName()}});
    dicts.push_back({{"BSD Name", bsdName}});
    removeMedia(dicts);
}

// ---- registry maintenance ----

void MediaController::updateMedia(const std::vector<os::RegistryDictionary>& dictionaries)
{
    std::vector<MediaPtr> changed;
    bool updatedKnown = false;
    auto reg = registry();
    for (const os::RegistryDictionary& dict : dictionaries) {
        const std::string& name = bsdNameOf(dict);
        if (name.empty())
            continue;
        std::optional<std::string> label = udevLabelOf(name, config_.env.roots);
        if (MediaPtr m = mediaWithBSDName(name)) {
            m->updateProperties(dict);
            IOService service = m->copyIOService();
            if (service && m->updateAttributesFromIOService(service)) {
                postNotification(OVMediaNotificationUpdatedInfo, m);
                updatedKnown = true;
                if (std::find(changed.begin(), changed.end(), m) == changed.end())
                    changed.push_back(m);
            }
            // Another program's rename shows only as a changed label.
            auto known = labels_.find(name);
            if (label && known != labels_.end() && known->second != *label) {
                known->second = *label;
                nameOfDevice(name, *label);
            }
        } else if (const os::RegistryEntry* e = reg->mediaWithBSDName(name)) {
            // The walk may already have made it as another entry's parent.
            if (MediaPtr made = createMediaWithIOService({reg, e}, dict))
                changed.push_back(made);
        }
        if (label && mediaWithBSDName(name))
            labels_.emplace(name, *label);
    }
    updateMountStatus();
    if (changed.empty())
        return;
    backgroundLoop_->post([changed] {
        for (const MediaPtr& m : changed)
            m->discoverBackingStore();
    });
    auto probe = [this, changed] { probeMedia(changed); };
    if (updatedKnown)
        backgroundLoop_->post_after(std::chrono::milliseconds(500), probe);
    else
        backgroundLoop_->post(probe);
}

void MediaController::probeMedia(std::vector<MediaPtr> list)
{
    std::sort(list.begin(), list.end(), [](const MediaPtr& a, const MediaPtr& b) { return a->bsdName() < b->bsdName(); });
    for (const MediaPtr& m : list)
        m->probe();
}

MediaPtr MediaController::createMediaWithIOService(const IOService& service, const os::RegistryDictionary& properties)
{
    const std::string& name = bsdNameOf(properties);
    if (MediaPtr known = mediaWithBSDName(name))
        return known;
    MediaPtr m = name.empty() ? nullptr : Media::initWithIORegProperties(properties);
    if (!m) {
        postNotification(OVMediaNotificationCreationFailed, std::make_shared<std::string>(name));
        return nullptr;
    }
    m->updateProperties(properties);
    if (!m->updateAttributesFromIOService(service))
        return nullptr;
    {
        Guard g(lock_, true);
        auto [it, added] = media_.emplace(m->bsdName(), m);
        if (!added)
            return it->second;
    }
    postNotification(OVMediaNotificationAppeared, m);
    return m;
}

void MediaController::removeMedia(const std::vector<os::RegistryDictionary>& dictionaries)
{
    for (const os::RegistryDictionary& dict : dictionaries)
        removeDevice(bsdNameOf(dict));
}

void MediaController::removeDevice(const std::string& bsdName)
{
    MediaPtr m = mediaWithBSDName(bsdName);
    if (!m)
        return;
    if (MediaPtr p = m->parent())
        p->remChild(m);
    {
        Guard g(lock_, true);
        media_.erase(bsdName);
    }
    labels_.erase(bsdName);
    removePending(m);
    m->setClaimedExclusive(false);
    postNotification(OVMediaNotificationDisappeared, m);
}

void MediaController::updateMountStatus()
{
    // A table that cannot be read, or reads empty (never so while a system
    // runs), says nothing of what is mounted: taken as it stands it would
    // mark every volume unmounted, and an unmount-all in flight would count
    // those as done.
    std::vector<os::MountEntry> table;
    if (!os::read_mountinfo(config_.env.mountinfo, table) || table.empty())
        return;
    std::set<std::string> mounted;
    std::vector<std::pair<MediaPtr, const os::MountEntry*>> present;
    std::vector<MediaPtr> gone;
    // Media are told, and their volumes' figures read, outside the lock: a
    // medium that refreshes its figures asks the controller for media
    // again, and a volume's figures can take up to their limit.
    {
        Guard g(lock_, true);
        for (const os::MountEntry& e : table) {
            auto it = media_.end();
            for (const std::string& name : os::mount_block_names(e, config_.env.roots.sys)) {
                it = media_.find(name);
                if (it != media_.end())
                    break;
            }
            if (it == media_.end() || !mounted.insert(it->first).second)
                continue;  // a second mount of one device (a bind mount) says nothing new
            removePendingLocked(pending_[0], it->second);
            present.emplace_back(it->second, &e);
        }
        // Linux tells no volume path that went away: a medium still marked
        // mounted that the table no longer lists was unmounted.
        for (auto& [name, m] : media_)
            if (!mounted.count(name) && m->isMounted())
                gone.push_back(m);
    }
    for (auto& [m, entry] : present) {
        MountRecord record;
        if (!closed_ && mountRecordForEntry(*entry, record, m->mayStallOnRead()))
            m->setIsMounted(&record);
    }
    for (const MediaPtr& m : gone)
        volumeDidUnmount(m->bsdName());
}

bool MediaController::volumeDidUnmount(const std::string& bsdName)
{
    MediaPtr m;
    {
        Guard g(lock_, true);
        auto it = media_.find(bsdName);
        if (it == media_.end())
            return false;
        bool pendingUnmount = std::find(pending_[1].begin(), pending_[1].end(), it->second) != pending_[1].end();
        if (!it->second->isMounted() && !pendingUnmount)
            return false;
        m = it->second;
        removePendingLocked(pending_[1], m);
    }
    m->setIsMounted(nullptr);
    return true;
}

void MediaController::removePendingLocked(std::vector<MediaPtr>& list, const MediaPtr& media)
{
    list.erase(std::remove(list.begin(), list.end(), media), list.end());
}

void MediaController::removePending(const MediaPtr& media)
{
    Guard g(lock_, true);
    removePendingLocked(pending_[0], media);
    removePendingLocked(pending_[1], media);
}

void MediaController::nameOfDevice(const std::string& bsdName, const std::string& newName)
{
    // Our own rename is not announced again when udev tells of it.
    labels_[bsdName] = os::clean_medium_text(newName);
    if (MediaPtr m = mediaWithBSDName(bsdName)) {
        m->fsInfoUsingCache(false);
        postNotification(OVMediaNotificationRenamed, m);
    }
}

bool MediaController::allowMount(const std::string& bsdName)
{
    std::shared_ptr<MediaControllerDelegate> d = delegate();
    if (!d)
        return true;
    MediaPtr m = mediaWithBSDName(bsdName);
    if (!m)
        m = Media::initWithDeviceName(bsdName);
    return d->allowMediaToMount(m);
}

std::shared_ptr<MediaControllerDelegate> MediaController::delegate()
{
    Guard g(lock_, false);
    return delegate_;
}

void MediaController::setDelegate(std::shared_ptr<MediaControllerDelegate> delegate)
{
    std::shared_ptr<MediaControllerDelegate> old;
    {
        Guard g(lock_, true);
        old = std::exchange(delegate_, std::move(delegate));
    }
}

// ---- queries ----

size_t MediaController::mediaCount()
{
    Guard g(lock_, false);
    return media_.size();
}

std::vector<MediaPtr> MediaController::media()
{
    Guard g(lock_, false);
    std::vector<MediaPtr> out;
    out.reserve(media_.size());
    for (auto& [name, m] : media_)
        out.push_back(m);
    return out;
}

std::vector<MediaPtr> MediaController::rootMedia()
{
    return mediaPassingTest([](const MediaPtr& m) { return !m->parent(); });
}

MediaPtr MediaController::mediaWithBSDName(const std::string& bsdName)
{
    Guard g(lock_, false);
    auto it = media_.find(bsdName);
    return it == media_.end() ? nullptr : it->second;
}

std::vector<MediaPtr> MediaController::mediaWithFSType(int32_t code)
{
    return mediaPassingTest([code](const MediaPtr& m) { return m->fsType() == code; });
}

std::vector<MediaPtr> MediaController::mediaWithIOTransportBus(uint32_t bus)
{
    return mediaPassingTest([bus](const MediaPtr& m) { return m->transportBus() == bus; });
}

// Exactly the mount point: "/media/CARD/" is not "/media/CARD".
MediaPtr MediaController::mediaMountedAtPath(const std::string& path)
{
    for (const os::MountEntry& e : os::read_mountinfo(config_.env.mountinfo)) {
        if (e.mountPoint != path)
            continue;
        for (const std::string& name : os::mount_block_names(e, config_.env.roots.sys))
            if (MediaPtr m = mediaWithBSDName(name))
                return m;
        return nullptr;
    }
    return nullptr;
}

// ---- notifications ----

void MediaController::postNotification(const std::string& name, const MediaPtr& media)
{
    postNotification(name, media, {}, media);
}

void MediaController::postNotification(const std::string& name, std::shared_ptr<void> object,
                                       std::map<std::string, std::any> userInfo, MediaPtr media)
{
    std::weak_ptr<MediaController> weak = weak_from_this();
    os::RunLoop::main()->post([weak, name, object, userInfo, media] {
        auto self = weak.lock();
        if (!self)
            return;
        if (name == OVMediaNotificationUpdatedInfo && media) {
            // A burst of updates of one medium gives one notice, 0.2 s after the last.
            std::lock_guard<std::mutex> l(self->delayedMutex_);
            auto it = self->delayedUpdates_.find(media.get());
            if (it != self->delayedUpdates_.end() &&
                os::RunLoop::main()->reschedule(it->second.first, std::chrono::milliseconds(200)))
                return;
            uint64_t id = os::RunLoop::main()->post_after(std::chrono::milliseconds(200), [weak, media] {
                auto self = weak.lock();
                if (!self)
                    return;
                {
                    std::lock_guard<std::mutex> l(self->delayedMutex_);
                    self->delayedUpdates_.erase(media.get());
                }
                self->postNow(OVMediaNotificationUpdatedInfo, media, {}, media);
            });
            self->delayedUpdates_[media.get()] = {id, media};
            return;
        }
        self->postNow(name, object, userInfo, media);
    });
}

void MediaController::postNow(const std::string& name, const std::shared_ptr<void>& object,
                              const std::map<std::string, std::any>& userInfo, const MediaPtr& media)
{
    if (closed_)
        return;
    // Notices of media removed meanwhile are dropped, but for their removal.
    if (media && name != OVMediaNotificationDisappeared && mediaWithBSDName(media->bsdName()) != media)
        return;
    os::NotificationCenter::default_center().post(name, object, userInfo);
}

// ---- tables and resources ----

uint32_t MediaController::opticalMediaTypeForName(const std::string& name) { return OV::opticalMediaTypeForName(name); }
std::optional<std::string> MediaController::opticalMediaNameForType(uint32_t code)
{
    return OV::opticalMediaNameForType(code);
}
std::optional<std::string> MediaController::fsTypeDisplayName(int32_t code) { return OV::fsTypeDisplayName(code); }
std::optional<std::string> MediaController::transportBusDisplayName(uint32_t bits)
{
    return OV::transportBusDisplayName(bits);
}

std::string MediaController::pathForResource(const std::string& name)
{
    std::string folder = config_.env.bundlePath;
    if (folder.empty())
        if (auto b = Bundle::mainBundle())
            folder = b->bundlePath();
    if (folder.empty() || name.empty() || name.find('/') != std::string::npos)
        return {};
    std::string path = folder + "/" + name;
    return access(path.c_str(), F_OK) == 0 ? path : std::string();
}

bool MediaController::hasExFATSupport(const std::string& filesystems)
{
    std::istringstream in(readText(filesystems));
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.rfind('\t');
        if ((tab == std::string::npos ? line : line.substr(tab + 1)) == "exfat")
            return true;
    }
    return false;
}

bool MediaController::singleUserBoot() const
{
    std::istringstream in(readText(config_.cmdline));
    std::string word;
    while (in >> word)
        if (word == "single" || word == "S" || word == "1" || word == "systemd.unit=rescue.target")
            return true;
    return false;
}

void MediaController::enumerateMedia(const std::vector<MediaPtr>& list, const std::string& className,
                                     const std::function<bool(const MediaPtr&, const IOService&)>& block)
{
    std::vector<MediaPtr> all = list.empty() ? media() : list;
    bool stop = false;
    std::function<void(const MediaPtr&, const IOService&)> walk = [&](const MediaPtr& m, const IOService& s) {
        for (const IOService& child : s.children()) {
            if (stop)
                return;
            if (child.conformsTo(className)) {
                if (!block(m, child))
                    stop = true;
            } else if (!child.conformsTo("IOMedia")) {
                walk(m, child);
            }
        }
    };
    for (const MediaPtr& m : all) {
        if (stop)
            break;
        if (IOService s = m->copyIOService())
            walk(m, s);
    }
}

}  // namespace orvane
