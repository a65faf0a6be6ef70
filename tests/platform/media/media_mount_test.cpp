// Mount, unmount, eject, rename and claim requests on a scripted backend:
// the pending rules, the targets, the failure notices and the mount timer.

#include <future>
#include <thread>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fcntl.h>

#include "os/udisks.h"
#include "platform/media/mount_backend_linux.h"
#include "tests/platform/media/controller_fixture.h"
#include "tests/support/fake_udisks.h"
#include "utility/localized_strings.h"

namespace mediatest {
namespace {

using OV::MediaController;
using OV::MountBackend;

// Records every request; answers with the status set for its kind, or
// never when none is set.
struct ScriptedBackend : MountBackend {
    std::mutex mutex;
    std::vector<std::string> calls;  // "unmount sdb 0x1"
    // Keyed by the kind passed to note(). An entry of 0 completes the request with success,
    // another value with that failure, and a missing entry leaves it open, which is how the tests
    // keep a request pending. The lookup happens at the moment of the call, so an answer has to be
    // set before the request it is meant for.
    std::map<std::string, int32_t> answers;

    // Logs the call, then completes it on the caller's own thread if an answer is scripted. The
    // answer is copied out under the lock and done runs after the lock is released: a completion
    // may issue the next request, as an eject follows an unmount, and that would enter note()
    // again and block on the same mutex.
    void note(const std::string& call, const std::string& kind, const Done& done)
    {
        std::optional<int32_t> answer;
        {
            std::lock_guard<std::mutex> l(mutex);
            calls.push_back(call);
            if (answers.count(kind))
                answer = answers[kind];
        }
        if (answer)
            done(*answer);
    }
    bool hasDisk(const std::string& n) override { return n != "sdz"; }
    void mount(const MediaPtr& m, const std::string&, uint64_t o, Done d) override
    {
        // The mount point is left out of the log, so tests on this backend check only the disk and
        // the options, written in decimal.
        note("mount " + m->bsdName() + " " + std::to_string(o), "mount", d);
    }
    void unmount(const MediaPtr& m, uint32_t f, Done d) override
    {
        char hex[16];
        // Flags are logged in upper-case hex without padding, so the expected strings must read
        // "0x80001" and, for no flags, "0x0".
        std::snprintf(hex, sizeof hex, "0x%X", f);
        note("unmount " + m->bsdName() + " " + hex, "unmount", d);
    }
    void eject(const MediaPtr& m, Done d) override { note("eject " + m->bsdName(), "eject", d); }
    void rename(const MediaPtr& m, const std::string& n, Done d) override { note("rename " + m->bsdName() + " " + n, "rename", d); }
    void claim(const MediaPtr& m, Done d) override { note("claim " + m->bsdName(), "claim", d); }
    void unclaim(const MediaPtr& m) override
    {
        std::lock_guard<std::mutex> l(mutex);
        calls.push_back("unclaim " + m->bsdName());
    }
    // Empties the log while reading it, so each check covers just the requests made since the
    // previous taken(). A request the controller refused shows up as a missing entry.
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> l(mutex);
        return std::exchange(calls, {});
    }
};

struct Failures {
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, std::map<std::string, std::any>>> seen;
    uint64_t token;
    Failures()
    {
        // The handler keeps a bare pointer to this object, so the token has to be removed before
        // the members are destroyed. Each notice is stored with its arrival time, which the mount
        // timer test measures.
        token = os::NotificationCenter::default_center().add_observer(
            OV::OVMediaNotificationOpFailure, nullptr, [this](const os::Notification& n) {
                std::lock_guard<std::mutex> l(mutex);
                seen.emplace_back(Clock::now(), n.userInfo);
            });
    }
    ~Failures()
    {
        os::NotificationCenter::default_center().remove_observer(token);
        // After the observer is removed, the main loop is flushed so that a delivery already under
        // way is over before seen and mutex are destroyed.
        flushMain();
    }
    size_t size()
    {
        std::lock_guard<std::mutex> l(mutex);
        return seen.size();
    }
    // Polls for at most 250 x 20 ms, about 5 s, and returns early once n notices are in. More than
    // n also counts as success, so a test that needs an exact number must check size() itself. The
    // mutex must not be held here, since size() takes it.
    bool waitFor(size_t n)
    {
        for (int i = 0; i < 250 && size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return size() >= n;
    }
    // A missing key gives a default value (0 or an empty string) instead of an error, so a
    // comparison with such a value cannot tell "absent" from "present and empty". An index out of
    // range or a wrong T throws.
    template <class T>
    T at(size_t i, const char* key)
    {
        std::lock_guard<std::mutex> l(mutex);
        auto it = seen.at(i).second.find(key);
        return it == seen.at(i).second.end() ? T() : std::any_cast<T>(it->second);
    }
};

class MediaMountTest : public ControllerTest {
protected:
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();

    // A USB card of two partitions, sdb1 mounted.
    void card(Recorder& rec, bool withBackend = true)
    {
        sys->add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
        sys->add_partition("sdb", "sdb1", 1, 8, 17, 2048, 4096);
        sys->add_partition("sdb", "sdb2", 2, 8, 18, 8192, 4096);
        udev(8, 17, "E:ID_FS_TYPE=vfat\nE:ID_FS_USAGE=filesystem\nE:ID_PART_ENTRY_TYPE=0xc\n");
        udev(8, 18, "E:ID_FS_TYPE=vfat\nE:ID_FS_USAGE=filesystem\nE:ID_PART_ENTRY_TYPE=0xc\n");
        std::filesystem::create_directories(dir / "mnt");
        // The device number 8:17 is what ties this mount table line to sdb1, added above with the
        // same numbers; sdb2 (8:18) has no line and so starts unmounted.
        mountinfo("36 25 8:17 / " + (dir / "mnt") + " rw,nosuid,nodev - vfat /dev/sdb1 rw\n");
        if (withBackend)
            config.backend = backend;
        // Short enough to let a test wait for the timer. An unanswered mount therefore stays
        // pending for only about 300 ms, and checks that rely on it must follow the request at
        // once.
        config.mountTimeout = std::chrono::milliseconds(300);
        start(rec);
        ctl->drain();
        // An ASSERT in a helper leaves only the helper, so after a failure here the calling test
        // still goes on.
        ASSERT_TRUE(ctl->mediaWithBSDName("sdb1") && ctl->mediaWithBSDName("sdb1")->isMounted());
    }
};

TEST_F(MediaMountTest, PendingRulesAndUnmountTargets)
{
    Recorder rec(allMediaNotes());
    card(rec);
    MediaPtr sdb = ctl->mediaWithBSDName("sdb"), sdb1 = ctl->mediaWithBSDName("sdb1"),
             sdb2 = ctl->mediaWithBSDName("sdb2");
    ASSERT_TRUE(sdb1->isEjectable());

    // No answers are scripted in this test, so the backend completes nothing and a request stays
    // pending until the test clears it. While sdb2 is pending, a second mount and an unmount are
    // both turned down with 36, and the log shows that neither reached the backend.
    EXPECT_EQ(ctl->mount(sdb2, "", MediaController::MountReadOnly), 0);
    EXPECT_EQ(ctl->mount(sdb2), 36);
    EXPECT_EQ(ctl->unmount(sdb2, false, false), 36);
    EXPECT_EQ(backend->taken(), (std::vector<std::string>{"mount sdb2 1"}));

    // Unmount and eject of a partition is the whole disk's.
    EXPECT_EQ(ctl->unmount(sdb1, false, true), 0);
    // The request made on sdb1 was recorded against sdb, so it is the disk's pending mark that
    // turns this one down.
    EXPECT_EQ(ctl->unmount(sdb1, true, true), 36) << "the disk is pending";
    EXPECT_EQ(backend->taken(), (std::vector<std::string>{"unmount sdb 0x1"}));
    ctl->reportDiskArbFailure("sdb", 2, 16);  // clears the pending unmount
    EXPECT_EQ(ctl->unmount(sdb1, true, true), 0);
    // Compared with the 0x1 of the earlier request, passing true as the second argument adds
    // 0x80000; the 0x1 goes with addressing the whole disk.
    EXPECT_EQ(backend->taken(), (std::vector<std::string>{"unmount sdb 0x80001"}));
    ctl->removePending(sdb);

    // A plain unmount of an idle volume has nothing to do.
    ctl->removePending(sdb2);
    // sdb2 was never mounted, as its mount got no answer. The 22 comes from the controller itself:
    // the log below holds only the request for sdb1, sent to the partition with no flags because
    // no eject was asked for.
    EXPECT_EQ(ctl->unmount(sdb2, false, false), 22);
    EXPECT_EQ(ctl->unmount(ctl->mediaWithBSDName("sdb1"), false, false), 0);
    EXPECT_EQ(backend->taken(), (std::vector<std::string>{"unmount sdb1 0x0"}));
}

// A whole disk's unmount takes its partitions with it: the backend is
// asked for the whole disk, so the partitions it marks unmounted are.
TEST_F(MediaMountTest, WholeDiskUnmountTakesItsPartitions)
{
    Recorder rec(allMediaNotes());
    backend->answers = {{"unmount", 0}};
    card(rec);
    ASSERT_EQ(ctl->unmount(ctl->mediaWithBSDName("sdb"), false, false), 0);
    // The backend was given only the name sdb, yet the notice is awaited for sdb1: one answer for
    // the disk has to reach the mounted partition.
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationUnmounted, "sdb1"));
    EXPECT_EQ(backend->taken(), (std::vector<std::string>{"unmount sdb 0x1"}));
}

// A mount table that cannot be read says nothing of what is mounted: both
// backends answer failure, nothing is unmounted through the service, and the
// volume stays marked mounted.
TEST_F(MediaMountTest, BackendsFailWhenTheMountTableCannotBeRead)
{
    lutest::DbusDaemon bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    // Set before the fake service and the backend are made, so that both use the private bus and
    // not the machine's own. The objects are destroyed in reverse order, the daemon last.
    lutest::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    lutest::FakeUdisks udisks(bus.address());
    ASSERT_TRUE(udisks.ok()) << udisks.error();
    Recorder rec(allMediaNotes());
    // The controller gets no backend, because the backends under test are called directly below.
    // It still reads its own mount table, which is why sdb1 counts as mounted.
    card(rec, false);
    const os::SystemRoots roots{dir / "sys", dir / "dev", dir / "udev"};
    std::vector<std::pair<std::string, std::shared_ptr<MountBackend>>> backends{
        {"udisks", std::make_shared<OV::UdisksMountBackend>(roots, dir / "no-mountinfo")}};
    // The root backend knows a disk by its node; made only as root.
    if (geteuid() == 0 && ::mknod((dir / "dev/sdb1").c_str(), S_IFBLK | 0600, makedev(8, 17)) == 0)
        backends.emplace_back("root", std::make_shared<OV::RootMountBackend>(roots, dir / "no-mountinfo",
                                                                             dir / "media", "/usr/bin", dir / "utab"));
    else
        std::printf("[  SKIPPED ] the root backend: device nodes need root\n");
    MediaPtr sdb1 = ctl->mediaWithBSDName("sdb1");
    for (auto& [name, b] : backends) {
        SCOPED_TRACE(name);
        std::promise<int32_t> answer;
        b->unmount(sdb1, MountBackend::UnmountWhole, [&answer](int32_t status) { answer.set_value(status); });
        // Taking the future after the request is fine even if the backend has already answered,
        // since the promise keeps the value until it is fetched.
        std::future<int32_t> got = answer.get_future();
        ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_NE(got.get(), 0);
    }
    // An empty call list shows that the failure came from the unreadable table, before anything
    // was sent to the service.
    EXPECT_TRUE(udisks.calls().empty());
    EXPECT_TRUE(sdb1->isMounted());
}

// A successful unmount and eject: the volume is marked unmounted, then the disk ejected.
TEST_F(MediaMountTest, UnmountThenEject)
{
    Recorder rec(allMediaNotes());
    Recorder will({OV::OVMediaNotificationApplicationWillUnmount});
    backend->answers = {{"unmount", 0}, {"eject", 0}};
    card(rec);
    MediaPtr sdb1 = ctl->mediaWithBSDName("sdb1");
    EXPECT_EQ(ctl->unmount(sdb1, false, true), 0);
    // Read without waiting, so the notice must have been delivered by the time unmount() returns.
    // It names sdb, the disk, although the request was made on sdb1.
    EXPECT_EQ(will.count(OV::OVMediaNotificationApplicationWillUnmount, "sdb"), 1) << "awaited before the request";
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationUnmounted, "sdb1"));
    // The notice for sdb1 can be seen before the eject is sent; draining the controller first
    // makes the log complete.
    ctl->drain();
    EXPECT_EQ(backend->taken(), (std::vector<std::string>{"unmount sdb 0x1", "eject sdb"}));
}

TEST_F(MediaMountTest, WithoutBackend)
{
    Recorder rec(allMediaNotes());
    Recorder claims({OV::OVMediaNotificationClaimRequestDidComplete});
    card(rec, false);
    MediaPtr sdb1 = ctl->mediaWithBSDName("sdb1");
    // Without a backend, mount and unmount are refused with 45 at the call itself, and a rename
    // returns false. A claim differs: it still completes and marks the medium as claimed.
    EXPECT_EQ(ctl->mount(sdb1), 45);
    EXPECT_EQ(ctl->unmount(sdb1, false, false), 45);
    EXPECT_EQ(ctl->mount(sdb1), 45) << "a refused request leaves nothing pending";
    EXPECT_FALSE(sdb1->changeVolumeName("NEW"));
    ctl->claimMedia(sdb1);
    ASSERT_TRUE(claims.waitFor(OV::OVMediaNotificationClaimRequestDidComplete, "sdb1"));
    EXPECT_TRUE(sdb1->claimedByApplication());
    ctl->releaseClaimOnMedia(sdb1);
    // Checked without a wait: the release has taken effect when the call returns.
    EXPECT_FALSE(sdb1->claimedByApplication());
}

TEST_F(MediaMountTest, FailureTexts)
{
    // Statuses are written unsigned because values such as 0xF8DA0002 do not fit in int32_t; the
    // cast below turns them into the negative numbers the controller takes. In the rows 0xC000 | n
    // the low part picks the text: 16 gives "Device is busy", 1 gives "Operation not permitted",
    // and 23 falls back to "Unknown Error".
    struct Row {
        uint32_t status;
        const char* text;
    } rows[] = {{0xF8DA0002, "Device is busy"}, {0xC000 | 16, "Device is busy"}, {0xC000 | 23, "Unknown Error"},
                {0xF8DA0009, "Not authorized"}, {0xF8DA000C, "Unsupported request"}, {0xC000 | 1, "Operation not permitted"},
                {60, "Device not ready"},       {0xF8DA0010, "Device is busy"},    {0xF8DA0020, "Unknown Error"}};
    for (const Row& r : rows)
        EXPECT_EQ(MediaController::diskArbErrorString(static_cast<int32_t>(r.status)), r.text) << std::hex << r.status;
    EXPECT_EQ(MediaController::diskArbErrorString(0), "");

    // Failure and SMART texts go through the translation table.
    auto& table = OV::localized_string_table();
    table["Device is busy"] = "Gerät belegt";
    table["Test aborted."] = "Test abgebrochen.";
    table["Warning Status"] = "Warnung";
    EXPECT_EQ(MediaController::diskArbErrorString(static_cast<int32_t>(0xF8DA0002)), "Gerät belegt");
    auto smart = MediaController::SMARTStatusDescription(2);
    EXPECT_EQ(std::any_cast<std::string>(smart["OVMediaKeySMARTStatusDescription"]), "Test abgebrochen.");
    EXPECT_EQ(std::any_cast<std::string>(smart["OVMediaKeySMARTStatusSeverityDescription"]), "Warnung");
    for (const char* key : {"Device is busy", "Test aborted.", "Warning Status"})
        table.erase(key);
}

// An unanswered mount fails once, with the mount's texts; the timer of a
// finished mount does not fail the next one.
TEST_F(MediaMountTest, MountTimerBelongsToItsRequest)
{
    Recorder rec(allMediaNotes());
    card(rec);
    Failures failures;
    MediaPtr sdb2 = ctl->mediaWithBSDName("sdb2");
    // The first mount fails at once, long before its 300 ms are up, so its timer could still be
    // running when the second mount starts.
    backend->answers = {{"mount", static_cast<int32_t>(0xF8DA0002)}};
    EXPECT_EQ(ctl->mount(sdb2), 0);
    ASSERT_TRUE(failures.waitFor(1));
    EXPECT_EQ(failures.at<std::string>(0, "OVMediaKeyOpFailureErrorString"), "Device is busy");
    backend->answers.clear();
    // Sets the two timers apart. If the first one hit the second mount, the failure would come
    // about 200 ms after the second request instead of 300 ms, and the check for at least 290 ms
    // would catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Taken before the request, so the measured time cannot come out shorter than the timer's own
    // wait.
    Clock::time_point second = Clock::now();
    EXPECT_EQ(ctl->mount(sdb2), 0);
    ASSERT_TRUE(failures.waitFor(2));
    // Long enough for a stray timer to fire as well; the exact count of 2 then proves that the
    // unanswered mount failed only once.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    flushMain();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_GE(failures.seen[1].first - second, std::chrono::milliseconds(290));
    EXPECT_EQ(failures.at<int32_t>(1, "OVMediaKeyOpFailureError"), 60);
    EXPECT_EQ(failures.at<std::string>(1, "OVMediaKeyOpFailureErrorString"), "Device not ready");
    EXPECT_EQ(failures.at<std::string>(1, "OVMediaKeyOpFailureID"), "OVMediaNotificationMounted");
    EXPECT_EQ(failures.at<std::string>(1, "OVMediaKeyOpFailureMsgString"),
              "Please verify the drive, it may need to be repaired.");
    EXPECT_EQ(failures.at<std::string>(1, "OVMediaKeyOpFailureBSDName"), "sdb2");
    EXPECT_EQ(ctl->mount(sdb2), 0) << "the failure cleared the pending mount";
}

// A user's requests go to the desktop's disk service with the medium's
// object; its errors become the controller's statuses.
TEST_F(MediaMountTest, UdisksBackendOnPrivateBus)
{
    lutest::DbusDaemon bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    lutest::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    lutest::FakeUdisks udisks(bus.address());
    ASSERT_TRUE(udisks.ok()) << udisks.error();
    EXPECT_TRUE(os::udisks_available());

    Recorder rec(allMediaNotes());
    Recorder claims({OV::OVMediaNotificationClaimRequestDidComplete});
    // Stored before card(), which is told not to put the scripted backend in its place.
    config.backend = std::make_shared<OV::UdisksMountBackend>(os::SystemRoots{dir / "sys", dir / "dev", dir / "udev"},
                                                              dir / "mountinfo");
    card(rec, false);
    Failures failures;
    MediaPtr sdb1 = ctl->mediaWithBSDName("sdb1"), sdb2 = ctl->mediaWithBSDName("sdb2");
    const std::string objects = "/org/freedesktop/UDisks2/block_devices/";

    ASSERT_EQ(ctl->mount(sdb2, "", MediaController::MountReadOnly), 0);
    ASSERT_EQ(ctl->unmount(sdb1, true, false), 0);
    ctl->claimMedia(sdb1);
    ASSERT_TRUE(claims.waitFor(OV::OVMediaNotificationClaimRequestDidComplete, "sdb1"));
    EXPECT_TRUE(sdb1->claimedByApplication());
    ctl->releaseClaimOnMedia(sdb1);
    // Dropped by hand so that the next requests on these media are not refused as pending.
    ctl->removePending(sdb1);
    ctl->removePending(sdb2);
    // The fake service's successful Unmount changes no mount table, so reading the table again
    // marks sdb1 as mounted and gives the next unmount something to do.
    auto remount = [this] {  // the mount table still lists sdb1
        ctl->enqueue([this] { ctl->updateMountStatus(); });
        ctl->drain();
    };
    remount();
    ASSERT_EQ(ctl->unmount(sdb1, false, true), 0);  // the card's volumes, then its drive
    for (int i = 0; i < 250 && udisks.calls().size() < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<lutest::FakeUdisks::Call> calls = udisks.calls();
    // Exactly five calls: the release of the claim sends none, and the whole-disk unmount sends
    // one Unmount only, since sdb2 is not in the mount table. The Eject goes to the drive object,
    // not to a block device.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].method, "Mount");
    EXPECT_EQ(calls[0].object, objects + "sdb2");
    EXPECT_EQ(calls[0].text, "ro");
    EXPECT_EQ(calls[1].method, "Unmount");
    EXPECT_EQ(calls[1].object, objects + "sdb1");
    EXPECT_EQ(calls[2].method, "OpenDevice");
    EXPECT_EQ(calls[2].object, objects + "sdb1");
    EXPECT_EQ(calls[2].flags & O_EXCL, O_EXCL);
    EXPECT_EQ(calls[3].method, "Unmount");
    EXPECT_EQ(calls[3].object, objects + "sdb1");
    EXPECT_EQ(calls[4].method, "Eject");
    EXPECT_EQ(calls[4].object, "/org/freedesktop/UDisks2/drives/sdb");
    for (const auto& c : calls) {
        // This covers calls[1] too, which came from an unmount with the force argument set: the
        // service is not asked to force it.
        EXPECT_EQ(std::count(c.optionKeys.begin(), c.optionKeys.end(), "force"), 0) << c.method;
        EXPECT_EQ(std::count(c.optionKeys.begin(), c.optionKeys.end(), "auth.no_user_interaction"), 1) << c.method;
    }

    udisks.failWith("org.freedesktop.UDisks2.Error.DeviceBusy", "target is busy");
    ctl->removePending(ctl->mediaWithBSDName("sdb"));
    remount();
    ASSERT_EQ(ctl->unmount(sdb1, false, false), 0);
    ASSERT_TRUE(failures.waitFor(1));
    EXPECT_EQ(failures.at<std::string>(0, "OVMediaKeyOpFailureErrorString"), "Device is busy");
    EXPECT_EQ(failures.at<std::string>(0, "OVMediaKeyOpFailureID"), "OVMediaNotificationUnmounted");

    // Errors arrive as "name: message", and the name decides the status. The general Failed error
    // and a D-Bus timeout both end as 0xF8DA0001.
    struct Row {
        const char* error;
        uint32_t status;
    } rows[] = {{"org.freedesktop.UDisks2.Error.DeviceBusy: x", 0xF8DA0002},
                {"org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain: x", 0xF8DA0009},
                {"org.freedesktop.UDisks2.Error.NotSupported: x", 0xF8DA000C},
                {"org.freedesktop.UDisks2.Error.Failed: x", 0xF8DA0001},
                {"org.freedesktop.DBus.Error.NoReply: x", 0xF8DA0001}};
    for (const Row& r : rows)
        EXPECT_EQ(static_cast<uint32_t>(OV::UdisksMountBackend::statusForError(r.error)), r.status) << r.error;
}

// Through the disk service a folder of the caller's cannot be had: the
// request fails rather than mounting elsewhere. Hidden asks for the
// desktop's mark, dropped (the volume mounted shown) where the service's
// allow list refuses it.
TEST_F(MediaMountTest, UdisksMountPointAndHiddenMark)
{
    lutest::DbusDaemon bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    lutest::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    lutest::FakeUdisks udisks(bus.address());
    ASSERT_TRUE(udisks.ok()) << udisks.error();
    Recorder rec(allMediaNotes());
    config.backend = std::make_shared<OV::UdisksMountBackend>(os::SystemRoots{dir / "sys", dir / "dev", dir / "udev"},
                                                              dir / "mountinfo");
    card(rec, false);
    Failures failures;
    MediaPtr sdb2 = ctl->mediaWithBSDName("sdb2");
    // Returns whatever has arrived after about 5 s at most, so the caller has to check the size
    // before indexing.
    auto waitCalls = [&](size_t n) {
        for (int i = 0; i < 250 && udisks.calls().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return udisks.calls();
    };

    // The request itself is accepted with 0; the refusal comes later, as a failure notice, which
    // also ends the pending mount so that the next one can start.
    ASSERT_EQ(ctl->mount(sdb2, dir / "mine", 0), 0);
    ASSERT_TRUE(failures.waitFor(1));
    EXPECT_EQ(failures.at<std::string>(0, "OVMediaKeyOpFailureID"), "OVMediaNotificationMounted");
    EXPECT_EQ(failures.at<std::string>(0, "OVMediaKeyOpFailureErrorString"), "Unsupported request");
    EXPECT_TRUE(udisks.calls().empty()) << "nothing is mounted elsewhere";

    ASSERT_EQ(ctl->mount(sdb2, "", MediaController::MountHidden | MediaController::MountReadOnly), 0);
    // Both calls stem from the single mount above: the first is refused because of the mark, the
    // second repeats it with the other options kept.
    std::vector<lutest::FakeUdisks::Call> calls = waitCalls(2);
    ctl->removePending(sdb2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].text, "ro,x-gvfs-hide");
    EXPECT_EQ(calls[1].text, "ro") << "refused, the mark is dropped";

    udisks.allowMountOption("x-gvfs-hide");
    ASSERT_EQ(ctl->mount(sdb2, "", MediaController::MountHidden), 0);
    calls = waitCalls(3);
    ctl->removePending(sdb2);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].method, "Mount");
    EXPECT_EQ(calls[2].text, "x-gvfs-hide");
}

}  // namespace
}  // namespace mediatest
