// Unmounting every volume of a disk: order, failures, vanishing volumes,
// the blocking form through the disk-list bridge, and when to force.

#include <future>
#include <map>
#include <sys/sysmacros.h>
#include <thread>

#include "platform/media/disks_manager_linux.h"
#include "platform/media/unmount_all.h"
#include "tests/platform/media/controller_fixture.h"

namespace mediatest {
namespace {

using OV::UnmountAllController;

// Unmounts succeed but for the names listed to fail or to hang.
struct Backend : OV::MountBackend {
    std::mutex mutex;
    std::vector<std::string> unmounts;
    std::set<std::string> failing, hanging;
    bool hasDisk(const std::string&) override { return true; }
    void mount(const MediaPtr&, const std::string&, uint64_t, Done) override {}
    void unmount(const MediaPtr& m, uint32_t, Done done) override
    {
        bool fail, hang;
        {
            std::lock_guard<std::mutex> l(mutex);
            unmounts.push_back(m->bsdName());
            fail = failing.count(m->bsdName());
            hang = hanging.count(m->bsdName());
        }
        if (!hang)
            done(fail ? static_cast<int32_t>(0xF8DA0002) : 0);
    }
    void eject(const MediaPtr&, Done d) override { d(0); }
    void rename(const MediaPtr&, const std::string&, Done d) override { d(0); }
    void claim(const MediaPtr&, Done d) override { d(0); }
    void unclaim(const MediaPtr&) override {}
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> l(mutex);
        return unmounts;
    }
};

// Every unmount succeeds, answered after a delay from a thread of its own.
struct LateBackend : Backend {
    explicit LateBackend(std::chrono::milliseconds delay) : delay(delay) {}
    ~LateBackend() override
    {
        for (std::thread& t : answers)
            t.join();
    }
    void unmount(const MediaPtr& m, uint32_t, Done done) override
    {
        {
            std::lock_guard<std::mutex> l(mutex);
            unmounts.push_back(m->bsdName());
        }
        answers.emplace_back([done, delay = delay] {
            std::this_thread::sleep_for(delay);
            done(0);
        });
    }
    std::chrono::milliseconds delay;
    std::vector<std::thread> answers;
};

// In folder: the desktop's tool answering that folders open with entry
// (none when empty), and apps/<entry> holding contents (when not empty).
// Returns the tool's path.
std::string fileManagerFixture(const std::string& folder, const std::string& entry, const std::string& contents)
{
    std::filesystem::create_directories(folder + "/apps");
    if (!entry.empty() && !contents.empty())
        lutest::write_file(folder + "/apps/" + entry, contents);
    const std::string tool = folder + "/xdg-mime";
    lutest::write_file(tool, "#!/bin/sh\n"
                             "case \"$2\" in\n"
                             "filetype) echo inode/directory ;;\n"
                             "default) [ \"$3\" = inode/directory ] && [ -n '" + entry + "' ] && echo '" + entry +
                                 "' ;;\n"
                             "esac\n");
    chmod(tool.c_str(), 0700);
    return tool;
}

class UnmountAllTest : public ControllerTest {
protected:
    std::shared_ptr<Backend> backend = std::make_shared<Backend>();

    // A card of three partitions; the named ones mounted.
    void card(Recorder& rec, const std::vector<std::string>& mounted)
    {
        sys->add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
        std::string table;
        for (int i = 1; i <= 3; ++i) {
            std::string n = "sdb" + std::to_string(i);
            sys->add_partition("sdb", n, i, 8, 16 + i, 2048 + (i - 1) * 4096, 4096);
            udev(8, 16 + i, "E:ID_FS_TYPE=vfat\nE:ID_FS_USAGE=filesystem\nE:ID_PART_ENTRY_TYPE=0xc\n");
        }
        for (const std::string& n : mounted) {
            std::filesystem::create_directories(dir / ("mnt/" + n));
            table += "3" + n.substr(3) + " 25 8:" + std::to_string(16 + std::stoi(n.substr(3))) + " / " +
                     (dir / ("mnt/" + n)) + " rw,nosuid,nodev - vfat /dev/" + n + " rw\n";
        }
        mountinfo(table);
        config.backend = backend;
        start(rec);
        ctl->drain();
    }

    // A mount-table line for a vfat volume dev ("major:minor") from source
    // at where, which is made.
    static std::string mountLine(int id, const std::string& dev, const std::string& where, const std::string& source)
    {
        std::filesystem::create_directories(where);
        return std::to_string(id) + " 22 " + dev + " / " + where + " rw - vfat " + source + " rw\n";
    }

    // The names of the volumes an unmount-all of disk takes, in its order.
    static std::vector<std::string> mountedNames(const MediaPtr& disk)
    {
        std::vector<std::string> names;
        for (const MediaPtr& m : UnmountAllController::mountedVolumes(disk))
            names.push_back(m->bsdName());
        return names;
    }
};

TEST_F(UnmountAllTest, OneMountedPartitionThroughTheBridge)
{
    Recorder rec(allMediaNotes());
    card(rec, {"sdb2"});
    OV::DisksManagerLinux bridge(ctl, std::chrono::milliseconds(300));
    OV::Disk disk;
    disk.setDevicePath("/dev/sdb");
    EXPECT_TRUE(bridge.unmount(disk));
    EXPECT_EQ(backend->taken(), (std::vector<std::string>{"sdb2"}));
    EXPECT_FALSE(ctl->mediaWithBSDName("sdb2")->isMounted());
}

TEST_F(UnmountAllTest, NothingMountedSucceedsWithoutRequests)
{
    Recorder rec(allMediaNotes());
    card(rec, {});
    EXPECT_TRUE(UnmountAllController::unmountAllWithMedia(ctl->mediaWithBSDName("sdb"), ctl));
    EXPECT_TRUE(backend->taken().empty());
}

TEST_F(UnmountAllTest, SecondVolumeFailing)
{
    Recorder rec(allMediaNotes());
    backend->failing = {"sdb3"};
    card(rec, {"sdb1", "sdb3"});
    EXPECT_FALSE(UnmountAllController::unmountAllWithMedia(ctl->mediaWithBSDName("sdb"), ctl));
    EXPECT_EQ(backend->taken(), (std::vector<std::string>{"sdb1", "sdb3"}));
    EXPECT_FALSE(ctl->mediaWithBSDName("sdb1")->isMounted()) << "the first stays unmounted";
    EXPECT_TRUE(ctl->mediaWithBSDName("sdb3")->isMounted());
}

// The card is pulled while its volume is being unmounted; disk events keep
// flowing while the caller blocks.
TEST_F(UnmountAllTest, CardPulledMidway)
{
    Recorder rec(allMediaNotes());
    backend->hanging = {"sdb1"};
    card(rec, {"sdb1", "sdb2"});
    MediaPtr sdb = ctl->mediaWithBSDName("sdb");
    std::thread puller([&] {
        for (int i = 0; i < 250 && backend->taken().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const char* p : {"sdb1", "sdb2", "sdb3"})
            dropPartition(p);
        sys->set_attribute("sdb", "size", "0");
        event("change", "sdb");
    });
    EXPECT_FALSE(UnmountAllController::unmountAllWithMedia(sdb, ctl));
    puller.join();
    EXPECT_EQ(backend->taken(), (std::vector<std::string>{"sdb1"}));
}

// The texts of every unmount failure posted, by BSD name.
struct FailureWords {
    std::mutex mutex;
    std::map<std::string, std::string> words;
    uint64_t token;
    FailureWords()
    {
        token = os::NotificationCenter::default_center().add_observer(
            OV::OVMediaNotificationOpFailure, nullptr, [this](const os::Notification& n) {
                auto text = [&](const char* key) {
                    auto it = n.userInfo.find(key);
                    return it == n.userInfo.end() ? std::string() : std::any_cast<std::string>(it->second);
                };
                std::lock_guard<std::mutex> l(mutex);
                words[text("OVMediaKeyOpFailureBSDName")] = text("OVMediaKeyOpFailureType") + ": " +
                                                            text("OVMediaKeyOpFailureErrorString") + ". " +
                                                            text("OVMediaKeyOpFailureMsgString");
            });
    }
    ~FailureWords()
    {
        os::NotificationCenter::default_center().remove_observer(token);
        flushMain();
    }
    std::string of(const std::string& name)
    {
        std::lock_guard<std::mutex> l(mutex);
        return words.count(name) ? words[name] : std::string();
    }
};

// A backend that never answers: the unmount fails at the time limit, with
// words, whether of a whole disk or of one partition, and the volumes after
// it are not tried.
TEST_F(UnmountAllTest, UnansweredUnmountFailsInWords)
{
    FailureWords failures;
    Recorder rec(allMediaNotes());
    backend->hanging = {"sdb1"};
    config.unmountTimeout = std::chrono::milliseconds(300);
    card(rec, {"sdb1", "sdb2"});
    const std::string words = "Unmount: Device not ready. The drive may be in use by an application.";
    EXPECT_FALSE(UnmountAllController::unmountAllWithMedia(ctl->mediaWithBSDName("sdb"), ctl));
    EXPECT_EQ(backend->taken(), (std::vector<std::string>{"sdb1"}));
    EXPECT_EQ(failures.of("sdb1"), words);
    EXPECT_TRUE(ctl->mediaWithBSDName("sdb1")->isMounted());

    OV::DisksManagerLinux bridge(ctl, std::chrono::milliseconds(300));
    OV::Disk partition;
    partition.setDevicePath("/dev/sdb1");
    EXPECT_FALSE(bridge.unmount(partition)) << "the request was taken, but nothing answered";
    EXPECT_EQ(backend->taken(), (std::vector<std::string>{"sdb1", "sdb1"}));
}

// A partition's unmount answers once the volume is gone: the backend
// answers late, from a thread of its own, and at the return the volume is
// unmounted and its notice was delivered.
TEST_F(UnmountAllTest, PartitionUnmountAnswersWhenDone)
{
    auto late = std::make_shared<LateBackend>(std::chrono::milliseconds(200));
    backend = late;
    Recorder rec(allMediaNotes());
    card(rec, {"sdb1", "sdb2"});
    OV::DisksManagerLinux bridge(ctl, std::chrono::milliseconds(300));
    OV::Disk partition;
    partition.setDevicePath("/dev/sdb2");
    EXPECT_TRUE(bridge.unmount(partition));
    EXPECT_FALSE(ctl->mediaWithBSDName("sdb2")->isMounted());
    EXPECT_EQ(rec.count(OV::OVMediaNotificationUnmounted, "sdb2"), 1);
    EXPECT_TRUE(ctl->mediaWithBSDName("sdb1")->isMounted()) << "only that partition";
    partition.setDevicePath("/dev/sdb3");
    EXPECT_TRUE(bridge.unmount(partition)) << "nothing mounted: nothing to do";
    EXPECT_EQ(late->taken(), (std::vector<std::string>{"sdb2"}));
}

// Whatever is mounted below a card's partition goes first, however deep:
// a mapped volume on it with another mapped volume on that (neither has
// partitions), and a loop device over a file on its volume. A loop device
// over a file on another file system mounted inside that volume is not
// the card's.
TEST_F(UnmountAllTest, NestedVolumesBelowAPartition)
{
    Recorder rec(allMediaNotes());
    sys->add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
    sys->add_partition("sdb", "sdb1", 1, 8, 17, 2048, 1 << 18);
    sys->add_stacked("dm-0", 253, 0, {"sdb1"});
    sys->add_stacked("dm-1", 253, 1, {"dm-0"});
    const std::string card = dir / "mnt/card", inner = dir / "mnt/card/tmp";
    sys->add_loop("loop0", 0, card + "/photos.img");
    sys->add_loop("loop1", 1, inner + "/other.img");
    udev(8, 17, "E:ID_FS_TYPE=vfat\nE:ID_FS_USAGE=filesystem\nE:ID_PART_ENTRY_TYPE=0xc\n");
    udev(253, 0, "E:DM_UUID=LVM-abc\nE:DM_NAME=vg-a\nE:ID_FS_TYPE=vfat\nE:ID_FS_USAGE=filesystem\n");
    udev(253, 1, "E:DM_UUID=CRYPT-LUKS2-def-b\nE:DM_NAME=b\nE:ID_FS_TYPE=vfat\nE:ID_FS_USAGE=filesystem\n");
    for (unsigned minor : {0u, 1u})
        udev(7, minor, "E:ID_FS_TYPE=vfat\nE:ID_FS_USAGE=filesystem\n");
    std::string table = "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n";
    table += mountLine(30, "8:17", card, "/dev/sdb1");
    table += mountLine(31, "0:50", inner, "tmpfs");
    table += mountLine(32, "253:0", dir / "mnt/a", "/dev/mapper/vg-a");
    table += mountLine(33, "253:1", dir / "mnt/b", "/dev/mapper/b");
    table += mountLine(34, "7:0", dir / "mnt/photos", "/dev/loop0");
    table += mountLine(35, "7:1", dir / "mnt/other", "/dev/loop1");
    mountinfo(table);
    // The files the kernel holds: one on the card's volume, one on the
    // file system mounted inside it.
    config.env.loopBacking = [](const std::string& loop, os::LoopBacking* b) {
        b->dev = loop == "loop0" ? makedev(8, 17) : makedev(0, 50);
        b->ino = 12;
        return loop == "loop0" || loop == "loop1";
    };
    config.backend = backend;
    start(rec);
    ctl->drain();
    flushMain();
    MediaPtr sdb = ctl->mediaWithBSDName("sdb");
    ASSERT_TRUE(sdb);
    const std::vector<std::string> names = mountedNames(sdb);
    EXPECT_EQ(names, (std::vector<std::string>{"dm-1", "dm-0", "loop0", "sdb1"}));

    EXPECT_TRUE(UnmountAllController::unmountAllWithMedia(sdb, ctl));
    EXPECT_EQ(backend->taken(), names);
    for (const std::string& n : names)
        EXPECT_FALSE(ctl->mediaWithBSDName(n)->isMounted()) << n;
    EXPECT_TRUE(ctl->mediaWithBSDName("loop1")->isMounted()) << "not on the card";
}

// A loop device belongs below the card when the file the kernel holds
// lies on the card's volume, whatever sysfs's path text says: that text
// may name a file since deleted, or a path that in this mount namespace
// lies on the card but in the binder's named another file.
TEST_F(UnmountAllTest, LoopDevicesGoWithTheVolumeOfTheFileTheKernelHolds)
{
    Recorder rec(allMediaNotes());
    sys->add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
    sys->add_partition("sdb", "sdb1", 1, 8, 17, 2048, 1 << 18);
    const std::string card = dir / "mnt/card";
    sys->add_loop("loop0", 0, dir / "elsewhere/photos.img (deleted)");
    sys->add_loop("loop1", 1, card + "/other.img");
    udev(8, 17, "E:ID_FS_TYPE=vfat\nE:ID_FS_USAGE=filesystem\nE:ID_PART_ENTRY_TYPE=0xc\n");
    for (unsigned minor : {0u, 1u})
        udev(7, minor, "E:ID_FS_TYPE=vfat\nE:ID_FS_USAGE=filesystem\n");
    std::string table = "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n";
    table += mountLine(30, "8:17", card, "/dev/sdb1");
    table += mountLine(34, "7:0", dir / "mnt/photos", "/dev/loop0");
    table += mountLine(35, "7:1", dir / "mnt/other", "/dev/loop1");
    mountinfo(table);
    config.env.loopBacking = [](const std::string& loop, os::LoopBacking* b) {
        b->dev = loop == "loop0" ? makedev(8, 17) : makedev(8, 2);
        b->ino = 12;
        return loop == "loop0" || loop == "loop1";
    };
    config.backend = backend;
    start(rec);
    ctl->drain();
    flushMain();
    MediaPtr sdb = ctl->mediaWithBSDName("sdb");
    ASSERT_TRUE(sdb);
    const std::vector<std::string> names = mountedNames(sdb);
    EXPECT_EQ(names, (std::vector<std::string>{"loop0", "sdb1"}));
}

TEST_F(UnmountAllTest, VolumeOrderAndForcing)
{
    Recorder rec(allMediaNotes());
    card(rec, {"sdb1", "sdb2", "sdb3"});
    std::vector<std::string> names;
    for (const MediaPtr& m : UnmountAllController::mountedVolumes(ctl->mediaWithBSDName("sdb")))
        names.push_back(m->bsdName());
    EXPECT_EQ(names, (std::vector<std::string>{"sdb1", "sdb2", "sdb3"}));

    // The desktop opens folders with a file manager whose program exists,
    // or with nothing.
    const std::string tool = fileManagerFixture(dir / "fm", "files.desktop", "[Desktop Entry]\nExec=sh %U\n");
    const std::vector<std::string> apps{dir / "fm/apps"}, none{dir / "fm/none"};
    struct Row {
        uid_t uid;
        const char* root;
        const char* options;
        bool fileManager;
        bool force;
    } rows[] = {{1000, "/dev/sda2", "rw", false, false}, {0, "/dev/sda2", "rw", true, false},
                {0, "/dev/sda2", "rw", false, true},     {0, "/dev/sda2", "ro", true, true},
                {0, "overlay", "rw", false, false},      {0, "", "rw", false, false}};
    for (const Row& r : rows) {
        std::string table = "1 0 8:1 / /boot rw - ext4 /dev/sda1 rw\n";
        if (*r.root)
            table += std::string("2 0 8:2 / / ") + r.options + " - ext4 " + r.root + " rw\n";
        lutest::write_file(dir / "root-mountinfo", table);
        EXPECT_EQ(OV::shouldForceUnmountAll(r.uid, dir / "root-mountinfo", tool, r.fileManager ? apps : none), r.force)
            << r.uid << " " << r.root << " " << r.options << " " << r.fileManager;
    }
}

// The desktop's file manager is in place when the entry the desktop opens
// folders with names a program that exists.
TEST(UnmountAllForce, FileManagerLookup)
{
    lutest::TempDir dir;
    std::filesystem::create_directories(dir / "bin/my files");
    const std::string program = dir / "bin/files", spaced = dir / "bin/my files/files";
    for (const std::string& p : {program, spaced}) {
        lutest::write_file(p, "#!/bin/sh\n");
        ASSERT_EQ(chmod(p.c_str(), 0755), 0);
    }
    struct Row {
        const char* what;
        std::string entry;     // what the desktop names for folders
        std::string contents;  // of apps/<entry>; empty: no such file
        bool present;
    } rows[] = {
        {"absolute program", "files.desktop", "[Desktop Entry]\nExec=" + program + " %U\n", true},
        {"missing program", "files.desktop", "[Desktop Entry]\nExec=" + program + "-gone %U\n", false},
        {"quoted path with a blank", "files.desktop", "[Desktop Entry]\nExec=\"" + spaced + "\" %U\n", true},
        {"TryExec rules", "files.desktop", "[Desktop Entry]\nTryExec=" + program + "-gone\nExec=" + program + "\n", false},
        {"bare name in the system folders", "files.desktop", "[Desktop Entry]\nExec=sh -c true\n", true},
        {"bare name nowhere", "files.desktop", "[Desktop Entry]\nExec=lu-test-no-such-program\n", false},
        {"relative path", "files.desktop", "[Desktop Entry]\nExec=bin/files\n", false},
        {"no Exec", "files.desktop", "[Desktop Entry]\nName=Files\n", false},
        {"entry not installed", "files.desktop", "", false},
        {"no default", "", "", false},
    };
    int n = 0;
    for (const Row& r : rows) {
        std::string base = dir / ("row" + std::to_string(n++));
        std::string tool = fileManagerFixture(base, r.entry, r.contents);
        EXPECT_EQ(OV::desktopFileManagerPresent(tool, {base + "/apps"}), r.present) << r.what;
    }
}


// The caller may stop the wait: it ends at once with false, and what the
// controller had not begun yet is left mounted, even once the unmount in
// flight answers.
TEST_F(UnmountAllTest, TheCallerStopsTheWait)
{
    auto late = std::make_shared<LateBackend>(std::chrono::milliseconds(800));
    backend = late;
    Recorder rec(allMediaNotes());
    config.unmountTimeout = std::chrono::hours(1);
    card(rec, {"sdb1", "sdb2"});
    const auto started = std::chrono::steady_clock::now();
    auto stop = [&] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(200); };
    EXPECT_FALSE(UnmountAllController::unmountAllWithMedia(ctl->mediaWithBSDName("sdb"), ctl, stop));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
    // sdb1's answer comes; sdb2 is not asked for.
    EXPECT_TRUE(rec.waitFor(OV::OVMediaNotificationUnmounted, "sdb1"));
    flushMain();
    flushMain();
    EXPECT_EQ(late->taken(), (std::vector<std::string>{"sdb1"}));
    EXPECT_TRUE(ctl->mediaWithBSDName("sdb2")->isMounted());
}

// Without any answer (here the main loop, where the work runs, is held up)
// the wait ends once one unmount's limit and a small margin have passed,
// whatever the number of volumes; the work, once it can run, unmounts
// nothing for a caller that has gone.
TEST_F(UnmountAllTest, TheWaitIsBoundedByOneUnmountsLimit)
{
    Recorder rec(allMediaNotes());
    config.unmountTimeout = std::chrono::milliseconds(300);
    card(rec, {"sdb1", "sdb2", "sdb3"});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    os::RunLoop::main()->post([released] { released.wait(); });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(UnmountAllController::unmountAllWithMedia(ctl->mediaWithBSDName("sdb"), ctl));
    const auto took = std::chrono::steady_clock::now() - started;
    release.set_value();
    EXPECT_GE(took, config.unmountTimeout + UnmountAllController::kWaitMargin - std::chrono::milliseconds(50));
    EXPECT_LT(took, config.unmountTimeout + UnmountAllController::kWaitMargin + std::chrono::seconds(2));
    flushMain();
    flushMain();
    EXPECT_TRUE(backend->taken().empty());
}

}  // namespace
}  // namespace mediatest
