/*
 * Holds off idle sleep on request and reports sleep, wake and power-source changes. Each
 * PlatformPower runs one thread whose run loop watches the system bus and the power-supply events;
 * what it learns is posted to the main run loop, so observers do not run on that thread. The
 * constructor returns only once the watches are set up, and the destructor stops the loop and
 * joins the thread. Holds are independent of that thread: each is a token that owns a descriptor
 * or a screen-saver hold.
 */
#include "platform/foundation/power.h"

#include <condition_variable>
#include <cstdio>
#include <errno.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "os/idle_inhibit.h"
#include "os/notification_center.h"
#include "os/power_supply.h"

namespace orvane {

const char* const OVPowerWillSleepNotification = "OVPowerWillSleepNotification";
const char* const OVPowerWillWakeNotification = "OVPowerWillWakeNotification";
const char* const OVPowerDidWakeNotification = "OVPowerDidWakeNotification";
const char* const OVPowerSourceDidChangeNotification = "OVPowerSourceDidChangeNotification";
const char* const OVPowerSourceBattery = "OVPowerSourceBattery";
const char* const OVPowerSourceAC = "OVPowerSourceAC";

namespace {

void postOnMain(const char* name, std::shared_ptr<void> object = nullptr)
{
    // The closure shares ownership of object until the notice is delivered. It keeps name as a
    // bare pointer, so pass only strings that live as long as the program.
    os::RunLoop::main()->post([name, object] { os::NotificationCenter::default_center().post(name, object); });
}

// logind's PrepareForSleep: true before the machine sleeps, false after it woke.
int onPrepareForSleep(sd_bus_message* m, void*, sd_bus_error*)
{
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0)
        return 0;
    if (sleeping) {
        postOnMain(OVPowerWillSleepNotification);
    } else {
        // The one signal after waking stands for both wake notices.
        postOnMain(OVPowerWillWakeNotification);
        postOnMain(OVPowerDidWakeNotification);
    }
    return 0;
}

}  // namespace

PowerAssertion::~PowerAssertion() { release(); }

bool PowerAssertion::held() const
{
    // Tokens are shared, so another thread may be in release at this moment.
    std::lock_guard<std::mutex> l(mutex_);
    return fd_ >= 0 || screen_;
}

void PowerAssertion::release()
{
    std::lock_guard<std::mutex> l(mutex_);
    // Closing the descriptor is what gives the lock back to logind. Both members are then cleared,
    // so a second release, such as the destructor's after allowSleep, does nothing.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    screen_.reset();
}

PlatformPower& PlatformPower::power()
{
    // This object is not deleted, so its thread is not stopped or joined at exit.
    static PlatformPower* shared = new PlatformPower();
    return *shared;
}

PlatformPower::PlatformPower(PowerConfig config) : config_(std::move(config))
{
    // This must be settled before the thread starts, since the thread reads config_.
    if (!config_.events)
        config_.events = os::open_uevent_source({"power_supply"});
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&] {
        pthread_setname_np(pthread_self(), "ov.power");
        // Set before ready, so the destructor can rely on it.
        loop_ = os::RunLoop::current();
        sd_bus* bus = nullptr;
        // Only the login manager speaks for the machine's sleep.
        if (sd_bus_open_system(&bus) >= 0 &&
            sd_bus_add_match(bus, nullptr,
                             "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
                             "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'",
                             onPrepareForSleep, nullptr) >= 0) {
            // If the bus or the match fails, this stays false and power-source changes are still
            // followed.
            watchingSleep_ = true;
            loop_->watch(sd_bus_get_fd(bus), POLLIN, [bus](short) {
                // One wake-up can bring several messages, and those already read into the bus
                // object would not make the descriptor readable again, so all are processed now.
                while (sd_bus_process(bus, nullptr) > 0) {
                }
            });
        }
        if (config_.events)
            loop_->watch(config_.events->fd(), POLLIN, [this](short) {
                os::Uevent e;
                bool changed = false;
                // Drains the queue, so a burst of events gives a single notice.
                while (config_.events->receive(e))
                    changed = changed || e.subsystem == "power_supply";
                if (changed)
                    handlePowerSourceChanged();
            });
        {
            // Told under the lock: once the constructor sees ready it
            // returns and its mutex and condition variable are gone, so
            // nothing of them may be touched after the lock is released.
            std::lock_guard<std::mutex> l(m);
            ready = true;
            cv.notify_all();
        }
        loop_->run();
        // Runs after the loop has ended, on the thread that opened the bus; a null bus is
        // accepted.
        sd_bus_flush_close_unref(bus);
    });
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return ready; });
}

PlatformPower::~PlatformPower()
{
    loop_->stop();
    // The watches use config_, so the thread must end before the members are destroyed.
    thread_.join();
}

bool PlatformPower::machineHasBattery() { return os::machine_has_battery(os::read_power_supplies(config_.sysRoot)); }

bool PlatformPower::isMachineOnBatteryPower()
{
    return os::machine_on_battery_power(os::read_power_supplies(config_.sysRoot));
}

void PlatformPower::handlePowerSourceChanged()
{
    // The source is read afresh and not compared with the last one, so successive notices can name
    // the same source.
    postOnMain(OVPowerSourceDidChangeNotification,
               std::make_shared<std::string>(isMachineOnBatteryPower() ? OVPowerSourceBattery : OVPowerSourceAC));
}

// logind's "idle" lock keeps the system awake; it has no separate lock for
// the display.
PowerToken PlatformPower::preventSleep(const std::string& reason)
{
    std::string who = program_invocation_short_name;
    // The descriptor is the lock itself: it holds for as long as the token keeps it open.
    int fd = os::inhibit_idle(who, reason.empty() ? who : reason);
    return fd < 0 ? nullptr : std::make_shared<PowerAssertion>(fd);
}

PowerToken PlatformPower::preventSystemIdleSleep(const std::string& reason, bool) { return preventSleep(reason); }

PowerToken PlatformPower::preventDisplaySleep(const std::string& reason)
{
    std::string who = program_invocation_short_name;
    if (auto screen = os::ScreenSaverInhibit::begin(who, reason.empty() ? who : reason))
        return std::make_shared<PowerAssertion>(std::move(screen));
    return preventSleep(reason);
}

void PlatformPower::allowSleep(const PowerToken& token)
{
    // Copies of a token share one hold, so this ends it for all of them.
    if (token)
        token->release();
}

}  // namespace orvane
