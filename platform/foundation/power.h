#pragma once
// OV::PlatformPower: keeps the machine from idle sleep while the application works
// (each hold is a login-manager inhibitor lock; a hold on the display is the
// session screen saver's, where there is one), and publishes system sleep
// and wake and power-source changes on the default notification centre,
// delivered on the main run loop. Sleep is never delayed or refused.

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "os/idle_inhibit.h"
#include "os/run_loop.h"
#include "os/uevent.h"

namespace orvane {

extern const char* const OVPowerWillSleepNotification;
extern const char* const OVPowerWillWakeNotification;
extern const char* const OVPowerDidWakeNotification;
extern const char* const OVPowerSourceDidChangeNotification;
// The object of a power-source notice (a std::string).
extern const char* const OVPowerSourceBattery;
extern const char* const OVPowerSourceAC;

// One hold on idle sleep: the lock's descriptor, or the screen saver's
// hold; ended by allowSleep (or when the last reference goes).
class PowerAssertion {
public:
    explicit PowerAssertion(int fd) : fd_(fd) {}
    explicit PowerAssertion(std::unique_ptr<os::ScreenSaverInhibit> screen) : fd_(-1), screen_(std::move(screen)) {}
    ~PowerAssertion();
    PowerAssertion(const PowerAssertion&) = delete;
    PowerAssertion& operator=(const PowerAssertion&) = delete;
    bool held() const;
    void release();

private:
    mutable std::mutex mutex_;
    int fd_;
    std::unique_ptr<os::ScreenSaverInhibit> screen_;
};
using PowerToken = std::shared_ptr<PowerAssertion>;

struct PowerConfig {
    std::string sysRoot = "/sys";
    // Power-supply events; null: a monitor of "power_supply".
    std::unique_ptr<os::UeventSource> events;
};

class PlatformPower {
public:
    // The process's one object, made on first use.
    static PlatformPower& power();
    explicit PlatformPower(PowerConfig config = {});
    ~PlatformPower();
    PlatformPower(const PlatformPower&) = delete;
    PlatformPower& operator=(const PlatformPower&) = delete;

    bool machineHasBattery();
    bool isMachineOnBatteryPower();

    // Null when the login manager cannot be reached or refuses. An empty
    // reason is the program's name. The display's hold asks the session's
    // screen saver first, since the idle lock does not stop the screen from
    // blanking; without one it is the idle lock.
    PowerToken preventSystemIdleSleep(const std::string& reason, bool userInitiated = true);
    PowerToken preventDisplaySleep(const std::string& reason);
    // A null token is ignored.
    void allowSleep(const PowerToken& token);

    // Whether the sleep and wake signals are being followed.
    bool watchingSleep() const { return watchingSleep_; }

    void handlePowerSourceChanged();

private:
    void run();
    PowerToken preventSleep(const std::string& reason);

    PowerConfig config_;
    std::thread thread_;
    std::shared_ptr<os::RunLoop> loop_;
    bool watchingSleep_ = false;
};

}  // namespace orvane

namespace OV = orvane;
