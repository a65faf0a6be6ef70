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

    struct Row {
        uid_t uid;
        const char* root;
        bool force;
    } rows[] = {{1000, "/dev/sda2", false}, {0, "/dev/sda2", true}, {0, "overlay", false}, {0, "", false}};
    for (const Row& r : rows) {
        std::string table = "1 0 8:1 / /boot rw - ext4 /dev/sda1 rw\n";
        if (*r.root)
            table += std::string("2 0 8:2 / / rw - ext4 ") + r.root + " rw\n";
        lutest::write_file(dir / "root-mountinfo", table);
        EXPECT_EQ(OV::shouldForceUnmountAll(r.uid, dir / "root-mountinfo"), r.force) << r.uid << " " << r.root;
    }
}

}  // namespace
}  // namespace mediatest
