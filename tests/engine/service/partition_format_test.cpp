// Partition and format: the disk-tool command it builds (over a recording
// tool and a fixture sysfs), the error line it keeps, the disk tool's
// refusals and its unmounting through a fake disk service, and real erases
// of loop devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dbus_fixture.h"
#include "engine/media/media.h"
#include "engine/media/raw_disk.h"
#include "engine/runtime/file.h"
#include "engine/service/disk_imager.h"
#include "engine/service/disk_tool.h"
#include "engine/service/erase_image.h"
#include "engine/service/partition_format.h"
#include "fake_sysfs.h"
#include "fake_udisks.h"
#include "log_capture.h"
#include "loop_device.h"
#include "real_disk_services.h"
#include "os/udev_db.h"
#include "os/udisks.h"
#include "test_support.h"
#include "need.h"

namespace {

using Args = std::vector<std::string>;

// An unlisted medium over a path; freed at scope end.
struct TestMedia {
    Media* md = nullptr;
    explicit TestMedia(const std::string& path)
    {
        md = media_init(media_new(), path.c_str(), "card", MediaSource::DevicePath, MEDIA_FLAG_UNLISTED);
    }
    ~TestMedia() { media_free(&md); }
};

// A tool that records its commands and answers with a scripted output.
struct RecordingTool {
    std::vector<Args> calls;
    int status = 0;
    std::string output;
    orvane::DiskToolRunner runner()
    {
        return [this](const Args& args, std::string& out) {
            calls.push_back(args);
            out = output;
            return status;
        };
    }
};

// Fixture tables: a disk "loop200" with two partitions, "/" elsewhere.
struct Tables {
    lutest::TempDir dir;
    lutest::FakeSysfs sysfs;
    orvane::DiskToolSystem system;
    Tables()
    {
        sysfs.add_loop("loop200", 200, "/srv/card.img", 131072);
        sysfs.add_partition("loop200", "loop200p1", 1, 259, 200, 2048, 65536);
        sysfs.add_partition("loop200", "loop200p2", 2, 259, 201, 67584, 63488);
        sysfs.add_disk("lutestdisk9", 8, 240);
        sysfs.add_partition("lutestdisk9", "lutestdisk9p1", 1, 8, 241);
        lutest::write_file(dir / "swaps", "Filename\tType\tSize\tUsed\tPriority\n");
        system.tables.sysRoot = sysfs.root();
        system.tables.swaps = dir / "swaps";
        system.tables.home = "/nonexistent-home";
        system.privileged = 0;
        // The kernel's answer for the loop device: a plain file.
        system.tables.loopBacking = [](const std::string& loop, os::LoopBacking* backing) {
            backing->dev = makedev(0, 50);
            backing->ino = 7;
            return loop == "loop200";
        };
        mounts("");
    }
    void mounts(const std::string& lines)
    {
        lutest::write_file(dir / "mountinfo", "1 0 8:1 / / rw,relatime - ext4 /dev/lutest-root rw\n" + lines);
        system.tables.mountinfo = dir / "mountinfo";
    }
};

}  // namespace

TEST(PartitionAndFormat, BuildsTheEraseCommand)
{
    Tables t;
    TestMedia card("/dev/loop200");
    struct Case {
        uint8_t scheme;
        uint32_t fs;
        Args args;
    } cases[] = {{1, 2, {"eraseDisk", "fat32", "CARD 1", "MBRFormat", "/dev/loop200"}},
                 {0, 4, {"eraseDisk", "exfat", "Card 1", "GPTFormat", "/dev/loop200"}}};
    for (const Case& c : cases) {
        RecordingTool tool;
        std::string error = "kept";
        EXPECT_TRUE(partitionAndFormatMedia(card.md, c.scheme, c.fs, "Card 1", error, tool.runner(), t.sysfs.root()));
        ASSERT_EQ(tool.calls.size(), 1u);
        EXPECT_EQ(tool.calls[0], c.args);
        EXPECT_EQ(error, "kept");
    }
}

TEST(PartitionAndFormat, RefusalsRunNothing)
{
    Tables t;
    lutest::write_file(t.dir / "plain", "not a disk");
    struct Case {
        std::string path;
        uint32_t fs;
        std::string logged;
    } cases[] = {{"/dev/loop200", 3, "[E] partitionAndFormatMedia: Unsupported file system 3"},
                 {t.dir / "plain", 2, "[E] partitionAndFormatMedia: Bad input: " + (t.dir / "plain")},
                 {"/dev/loop200p1", 2, "[E] partitionAndFormatMedia: Bad input: /dev/loop200p1"}};
    for (const Case& c : cases) {
        LogCapture log;
        TestMedia card(c.path);
        RecordingTool tool;
        std::string error;
        EXPECT_FALSE(partitionAndFormatMedia(card.md, 1, c.fs, "Card", error, tool.runner(), t.sysfs.root()));
        EXPECT_TRUE(tool.calls.empty());
        EXPECT_EQ(error, "");
        EXPECT_TRUE(log.has(c.logged)) << c.logged;
    }
}

TEST(PartitionAndFormat, KeepsTheFirstCompleteErrorLine)
{
    Tables t;
    TestMedia card("/dev/loop200");
    struct Case {
        std::string output;
        std::string error;
    } cases[] = {{"Started\r\nError: one\r\nError: two\n", "before: Error: one"},
                 {"nothing useful\n", "before: "},
                 {"Error: cut off", "before: "}};
    for (const Case& c : cases) {
        RecordingTool tool;
        tool.status = 1;
        tool.output = c.output;
        std::string error = "before: ";
        EXPECT_FALSE(partitionAndFormatMedia(card.md, 1, 2, "Card", error, tool.runner(), t.sysfs.root()));
        EXPECT_EQ(error, c.error);
    }
}

TEST(DiskTool, RefusesADiskOfTheRunningSystem)
{
    Tables t;
    lutest::write_file(t.dir / "mountinfo", "1 0 8:241 / / rw,relatime - ext4 /dev/lutestdisk9p1 rw\n");
    lutest::DbusDaemon bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    lutest::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    lutest::FakeUdisks udisks(bus.address());
    ASSERT_TRUE(udisks.ok()) << udisks.error();

    std::string out;
    EXPECT_EQ(orvane::runDiskTool({"eraseDisk", "fat32", "X", "MBRFormat", "/dev/lutestdisk9"}, out, t.system), 1);
    EXPECT_EQ(out, "Error: /dev/lutestdisk9 holds a volume of the running system\n");
    EXPECT_EQ(orvane::runDiskTool({"unmountDisk", "/dev/lutestdisk9"}, out, t.system), 1);
    EXPECT_EQ(out, "Error: /dev/lutestdisk9 holds a volume of the running system\n");
    EXPECT_TRUE(udisks.unmounts().empty());

    EXPECT_EQ(orvane::runDiskTool({"eraseDisk", "fat32", "X", "MBRFormat", "/dev/loop200p1"}, out, t.system), 1);
    EXPECT_EQ(out, "Error: /dev/loop200p1 is not a whole disk\n");
    EXPECT_EQ(orvane::runDiskTool({"eraseDisk", "fat32", "X", "MBRFormat", "loop200"}, out, t.system), 1);
    EXPECT_EQ(out, "Error: loop200 is not a whole disk\n");
}

TEST(DiskTool, UnmountsThroughTheDiskServiceNewestFirst)
{
    Tables t;
    t.mounts("40 1 259:200 / /media/u/CARD rw - vfat /dev/loop200p1 rw\n"
             "41 1 259:201 / /media/u/DATA rw - vfat /dev/loop200p2 rw\n");
    lutest::DbusDaemon bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    lutest::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    lutest::FakeUdisks udisks(bus.address());
    ASSERT_TRUE(udisks.ok()) << udisks.error();

    std::string out;
    EXPECT_EQ(orvane::runDiskTool({"unmountDisk", "/dev/loop200"}, out, t.system), 0) << out;
    auto calls = udisks.unmounts();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].object, "/org/freedesktop/UDisks2/block_devices/loop200p2");
    EXPECT_EQ(calls[1].object, "/org/freedesktop/UDisks2/block_devices/loop200p1");
    EXPECT_TRUE(calls[0].noUserInteraction);

    udisks.failWith("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain", "Not authorized");
    EXPECT_EQ(orvane::runDiskTool({"unmountDisk", "/dev/loop200"}, out, t.system), 1);
    EXPECT_EQ(out, "Error: cannot unmount /media/u/DATA: org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain: "
                   "Not authorized\n");
    EXPECT_EQ(os::udisks_block_object("dm-0"), "/org/freedesktop/UDisks2/block_devices/dm_2d0");
}

namespace {

std::string probe(const std::string& device, const std::string& tag)
{
    std::string out;
    lutest::run({"blkid", "-p", "-o", "value", "-s", tag, device}, &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

}  // namespace

TEST(PartitionAndFormat, LoopDeviceErasedWithFat32OrExfat)
{
    lutest::TempDir dir;
    std::string image = dir / "card.img";
    lutest::write_file(image, "");
    ASSERT_EQ(::truncate(image.c_str(), 64 << 20), 0);
    lutest::LoopDevice loop(image, true);
    LUTEST_NEED(loop);
    TestMedia card(loop.device());

    std::string error;
    ASSERT_TRUE(partitionAndFormatMedia(card.md, 1, 2, "Card 1", error)) << error;
    std::string part = loop.partition(1);
    ASSERT_FALSE(part.empty());
    std::string dump;
    lutest::run({"sfdisk", "-d", loop.device()}, &dump);
    EXPECT_NE(dump.find("type=c"), std::string::npos) << dump;
    EXPECT_EQ(dump.find(loop.device() + "p2"), std::string::npos) << dump;
    EXPECT_EQ(lutest::run({"fsck.fat", "-n", part}), 0);
    EXPECT_EQ(probe(part, "LABEL"), "CARD 1");

    // A mounted partition is unmounted first.
    ASSERT_EQ(lutest::run({"mkfs.ext4", "-q", part}), 0);
    ::mkdir((dir / "mnt").c_str(), 0700);
    {
        lutest::ScopedMount mount(part, dir / "mnt", "ext4");
        ASSERT_TRUE(mount.ok()) << mount.error();
        ASSERT_TRUE(partitionAndFormatMedia(card.md, 0, 4, "Card 1", error)) << error;
        EXPECT_EQ(lutest::read_file("/proc/self/mountinfo").find(dir / "mnt"), std::string::npos);
    }
    part = loop.partition(1);
    ASSERT_FALSE(part.empty());
    EXPECT_EQ(probe(loop.device(), "PTTYPE"), "gpt");
    EXPECT_EQ(lutest::run({"fsck.exfat", "-n", part}), 0);
    EXPECT_EQ(probe(part, "LABEL"), "Card 1");

    // The file-system tool's own complaint comes back.
    EXPECT_FALSE(partitionAndFormatMedia(card.md, 1, 2, "Card 1 label", error));
    EXPECT_EQ(error.rfind("Error: mkfs.vfat failed (1): ", 0), 0u) << error;
    EXPECT_NE(error.find("Label can be no longer than 11 characters"), std::string::npos) << error;
}

namespace {

// A loop device over a fresh image of size bytes filled with fill, with a
// fake disk service on a private bus that serves it; the disk tool is made
// to take the user's road (through the service) even as root.
struct UserPath {
    lutest::TempDir dir;
    std::string image;
    std::unique_ptr<lutest::LoopDevice> loop;
    lutest::DbusDaemon bus;
    std::unique_ptr<lutest::ScopedEnv> env;
    std::unique_ptr<lutest::FakeUdisks> udisks;
    orvane::DiskToolSystem system;

    UserPath(uint64_t size, char fill)
    {
        image = dir / "card.img";
        lutest::write_file(image, std::string(size, fill));
        loop = std::make_unique<lutest::LoopDevice>(image, true);
        if (!loop->ok() || !bus.ok())
            return;
        env = std::make_unique<lutest::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
        udisks = std::make_unique<lutest::FakeUdisks>(bus.address());
        udisks->serveDevice(loop->name(), loop->device());
        system.privileged = 0;
    }
    int erase(const std::string& fs, const std::string& label, const std::string& scheme, std::string& out)
    {
        return orvane::runDiskTool({"eraseDisk", fs, label, scheme, loop->device()}, out, system);
    }
};

std::string fsck_tool(const std::string& fs)
{
    return fs == "exfat" ? "fsck.exfat" : "fsck.fat";
}

}  // namespace

TEST(DiskTool, UserPathFormatsThroughTheDiskService)
{
    UserPath u(64u << 20, '\xa5');
    LUTEST_NEED(*u.loop);
    ASSERT_TRUE(u.bus.ok()) << u.bus.error();
    ASSERT_TRUE(u.udisks->ok()) << u.udisks->error();

    struct Case {
        std::string fs, scheme, label, pttype, version;
    } cases[] = {{"exfat", "GPTFormat", "Card 1", "gpt", ""},
                 // After a GPT: the old backup table at the end must go too.
                 {"fat32", "MBRFormat", "CARD 1", "dos", "FAT32"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fs);
        const size_t before = u.udisks->deviceCalls().size();
        std::string out;
        ASSERT_EQ(u.erase(c.fs, c.label, c.scheme, out), 0) << out;
        EXPECT_EQ(out, "");
        auto calls = u.udisks->deviceCalls();
        ASSERT_EQ(calls.size(), before + 2);
        EXPECT_EQ(calls[before].method, "OpenDevice");
        EXPECT_EQ(calls[before].object, os::udisks_block_object(u.loop->name()));
        EXPECT_EQ(calls[before].mode, "rw");
        EXPECT_EQ(calls[before].flags, O_EXCL);
        // polkit may ask the user.
        EXPECT_TRUE(calls[before].interactive);
        EXPECT_FALSE(calls[before].noUserInteraction);
        EXPECT_EQ(calls[before + 1].method, "Rescan");

        const std::string part = u.loop->partition(1);
        ASSERT_FALSE(part.empty());
        EXPECT_EQ(probe(u.loop->device(), "PTTYPE"), c.pttype);
        std::string dump;
        lutest::run({"sfdisk", "-d", u.loop->device()}, &dump);
        EXPECT_NE(dump.find("start=        2048"), std::string::npos) << dump;
        EXPECT_EQ(dump.find(u.loop->device() + "p2"), std::string::npos) << dump;
        EXPECT_EQ(lutest::run({fsck_tool(c.fs), "-n", part}), 0);
        EXPECT_EQ(probe(part, "LABEL"), c.label);
        if (!c.version.empty()) {
            EXPECT_EQ(probe(part, "VERSION"), c.version);  // FAT32 even on a small card
        }
    }

    // The re-read of a table another step wrote goes through the service too.
    std::string out;
    EXPECT_TRUE(orvane::rereadPartitionTable(u.loop->device(), out, u.system)) << out;
    EXPECT_EQ(u.udisks->deviceCalls().back().method, "Rescan");
}

TEST(DiskTool, UserPathRefusalsLeaveTheCardUntouched)
{
    UserPath u(64u << 20, '\xa5');
    LUTEST_NEED(*u.loop);
    ASSERT_TRUE(u.udisks->ok()) << u.udisks->error();
    // A card with a file system on it, whose bytes must not change.
    std::string out;
    ASSERT_EQ(u.erase("fat32", "OLD", "MBRFormat", out), 0) << out;
    const std::string before = lutest::read_file(u.image);

    // A label the file-system maker refuses: found before the card is
    // written.
    EXPECT_EQ(u.erase("fat32", "CARD 1 LABEL", "MBRFormat", out), 1);
    EXPECT_EQ(out.rfind("Error: mkfs.vfat failed (1): ", 0), 0u) << out;
    EXPECT_NE(out.find("Label can be no longer than 11 characters"), std::string::npos) << out;
    EXPECT_TRUE(lutest::read_file(u.image) == before);

    // The service refuses the descriptor.
    u.udisks->failWith("org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", "Dismissed");
    EXPECT_EQ(u.erase("exfat", "Card", "GPTFormat", out), 1);
    EXPECT_EQ(out, "Error: cannot open " + u.loop->device() +
                       " for writing: org.freedesktop.UDisks2.Error.NotAuthorizedDismissed: Dismissed\n");
    EXPECT_TRUE(lutest::read_file(u.image) == before);
    EXPECT_EQ(lutest::run({"fsck.fat", "-n", u.loop->partition(1)}), 0);
}

TEST(DiskTool, AMediumTooSmallForAFileSystemIsNotWritten)
{
    // 100,000 bytes: the loop device shows the 195 whole sectors.
    UserPath u(100000, '\x5a');
    LUTEST_NEED(*u.loop);
    ASSERT_TRUE(u.udisks->ok()) << u.udisks->error();
    for (int privileged : {0, 1}) {
        u.system.privileged = privileged;
        std::string out;
        EXPECT_EQ(u.erase("fat32", "CARD", "MBRFormat", out), 1);
        EXPECT_EQ(out, "Error: the disk is too small for a partition and a file system\n");
        EXPECT_TRUE(lutest::read_file(u.image) == std::string(100000, '\x5a'));
    }
}

TEST(DiskTool, RootPathWithoutThePartitionsNodeStillLeavesAFileSystem)
{
    // The new partition never shows in the system's tables, as with a
    // reader whose kernel did not re-read the table: the prepared file
    // system goes through the whole disk instead.
    lutest::TempDir dir;
    const std::string image = dir / "card.img";
    lutest::write_file(image, std::string(64u << 20, '\xa5'));
    lutest::LoopDevice loop(image, false);
    LUTEST_NEED(loop);
    struct stat st {};
    ASSERT_EQ(::stat(loop.device().c_str(), &st), 0);
    lutest::FakeSysfs sysfs;
    sysfs.add_loop(loop.name(), minor(st.st_rdev), image, 131072);
    orvane::DiskToolSystem system;
    system.tables.sysRoot = sysfs.root();
    system.privileged = 1;
    std::string out;
    ASSERT_EQ(orvane::runDiskTool({"eraseDisk", "fat32", "CARD", "MBRFormat", loop.device()}, out, system), 0) << out;
    std::string dump;
    lutest::run({"sfdisk", "-d", image}, &dump);
    EXPECT_NE(dump.find("start=        2048"), std::string::npos) << dump;
    EXPECT_NE(dump.find("type=c"), std::string::npos) << dump;
    const std::string volume = dir / "volume.img";
    lutest::write_file(volume, lutest::read_file(image).substr(1u << 20));
    EXPECT_EQ(lutest::run({"fsck.fat", "-n", volume}), 0);
    EXPECT_EQ(probe(volume, "LABEL"), "CARD");
    EXPECT_EQ(probe(volume, "VERSION"), "FAT32");
}

namespace {

// Runs work as nobody in a child process, with a private temporary folder
// of its own inside the user path's folder and the bus's socket reachable;
// the child's exit status and what it wrote.
int run_as_nobody(const lutest::TempDir& dir, const std::string& busAddress,
                  const std::function<int(std::string&)>& work, std::string& out)
{
    const uid_t nobody = 65534;
    const std::string socketDir = busAddress.substr(busAddress.find('=') + 1);
    const std::string runtime = dir / "run";
    if (::chmod(socketDir.substr(0, socketDir.rfind('/')).c_str(), 0711) != 0 ||
        ::chmod(dir.path().c_str(), 0711) != 0)
        return -1;
    ::mkdir(runtime.c_str(), 0700);
    if (::chown(runtime.c_str(), nobody, nobody) != 0)
        return -1;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(90);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // The test's own bus, never the machine's.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);
        std::string text;
        const int status = work(text);
        (void)!::write(pipeFds[1], text.data(), text.size());
        ::_exit(status);
    }
    ::close(pipeFds[1]);
    out.clear();
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int wstatus = 0;
    if (::waitpid(child, &wstatus, 0) != child || !WIFEXITED(wstatus))
        return -1;
    return WEXITSTATUS(wstatus);
}

int run_as_nobody(UserPath& u, const std::function<int(std::string&)>& work, std::string& out)
{
    return run_as_nobody(u.dir, u.bus.address(), work, out);
}

// The imager writing the file at image onto device: 0, or 1 with its error.
int image_disk(const std::string& image, const std::string& device, std::string& text)
{
    orvane::DiskImagerOperation op(orvane::u8string(image), device);
    std::shared_ptr<orvane::Error> error;
    if (op.execute([](double) { return true; }, &error))
        return 0;
    text = error ? error->message().str() : "no error";
    return 1;
}

}  // namespace

TEST(DiskTool, AnOrdinaryUserSeesTheSystemBehindALoopDevice)
{
    // A user's engine cannot ask the kernel what a loop device holds (its
    // node is root's): a read-only loop device over a disk that holds the
    // home folder is still refused, and one over a plain file still passes.
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    lutest::TempDir dir;
    const std::string image = dir / "home.img";
    lutest::run({"truncate", "-s", "16M", image});
    std::string out;
    ASSERT_EQ(lutest::run({"mkfs.ext4", "-q", "-F", image}, &out), 0) << out;
    lutest::LoopDevice card(image);
    LUTEST_NEED(card);
    const std::string mnt = dir / "mnt";
    ::mkdir(mnt.c_str(), 0700);
    lutest::ScopedMount mount(card.device(), mnt, "ext4");
    ASSERT_TRUE(mount.ok()) << mount.error();
    lutest::LoopDevice over(card.device(), false, true);
    ASSERT_TRUE(over.ok()) << over.why();
    lutest::write_file(dir / "plain.img", std::string(1u << 20, '\0'));
    lutest::LoopDevice plain(dir / "plain.img");
    ASSERT_TRUE(plain.ok()) << plain.why();
    ::mkdir((dir / "bus").c_str(), 0700);

    orvane::DiskToolSystem system;
    system.tables.home = mnt;
    const int status = run_as_nobody(
        dir, "unix:path=" + (dir / "bus") + "/none",
        [&](std::string& text) {
            if (::access(over.device().c_str(), R_OK) == 0) {
                text = "nobody may open " + over.device();
                return 2;
            }
            std::string refusal, allowed;
            const bool overPasses = orvane::checkDiskForRewrite(over.device(), refusal, nullptr, system);
            const bool plainPasses = orvane::checkDiskForRewrite(plain.device(), allowed, nullptr, system);
            text = refusal + "|" + allowed;
            return overPasses || !plainPasses ? 1 : 0;
        },
        out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "Error: " + over.device() + " holds a volume of the running system\n|");
}

TEST(DiskTool, AnOrdinaryUserFormatsThroughTheDiskService)
{
    // The whole road as it runs for a user: the tool runs as nobody, who
    // cannot open the card's node, and gets its descriptor from the service.
    UserPath u(64u << 20, '\xa5');
    LUTEST_NEED(*u.loop);
    ASSERT_TRUE(u.udisks->ok()) << u.udisks->error();
    std::string out;
    const int status = run_as_nobody(
        u,
        [&](std::string& text) {
            orvane::DiskToolSystem system;  // the default: direct only as root
            return orvane::runDiskTool({"eraseDisk", "fat32", "CARD", "MBRFormat", u.loop->device()}, text, system);
        },
        out);
    ASSERT_EQ(status, 0) << out;

    auto calls = u.udisks->deviceCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].method, "OpenDevice");
    EXPECT_EQ(calls[0].mode, "rw");
    const std::string part = u.loop->partition(1);
    ASSERT_FALSE(part.empty());
    EXPECT_EQ(lutest::run({"fsck.fat", "-n", part}), 0);
    EXPECT_EQ(probe(part, "LABEL"), "CARD");
}

TEST(DiskTool, AnOrdinaryUserWritesADiskThroughTheDiskService)
{
    // The imager's raw disk and the secure format's device file, opened for
    // writing by a user without rights on the node; reading stays as it is.
    UserPath u(1u << 20, '\0');
    LUTEST_NEED(*u.loop);
    ASSERT_TRUE(u.udisks->ok()) << u.udisks->error();
    std::string out;
    const int status = run_as_nobody(
        u,
        [&](std::string& text) {
            orvane::RawDisk reader(u.loop->device());
            if (reader.openRead()) {
                text = "read without rights";
                return 1;
            }
            orvane::RawDisk disk(u.loop->device());
            if (!disk.openReadWrite() || disk.write("imager", 6, 0) != 6) {
                text = "raw disk: " + std::to_string(disk.lastError());
                return 2;
            }
            disk.close();
            const int fd = xopen(u.loop->device().c_str(), O_WRONLY);
            // Flushed before the close: the close flushes the device only
            // when it is the last one, and a disk service or udev's probe
            // may have the device open just then.
            if (fd < 0 || ::pwrite(fd, "shred", 5, 512) != 5 || ::fsync(fd) != 0) {
                text = "device file: " + std::to_string(errno);
                return 3;
            }
            ::close(fd);
            return 0;
        },
        out);
    ASSERT_EQ(status, 0) << out;
    const std::string bytes = lutest::read_file(u.image);
    EXPECT_EQ(bytes.substr(0, 6), "imager");
    EXPECT_EQ(bytes.substr(512, 5), "shred");
    auto calls = u.udisks->deviceCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].mode, "rw");
    EXPECT_EQ(calls[1].mode, "rw");
}

TEST(DiskTool, AnOrdinaryUserImagesADiskClaimedThroughTheDiskService)
{
    // The imager as it runs for a user without rights on the card's node:
    // the claim and the writes both get their descriptors from the service.
    UserPath u(4u << 20, '\0');
    LUTEST_NEED(*u.loop);
    ASSERT_TRUE(u.udisks->ok()) << u.udisks->error();
    const std::string image = u.dir / "image.raw";
    lutest::write_file(image, std::string(1u << 20, '\x6b'));
    ASSERT_EQ(::chmod(image.c_str(), 0644), 0);
    auto image_as_nobody = [&](std::string& out) {
        return run_as_nobody(
            u,
            [&](std::string& text) { return image_disk(image, u.loop->device(), text); },
            out);
    };
    std::string out;
    ASSERT_EQ(image_as_nobody(out), 0) << out;
    EXPECT_TRUE(lutest::read_file(u.image).substr(0, 1u << 20) == std::string(1u << 20, '\x6b'));
    auto calls = u.udisks->deviceCalls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "OpenDevice");  // the claim: exclusive, polkit may ask
    EXPECT_EQ(calls[0].mode, "rw");
    EXPECT_EQ(calls[0].flags, O_EXCL);
    EXPECT_TRUE(calls[0].interactive);

    // Refused by the service: the claim fails, saying why and what would
    // allow it, and nothing is written.
    lutest::write_file(u.image, std::string(4u << 20, '\0'));
    u.udisks->failWith("org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", "Dismissed");
    EXPECT_EQ(image_as_nobody(out), 1);
    EXPECT_EQ(out.rfind("Failed to claim disk: this user may not open " + u.loop->device() +
                            " (org.freedesktop.UDisks2.Error.NotAuthorizedDismissed: Dismissed)",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("polkit"), std::string::npos) << out;
    EXPECT_TRUE(lutest::read_file(u.image) == std::string(4u << 20, '\0'));
}

TEST(DiskTool, AnOrdinaryUserFormatsAndImagesThroughTheRealDiskService)
{
    // udisksd and polkitd themselves on a private system bus, a polkit rule
    // for nobody, the machine's udev: nobody formats, secure-formats (the
    // check, the overwrite, the format: each gets its descriptor from the
    // service) and images a loop device it has no rights on.
    lutest::TempDir dir;
    const std::string image = dir / "card.img";
    lutest::write_file(image, std::string(64u << 20, '\xa5'));
    // The disk service follows disks through udev; without it (or with only
    // what a dead udevd left in /run) it waits for events that never come.
    if (!os::udev_running())
        GTEST_SKIP() << "udev does not run here";
    lutest::LoopDevice loop(image, true);
    LUTEST_NEED(loop);
    lutest::RealDiskServices services("nobody");
    if (!services.ok())
        GTEST_SKIP() << services.why();
    if (!services.waitForDevice(loop.name()))
        GTEST_SKIP() << services.why();

    std::string out;
    auto as_nobody = [&](const std::function<int(std::string&)>& work) {
        return run_as_nobody(dir, services.address(), work, out);
    };
    // Format.
    ASSERT_EQ(as_nobody([&](std::string& text) {
                  return orvane::runDiskTool({"eraseDisk", "fat32", "CARD", "MBRFormat", loop.device()}, text);
              }),
              0)
        << out << services.log();
    std::string part = loop.partition(1);
    ASSERT_FALSE(part.empty());
    EXPECT_EQ(lutest::run({"fsck.fat", "-n", part}), 0);
    EXPECT_EQ(probe(part, "LABEL"), "CARD");

    // Secure format: first a refusal the check finds (the label), with the
    // card left as it was; then the whole road.
    const std::string before = lutest::read_file(image);
    EXPECT_EQ(as_nobody([&](std::string& text) {
                  TestMedia card(loop.device());
                  return canPartitionAndFormatMedia(card.md, 1, 2, "Card 1 label", text) ? 0 : 1;
              }),
              1);
    EXPECT_NE(out.find("Label can be no longer than 11 characters"), std::string::npos) << out;
    EXPECT_TRUE(lutest::read_file(image) == before);
    {
        // Free space in the middle of the card, for the overwrite to clear.
        FILE* f = std::fopen(image.c_str(), "r+b");
        ASSERT_TRUE(f);
        std::fseek(f, 32l << 20, SEEK_SET);
        const std::string ff(1u << 20, '\xff');
        ASSERT_EQ(std::fwrite(ff.data(), 1, ff.size(), f), ff.size());
        std::fclose(f);
    }
    ASSERT_EQ(as_nobody([&](std::string& text) {
                  TestMedia card(loop.device());
                  if (!canPartitionAndFormatMedia(card.md, 0, 4, "Card 1", text))
                      return 1;
                  File* f = file_open(loop.device().c_str(), "Wb", FILE_TYPE_DEVICE);
                  if (!f) {
                      text = "cannot open the card for the overwrite";
                      return 2;
                  }
                  const std::string zeros(1u << 20, '\0');
                  bool wrote = true;
                  for (int i = 0; i < 64 && wrote; ++i)
                      wrote = ::pwrite(file_fd(f), zeros.data(), zeros.size(), static_cast<off_t>(i) << 20) ==
                              static_cast<ssize_t>(zeros.size());
                  wrote = wrote && ::fsync(file_fd(f)) == 0;
                  file_close(f);
                  file_free(&f);
                  if (!wrote) {
                      text = "the overwrite failed";
                      return 3;
                  }
                  return partitionAndFormatMedia(card.md, 0, 4, "Card 1", text) ? 0 : 4;
              }),
              0)
        << out << services.log();
    part = loop.partition(1);
    ASSERT_FALSE(part.empty());
    EXPECT_EQ(probe(loop.device(), "PTTYPE"), "gpt");
    EXPECT_EQ(lutest::run({"fsck.exfat", "-n", part}), 0);
    EXPECT_EQ(probe(part, "LABEL"), "Card 1");
    EXPECT_TRUE(lutest::read_file(image).substr(32u << 20, 1u << 20) == std::string(1u << 20, '\0'));

    // Imaging: the claim and the writes through the service.
    const std::string raw = dir / "image.raw";
    lutest::write_file(raw, std::string(1u << 20, '\x6b'));
    ASSERT_EQ(::chmod(raw.c_str(), 0644), 0);
    ASSERT_EQ(as_nobody([&](std::string& text) { return image_disk(raw, loop.device(), text); }), 0)
        << out << services.log();
    EXPECT_TRUE(lutest::read_file(image).substr(0, 1u << 20) == std::string(1u << 20, '\x6b'));
}

namespace {

// Stubs in place of the disk tools for a test's duration.
struct ToolStubs {
    explicit ToolStubs(const orvane::DiskToolPrograms& programs) { orvane::setDiskToolProgramsForTests(programs); }
    ~ToolStubs() { orvane::setDiskToolProgramsForTests({}); }
};

}  // namespace

TEST(DiskTool, TheRootFormatHandsTheToolsTheCheckedDiskNotItsPath)
{
    // Each tool is handed a descriptor of the disk checked (or of its new
    // partition, checked against it), never a path a swap could redirect.
    lutest::TempDir dir;
    const std::string image = dir / "card.img";
    lutest::write_file(image, "");
    ASSERT_EQ(::truncate(image.c_str(), 64 << 20), 0);
    lutest::LoopDevice loop(image, true);
    LUTEST_NEED(loop);
    const std::string calls = dir / "calls";
    orvane::DiskToolPrograms programs;
    for (std::string* tool : {&programs.sfdisk, &programs.partx, &programs.mkfsExfat}) {
        const std::string stub = dir / tool->substr(tool->rfind('/') + 1);
        lutest::write_file(stub, "#!/bin/sh\necho \"$*\" >> '" + calls + "'\nexec " + *tool + " \"$@\"\n");
        ::chmod(stub.c_str(), 0700);
        *tool = stub;
    }
    ToolStubs stubs(programs);
    orvane::DiskToolSystem system;
    system.privileged = 1;
    std::string out;
    ASSERT_EQ(orvane::runDiskTool({"eraseDisk", "exfat", "Card", "GPTFormat", loop.device()}, out, system), 0) << out;
    const std::string part = loop.partition(1);
    ASSERT_FALSE(part.empty());
    EXPECT_EQ(lutest::run({"fsck.exfat", "-n", part}), 0);
    // Trial runs on private files, then sfdisk, partx and mkfs.exfat on the card.
    const std::string log = lutest::read_file(calls);
    EXPECT_EQ(log.find(loop.device()), std::string::npos) << log;
    size_t onCard = 0;
    for (size_t at = 0; (at = log.find("/dev/fd/", at)) != std::string::npos; ++at)
        ++onCard;
    EXPECT_EQ(onCard, 3u) << log;
}

TEST(DiskTool, AToolThatNeverEndsStopsTheFormatInBoundedTime)
{
    // A maker that hangs while the new file system is tried in a file stops
    // the format, in words, before the card is touched. An sfdisk that hangs
    // on the card itself is stopped, and the prepared table and file system
    // go through the whole disk instead.
    lutest::TempDir dir;
    const std::string image = dir / "card.img";
    lutest::write_file(image, std::string(64u << 20, '\xa5'));
    lutest::LoopDevice loop(image, true);
    LUTEST_NEED(loop);
    const std::string hang = dir / "hang";
    lutest::write_file(hang, "#!/bin/sh\nexec sleep 600\n");
    const std::string sfdisk = dir / "sfdisk";
    lutest::write_file(sfdisk, "#!/bin/sh\ncase \"$*\" in */dev/fd/*) exec sleep 600 ;; esac\n"
                               "exec /usr/sbin/sfdisk \"$@\"\n");
    ::chmod(hang.c_str(), 0700);
    ::chmod(sfdisk.c_str(), 0700);
    orvane::DiskToolSystem system;
    system.privileged = 1;

    struct Case {
        const char* name;
        std::function<void(orvane::DiskToolPrograms&)> stub;
        int status;
        std::string output;
    } cases[] = {
        {"mkfs", [&](orvane::DiskToolPrograms& p) { p.mkfsVfat = hang; }, 1,
         "Error: hang did not finish within 1 s and was stopped\n"},
        {"sfdisk", [&](orvane::DiskToolPrograms& p) { p.sfdisk = sfdisk; }, 0, ""},
    };
    for (const Case& c : cases) {
        orvane::DiskToolPrograms programs;
        programs.tableLimit = programs.formatLimit = std::chrono::seconds(1);
        c.stub(programs);
        ToolStubs stubs(programs);
        std::string out;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(orvane::runDiskTool({"eraseDisk", "fat32", "CARD", "MBRFormat", loop.device()}, out, system),
                  c.status)
            << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.name;
        EXPECT_EQ(out, c.output) << c.name;
        if (c.status != 0)
            EXPECT_TRUE(lutest::read_file(image).substr(0, 1u << 20) == std::string(1u << 20, '\xa5')) << c.name;
    }
    // The second case wrote the card after all.
    std::string dump;
    lutest::run({"sfdisk", "-d", image}, &dump);
    EXPECT_NE(dump.find("type=c"), std::string::npos) << dump;
    const std::string volume = dir / "volume.img";
    lutest::write_file(volume, lutest::read_file(image).substr(1u << 20));
    EXPECT_EQ(lutest::run({"fsck.fat", "-n", volume}), 0);
    EXPECT_EQ(probe(volume, "LABEL"), "CARD");
}
