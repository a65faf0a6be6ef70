#pragma once
// A real media controller over a fake machine: a fake sysfs tree and udev
// database, a mount-table file, device events handed in by the test, and a
// recorder of the notifications delivered on the main loop.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "os/notification_center.h"
#include "platform/media/media_controller.h"
#include "tests/platform/media/media_fixture.h"

namespace mediatest {

using Clock = std::chrono::steady_clock;

// How long the first pass over the real machine, or a device event's
// reading of it again, may take: a disk of the machine that does not answer
// (another program's card that stopped) costs two rounds of the identity
// limit (5 s) and the kill wait (2 s).
constexpr std::chrono::seconds kRealMachineDiscovery{20};

// Every notification of the given names, with the BSD name of its medium
// (or the text object's value) and when it was delivered.
class Recorder {
public:
    struct Item {
        std::string name;
        std::string bsdName;
        Clock::time_point at;
    };

    explicit Recorder(std::vector<std::string> names)
    {
        for (const std::string& n : names)
            tokens_.push_back(os::NotificationCenter::default_center().add_observer(
                n, nullptr, [this](const os::Notification& note) { record(note); }));
    }
    ~Recorder()
    {
        for (uint64_t t : tokens_)
            os::NotificationCenter::default_center().remove_observer(t);
        flushMain();
    }

    void record(const os::Notification& note)
    {
        std::string who;
        if (note.name == OV::OVMediaNotificationCreationFailed)
            who = *std::static_pointer_cast<std::string>(note.object);
        else if (note.name != OV::OVMediaNotificationInitialDiscoveryCompleted && note.object)
            who = std::static_pointer_cast<Media>(note.object)->bsdName();
        std::lock_guard<std::mutex> l(mutex_);
        items_.push_back({note.name, who, Clock::now()});
        cv_.notify_all();
    }
    std::vector<Item> items()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return items_;
    }
    int count(const std::string& name, const std::string& who = "*")
    {
        std::lock_guard<std::mutex> l(mutex_);
        int n = 0;
        for (const Item& i : items_)
            n += i.name == name && (who == "*" || i.bsdName == who);
        return n;
    }
    // Waits (5 s at most, or within) until name was seen n times for who.
    bool waitFor(const std::string& name, const std::string& who = "*", int n = 1,
                 std::chrono::seconds within = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, within, [&] {
            int k = 0;
            for (const Item& i : items_)
                k += i.name == name && (who == "*" || i.bsdName == who);
            return k >= n;
        });
    }
    void clear()
    {
        std::lock_guard<std::mutex> l(mutex_);
        items_.clear();
    }

private:
    std::vector<uint64_t> tokens_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Item> items_;
};

inline const std::vector<std::string>& allMediaNotes()
{
    static const std::vector<std::string> names = {
        OV::OVMediaNotificationAppeared,   OV::OVMediaNotificationDisappeared,
        OV::OVMediaNotificationUpdatedInfo, OV::OVMediaNotificationMounted,
        OV::OVMediaNotificationUnmounted,  OV::OVMediaNotificationCreationFailed,
        OV::OVMediaNotificationInitialDiscoveryCompleted, OV::OVMediaNotificationRenamed};
    return names;
}

class ControllerTest : public ::testing::Test {
protected:
    lutest::TempDir dir;
    std::unique_ptr<lutest::FakeSysfs> sys;
    os::FakeUeventSource* events = nullptr;
    std::shared_ptr<OV::MediaController> ctl;
    OV::MediaControllerConfig config;

    void SetUp() override
    {
        sys = std::make_unique<lutest::FakeSysfs>(dir / "sys");
        config.env.roots.sys = dir / "sys";
        config.env.roots.dev = dir / "dev";
        config.env.roots.udev = dir / "udev";
        config.env.mountinfo = dir / "mountinfo";
        config.env.utab = dir / "utab";
        config.env.procStat = dir / "stat";
        config.env.efivars = dir / "efivars";
        config.env.smartctl = dir / "smartctl";
        config.env.home = dir / "home";
        config.env.bundlePath = probeFolder();
        // The fake tree's loops are no kernel's: the real /dev/loopN of the
        // same number would answer for another file.
        config.env.loopBacking = [](const std::string&, os::LoopBacking*) { return false; };
        config.cmdline = dir / "cmdline";
        config.pollReaders = false;
        std::filesystem::create_directories(dir / "udev/data");
        std::filesystem::create_directories(dir / "dev");
        lutest::write_file(dir / "mountinfo", "");
        lutest::write_file(dir / "cmdline", "quiet\n");
    }
    void TearDown() override
    {
        if (ctl)
            ctl->shutdown();
        flushMain();
        OV::setMediaController(nullptr);
    }

    // Starts the controller and waits for its first pass.
    void start(Recorder& rec)
    {
        auto source = std::make_unique<os::FakeUeventSource>();
        events = source.get();
        config.events = std::move(source);
        ctl = OV::MediaController::create(std::move(config));
        ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationInitialDiscoveryCompleted));
    }
    void udev(unsigned major, unsigned minor, const std::string& lines)
    {
        // As udev does: a whole new file put in place, so a reader running
        // meanwhile never sees it half written.
        const std::string path = dir / ("udev/data/b" + std::to_string(major) + ":" + std::to_string(minor));
        lutest::write_file(path + ".tmp", lines);
        std::filesystem::rename(path + ".tmp", path);
    }
    void event(const std::string& action, const std::string& name, const std::string& devtype = "disk")
    {
        os::Uevent e;
        e.action = action;
        e.subsystem = "block";
        e.devtype = devtype;
        e.name = name;
        events->push(e);
    }
    // Takes a partition out of the tree, as the kernel does when the card goes.
    void dropPartition(const std::string& name)
    {
        std::filesystem::remove_all(sys->device_dir(name));
        std::filesystem::remove(dir / ("sys/class/block/" + name));
    }
    void mountinfo(const std::string& lines) { lutest::write_file(dir / "mountinfo", lines); }
};

}  // namespace mediatest
