#pragma once
// The mount backends of the media controller on Linux: as root the system
// calls themselves, else the desktop's disk service (udisks2) on the system
// bus; with neither the controller mounts nothing.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "os/run_loop.h"
#include "platform/media/media_controller.h"

namespace orvane {

// Root: mount(2) of the probed type, always nosuid and nodev, at the given
// folder or a new one under mediaRoot named after the volume (removed again
// after unmounting); a hidden mount gets the desktop's x-gvfs-hide mark in
// the mount library's utab, taken out again when it is unmounted; umount2;
// eject, fatlabel, exfatlabel and e2label run from toolFolder with an
// argument vector; a claim is an exclusive open held until released.
// Requests run in order on a thread of their own.
class RootMountBackend : public MountBackend {
public:
    RootMountBackend(os::SystemRoots roots = {}, std::string mountinfo = "/proc/self/mountinfo",
                     std::string mediaRoot = "/media", std::string toolFolder = "/usr/bin",
                     std::string utab = "/run/mount/utab");
    ~RootMountBackend() override;

    bool hasDisk(const std::string& bsdName) override;
    void mount(const MediaPtr& media, const std::string& path, uint64_t options, Done done) override;
    void unmount(const MediaPtr& media, uint32_t flags, Done done) override;
    void eject(const MediaPtr& media, Done done) override;
    void rename(const MediaPtr& media, const std::string& name, Done done) override;
    void claim(const MediaPtr& media, Done done) override;
    void unclaim(const MediaPtr& media) override;

    // The folder name a volume label gives, or "" when the label cannot
    // name a folder ("/", NUL, control characters, "." or "..").
    static std::string mountNameForLabel(const std::string& label);

private:
    int32_t doMount(const std::string& name, const std::string& path, uint64_t options);
    int32_t doUnmount(const std::string& name, uint32_t flags);
    int32_t runTool(const std::string& tool, const std::vector<std::string>& args);
    std::string toolPath(const std::string& tool);

    os::SystemRoots roots_;
    std::string mountinfo_;
    std::string mediaRoot_;
    std::string toolFolder_;
    std::thread worker_;
    std::shared_ptr<os::RunLoop> loop_;
    std::mutex mutex_;
    std::map<std::string, int> claims_;   // BSD name -> exclusive descriptor
    std::set<std::string> madeFolders_;   // mount points we made
    std::string utab_;
    std::set<std::string> hiddenMounts_;  // mount points we marked hidden
};

// A user's: the desktop's disk service does each request (Filesystem.Mount,
// Unmount and SetLabel, Drive.Eject, Block.OpenDevice with O_EXCL for a
// claim), never asking to authenticate and never forcing. Its errors map
// to the controller's statuses: DeviceBusy 0xF8DA0002, NotAuthorized
// 0xF8DA0009, NotSupported 0xF8DA000C, any other 0xF8DA0001.
class UdisksMountBackend : public MountBackend {
public:
    explicit UdisksMountBackend(os::SystemRoots roots = {}, std::string mountinfo = "/proc/self/mountinfo");
    ~UdisksMountBackend() override;

    bool hasDisk(const std::string& bsdName) override;
    void mount(const MediaPtr& media, const std::string& path, uint64_t options, Done done) override;
    void unmount(const MediaPtr& media, uint32_t flags, Done done) override;
    void eject(const MediaPtr& media, Done done) override;
    void rename(const MediaPtr& media, const std::string& name, Done done) override;
    void claim(const MediaPtr& media, Done done) override;
    void unclaim(const MediaPtr& media) override;

    static int32_t statusForError(const std::string& error);

private:
    os::SystemRoots roots_;
    std::string mountinfo_;
    std::thread worker_;
    std::shared_ptr<os::RunLoop> loop_;
    std::mutex mutex_;
    std::map<std::string, int> claims_;
};

// The backend this process can use: root's, else udisks2's when the service
// is on the system bus, else none.
std::shared_ptr<MountBackend> defaultMountBackend();

}  // namespace orvane

namespace OV = orvane;
