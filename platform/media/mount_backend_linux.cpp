/*
 * Mounts, unmounts, ejects, renames and claims disks on Linux in two ways: with system calls and
 * command-line tools when the process is root, else through the UDisks2 service. Each backend owns
 * one worker thread with a run loop; requests are posted to it, run one after another, and report
 * through their done callback on that thread. Unclaiming is the exception and runs on the caller's
 * thread, which is why the table of claimed descriptors has a mutex. Results are 0 or a status
 * number, with system errors packed by unixStatus.
 */
#include "platform/media/mount_backend_linux.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/fs_probe.h"
#include "os/mount_utab.h"
#include "os/mountinfo.h"
#include "os/udev_db.h"
#include "os/udisks.h"
#include <filesystem>
#include "platform/foundation/file_manager.h"
#include "platform/foundation/task.h"
#include "platform/media/tool_runner.h"

namespace orvane {

namespace {

constexpr int32_t kError = static_cast<int32_t>(0xF8DA0001);
constexpr int32_t kUnsupported = static_cast<int32_t>(0xF8DA000C);

// The mark file managers read from a mount's userspace options: do not show.
constexpr const char* kHiddenMark = "x-gvfs-hide";

// EBUSY (16) becomes 0xC010. The callers pass a nonzero error, as 0xC000 alone would name no
// cause.
int32_t unixStatus(int error) { return static_cast<int32_t>(0xC000 | (error & 0xFF)); }

// The name is appended to the device folder, so one such as "../sda" must not lead out of it.
bool plainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A thread of its own turning a run loop, for requests run in order. The
// thread owns the promise: nothing it touches after handing the loop over
// lives on this function's stack, which is gone once get() returns.
std::shared_ptr<os::RunLoop> startWorker(std::thread& thread, const char* name)
{
    std::promise<std::shared_ptr<os::RunLoop>> started;
    std::future<std::shared_ptr<os::RunLoop>> loop = started.get_future();
    thread = std::thread([name](std::promise<std::shared_ptr<os::RunLoop>> ready) {
        pthread_setname_np(pthread_self(), name);
        // The loop has to be fetched on the new thread, since current() answers for the thread
        // that calls it. The starter waits in get() until it has been handed over, so a backend
        // has its loop before the first request.
        auto current = os::RunLoop::current();
        ready.set_value(current);
        current->run();
    }, std::move(started));
    return loop.get();
}

// The devices of a disk: itself and, with the whole-disk flag, its partitions.
std::set<std::string> devicesOf(const std::string& sys, const std::string& name, bool whole)
{
    std::set<std::string> devices{name};
    if (!whole)
        return devices;
    // With the error code, a disk that has no sysfs folder yields no entries instead of an
    // exception, and the set holds just the disk.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sys + "/class/block/" + name, ec)) {
        std::string child = e.path().filename();
        // For "sda" this takes "sda1", which has a "partition" file, and passes over folders such
        // as "queue" and "holders".
        if (child.rfind(name, 0) == 0 && std::filesystem::exists(e.path() / "partition"))
            devices.insert(child);
    }
    return devices;
}

// Which of the devices the mount entry stands on ("" when none): told by
// device number, so a volume mounted from /dev/mapper/<name> counts as its
// dm-N.
std::string mountedFrom(const os::MountEntry& e, const std::set<std::string>& devices, const std::string& sys)
{
    for (const std::string& name : os::mount_block_names(e, sys))
        if (devices.count(name))
            return name;
    return {};
}

}  // namespace

RootMountBackend::RootMountBackend(os::SystemRoots roots, std::string mountinfo, std::string mediaRoot,
                                   std::string toolFolder, std::string utab)
    : roots_(std::move(roots)), mountinfo_(std::move(mountinfo)), mediaRoot_(std::move(mediaRoot)),
      toolFolder_(std::move(toolFolder)), utab_(std::move(utab))
{
    // Started in the body, once the paths the requests read have been set.
    loop_ = startWorker(worker_, "ov.mount");
}

RootMountBackend::~RootMountBackend()
{
    // The order matters: posted work uses this object and may still add a claim, so the thread has
    // to end before the descriptors are closed.
    loop_->stop();
    worker_.join();
    for (auto& [name, fd] : claims_)
        ::close(fd);
}

bool RootMountBackend::hasDisk(const std::string& bsdName)
{
    struct stat st;
    // The name is checked before it becomes part of a path. A regular file or a folder of that
    // name is not a disk.
    return plainName(bsdName) && ::stat((roots_.dev + "/" + bsdName).c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// Answers whether a volume label can serve as a single folder name, by returning it unchanged or
// empty. The caller then falls back to the kernel name.
std::string RootMountBackend::mountNameForLabel(const std::string& label)
{
    if (label.empty() || label == "." || label == "..")
        return {};
    // Read as unsigned, the bytes of UTF-8 letters are 0x80 and above and pass; as signed values
    // they would be below 0x20 and refused.
    for (unsigned char c : label)
        if (c == '/' || c < 0x20 || c == 0x7f)
            return {};
    return label;
}

void RootMountBackend::mount(const MediaPtr& media, const std::string& path, uint64_t options, Done done)
{
    // The name is read here, on the caller's thread; the posted work holds only copies and not the
    // medium.
    std::string name = media->bsdName();
    loop_->post([this, name, path, options, done] { done(doMount(name, path, options)); });
}

int32_t RootMountBackend::doMount(const std::string& name, const std::string& path, uint64_t options)
{
    if (!plainName(name))
        return unixStatus(EINVAL);
    std::string device = roots_.dev + "/" + name;
    os::UdevProperties props;
    std::string error;
    // The content is read from the device itself. When the failure left no errno, EIO stands in,
    // so that the status still carries an error.
    if (!os::blkid_properties(device, props, &error))
        return unixStatus(errno ? errno : EIO);
    std::string type = os::udev_value(props, "ID_FS_TYPE");
    // Swap space or an encrypted container also has a type, but its usage is not "filesystem", and
    // there is nothing to mount.
    if (type.empty() || os::udev_value(props, "ID_FS_USAGE") != "filesystem")
        return kUnsupported;
    std::string point = path;
    bool made = false;
    // Without a path the folder is made under the media root, named after the label or else the
    // device: "sda1" with the label "a/b" is mounted in a folder called sda1, or a unique variant
    // of it.
    if (point.empty()) {
        os::FsProbeResult probed;
        os::probe_path(device, probed);
        std::string folder = mountNameForLabel(probed.name);
        point = makePathUnique(mediaRoot_ + "/" + (folder.empty() ? name : folder));
        ::mkdir(mediaRoot_.c_str(), 0755);
        if (::mkdir(point.c_str(), 0700) != 0)
            return unixStatus(errno);
        made = true;
    }
    // A removable volume can carry set-user-ID programs and device nodes made elsewhere; these
    // flags keep both from taking effect.
    unsigned long flags = MS_NOSUID | MS_NODEV;
    if (options & MediaController::MountReadOnly)
        flags |= MS_RDONLY;
    if (::mount(device.c_str(), point.c_str(), type.c_str(), flags, nullptr) != 0) {
        // Saved before rmdir, which can overwrite errno. A folder the caller named is left in
        // place.
        int e = errno;
        if (made)
            ::rmdir(point.c_str());
        return unixStatus(e);
    }
    if (made) {
        // Remembered so that doUnmount removes the folder again, and only folders made here.
        std::lock_guard<std::mutex> l(mutex_);
        madeFolders_.insert(point);
    }
    if (options & MediaController::MountHidden) {
        // The kernel keeps no such mark; file managers find it in utab.
        os::UtabEntry entry;
        entry.source = device;
        entry.target = point;
        entry.options = kHiddenMark;
        // The last match wins: mounts stacked on one folder are listed in order, and the newest is
        // the one just made.
        for (const os::MountEntry& e : os::read_mountinfo(mountinfo_))
            if (e.mountPoint == point)
                entry.id = e.id;
        // The volume is mounted by now, so failing to mark it is only logged and the result stays
        // 0.
        if (os::utab_add(utab_, entry)) {
            std::lock_guard<std::mutex> l(mutex_);
            hiddenMounts_.insert(point);
        } else {
            std::fprintf(stderr, "OVMedia: cannot mark '%s' hidden in %s: %s\n", point.c_str(), utab_.c_str(),
                         std::strerror(errno));
        }
    }
    return 0;
}

void RootMountBackend::unmount(const MediaPtr& media, uint32_t flags, Done done)
{
    std::string name = media->bsdName();
    loop_->post([this, name, flags, done] { done(doUnmount(name, flags)); });
}

// Every mount of the device (with the whole-disk flag, of its partitions
// too), newest first. Force is MNT_FORCE only: a lazily detached file system
// would stay live while the disk is written.
int32_t RootMountBackend::doUnmount(const std::string& name, uint32_t flags)
{
    std::set<std::string> devices = devicesOf(roots_.sys, name, flags & UnmountWhole);
    // A table that cannot be read is no proof that nothing is mounted.
    std::vector<os::MountEntry> table;
    if (!os::read_mountinfo(mountinfo_, table))
        return unixStatus(errno ? errno : EIO);
    // A later mount can lie on top of or inside an earlier one, which would be busy until the
    // later one is gone. With no match at all the result is 0.
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (mountedFrom(*it, devices, roots_.sys).empty())
            continue;
        // The first failure ends the pass; mounts already undone stay undone.
        if (::umount2(it->mountPoint.c_str(), (flags & UnmountForce) ? MNT_FORCE : 0) != 0)
            return unixStatus(errno);
        std::lock_guard<std::mutex> l(mutex_);
        if (hiddenMounts_.erase(it->mountPoint))
            os::utab_remove(utab_, it->mountPoint);
        // rmdir removes only an empty folder, so files put there underneath the mount are not
        // lost.
        if (madeFolders_.erase(it->mountPoint))
            ::rmdir(it->mountPoint.c_str());
    }
    return 0;
}

std::string RootMountBackend::toolPath(const std::string& tool)
{
    // The backend's own tool folder is searched first, so a tool there takes precedence over the
    // system's. PATH is not consulted.
    for (const std::string& folder : {toolFolder_, std::string("/usr/sbin"), std::string("/sbin"), std::string("/usr/bin")}) {
        std::string p = folder + "/" + tool;
        if (::access(p.c_str(), X_OK) == 0)
            return p;
    }
    return {};
}

// Blocks the worker until the tool ends or its time is up. A tool that is not found or cannot be
// started gives kUnsupported; one that ran and exited with, say, 1 gives kError.
int32_t RootMountBackend::runTool(const std::string& tool, const std::vector<std::string>& args)
{
    std::string path = toolPath(tool);
    if (path.empty())
        return kUnsupported;
    // A card that no longer answers must not hold the backend's queue: the
    // tool has a minute.
    const Process::Limited limits = mediaToolLimits(std::chrono::minutes(1));
    std::string output;
    const Process::Outcome r = Process::run(path, args, limits, output);
    // Tested before the status, because a tool stopped for time has no exit code of its own to
    // judge by.
    if (r.timedOut) {
        std::fprintf(stderr, "OVMedia: '%s' did not finish within %lld s and was stopped\n", path.c_str(),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limits.timeLimit).count()));
        return kError;
    }
    if (!r.started || r.status < 0)
        return kUnsupported;
    return r.status == 0 ? 0 : kError;
}

void RootMountBackend::eject(const MediaPtr& media, Done done)
{
    std::string device = roots_.dev + "/" + media->bsdName();
    loop_->post([this, device, done] { done(runTool("eject", {device})); });
}

void RootMountBackend::rename(const MediaPtr& media, const std::string& name, Done done)
{
    std::string device = roots_.dev + "/" + media->bsdName();
    // Read along with the device path before posting, so the choice of tool rests on the type
    // known when the rename was asked for.
    int32_t type = media->fsType();
    loop_->post([this, device, type, name, done] {
        // A label beginning with "-" is the label, never an option.
        if (type == Media::FSFAT) {
            done(runTool("fatlabel", {"--", device, name}));
        } else if (type == Media::FSExFAT) {
            // exfatlabel takes its operands by position and reads "--" as
            // the device; stopping its option parsing at the device (the
            // first operand) leaves the label alone.
            const std::string tool = toolPath("exfatlabel");
            // The tool is looked up first because runTool would find env in any case; a missing
            // exfatlabel would then come back as a failed run and not as unsupported.
            done(tool.empty() ? kUnsupported : runTool("env", {"POSIXLY_CORRECT=1", tool, device, name}));
        } else if (type == Media::FSExt2 || type == Media::FSExt3) {
            // e2label parses no options: the label is its second operand.
            done(runTool("e2label", {device, name}));
        } else {
            done(kUnsupported);
        }
    });
}

void RootMountBackend::claim(const MediaPtr& media, Done done)
{
    std::string name = media->bsdName();
    loop_->post([this, name, done] {
        // On a block device O_EXCL without O_CREAT fails with EBUSY while the device is mounted or
        // otherwise held exclusively. The open descriptor is the claim, and O_CLOEXEC keeps the
        // tools started here from inheriting it and holding the disk longer.
        int fd = ::open((roots_.dev + "/" + name).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd < 0) {
            done(unixStatus(errno));
            return;
        }
        {
            std::lock_guard<std::mutex> l(mutex_);
            // emplace leaves an existing entry alone. The extra descriptor is then closed, so one
            // unclaim is enough to release the disk.
            auto [it, added] = claims_.emplace(name, fd);
            if (!added)
                ::close(fd);
        }
        done(0);
    });
}

// Takes effect at once and not in queue order, so call it after the claim's done has run: a claim
// still waiting is not found here. Without a claim nothing happens.
void RootMountBackend::unclaim(const MediaPtr& media)
{
    std::lock_guard<std::mutex> l(mutex_);
    auto it = claims_.find(media->bsdName());
    if (it != claims_.end()) {
        ::close(it->second);
        claims_.erase(it);
    }
}

UdisksMountBackend::UdisksMountBackend(os::SystemRoots roots, std::string mountinfo)
    : roots_(std::move(roots)), mountinfo_(std::move(mountinfo))
{
    loop_ = startWorker(worker_, "ov.mount");
}

UdisksMountBackend::~UdisksMountBackend()
{
    // As in the other backend, the worker ends before the claims are closed, since a request still
    // running may add one.
    loop_->stop();
    worker_.join();
    for (auto& [name, fd] : claims_)
        ::close(fd);
}

// The error text starts with the D-Bus error name, and only that start is compared.
// NotAuthorizedCanObtain and NotAuthorizedDismissed therefore count as NotAuthorized, and whatever
// else there is becomes kError.
int32_t UdisksMountBackend::statusForError(const std::string& error)
{
    static const std::string prefix = "org.freedesktop.UDisks2.Error.";
    if (error.rfind(prefix + "DeviceBusy", 0) == 0)
        return static_cast<int32_t>(0xF8DA0002);
    if (error.rfind(prefix + "NotAuthorized", 0) == 0)
        return static_cast<int32_t>(0xF8DA0009);
    if (error.rfind(prefix + "NotSupported", 0) == 0)
        return kUnsupported;
    return kError;
}

// Checks only the form of the name, not whether the disk exists.
bool UdisksMountBackend::hasDisk(const std::string& bsdName) { return plainName(bsdName); }

// The service chooses the folder (and mounts nosuid and nodev itself): a
// request for a folder of the caller's is refused rather than mounted
// elsewhere. Hidden is the desktop's x-gvfs-hide mark, which the service
// takes only where its allow list has it; refused, the volume is mounted
// without it.
void UdisksMountBackend::mount(const MediaPtr& media, const std::string& path, uint64_t options, Done done)
{
    std::string name = media->bsdName();
    if (!path.empty()) {
        std::fprintf(stderr, "OVMedia: the disk service chooses where '%s' is mounted, not '%s'\n", name.c_str(),
                     path.c_str());
        // The refusal goes through the loop too, so done comes on the worker thread and after
        // earlier requests, as for a mount that was tried.
        loop_->post([done] { done(kUnsupported); });
        return;
    }
    loop_->post([name, options, done] {
        std::string base = (options & MediaController::MountReadOnly) ? "ro" : "";
        // Options are joined by commas: a hidden, read-only mount asks for "ro,x-gvfs-hide", a
        // hidden one for "x-gvfs-hide" alone.
        std::string withHide = base.empty() ? kHiddenMark : base + "," + kHiddenMark;
        bool hide = options & MediaController::MountHidden;
        std::string mountPath, error;
        bool ok = os::udisks_mount(name, hide ? withHide : base, mountPath, error);
        // Only this refusal is tried again, and only when the mark was asked for. The second try
        // keeps "ro", so a read-only request never ends up writable.
        if (!ok && hide && error.rfind("org.freedesktop.UDisks2.Error.OptionNotPermitted", 0) == 0) {
            std::fprintf(stderr, "OVMedia: the disk service does not take %s; '%s' is mounted shown (%s)\n",
                         kHiddenMark, name.c_str(), error.c_str());
            // Cleared so that the status below tells of the second try and not of the refused
            // option.
            error.clear();
            ok = os::udisks_mount(name, base, mountPath, error);
        }
        done(ok ? 0 : statusForError(error));
    });
}

void UdisksMountBackend::unmount(const MediaPtr& media, uint32_t flags, Done done)
{
    std::string name = media->bsdName();
    loop_->post([this, name, flags, done] {
        std::set<std::string> devices = devicesOf(roots_.sys, name, flags & UnmountWhole);
        std::vector<os::MountEntry> table;
        if (!os::read_mountinfo(mountinfo_, table)) {
            // Nothing said of what is mounted: not an unmount.
            done(kError);
            return;
        }
        // The names are gathered before the first request, so the service is asked once for each
        // device however many entries it has. With none mounted the loop is skipped and the result
        // is 0.
        std::set<std::string> mounted;
        for (const os::MountEntry& e : table)
            if (std::string d = mountedFrom(e, devices, roots_.sys); !d.empty())
                mounted.insert(d);
        for (const std::string& d : mounted) {
            std::string error;
            // Stops at the first refusal; devices unmounted before it stay so.
            if (!os::udisks_unmount(d, error)) {
                done(statusForError(error));
                return;
            }
        }
        done(0);
    });
}

void UdisksMountBackend::eject(const MediaPtr& media, Done done)
{
    std::string name = media->bsdName();
    loop_->post([name, done] {
        std::string error;
        done(os::udisks_eject(name, error) ? 0 : statusForError(error));
    });
}

void UdisksMountBackend::rename(const MediaPtr& media, const std::string& label, Done done)
{
    std::string name = media->bsdName();
    // The label goes to the service as it is, whatever the file system; no tool is chosen here,
    // and a refusal comes back through statusForError.
    loop_->post([name, label, done] {
        std::string error;
        done(os::udisks_set_label(name, label, error) ? 0 : statusForError(error));
    });
}

void UdisksMountBackend::claim(const MediaPtr& media, Done done)
{
    std::string name = media->bsdName();
    loop_->post([this, name, done] {
        std::string error;
        // The service opens the device on behalf of a user who may lack the rights to, and hands
        // back a descriptor. O_EXCL asks for the same exclusive hold as in the root backend, for
        // as long as the descriptor is open.
        int fd = os::udisks_open_device(name, O_EXCL, error);
        if (fd < 0) {
            done(statusForError(error));
            return;
        }
        {
            std::lock_guard<std::mutex> l(mutex_);
            // A disk already claimed keeps its first descriptor, and the new one is closed.
            if (!claims_.emplace(name, fd).second)
                ::close(fd);
        }
        done(0);
    });
}

void UdisksMountBackend::unclaim(const MediaPtr& media)
{
    std::lock_guard<std::mutex> l(mutex_);
    auto it = claims_.find(media->bsdName());
    if (it != claims_.end()) {
        ::close(it->second);
        claims_.erase(it);
    }
}

// Root is asked about first, so a root process does not use the service even where it runs. The
// result is null when neither way is open, and the caller has to check for that.
std::shared_ptr<MountBackend> defaultMountBackend()
{
    if (::geteuid() == 0)
        return std::make_shared<RootMountBackend>();
    if (os::udisks_available())
        return std::make_shared<UdisksMountBackend>();
    return nullptr;
}

}  // namespace orvane
