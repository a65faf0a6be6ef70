// Unmounting every volume of a disk: order, failures, vanishing volumes,
// the blocking form through the disk-list bridge, and when to force.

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

}  // namespace
}  // namespace mediatest
