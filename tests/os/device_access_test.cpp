#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <map>
#include <thread>
#include <sys/sysmacros.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "eio_mount.h"
#include "loop_device.h"
#include "os/device_access.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/test_support.h"
#include "need.h"

namespace {

using lutest::Host;

// One machine: the system on SATA and NVMe disks and on a USB disk holding
// /home, card readers and SD slots beside it, a mapped partition, loop
// devices, a swap partition and a swap file.
struct Machine {
    lutest::TempDir dir;
    lutest::FakeSysfs sys{dir / "sys"};
    os::SystemTables tables;
    std::string image;  // a loop device's backing file

    Machine()
    {
        sys.add_disk("sda", 8, 0, Host::Sata);
        sys.add_partition("sda", "sda1", 1, 8, 1);
        sys.add_partition("sda", "sda2", 2, 8, 2);
        sys.add_disk("sdb", 8, 16, Host::Usb, true);  // card reader
        sys.add_partition("sdb", "sdb1", 1, 8, 17);
        sys.add_disk("sdc", 8, 32, Host::Usb);  // USB disk with /home
        sys.add_partition("sdc", "sdc1", 1, 8, 33);
        sys.add_disk("mmcblk0", 179, 0, Host::Mmc);  // swap on its second partition
        sys.add_partition("mmcblk0", "mmcblk0p1", 1, 179, 1);
        sys.add_partition("mmcblk0", "mmcblk0p2", 2, 179, 2);
        sys.add_disk("mmcblk1", 179, 8, Host::Mmc);  // SD slot, removable 0
        sys.add_disk("nvme0n1", 259, 0, Host::Nvme);
        sys.add_partition("nvme0n1", "nvme0n1p1", 1, 259, 1);
        sys.add_disk("sdd", 8, 48, Host::Usb, true);
        sys.add_partition("sdd", "sdd1", 1, 8, 49);
        sys.add_stacked("dm-0", 253, 0, {"sdd1"});
        sys.add_disk("sde", 8, 64, Host::Usb, true);  // a mounted card, no system volume
        sys.add_partition("sde", "sde1", 1, 8, 65);
        sys.add_disk("sdf", 8, 80, Host::Usb, true);  // holds the user's home folder
        sys.add_partition("sdf", "sdf1", 1, 8, 81);
        sys.add_disk("sdg", 8, 96, Host::Usb, true);  // holds a swap file
        sys.add_partition("sdg", "sdg1", 1, 8, 97);
        sys.add_disk("sdh", 8, 112, Host::Usb, true);  // btrfs /var, known by its source only
        sys.add_partition("sdh", "sdh1", 1, 8, 113);
        sys.add_disk("sdi", 8, 128, Host::Usb);  // root's backup disk at /mnt/backup
        sys.add_partition("sdi", "sdi1", 1, 8, 129);
        sys.add_partition("sdi", "sdi2", 2, 8, 130);
        sys.add_disk("sdj", 8, 144, Host::Usb, true);  // under the user's /media, not by udisks2
        sys.add_partition("sdj", "sdj1", 1, 8, 145);
        sys.add_disk("sdk", 8, 160, Host::Usb, true);  // another user's stick
        sys.add_partition("sdk", "sdk1", 1, 8, 161);
        image = dir / "card.img";
        lutest::write_file(image, std::string(4096, '\0'));
        sys.add_loop("loop0", 0, image);
        sys.add_loop("loop1", 1, dir / "gone.img");
        sys.add_loop("loop2", 2, "");
        // The kernel's answer for each loop: the image's own identity.
        tables.loopBacking = [image = image](const std::string& loop, os::LoopBacking* backing) {
            struct stat st {};
            if (loop != "loop0" || ::stat(image.c_str(), &st) != 0)
                return false;
            backing->dev = st.st_dev;
            backing->ino = st.st_ino;
            return true;
        };
        const passwd* me = ::getpwuid(::getuid());
        const std::string user = me ? me->pw_name : "root";

        tables.sysRoot = sys.root();
        tables.mountinfo = dir / "mountinfo";
        tables.swaps = dir / "swaps";
        // The user sits at the machine: the rules below are the disk's.
        ::mkdir((dir / "seats").c_str(), 0755);
        lutest::write_file(dir / "seats/seat0", "");
        tables.seatsDir = dir / "seats";
        tables.seatSession = [](uid_t) { return os::SeatSession::Active; };
        tables.home = "/srv/users/u";
        tables.utab = dir / "utab";
        lutest::write_file(tables.mountinfo,
                           "21 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
                           "22 21 8:33 / /home rw - ext4 /dev/sdc1 rw\n"
                           "23 21 8:81 / /srv/users rw - ext4 /dev/sdf1 rw\n"
                           "24 21 8:97 / /data rw - ext4 /dev/sdg1 rw\n"
                           "25 21 8:65 / /media/" + user + "/MY\\040CARD rw - vfat /dev/sde1 rw\n"
                           "26 21 0:40 / /var rw - btrfs /dev/sdh1 rw\n"
                           "27 21 0:5 / /proc rw - proc proc rw\n"
                           "28 21 8:129 / /mnt/backup rw - ext4 /dev/sdi1 rw\n"
                           "29 21 8:145 / /media/" + user + "/PLAIN rw - vfat /dev/sdj1 rw\n"
                           "30 21 8:161 / /media/someone-else/STICK rw - vfat /dev/sdk1 rw\n");
        lutest::write_file(tables.utab, "SRC=/dev/sde1 TARGET=/media/" + user +
                                            "/MY\\040CARD ROOT=/ OPTS=uhelper=udisks2\n"
                                            "SRC=/dev/sdk1 TARGET=/media/someone-else/STICK ROOT=/ "
                                            "OPTS=uhelper=udisks2\n");
        lutest::write_file(tables.swaps,
                           "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                           "/dev/mmcblk0p2                          partition\t1048572\t\t0\t\t-2\n"
                           "/data/swap\\040file                       file\t\t1048572\t\t0\t\t-3\n");
    }
};

}  // namespace

TEST(DeviceAccess, OnlyRemovableMediaHoldingNoSystemVolumeIsAllowed)
{
    Machine m;
    struct Case {
        const char* device;
        const char* reason;  // empty: allowed
    } cases[] = {
        {"sdb", ""},
        {"sdb1", ""},
        {"mmcblk1", ""},
        {"sde1", ""},
        {"sde", ""},
        {"loop0", ""},
        {"sdi", os::kMountedForOther},
        {"sdi1", os::kMountedForOther},
        {"sdi2", ""},
        {"sdj", os::kMountedForOther},
        {"sdj1", os::kMountedForOther},
        {"sdk1", os::kMountedForOther},
        {"sda", os::kNotRemovable},
        {"sda1", os::kNotRemovable},
        {"nvme0n1", os::kNotRemovable},
        {"nvme0n1p1", os::kNotRemovable},
        {"dm-0", os::kNotRemovable},
        {"loop2", os::kNotRemovable},
        {"loop1", os::kBackingFileRefused},
        {"sdc", os::kHoldsSystemVolume},
        {"sdc1", os::kHoldsSystemVolume},
        {"mmcblk0", os::kHoldsSystemVolume},
        {"mmcblk0p1", os::kHoldsSystemVolume},
        {"sdd", os::kHoldsSystemVolume},
        {"sdf1", os::kHoldsSystemVolume},
        {"sdg", os::kHoldsSystemVolume},
        {"sdh", os::kHoldsSystemVolume},
        {"nope", os::kUnknownDevice},
        {"/dev/null", os::kNotBlockDevice},
    };
    for (const Case& c : cases) {
        for (int mode : {O_RDONLY, O_RDWR}) {
            os::DeviceAccess a = os::device_access_allowed(c.device, ::getuid(), mode, m.tables);
            EXPECT_EQ(a.allowed, *c.reason == '\0') << c.device << ": " << a.reason << " " << a.detail;
            EXPECT_EQ(a.reason, c.reason) << c.device;
        }
    }
    // The card reader's card opened as a mapped device: the reader is off limits.
    m.sys.add_stacked("dm-1", 253, 1, {"sdb1"});
    EXPECT_EQ(os::device_access_allowed("sdb", ::getuid(), O_RDONLY, m.tables).reason, os::kHoldsSystemVolume);
}

TEST(DeviceAccess, SystemVolumeNamesWhatItFound)
{
    Machine m;
    struct Case {
        const char* device;
        const char* what;  // empty: holds none
    } cases[] = {
        {"sda1", "/ on sda2"},
        {"sdc", "/home on sdc1"},
        {"sdf", "/srv/users on sdf1"},
        {"mmcblk0p1", "swap on mmcblk0p2"},
        {"sdg1", "swap file /data/swap file on sdg1"},
        {"sdd", "sdd1 is part of dm-0"},
        {"sdh", "/var on sdh1"},
        {"unknown9", "unknown device"},
        {"sdb", ""},
        {"sde", ""},
        {"loop0", ""},
    };
    for (const Case& c : cases) {
        std::string what;
        EXPECT_EQ(os::disk_holds_system_volume(c.device, m.tables.home, m.tables, &what), *c.what != '\0')
            << c.device;
        EXPECT_EQ(what, c.what) << c.device;
    }
    // The home folder counts only for the user it belongs to.
    EXPECT_FALSE(os::disk_holds_system_volume("sdf", "/root", m.tables));
}

TEST(DeviceAccess, LoopDeviceGivesNoMoreThanItsBackingFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to check a file with another user's rights";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user \"nobody\" here";
    const uid_t user = nobody->pw_uid;
    Machine m;
    // The private folder keeps the user out of the image altogether.
    EXPECT_EQ(os::device_access_allowed("loop0", user, O_RDONLY, m.tables).reason, os::kBackingFileRefused);
    ASSERT_EQ(::chmod(m.dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m.image.c_str(), 0644), 0);
    EXPECT_TRUE(os::device_access_allowed("loop0", user, O_RDONLY, m.tables));
    EXPECT_EQ(os::device_access_allowed("loop0", user, O_RDWR, m.tables).reason, os::kBackingFileRefused);
    EXPECT_EQ(os::device_access_allowed("loop0", user, O_WRONLY, m.tables).reason, os::kBackingFileRefused);
    ASSERT_EQ(::chown(m.image.c_str(), user, nobody->pw_gid), 0);
    EXPECT_TRUE(os::device_access_allowed("loop0", user, O_RDWR, m.tables));
    // The check leaves the thread's own rights as they were.
    EXPECT_EQ(::access(m.dir.path().c_str(), W_OK), 0);
    int fd = ::open((m.dir / "after").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ::close(fd);
}

// A card is handed to root, or to whoever has the active session of a local
// seat; anyone else is refused, saying why, whatever the card.
TEST(DeviceAccess, OnlyTheActiveSessionOfALocalSeatGetsACard)
{
    Machine m;
    const std::string seats = m.tables.seatsDir;
    const std::string noSeats = m.dir / "no-seats";
    ASSERT_EQ(::mkdir(noSeats.c_str(), 0755), 0);
    struct Case {
        uid_t uid;
        bool seated;  // the machine has a seat
        os::SeatSession session;
        const char* reason;  // empty: allowed
    } cases[] = {
        {4242, true, os::SeatSession::Active, ""},
        {4242, true, os::SeatSession::Inactive, os::kSessionInactive},
        {4242, true, os::SeatSession::None, os::kNoLocalSeat},
        {4242, false, os::SeatSession::Active, os::kNoSeats},
        {4242, false, os::SeatSession::None, os::kNoSeats},
        {0, false, os::SeatSession::None, ""},
        {0, true, os::SeatSession::Inactive, ""},
    };
    for (const Case& c : cases) {
        m.tables.seatsDir = c.seated ? seats : noSeats;
        m.tables.seatSession = [&c](uid_t asked) {
            EXPECT_EQ(asked, c.uid);
            return c.session;
        };
        for (const char* card : {"sdb", "sdb1"}) {
            const os::DeviceAccess a = os::device_access_allowed(card, c.uid, O_RDWR, m.tables);
            EXPECT_EQ(a.reason, c.reason) << card << " uid " << c.uid << " " << static_cast<int>(c.session);
            if (!a.allowed) {
                EXPECT_EQ(a.detail, "uid " + std::to_string(c.uid));
            }
        }
    }
}

// Real loop devices: sysfs's path text names a deleted file, or a file in
// another mount namespace, just as it names a file the user can reach; a
// look-alike the user planted at that name must not stand in for root's.
TEST(DeviceAccess, LoopBackingFileIsToldByWhatTheKernelHolds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user \"nobody\" here";
    const uid_t user = nobody->pw_uid;
    lutest::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    os::SystemTables tables;
    ASSERT_EQ(::mkdir((dir / "seats").c_str(), 0755), 0);
    lutest::write_file(dir / "seats/seat0", "");
    tables.seatsDir = dir / "seats";
    tables.seatSession = [](uid_t) { return os::SeatSession::Active; };
    auto plant = [&](const std::string& path) {
        lutest::write_file(path, std::string(1 << 20, 'u'));
        ASSERT_EQ(::chown(path.c_str(), user, nobody->pw_gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    };

    // The user's own image: allowed, so the refusals below are the rule's.
    const std::string own = dir / "own.img";
    plant(own);
    lutest::LoopDevice ownLoop(own);
    LUTEST_NEED(ownLoop);
    EXPECT_TRUE(os::device_access_allowed(ownLoop.device(), user, O_RDWR, tables));

    // Root's image, deleted, with look-alikes at both names.
    const std::string image = dir / "root.img";
    lutest::write_file(image, std::string(1 << 20, 'r'));
    ASSERT_EQ(::chmod(image.c_str(), 0600), 0);
    lutest::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok()) << loop.why();
    ASSERT_EQ(::unlink(image.c_str()), 0);
    plant(image + " (deleted)");
    plant(image);
    for (int mode : {O_RDONLY, O_RDWR})
        EXPECT_EQ(os::device_access_allowed(loop.device(), user, mode, tables).reason, os::kBackingFileRefused);

    // Root's image in a private mount namespace, a look-alike at its path
    // in this one.
    if (!lutest::have_program("unshare") || !lutest::have_program("losetup"))
        GTEST_SKIP() << "needs unshare and losetup";
    const std::string hidden = dir / "ns";
    ASSERT_EQ(::mkdir(hidden.c_str(), 0755), 0);
    std::string device;
    std::vector<std::string> unshare = lutest::private_mount_namespace(
        "mount -t tmpfs none \"$0\" && truncate -s 1M \"$0/img\" && chmod 600 \"$0/img\" && losetup -f --show \"$0/img\"",
        {hidden});
    unshare.insert(unshare.begin(), "unshare");
    ASSERT_EQ(lutest::run(unshare, &device), 0);
    while (!device.empty() && (device.back() == '\n' || device.back() == ' '))
        device.pop_back();
    ASSERT_EQ(device.rfind("/dev/loop", 0), 0u) << device;
    struct Detach {
        std::string device;
        ~Detach() { lutest::run({"losetup", "-d", device}); }
    } detach{device};
    plant(hidden + "/img");
    for (int mode : {O_RDONLY, O_RDWR})
        EXPECT_EQ(os::device_access_allowed(device, user, mode, tables).reason, os::kBackingFileRefused);
}

// A loop device over a file on a file system that hangs: the kernel's
// LOOP_GET_STATUS64 asks that file system for the file's attributes and
// waits with it. The lookup is given up on after its limit, and the backing
// file then counts as unknown (its name is not looked at either: that would
// wait the same way).
TEST(DeviceAccess, LoopOverAHungFileSystemIsGivenUpOnInBoundedTime)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    lutest::TempDir dir;
    lutest::write_file(dir / "card.img", std::string(1 << 20, 'c'));
    lutest::EioMount fs(dir / "card.img", dir / "mnt", {}, false, 600000, false);
    LUTEST_NEED(fs);
    lutest::LoopDevice loop(fs.path(), false, true);
    LUTEST_NEED(loop);
    os::BlockDeviceInfo info;
    ASSERT_TRUE(os::block_device_info(loop.name(), info));
    os::SystemTables tables;
    tables.loopLookupTimeout = std::chrono::milliseconds(1000);
    os::LoopBacking backing;
    ASSERT_TRUE(os::loop_backing_for_check(info, tables, &backing)) << "an answering file system answers";
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);

    // A read of the loop device keeps the (single-threaded) server busy for
    // ten minutes; from the moment it reaches the server every look at the
    // file's attributes waits.
    std::thread reader([&] {
        const int fd = ::open(loop.device().c_str(), O_RDONLY | O_CLOEXEC);
        char block[4096];
        if (fd >= 0) {
            ssize_t ignored = ::pread(fd, block, sizeof block, 0);
            (void)ignored;
            ::close(fd);
        }
    });
    struct Unblock {
        lutest::EioMount& fs;
        std::thread& reader;
        ~Unblock()
        {
            fs.abort();
            reader.join();
        }
    } unblock{fs, reader};

    using Clock = std::chrono::steady_clock;
    bool givenUp = false;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!givenUp && Clock::now() < until) {
        const auto start = Clock::now();
        givenUp = !os::loop_backing_for_check(info, tables, &backing);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << "the lookup waited past its limit";
    }
    EXPECT_TRUE(givenUp) << "the lookup never met the hung file system";
}

// The loop's file answers the kernel's lookup, then its file system stops
// answering (its server stopped) before the file is opened with the user's
// rights: that open is given up on after the limit as well.
TEST(DeviceAccess, BackingFileWhoseOpenNeverEndsIsGivenUpOnInBoundedTime)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "root's check of a loop device";
    lutest::TempDir dir;
    lutest::write_file(dir / "card.img", std::string(1 << 16, 'c'));
    lutest::EioMount fs(dir / "card.img", dir / "mnt", {});
    LUTEST_NEED(fs);
    struct stat file {};
    ASSERT_EQ(::stat(fs.path().c_str(), &file), 0);
    std::future<os::DeviceAccess> answer;  // outlives the server: a waiting open ends with it
    // SIGKILL ends the stopped server as well.
    lutest::EioAbortAtScopeEnd release{fs};
    lutest::FakeSysfs sys{dir / "sys"};
    sys.add_loop("loop0", 0, fs.path());
    os::SystemTables tables;
    tables.sysRoot = sys.root();
    tables.mountinfo = dir / "mountinfo";
    tables.swaps = dir / "swaps";
    tables.utab = dir / "utab";
    tables.home = "/srv/users/u";
    lutest::write_file(tables.mountinfo, "21 1 8:2 / / rw - ext4 /dev/sda2 rw\n");
    lutest::write_file(tables.swaps, "");
    tables.loopBacking = [&file](const std::string&, os::LoopBacking* backing) {
        backing->dev = file.st_dev;
        backing->ino = file.st_ino;
        return true;
    };
    tables.loopLookupTimeout = std::chrono::milliseconds(1000);
    EXPECT_TRUE(os::device_access_allowed("loop0", 0, O_RDONLY, tables).allowed) << "an answering file is opened";

    ASSERT_EQ(::kill(fs.pid(), SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    answer = std::async(std::launch::async, [tables] { return os::device_access_allowed("loop0", 0, O_RDONLY, tables); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the open was waited for";
    EXPECT_EQ(answer.get().reason, os::kBackingFileRefused);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// The system reached through stacked devices: "/" on a mapped device over a
// loop device over a card reader's partition, /boot on a RAID over a disk,
// and loop devices over disks, partitions and plain files. A write through
// any of them must count where it lands, not where its node lives.
TEST(DeviceAccess, SystemVolumeIsFollowedThroughEveryLayer)
{
    lutest::TempDir dir;
    lutest::FakeSysfs sys{dir / "sys"};
    sys.add_disk("sda", 8, 0, Host::Usb, true);  // under "/" through loop0 and dm-0
    sys.add_partition("sda", "sda1", 1, 8, 1);
    sys.add_disk("sdb", 8, 16, Host::Usb, true);  // under /boot through md0
    sys.add_disk("sdc", 8, 32, Host::Usb, true);  // a card
    sys.add_partition("sdc", "sdc1", 1, 8, 33);
    sys.add_disk("sdd", 8, 48, Host::Usb, true);  // holds the file "/" is on a loop of
    sys.add_partition("sdd", "sdd1", 1, 8, 49);
    const std::string image = dir / "card.img";
    lutest::write_file(image, std::string(4096, '\0'));
    sys.add_loop("loop0", 0, "/dev/sda1");
    sys.add_stacked("dm-0", 253, 0, {"loop0"});
    sys.add_stacked("md0", 9, 0, {"sdb"});
    sys.add_loop("loop1", 1, "/dev/sda");        // over a disk under "/"
    sys.add_loop("loop2", 2, "/dev/sdc1");       // the text names a card; the kernel holds sda1
    sys.add_loop("loop3", 3, image);             // a card image
    sys.add_loop("loop4", 4, "/dev/sdb");        // over a disk under /boot
    sys.add_loop("loop5", 5, "/gone");           // the kernel will not say
    sys.add_loop("loop6", 6, "/data/live.img");  // "/usr" lives on it; its file is on sdd1
    struct stat imageSt {};
    ASSERT_EQ(::stat(image.c_str(), &imageSt), 0);
    os::SystemTables tables;
    tables.sysRoot = sys.root();
    tables.mountinfo = dir / "mountinfo";
    tables.swaps = dir / "swaps";
    tables.loopBacking = [&](const std::string& loop, os::LoopBacking* b) {
        const std::map<std::string, dev_t> devices = {{"loop0", makedev(8, 1)},
                                                      {"loop1", makedev(8, 0)},
                                                      {"loop2", makedev(8, 1)},
                                                      {"loop4", makedev(8, 16)}};
        if (devices.count(loop)) {
            b->dev = makedev(0, 5);
            b->ino = 100;
            b->rdev = devices.at(loop);
            return true;
        }
        if (loop == "loop3") {
            b->dev = imageSt.st_dev;
            b->ino = imageSt.st_ino;
            return true;
        }
        if (loop == "loop6") {
            b->dev = makedev(8, 49);
            b->ino = 12;
            return true;
        }
        return false;
    };
    lutest::write_file(tables.mountinfo, "21 1 253:0 / / rw - ext4 /dev/mapper/root rw\n"
                                         "22 21 9:0 / /boot rw - ext4 /dev/md0 rw\n"
                                         "23 21 8:49 / /data rw - ext4 /dev/sdd1 rw\n"
                                         "24 21 7:6 / /usr ro - squashfs /dev/loop6 ro\n");
    lutest::write_file(tables.swaps, "Filename\tType\tSize\tUsed\tPriority\n");

    struct Case {
        const char* device;
        const char* what;  // empty: holds none
    } cases[] = {
        {"sda", "/ on dm-0"},
        {"sda1", "/ on dm-0"},
        {"loop0", "loop0 is part of dm-0"},
        {"loop1", "/ on dm-0"},
        {"sdb", "sdb is part of md0"},
        {"loop4", "sdb is part of md0"},
        {"md0", "/boot on md0"},
        {"dm-0", "/ on dm-0"},
        {"sdd", "/usr on loop6"},
        {"sdc", ""},
        {"loop2", "/ on dm-0"},
        {"loop5", "unknown device below loop5"},
        {"loop3", ""},
    };
    for (const Case& c : cases) {
        std::string what;
        EXPECT_EQ(os::disk_holds_system_volume(c.device, "", tables, &what), *c.what != '\0') << c.device;
        EXPECT_EQ(what, c.what) << c.device;
    }
}
