// Idle-sleep holds through a fake login manager, sleep and wake signals, and
// power-source changes from a fake power_supply tree.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "os/notification_center.h"
#include "platform/foundation/power.h"
#include "tests/support/dbus_fixture.h"
#include "tests/support/test_support.h"

namespace {

using OV::PlatformPower;

// The power notices in delivery order, each with its object's text.
struct PowerNotes {
    // Guards seen, which observers fill on whichever thread posts while the test thread waits on
    // cv.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> seen;
    // The observer ids, kept so that the destructor can remove each one.
    std::vector<uint64_t> tokens;
    PowerNotes()
    {
        for (const char* n : {OV::OVPowerWillSleepNotification, OV::OVPowerWillWakeNotification,
                              OV::OVPowerDidWakeNotification, OV::OVPowerSourceDidChangeNotification})
            tokens.push_back(os::NotificationCenter::default_center().add_observer(
                n, nullptr, [this](const os::Notification& note) {
                    // Built before the lock is taken, so the mutex covers only the list. A notice
                    // with an object reads as name, colon, text.
                    std::string s = note.name;
                    if (note.object)
                        s += ":" + *std::static_pointer_cast<std::string>(note.object);
                    std::lock_guard<std::mutex> l(mutex);
                    seen.push_back(s);
                    cv.notify_all();
                }));
    }
    ~PowerNotes()
    {
        // The observers hold this, so they must be gone before the members are destroyed.
        for (uint64_t t : tokens)
            os::NotificationCenter::default_center().remove_observer(t);
        // Waits its turn on the main loop, so a delivery that was already running or queued there
        // has finished before the mutex and the list go away.
        os::RunLoop::main()->post_sync([] {});
    }
    bool waitFor(size_t n)
    {
        // The count covers the object's whole life, so notices that arrived earlier satisfy it at
        // once. False means that five seconds passed without enough of them.
        std::unique_lock<std::mutex> l(mutex);
        return cv.wait_for(l, std::chrono::seconds(5), [&] { return seen.size() >= n; });
    }
};

TEST(PlatformPower, IdleHoldsThroughTheLoginManager)
{
    lutest::DbusDaemon bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    // Set before PlatformPower is made, so that it finds the private bus and not the machine's
    // own.
    lutest::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    // A session without a screen saver: the display's hold is an idle lock.
    lutest::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    lutest::FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ok()) << logind.error();
    lutest::TempDir dir;
    OV::PowerConfig config;
    config.sysRoot = dir.path();
    config.events = std::make_unique<os::FakeUeventSource>();
    // Made after the bus and the fake login manager, and therefore destroyed before them, while
    // both still answer.
    PlatformPower power(std::move(config));

    OV::PowerToken token = power.preventSystemIdleSleep("");
    ASSERT_TRUE(token);
    OV::PowerToken display = power.preventDisplaySleep("Recovering");
    // Waits for both locks to reach the fake, since the list is read by index just below.
    ASSERT_TRUE(logind.waitForInhibitors(2, 5000));
    auto locks = logind.inhibitors();
    std::string me = program_invocation_short_name;
    EXPECT_EQ(locks[0].what, "idle");
    EXPECT_EQ(locks[0].who, me);
    EXPECT_EQ(locks[0].why, me) << "an empty reason is the program's name";
    // A block lock holds until it is released; logind's other mode, delay, would only put things
    // off for a short time.
    EXPECT_EQ(locks[0].mode, "block");
    EXPECT_EQ(locks[1].why, "Recovering");

    // Releases the first lock only. The second must stay held, so the two cannot share one lock
    // behind a counter.
    power.allowSleep(token);
    EXPECT_TRUE(logind.waitReleased(0, 5000));
    EXPECT_TRUE(logind.held(1)) << "each hold is its own";
    // A null token is accepted and must leave the other hold alone.
    power.allowSleep(nullptr);
    power.allowSleep(display);
    EXPECT_TRUE(logind.waitReleased(1, 5000));
}

// The session's screen saver (org.freedesktop.ScreenSaver): Inhibit hands
// out cookies, UnInhibit takes them back.
class FakeScreenSaver : public lutest::BusService {
public:
    // One call as it was received. For Inhibit the cookie is the one handed out, for UnInhibit the
    // one given back, so the two can be compared directly.
    struct Call {
        std::string method, who, why;
        uint32_t cookie = 0;
    };
    explicit FakeScreenSaver(const std::string& address) : BusService(address)
    {
        // Static because sd-bus keeps a pointer to the table and does not copy it. Inhibit takes
        // two strings and returns an unsigned 32-bit cookie; UnInhibit takes that cookie and
        // returns nothing.
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Inhibit", "ss", "u", &FakeScreenSaver::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("UnInhibit", "u", "", &FakeScreenSaver::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        addObject("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", vtable, this);
        requestName("org.freedesktop.ScreenSaver");
        // Comes last, after the object and the name are set up, so that serving begins with both
        // in place.
        start();
    }
    // Stops here and not in the base class, because the mutex and the call list are gone by the
    // time the base destructor runs, and a late call would still use them.
    ~FakeScreenSaver() override { stop(); }
    std::vector<Call> calls()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return calls_;
    }
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, std::chrono::seconds(5), [&] { return calls_.size() >= n; });
    }

private:
    // Serves both methods and tells them apart by the member name. The userdata is the object
    // passed to addObject.
    static int onCall(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<FakeScreenSaver*>(userdata);
        Call call;
        call.method = sd_bus_message_get_member(m);
        if (call.method == "Inhibit") {
            const char *who, *why;
            if (sd_bus_message_read(m, "ss", &who, &why) < 0)
                return -EINVAL;
            // The strings read from a message belong to it and last only as long as it does, so
            // they are copied.
            call.who = who;
            call.why = why;
        } else if (sd_bus_message_read(m, "u", &call.cookie) < 0) {
            // A negative errno makes sd-bus answer the caller with an error; a call that cannot be
            // read is not recorded.
            return -EINVAL;
        }
        uint32_t cookie;
        {
            std::lock_guard<std::mutex> l(self->mutex_);
            // Counted up on both methods, but only Inhibit sends the number out. The first Inhibit
            // gets 41, because next_ starts at 40.
            cookie = ++self->next_;
            if (call.method == "Inhibit")
                call.cookie = cookie;
            self->calls_.push_back(call);
        }
        // The call is recorded and announced before the reply goes out, so a waiting test may see
        // it slightly earlier than the caller gets its answer.
        self->cv_.notify_all();
        return call.method == "Inhibit" ? sd_bus_reply_method_return(m, "u", cookie)
                                        : sd_bus_reply_method_return(m, "");
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
    uint32_t next_ = 40;
};

// The display's hold is the session screen saver's where there is one; the
// system's idle hold stays logind's.
TEST(PlatformPower, DisplayHoldThroughTheSessionScreenSaver)
{
    // Two separate buses, so a request sent to the wrong one finds no service there and cannot
    // pass by accident.
    lutest::DbusDaemon system, session;
    ASSERT_TRUE(system.ok()) << system.error();
    ASSERT_TRUE(session.ok()) << session.error();
    lutest::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", system.address());
    lutest::ScopedEnv user("DBUS_SESSION_BUS_ADDRESS", session.address());
    lutest::FakeLogind logind(system.address());
    ASSERT_TRUE(logind.ok()) << logind.error();
    FakeScreenSaver screen(session.address());
    ASSERT_TRUE(screen.ok()) << screen.error();
    lutest::TempDir dir;
    OV::PowerConfig config;
    config.sysRoot = dir.path();
    config.events = std::make_unique<os::FakeUeventSource>();
    PlatformPower power(std::move(config));

    OV::PowerToken display = power.preventDisplaySleep("");
    ASSERT_TRUE(display);
    EXPECT_TRUE(display->held());
    ASSERT_TRUE(screen.waitFor(1));
    auto calls = screen.calls();
    std::string me = program_invocation_short_name;
    EXPECT_EQ(calls[0].method, "Inhibit");
    EXPECT_EQ(calls[0].who, me);
    EXPECT_EQ(calls[0].why, me);
    OV::PowerToken idle = power.preventSystemIdleSleep("Scanning");
    ASSERT_TRUE(logind.waitForInhibitors(1, 5000));
    // The display's hold was taken first, so a copy of it at logind would make this two.
    EXPECT_EQ(logind.inhibitors().size(), 1u) << "only the system's hold is logind's";

    power.allowSleep(display);
    EXPECT_FALSE(display->held());
    // Two calls in all, the Inhibit from before and the UnInhibit that the release just sent.
    ASSERT_TRUE(screen.waitFor(2));
    calls = screen.calls();
    EXPECT_EQ(calls[1].method, "UnInhibit");
    // The release has to hand back the very cookie it was given, since the screen saver knows the
    // hold by nothing else.
    EXPECT_EQ(calls[1].cookie, calls[0].cookie);
    power.allowSleep(idle);
}

TEST(PlatformPower, SleepAndWakeSignals)
{
    lutest::DbusDaemon bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    lutest::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    lutest::FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ok()) << logind.error();
    lutest::TempDir dir;
    OV::PowerConfig config;
    config.sysRoot = dir.path();
    config.events = std::make_unique<os::FakeUeventSource>();
    // Made before PlatformPower, so no notice can come too early to be seen, and destroyed after
    // it.
    PowerNotes notes;
    PlatformPower power(std::move(config));
    // A D-Bus signal sent before anyone subscribes is lost, so the test goes on only once the
    // watch is in place.
    ASSERT_TRUE(power.watchingSleep());

    logind.prepareForSleep(true);
    ASSERT_TRUE(notes.waitFor(1));
    logind.prepareForSleep(false);
    // Three in all: one for going to sleep, and two for the single wake signal, first will wake
    // and then did wake.
    ASSERT_TRUE(notes.waitFor(3));
    EXPECT_EQ(notes.seen, (std::vector<std::string>{OV::OVPowerWillSleepNotification, OV::OVPowerWillWakeNotification,
                                                    OV::OVPowerDidWakeNotification}));
}

TEST(PlatformPower, PowerSourceChanges)
{
    lutest::TempDir dir;
    // Writes only the files it is given and leaves the others as they are, so a later call can
    // change one value and keep the type written earlier.
    auto supply = [&](const std::string& name, const std::map<std::string, std::string>& files) {
        std::filesystem::create_directories(dir / ("class/power_supply/" + name));
        for (auto& [f, v] : files)
            lutest::write_file(dir / ("class/power_supply/" + name + "/" + f), v + "\n");
    };
    // The battery and the offline mains are written before PlatformPower is made, so its first
    // reading already finds the machine on battery.
    supply("BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"present", "1"}, {"scope", "System"}});
    supply("AC", {{"type", "Mains"}, {"online", "0"}});
    OV::PowerConfig config;
    config.sysRoot = dir.path();
    auto events = std::make_unique<os::FakeUeventSource>();
    // Kept because ownership moves into the config and on into PlatformPower. The pointer is good
    // only while power lives.
    os::FakeUeventSource* source = events.get();
    config.events = std::move(events);
    PowerNotes notes;
    PlatformPower power(std::move(config));
    EXPECT_TRUE(power.machineHasBattery());
    EXPECT_TRUE(power.isMachineOnBatteryPower());

    os::Uevent e;
    e.action = "change";
    e.subsystem = "power_supply";
    e.name = "AC";
    // Nothing in the tree has changed yet, and still this event brings a notice that names the
    // battery as the source.
    source->push(e);
    ASSERT_TRUE(notes.waitFor(1));
    // The files change before the event is pushed, because the event carries no values and only
    // leads to a new reading of the tree. The other order could report the old state.
    supply("AC", {{"online", "1"}});
    supply("BAT0", {{"status", "Charging"}});
    // The same event again; the different notice comes entirely from what the tree now says.
    source->push(e);
    ASSERT_TRUE(notes.waitFor(2));
    std::string change = OV::OVPowerSourceDidChangeNotification;
    EXPECT_EQ(notes.seen, (std::vector<std::string>{change + ":OVPowerSourceBattery", change + ":OVPowerSourceAC"}));
    EXPECT_FALSE(power.isMachineOnBatteryPower());
}

}  // namespace
