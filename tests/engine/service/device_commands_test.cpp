// The Test and Format commands through a running engine: a platform disk
// list holding a loop device that unmounts through the disk tool, the
// statuses and callbacks of each command, a secure format that zeroes the
// whole medium, and an abort during the overwrite.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "dbus_fixture.h"
#include "fake_udisks.h"
#include "engine/runtime/progress.h"
#include "engine/service/device_commands.h"
#include "engine/service/disk_tool.h"
#include "engine/service/vh_engine.h"
#include "log_capture.h"
#include "loop_device.h"
#include "test_support.h"
#include "utility/disk.h"
#include "need.h"

namespace {

// Records the device commands' end callbacks.
class Callbacks : public VH::EngineCallbacks {
public:
    // One end callback of a test or format. A format has no bad block count and leaves it 0.
    struct Finished {
        int status = 0;
        std::string error;
        uint64_t badBlocks = 0;
    };

    // count is the number of finishes since the fixture was made, not the number still to come:
    // finished_ is never emptied, so the second command of a test waits for 2. On a timeout out
    // stays as it was.
    bool waitFor(size_t count, Finished& out, int seconds = 120)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return finished_.size() >= count; }))
            return false;
        out = finished_[count - 1];
        return true;
    }
    // Counts reloads in total as well, so the second reload of a test is awaited with 2.
    bool waitForReload(int count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return reloads_ >= count; });
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    bool shouldHideDisk(const VH::Disk&) override { return false; }
    void mediaListWillReload() override {}
    void mediaListDidReload() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++reloads_;
        changed_.notify_all();
    }
    void mediaScanWillStart() override {}
    void mediaScanDidFinish(int) override {}
    void treeInfoWillLoad() override {}
    void treeInfoDidLoad(int, const TreeInfo&) override {}
    void recoverWillStart() override {}
    void recoverDidFinish(int, const RecoverInfo&) override {}
    void recoverNodeDidFinish(int, const orvane::u8string&, bool) override {}
    // The engine state is read inside the callback, which ties the event text to the moment of the
    // call: 12 as a test starts, 0 once it has finished.
    void mediaTestWillStart() override { event("test will start, state " + std::to_string(engine_state_get())); }
    void mediaTestDidFinish(int status, const std::string& error, uint64_t bad) override
    {
        // The event goes in before finish wakes the waiting test, so a test that returns from
        // waitFor already finds it in events().
        event("test finished, state " + std::to_string(engine_state_get()));
        finish({status, error, bad});
    }
    void mediaCloneWillStart() override {}
    void mediaCloneDidFinish(int) override {}
    void mediaPartitionAndFormatWillStart() override
    {
        event("format will start, state " + std::to_string(engine_state_get()));
    }
    void mediaPartitionAndFormatDidFinish(int status, const orvane::u8string& error) override
    {
        event("format finished, state " + std::to_string(engine_state_get()));
        finish({status, error.str(), 0});
    }
    void scansDidChange() override {}
    void fmPrefsDidChange() override {}
    void mediaSlowReadDetected(const orvane::u8string&, int64_t, uint32_t) override {}
    void createMacKeelstartWillStart() override {}
    void createMacKeelstartDidFinish(int, const orvane::u8string&) override {}

private:
    void event(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
    }
    // Notifies the waiters, which event() does not do, as no test waits for an event alone.
    void finish(const Finished& f)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.push_back(f);
        changed_.notify_all();
    }

    // Guards the lists and the counter below, which the engine's callbacks fill while the test
    // reads them.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Finished> finished_;
    std::vector<std::string> events_;
    int reloads_ = 0;
};

// The platform's disk list: one loop device, unmounted with the disk tool.
class LoopPlatform : public orvane::DisksPlatform {
public:
    // The disks manager builds its platform through a factory, so a test has no instance to hold.
    // What the tests set and read is therefore kept in function-local statics shared by whatever
    // instance is made.
    static std::string& device()
    {
        static std::string d;
        return d;
    }
    static uint64_t& size()
    {
        static uint64_t s = 0;
        return s;
    }
    // The paths an unmount was asked for, in order. It outlives a fixture and is cleared by the
    // next install.
    static std::vector<std::string>& unmounted()
    {
        static std::vector<std::string> u;
        return u;
    }
    // True: the unmount answers success without looking, as a platform does
    // for a disk with no mounts of its own (its system volume on a mapped
    // device built on it, say); the format's own checks must then refuse.
    static bool& nothingMounted()
    {
        static bool n = false;
        return n;
    }
    // The device and size are in place before the factory is set, so a platform made from then on
    // lists the new device. The old platform is dropped first, or its instance could stay in use.
    static void install(const std::string& dev, uint64_t bytes)
    {
        device() = dev;
        size() = bytes;
        unmounted().clear();
        orvane::DisksManager::resetPlatform();
        orvane::DisksManager::setPlatformFactory(
            []() -> std::unique_ptr<orvane::DisksPlatform> { return std::make_unique<LoopPlatform>(); });
    }
    // Takes the factory out again, so that later tests do not get a list with a loop device that
    // is gone.
    static void uninstall()
    {
        orvane::DisksManager::setPlatformFactory(nullptr);
        orvane::DisksManager::resetPlatform();
    }

    std::vector<orvane::Disk> currentDisks() override
    {
        orvane::Disk d;
        d.setDevicePath(device());
        d.setName("Card");
        d.setSize(size());
        d.setBlockSize(512);
        d.setReadOnly(false);
        d.setRemovable(true);
        return {d};
    }
    // Notes the path before anything else, so a refused or failed unmount still counts as an
    // attempt. The test that expects no unmount at all depends on this.
    bool unmount(const orvane::Disk& disk) override
    {
        unmounted().push_back(disk.devicePath());
        if (nothingMounted())
            return true;
        std::string out;
        // The tool answers with an exit status, where 0 means success.
        return orvane::runDiskTool({"unmountDisk", disk.devicePath()}, out) == 0;
    }
};

// An engine over private folders, with the loop device as its only disk.
struct EngineFixture {
    // The engine keeps a plain pointer to callbacks, and its folders lie under dir, so both are
    // declared ahead of it and outlive it.
    lutest::TempDir dir;
    lutest::ScopedEnv data{"XDG_DATA_HOME", dir / "data"};
    Callbacks callbacks;
    std::shared_ptr<VH::Engine> engine;
    std::string error;

    EngineFixture(const std::string& device, uint64_t size)
    {
        // Installed before the engine is created, because useSystemDisks makes the engine take its
        // disks from this platform.
        LoopPlatform::install(device, size);
        VH::EngineParams p;
        p.appName = orvane::u8string("Lumiret Test");
        p.homeDirectory = orvane::u8string(dir.path());
        p.callbacks = &callbacks;
        p.useSystemDisks = true;
        p.workspaceRoot = orvane::u8string(dir / "ws");
        orvane::u8string e;
        // A failed creation leaves engine null and the reason in error, so each test asserts on
        // engine before it uses the fixture.
        engine = VH::VHEngine::create(p, e);
        error = e.str();
    }
    ~EngineFixture()
    {
        // Shut down and release the engine while its platform is still installed; the platform is
        // taken out last.
        if (engine)
            engine->shutdown();
        engine.reset();
        LoopPlatform::uninstall();
    }
    // The listed disk with that device path, after a reload.
    std::shared_ptr<VH::Disk> disk(const std::string& path, int reload)
    {
        // The reload is answered by a callback, so the list is read after the wait. reload is the
        // running number of this reload: 1 for the first call in a test, 2 for the second. A
        // timeout or an unlisted path gives an empty pointer.
        engine->reloadMedia();
        if (!callbacks.waitForReload(reload))
            return {};
        for (const auto& d : engine->disks())
            if (d->devicePath() == path)
                return d;
        return {};
    }
    std::string log() { return lutest::read_file(engine->logFilePath(0).str()); }
};

// The last n bytes of a file and its size.
std::string tail_of(const std::string& path, size_t n, uint64_t* size)
{
    // Opening at the end makes tellg return the file's size. The file must hold at least n bytes,
    // since the subtraction is unsigned. The '?' filler shows up in a comparison if the read falls
    // short.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    *size = static_cast<uint64_t>(in.tellg());
    in.seekg(static_cast<std::streamoff>(*size - n));
    std::string out(n, '?');
    in.read(out.data(), static_cast<std::streamsize>(n));
    return out;
}

// The fill byte marks untouched data: where the image still shows it after a command, the command
// did not write there.
std::string image_of(const lutest::TempDir& dir, uint64_t size, char fill)
{
    std::string image = dir / "card.img";
    lutest::write_file(image, std::string(size, fill));
    return image;
}

}  // namespace

TEST(DeviceCommands, TestALoopDeviceAnImageAndAnUnknownMedium)
{
    lutest::TempDir dir;
    std::string image = image_of(dir, 4u << 20, 'x');
    lutest::LoopDevice loop(image);
    LUTEST_NEED(loop);
    EngineFixture f(loop.device(), 4u << 20);
    ASSERT_TRUE(f.engine) << f.error;

    auto card = f.disk(loop.device(), 1);
    ASSERT_TRUE(card);
    f.engine->testMedia(*card);
    Callbacks::Finished done;
    ASSERT_TRUE(f.callbacks.waitFor(1, done));
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.error, "");
    EXPECT_EQ(done.badBlocks, 0u);
    // One command asks for exactly one unmount, and for the listed device.
    EXPECT_EQ(LoopPlatform::unmounted(), std::vector<std::string>{loop.device()});
    EXPECT_EQ(f.callbacks.events(), (std::vector<std::string>{"test will start, state 12", "test finished, state 0"}));

    // A file the user added is no device: neither tested nor formatted,
    // and the answer says so (not that something holds it).
    std::string other = dir / "other.img";
    lutest::write_file(other, std::string(1u << 20, 'y'));
    // The file joins the loop device in the list at the next reload, the second of this test,
    // hence the 2 below.
    f.engine->addDevicePath(orvane::u8string(other));
    auto added = f.disk(other, 2);
    ASSERT_TRUE(added);
    f.engine->testMedia(*added);
    ASSERT_TRUE(f.callbacks.waitFor(2, done));
    EXPECT_EQ(done.status, -15);
    EXPECT_EQ(done.error, "Test works on a card's device only, not on a card file.");
    EXPECT_EQ(done.badBlocks, 0u);
    // The arguments are the choice of an MBR table, the file system's number, the label and the
    // secure flag. The refusal has to come for a plain format too.
    f.engine->partitionAndFormat(*added, true, 2, "CARD", false);
    ASSERT_TRUE(f.callbacks.waitFor(3, done));
    EXPECT_EQ(done.status, -15);
    EXPECT_EQ(done.error, "Format works on a card's device only, not on a card file.");
    EXPECT_EQ(lutest::read_file(other), std::string(1u << 20, 'y'));

    VH::Disk unknown;
    // No listed disk has this id; the command still ends with a finish callback, the fourth of
    // this test, with status -7.
    unknown.setMediaId(999999);
    f.engine->testMedia(unknown);
    ASSERT_TRUE(f.callbacks.waitFor(4, done));
    EXPECT_EQ(done.status, -7);

    const std::string log = f.log();
    EXPECT_NE(log.find("Test succeeded with no bad blocks"), std::string::npos);
    EXPECT_NE(log.find("CMD Failed (-15)"), std::string::npos);
}

TEST(DeviceCommands, SecureFormatZeroesTheWholeMediumThenFormats)
{
    lutest::TempDir dir;
    // 64 MiB plus 5 KiB are 131,082 sectors of 512 bytes, or 512 chunks of 256 blocks and 10
    // blocks more. The last, short chunk is where an overwrite could stop too early.
    const uint64_t size = (64u << 20) + 5 * 1024;
    std::string image = image_of(dir, size, '\xff');
    lutest::LoopDevice loop(image, true);
    LUTEST_NEED(loop);
    EngineFixture f(loop.device(), size);
    ASSERT_TRUE(f.engine) << f.error;

    auto card = f.disk(loop.device(), 1);
    ASSERT_TRUE(card);
    f.engine->partitionAndFormat(*card, true, 2, "Card 1", true);
    Callbacks::Finished done;
    ASSERT_TRUE(f.callbacks.waitFor(1, done));
    EXPECT_EQ(done.status, 0) << done.error;
    EXPECT_EQ(done.error, "");
    EXPECT_EQ(f.callbacks.events(), (std::vector<std::string>{"format will start, state 9", "format finished, state 0"}));
    uint64_t length = 0;
    // The image was filled with 0xff, so zeros in the last 5 KiB, which are those 10 odd blocks,
    // show that the overwrite reached the end.
    EXPECT_TRUE(tail_of(image, 5 * 1024, &length) == std::string(5 * 1024, '\0'));
    EXPECT_EQ(length, size);
    std::string label;
    lutest::run({"blkid", "-p", "-o", "value", "-s", "LABEL", loop.partition(1)}, &label);
    // FAT labels are stored in capitals, so "Card 1" comes back as "CARD 1".
    EXPECT_EQ(label, "CARD 1\n");

    // A failing format hands the tool's line to the user.
    f.engine->partitionAndFormat(*card, true, 2, "Card 1 label", false);
    ASSERT_TRUE(f.callbacks.waitFor(2, done));
    EXPECT_EQ(done.status, -1);
    EXPECT_EQ(done.error.rfind("Error: mkfs.vfat failed (1): ", 0), 0u) << done.error;
}

TEST(DeviceCommands, SecureFormatOfAMediumTooSmallForAFileSystemLeavesIt)
{
    // 100,000 bytes: the device shows its 195 whole sectors, less than one
    // overwrite chunk (256 blocks), and too little for a file system.
    lutest::TempDir dir;
    std::string image = image_of(dir, 100000, '\x5a');
    lutest::LoopDevice loop(image, true);
    LUTEST_NEED(loop);
    // 195 sectors of 512 bytes make 99,840, so the listed size agrees with what the loop device
    // shows.
    EngineFixture f(loop.device(), 99840);
    ASSERT_TRUE(f.engine) << f.error;

    auto card = f.disk(loop.device(), 1);
    ASSERT_TRUE(card);
    f.engine->partitionAndFormat(*card, true, 2, "Card", true);
    Callbacks::Finished done;
    ASSERT_TRUE(f.callbacks.waitFor(1, done));
    EXPECT_EQ(done.status, -1);
    EXPECT_EQ(done.error, "Error: the disk is too small for a partition and a file system");
    // Compares the whole file, including the 160 bytes behind the last full sector. The comparison
    // sits inside EXPECT_TRUE so that a failure does not print both images.
    EXPECT_TRUE(lutest::read_file(image) == std::string(100000, '\x5a'));
}

TEST(DeviceCommands, SecureFormatRefusesBeforeItClearsAnything)
{
    // Each card is refused by a check of the format, and the overwrite
    // that comes before the format never starts: every byte stays. The
    // platform's unmount answers success without looking, as it does for
    // a disk with no mounts of its own.
    struct Case {
        const char* name;
        uint64_t size;
        uint32_t fs;
        const char* label;
        // What is built on the card before the engine sees it: nothing, an active swap area, or a
        // mapped device whose file system is mounted.
        enum { kPlain, kSwap, kUnderMountedDm } setup;
        // Looked for anywhere in the answer, so the device path, which changes from run to run,
        // can be left out here.
        const char* error;  // in the answer
    } cases[] = {
        {"active swap", 8u << 20, 2, "CARD", Case::kSwap, " holds a volume of the running system"},
        {"under a mounted dm device", 8u << 20, 2, "CARD", Case::kUnderMountedDm,
         " holds a volume of the running system"},
        {"label too long for FAT", 8u << 20, 2, "Card 1 label", Case::kPlain, "Error: mkfs.vfat failed (1): "},
        {"label too long for exFAT", 8u << 20, 4, "A label of more than fifteen", Case::kPlain,
         "Error: mkfs.exfat failed"},
        {"1 MiB", 1u << 20, 2, "CARD", Case::kPlain,
         "Error: the disk is too small for a partition and a file system"},
    };
    // A guard object, since a failed ASSERT leaves the test early and the static flag would
    // otherwise stay set for the tests that follow.
    struct NothingMounted {
        NothingMounted() { LoopPlatform::nothingMounted() = true; }
        ~NothingMounted() { LoopPlatform::nothingMounted() = false; }
    } trusting;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lutest::TempDir dir;
        std::string image = image_of(dir, c.size, '\x3c');
        lutest::LoopDevice loop(image, true);
        LUTEST_NEED(loop);
        // Declared after loop and in this order so that they come down the other way round: the
        // mount first, then the mapped device, then the loop device beneath them.
        std::unique_ptr<lutest::ScopedSwap> swap;
        std::unique_ptr<lutest::DmDevice> dm;
        std::unique_ptr<lutest::ScopedMount> mount;
        if (c.setup == Case::kSwap) {
            swap = std::make_unique<lutest::ScopedSwap>(loop.device());
            // A machine that cannot build this set-up loses this case only; the loop goes on with
            // the others.
            if (!swap->ok()) {
                std::printf("[  SKIPPED ] %s: %s\n", c.name, swap->why().c_str());
                continue;
            }
        } else if (c.setup == Case::kUnderMountedDm) {
            // One linear mapping of the whole card: for 8 MiB the table reads 0 16384 linear, the
            // loop device, 0.
            dm = std::make_unique<lutest::DmDevice>("0 " + std::to_string(c.size / 512) + " linear " +
                                                    loop.device() + " 0");
            if (!dm->ok()) {
                std::printf("[  SKIPPED ] %s: %s\n", c.name, dm->why().c_str());
                continue;
            }
            ASSERT_EQ(lutest::run({"mkfs.vfat", dm->device()}), 0);
            ::mkdir((dir / "mnt").c_str(), 0700);
            mount = std::make_unique<lutest::ScopedMount>(dm->device(), dir / "mnt", "vfat");
            ASSERT_TRUE(mount->ok()) << mount->error();
        }
        // Read after the set-up, because mkfs on the mapped device has already written to the
        // image and the original fill no longer describes it.
        const std::string before = lutest::read_file(image);

        EngineFixture f(loop.device(), c.size);
        ASSERT_TRUE(f.engine) << f.error;
        auto card = f.disk(loop.device(), 1);
        ASSERT_TRUE(card);
        f.engine->partitionAndFormat(*card, true, c.fs, c.label, true);
        Callbacks::Finished done;
        ASSERT_TRUE(f.callbacks.waitFor(1, done));
        EXPECT_EQ(done.status, -1);
        EXPECT_NE(done.error.find(c.error), std::string::npos) << done.error;
        if (c.setup == Case::kSwap) {
            // The kernel may page out into an active swap area at any time,
            // so only its first page, which the overwrite would clear first,
            // is sure to stay.
            EXPECT_TRUE(lutest::read_file(image).compare(0, 4096, before, 0, 4096) == 0);
        } else {
            EXPECT_TRUE(lutest::read_file(image) == before);
        }
    }
}

namespace {

// The disk tool's view of the machine for one test: the user's home folder
// where the test says.
struct HomeAt {
    // Replaces the process-wide default of the disk tool, changing the home folder and nothing
    // else. The destructor puts a default-built system back, so the setting ends with the test
    // even after a failed ASSERT.
    explicit HomeAt(const std::string& home)
    {
        orvane::DiskToolSystem system;
        system.tables.home = home;
        orvane::setDefaultDiskToolSystemForTests(system);
    }
    ~HomeAt() { orvane::setDefaultDiskToolSystemForTests({}); }
};

bool is_mount_point(const std::string& folder)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    // The spaces on both sides match the path as a whole field, so a folder named mnt is not found
    // through mnt2. The kernel writes a space within a path as an escape, so a folder with spaces
    // would not match.
    while (std::getline(in, line))
        if (line.find(" " + folder + " ") != std::string::npos)
            return true;
    return false;
}

}  // namespace

TEST(DeviceCommands, TheSystemsDiskIsRefusedBeforeAnyUnmountAndLeftOutOfTheCardList)
{
    // Stand-ins for a disk under the running system: a card that holds the
    // user's home folder, a read-only loop device over that card, a mapped
    // device over a card that holds the home folder, and a read-only loop
    // device over the disk "/" lives on. Test and secure Format refuse each
    // before they ask for an unmount, so the home folder's volume stays
    // mounted, and the disk list marks each as the system's.
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices and mounts need root";
    lutest::TempDir dir;
    const std::string image = dir / "home.img";
    lutest::run({"truncate", "-s", "16M", image});
    std::string out;
    // Lays one partition from sector 2048, which is 1 MiB in, to the end of the 16 MiB image.
    ASSERT_EQ(lutest::run({"sgdisk", "-n", "1:2048:0", image}, &out), 0) << out;
    lutest::LoopDevice card(image, true);
    LUTEST_NEED(card);
    const std::string part = card.partition(1);
    ASSERT_FALSE(part.empty());
    ASSERT_EQ(lutest::run({"mkfs.ext4", "-q", "-F", part}, &out), 0) << out;
    const std::string mnt = dir / "mnt";
    ::mkdir(mnt.c_str(), 0700);
    lutest::ScopedMount mount(part, mnt, "ext4");
    ASSERT_TRUE(mount.ok()) << mount.error();
    ::mkdir((mnt + "/home").c_str(), 0700);
    // The home folder was created after the mount, so it lies on the card's ext4 volume and not in
    // the temporary folder beneath the mount point.
    HomeAt home(mnt + "/home");

    lutest::LoopDevice over(card.device(), false, true);
    ASSERT_TRUE(over.ok()) << over.why();

    // A second card holding the home folder through a mapped device.
    const std::string image2 = dir / "mapped.img";
    lutest::write_file(image2, std::string(8u << 20, '\0'));
    lutest::LoopDevice mappedCard(image2);
    ASSERT_TRUE(mappedCard.ok()) << mappedCard.why();
    // Maps all 16384 sectors of the 8 MiB card. Its success is not asserted: if the mapping cannot
    // be made, the reason becomes the skip text of its case.
    lutest::DmDevice dm("0 " + std::to_string((8u << 20) / 512) + " linear " + mappedCard.device() + " 0");

    std::string rootWhy;
    const std::string root = lutest::root_block_device(&rootWhy);
    std::unique_ptr<lutest::LoopDevice> overRoot;
    if (!root.empty()) {
        // A trial open, so that a root device out of reach here gives a readable reason instead of
        // a failed loop device.
        const int fd = ::open(root.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            rootWhy = root + " cannot be opened here: " + std::strerror(errno);
        else
            ::close(fd);
        if (fd >= 0) {
            overRoot = std::make_unique<lutest::LoopDevice>(root, false, true);
            if (!overRoot->ok())
                rootWhy = overRoot->why();
        }
    }

    struct Case {
        std::string name;
        std::string device;
        std::string skip;  // why the stand-in cannot be built here
    } cases[] = {
        {"the card holding the home folder", card.device(), ""},
        {"a read-only loop device over it", over.device(), ""},
        {"a card under a mapped device", mappedCard.device(), dm.ok() ? "" : dm.why()},
        {"a read-only loop device over the disk of /", overRoot && overRoot->ok() ? overRoot->device() : "",
         overRoot && overRoot->ok() ? "" : rootWhy},
    };
    // Lives outside the loop, so the mount lasts beyond its own case to the end of the test. Being
    // declared after dm, it is unmounted before the mapped device is removed.
    std::unique_ptr<lutest::ScopedMount> mappedMount;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.skip.empty()) {
            std::printf("[  SKIPPED ] %s: %s\n", c.name.c_str(), c.skip.c_str());
            continue;
        }
        if (c.device == mappedCard.device()) {
            // Its volume is mounted where the home folder lives from now on.
            ASSERT_EQ(lutest::run({"mkfs.ext4", "-q", "-F", dm.device()}, &out), 0) << out;
            const std::string mnt2 = dir / "mnt2";
            ::mkdir(mnt2.c_str(), 0700);
            mappedMount = std::make_unique<lutest::ScopedMount>(dm.device(), mnt2, "ext4");
            ASSERT_TRUE(mappedMount->ok()) << mappedMount->error();
        }
        EngineFixture f(c.device, 8u << 20);
        ASSERT_TRUE(f.engine) << f.error;
        auto disk = f.disk(c.device, 1);
        ASSERT_TRUE(disk);
        EXPECT_TRUE(disk->containsHomeVolume());

        // Test and secure Format run one after the other on the same fixture, so their finishes
        // are the first and the second. Both must give the same refusal.
        f.engine->testMedia(*disk);
        Callbacks::Finished done;
        ASSERT_TRUE(f.callbacks.waitFor(1, done));
        EXPECT_EQ(done.status, -1);
        EXPECT_EQ(done.error, "Error: " + c.device + " holds a volume of the running system");
        f.engine->partitionAndFormat(*disk, true, 2, "CARD", true);
        ASSERT_TRUE(f.callbacks.waitFor(2, done));
        EXPECT_EQ(done.status, -1);
        EXPECT_EQ(done.error, "Error: " + c.device + " holds a volume of the running system");
        // The fixture cleared this list when it installed the platform, so it covers exactly the
        // two commands of this case.
        EXPECT_TRUE(LoopPlatform::unmounted().empty());
        EXPECT_TRUE(is_mount_point(mnt));
    }
    // The home folder's card kept its file system: nothing was written.
    std::string type;
    // With -p blkid probes the device itself rather than answering from its cache.
    lutest::run({"blkid", "-p", "-o", "value", "-s", "TYPE", part}, &type);
    EXPECT_EQ(type, "ext4\n");
}

TEST(DeviceCommands, SecureFormatOfADiskReplacedAfterItsChecksIsRefused)
{
    // Between the last check and the first write the card in the reader
    // changes: the loop device is bound to another image. The overwrite
    // must not clear the newcomer (nor the card that was checked).
    lutest::TempDir dir;
    // The two images differ in their fill byte, so the checks at the end can tell which card, if
    // either, was written to.
    const std::string first = image_of(dir, 8u << 20, 'A');
    const std::string second = dir / "second.img";
    lutest::write_file(second, std::string(8u << 20, 'B'));
    lutest::LoopDevice loop(first);
    LUTEST_NEED(loop);
    EngineFixture f(loop.device(), 8u << 20);
    ASSERT_TRUE(f.engine) << f.error;
    auto card = f.disk(loop.device(), 1);
    ASSERT_TRUE(card);

    bool replaced = false;
    std::string replaceError;
    // Clears the hook when the test leaves, even through a failed ASSERT. The lambda refers to
    // local variables, so it must not stay registered after them.
    struct Hook {
        explicit Hook(std::function<void(const std::string&)> h) { VH::setBeforeOverwriteHookForTests(std::move(h)); }
        ~Hook() { VH::setBeforeOverwriteHookForTests(nullptr); }
    } hook([&](const std::string& path) {
        // A detach waits for the device's last user (udev's probe, say):
        // bind again until it takes, within a bound.
        lutest::run({"losetup", "-d", path});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Stores whether the binding worked and repeats every 20 ms while it has not, for 20
        // seconds at most. The path stays the same, so the engine sees the old name with another
        // disk behind it.
        while (!(replaced = lutest::run({"losetup", path, second}, &replaceError) == 0) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });

    f.engine->partitionAndFormat(*card, true, 2, "CARD", true);
    Callbacks::Finished done;
    ASSERT_TRUE(f.callbacks.waitFor(1, done));
    // Without a completed swap the refusal checked next would prove nothing, so this is asserted
    // first.
    ASSERT_TRUE(replaced) << replaceError;
    EXPECT_EQ(done.status, -1);
    EXPECT_EQ(done.error, "Error: " + loop.device() + " is no longer the disk that was checked");
    EXPECT_TRUE(lutest::read_file(first) == std::string(8u << 20, 'A'));
    EXPECT_TRUE(lutest::read_file(second) == std::string(8u << 20, 'B'));
}

TEST(DeviceCommands, SecureFormatToAFileSystemThatCannotBeMadeLeavesTheCard)
{
    lutest::TempDir dir;
    std::string image = image_of(dir, 4u << 20, 'x');
    lutest::LoopDevice loop(image, true);
    LUTEST_NEED(loop);
    EngineFixture f(loop.device(), 4u << 20);
    ASSERT_TRUE(f.engine) << f.error;
    auto card = f.disk(loop.device(), 1);
    ASSERT_TRUE(card);
    // File system 3 is one the format does not support. It has to be turned down before the secure
    // overwrite starts, which the untouched 'x' bytes below confirm.
    f.engine->partitionAndFormat(*card, true, 3, "Card", true);
    Callbacks::Finished done;
    ASSERT_TRUE(f.callbacks.waitFor(1, done));
    EXPECT_EQ(done.status, -1);
    EXPECT_TRUE(lutest::read_file(image) == std::string(4u << 20, 'x'));
    EXPECT_NE(f.log().find("partitionAndFormatMedia: Unsupported file system 3"), std::string::npos);
}

TEST(DeviceCommands, SecureFormatOnTheUsersRoad)
{
    lutest::TempDir dir;
    const uint64_t size = 64u << 20;
    std::string image = image_of(dir, size, '\xff');
    lutest::LoopDevice loop(image, true);
    LUTEST_NEED(loop);
    lutest::DbusDaemon bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    // Set before the engine exists, so that its lookup of the system bus leads to the private
    // daemon with the fake UDisks and not to the machine's own.
    lutest::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    lutest::FakeUdisks udisks(bus.address());
    ASSERT_TRUE(udisks.ok()) << udisks.error();
    udisks.serveDevice(loop.name(), loop.device());
    // Makes the disk tool treat the process as unprivileged even when the test runs as root, and
    // puts the default back at the end.
    struct UserRoad {
        UserRoad()
        {
            orvane::DiskToolSystem system;
            system.privileged = 0;
            orvane::setDefaultDiskToolSystemForTests(system);
        }
        ~UserRoad() { orvane::setDefaultDiskToolSystemForTests({}); }
    } road;
    EngineFixture f(loop.device(), size);
    ASSERT_TRUE(f.engine) << f.error;
    auto card = f.disk(loop.device(), 1);
    ASSERT_TRUE(card);

    // FAT on an MBR table and exFAT without one. The labels differ although both formats get "Card
    // 1": FAT stores capitals, exFAT keeps the case.
    struct Case {
        bool mbr;
        uint32_t fs;
        const char* fsck;
        const char* label;
    } cases[] = {{true, 2, "fsck.fat", "CARD 1\n"}, {false, 4, "fsck.exfat", "Card 1\n"}};
    // Counts across the cases, as the fixture keeps all finishes: the first case waits for 1, the
    // second for 2.
    size_t finished = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fsck);
        {
            // Free space in the middle of the card, set through the device.
            FILE* out = std::fopen(loop.device().c_str(), "r+b");
            ASSERT_TRUE(out);
            // Written anew for each case, because the overwrite of the case before has zeroed it.
            // The offset of 32 MiB is half of the 64 MiB card.
            const std::string ff(1u << 20, '\xff');
            std::fseek(out, 32l << 20, SEEK_SET);
            ASSERT_EQ(std::fwrite(ff.data(), 1, ff.size(), out), ff.size());
            std::fclose(out);
        }
        f.engine->partitionAndFormat(*card, c.mbr, c.fs, "Card 1", true);
        Callbacks::Finished done;
        ASSERT_TRUE(f.callbacks.waitFor(++finished, done));
        EXPECT_EQ(done.status, 0) << done.error;
        const std::string part = loop.partition(1);
        ASSERT_FALSE(part.empty());
        // With -n the checker changes nothing, so it reports on the file system as the format left
        // it.
        EXPECT_EQ(lutest::run({c.fsck, "-n", part}), 0);
        std::string label;
        lutest::run({"blkid", "-p", "-o", "value", "-s", "LABEL", part}, &label);
        EXPECT_EQ(label, c.label);
        // Cleared by the overwrite.
        std::string middle(1u << 20, '?');
        FILE* in = std::fopen(loop.device().c_str(), "rb");
        ASSERT_TRUE(in);
        std::fseek(in, 32l << 20, SEEK_SET);
        EXPECT_EQ(std::fread(middle.data(), 1, middle.size(), in), middle.size());
        std::fclose(in);
        // The region held 0xff before the format, so zeros here come from the overwrite;
        // formatting alone does not fill free space.
        EXPECT_TRUE(middle == std::string(1u << 20, '\0'));
        EXPECT_EQ(udisks.deviceCalls().at(0).mode, "rw");
    }
}

TEST(DeviceCommands, AbortDuringTheOverwriteLeavesTheMediumUnformatted)
{
    lutest::TempDir dir;
    std::string image = dir / "card.img";
    lutest::write_file(image, "");
    // The image becomes 1 GiB: a hole of 1 GiB less 1 MiB, then 1 MiB of 0xff appended below. The
    // hole takes next to no room, yet the overwrite still has the full length to write, which
    // leaves time for the abort.
    ASSERT_EQ(::truncate(image.c_str(), (1ll << 30) - (1 << 20)), 0);
    {
        std::string tail(1 << 20, '\xff');
        FILE* out = std::fopen(image.c_str(), "ab");
        ASSERT_TRUE(out);
        ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), out), tail.size());
        std::fclose(out);
    }
    lutest::LoopDevice loop(image, true);
    LUTEST_NEED(loop);
    EngineFixture f(loop.device(), 1ull << 30);
    ASSERT_TRUE(f.engine) << f.error;

    auto card = f.disk(loop.device(), 1);
    ASSERT_TRUE(card);
    f.engine->partitionAndFormat(*card, true, 2, "Card", true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool seen = false;
    // Polls each millisecond until the progress text reports a written block, so the abort falls
    // into the overwrite and not into the checks before it.
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        ProgressStatus st;
        f.engine->progress(st);
        seen = st.status_text.find("Wrote block") != std::string::npos;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Called even if no block was seen in time, so that the command ends soon. The check on seen
    // waits until after the finish and can then print the status.
    f.engine->abort();
    Callbacks::Finished done;
    ASSERT_TRUE(f.callbacks.waitFor(1, done));
    ASSERT_TRUE(seen) << done.status << " " << done.error;
    EXPECT_EQ(done.status, -5);

    std::string type;
    lutest::run({"blkid", "-p", "-o", "value", "-s", "PTTYPE", loop.device()}, &type);
    // An empty answer means blkid found no partition table, so the format step did not follow the
    // aborted overwrite.
    EXPECT_EQ(type, "");
    uint64_t length = 0;
    // The marker at the end is intact, so the overwrite stopped before it reached the last MiB.
    EXPECT_TRUE(tail_of(image, 1 << 20, &length) == std::string(1 << 20, '\xff'));
}

TEST(DeviceCommands, ErrorTextThatIsNotUtf8ReachesTheUserEmpty)
{
    LogCapture log;
    // The byte 0xff cannot occur in UTF-8. The whole text is dropped rather than shortened, and
    // the log line keeps the raw message for whoever looks into it.
    EXPECT_EQ(VH::errorTextForUser("Error: bad \xff byte").str(), "");
    EXPECT_EQ(VH::errorTextForUser("Error: fine").str(), "Error: fine");
    EXPECT_TRUE(log.has("[W] Non-UTF8 error message: Error: bad \xff byte"));
}
