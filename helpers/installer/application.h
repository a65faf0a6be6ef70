#pragma once
// A program without windows that lives like an application: a launch
// sequence with the usual notifications, command-line options, the main run
// loop until it is told to terminate, Unix signal observers delivered on the
// run loop, application-support folders, an optional log file and the
// machine's system information.

#include <atomic>
#include <cstdarg>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/installer/system_information.h"
#include "utility/async_log.h"

namespace orvane {

inline const std::string kApplicationWillFinishLaunchingNotification = "NSApplicationWillFinishLaunchingNotification";
inline const std::string kApplicationDidFinishLaunchingNotification = "NSApplicationDidFinishLaunchingNotification";
inline const std::string kApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

using Options = std::map<std::string, std::string>;

// Delivers a signal to a block on a queue (the main run loop when none).
class SignalProxy {
public:
    SignalProxy(std::function<void(int)> block, async::queue* queue);
    void signalHandler(int signal);

private:
    std::function<void(int)> block_;
    async::queue* queue_;
};

class Application {
public:
    Application();
    virtual ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The object the constructor last made.
    static Application* current();
    static std::vector<std::string> arguments();
    static void setArguments(std::vector<std::string> arguments);
    static Options options();

    int main(int argc, char** argv);
    void run();
    void waitInEventLoopFor(double seconds);
    // Ends the program on the main thread (forwarded there from any other):
    // posts the terminate notification, sends the hook, closes the log and
    // ends the process with status 0. A second call does nothing.
    void terminate();
    bool shouldExit() const { return shouldExit_.load(); }

    virtual std::optional<Options> parseOptions(const std::vector<std::string>& arguments);
    void parseOptions();
    virtual void applicationWillFinishLaunching() {}
    virtual void applicationDidFinishLaunching() { launchComplete_ = true; }
    virtual void applicationWillTerminate() {}
    // Overridable; the parser does not consult them.
    virtual std::optional<Options> validOptions() const { return std::nullopt; }
    virtual std::shared_ptr<void> machineSleepTimer() const { return nullptr; }

    bool launchComplete() const { return launchComplete_.load(); }
    void setLaunchComplete(bool v) { launchComplete_ = v; }
    double applicationLaunchDate() const { return launchDate_; }
    static std::string universallyUniqueString();

    // System information, forwarded to the shared instance.
    uint64_t physicalMemory();
    uint32_t physicalCPUCount();
    uint32_t availableCPUCount();
    uint32_t activeCPUCount();
    bool sixtyFourBitSystem();
    std::optional<std::string> machineModelName();
    // Linux has no single-user flag to ask; rescue mode is systemd's.
    bool minimalSystem();

    const std::optional<std::string>& applicationSupportLeaf() const { return leaf_; }
    void setApplicationSupportLeaf(std::optional<std::string> leaf) { leaf_ = std::move(leaf); }
    std::string applicationSupportPathWithLeaf(const std::optional<std::string>& leaf, bool shared);
    std::string applicationSupportPath();
    std::string sharedApplicationSupportPath();

    bool createLogFile(const std::optional<std::string>& name, const std::optional<std::string>& folder);
    ovlog_queued_handle* logHandle() const { return logHandle_; }
    void setLogHandle(ovlog_queued_handle* handle);
    void logWithLevel(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The header line of the log file.
    static std::string logHeaderText();

    // Signal observers: a target and a name identify an observer; the call
    // runs on the run loop of the thread that added the first observer.
    void addObserver(const void* target, const std::string& selname, std::function<void(int)> call, int signal);
    void removeObserver(const void* target, const std::optional<std::string>& selname, int signal);
    std::shared_ptr<SignalProxy> addObserverForSignal(int signal, async::queue* queue, std::function<void(int)> handler);
    void addObserverForSignal(int signal, const std::shared_ptr<SignalProxy>& proxy);
    void removeObserverForSignal(int signal, const std::shared_ptr<SignalProxy>& proxy);
    bool enableSignals();
    bool disableSignals();
    bool deliverSignals() const { return signalsDisabled_.load() < 1; }
    void setDeliverSignals(bool yes) { yes ? (void)enableSignals() : (void)disableSignals(); }
    void signalDidFire();

    // How the process ends; tests replace it (the default is _exit).
    static void setExitFunction(std::function<void(int)> fn);
    // The process-wide paths of the two domains; tests move them.
    static void setApplicationSupportRoots(std::string user, std::string local);

private:
    std::optional<std::string> leaf_;
    std::atomic<int64_t> signalsDisabled_{0};
    std::atomic<bool> launchComplete_{false};
    std::atomic<bool> shouldExit_{false};
    ovlog_queued_handle* logHandle_ = nullptr;
    double launchDate_ = 0;
};

}  // namespace orvane

namespace OV = orvane;
