/*
 * Carries the installer process from launch to exit, with its options, log, support folders and
 * signal observers. Arguments must be set before run(), which parses them, calls the launch hooks
 * and then turns the run loop until terminate() raises the exit flag. A signal's number passes
 * from the handler to signalDidFire on the loop's thread, which calls the observers outside the
 * handler. Log text goes to the installed log file, or to syslog while there is none. The state at
 * the top is shared by the whole process, not held per instance.
 */
#include "helpers/installer/application.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "lumiret_version.h"
#include "os/notification_center.h"
#include "os/run_loop.h"
#include "platform/foundation/backtrace.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/byte_value.h"

namespace orvane {

namespace {

// Guards g_current, g_arguments and g_options. The exit function and support roots are used
// without it, so set those before other threads run.
std::mutex g_stateMutex;
Application* g_current = nullptr;
std::vector<std::string> g_arguments;
Options g_options;
std::function<void(int)> g_exit = [](int status) { ::_exit(status); };
std::string g_userSupportRoot;
std::string g_localSupportRoot = "/usr/lib";

// Signals reach the run loop through a pipe: the handler only writes the
// signal's number, the loop reads it and calls the observers.
struct SignalEntry {
    // Only compared, to find an entry again; it is not dereferenced here.
    const void* target;
    std::string selname;
    std::function<void(int)> call;
    // Owns the proxy of an entry made by addObserverForSignal; null for a plain observer.
    std::shared_ptr<void> keep;
};
std::map<int, std::vector<SignalEntry>> g_signalTable;
int g_signalPipe[2] = {-1, -1};
// The loop that was current when the first observer was added; held weakly, so the signal code
// does not prolong its life.
std::weak_ptr<os::RunLoop> g_signalLoop;
// Zero means that the pipe is not being watched.
uint64_t g_signalWatch = 0;
std::mutex g_signalMutex;

// May interrupt any code, so it makes no call but write, which is async-signal-safe. The pipe is
// non-blocking: when it is full the signal is lost, but the interrupted thread does not hang. One
// byte is enough for the signals 1 to 64 that addObserver accepts.
extern "C" void signal_to_pipe(int sig)
{
    // The interrupted code may be about to read errno from its own failed call.
    const int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    if (g_signalPipe[1] >= 0)
        (void)!::write(g_signalPipe[1], &b, 1);
    errno = saved;
}

// Call with g_signalMutex held. A watch already set is left alone, so enabling twice does not
// deliver twice. The callback holds the bare app pointer, so the application must outlive the
// watch.
void watchSignalPipe(Application* app)
{
    auto loop = g_signalLoop.lock();
    if (!loop || g_signalPipe[0] < 0 || g_signalWatch)
        return;
    g_signalWatch = loop->watch(g_signalPipe[0], POLLIN, [app](short) {
        try {
            app->signalDidFire();
        } catch (const std::exception& e) {
            logException(761, e);
        }
    });
}

// Call with g_signalMutex held. The pipe stays open and the handlers installed, so signals
// arriving now wait there for the next watch.
void unwatchSignalPipe()
{
    auto loop = g_signalLoop.lock();
    if (loop && g_signalWatch)
        loop->unwatch(g_signalWatch);
    g_signalWatch = 0;
}

void logSiteException(const char* where, unsigned site, const std::exception& e)
{
    std::string trace;
    for (const auto& a : formattedCallStackReturnAddresses(e))
        trace += (trace.empty() ? "" : ", ") + a;
    std::fprintf(stderr, "%s::%u Exception: %s Backtrace: (%s)\n", where, site, e.what(), trace.c_str());
}

// Logs a std::exception under the site number and returns normally, so one failing launch step
// does not keep the later ones from running. Exceptions of other types pass through.
template <typename F>
void guarded(unsigned site, F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        logException(site, e);
    }
}

// Strips both ends only: with dashes set, "--log-level " becomes "log-level", its inner dash kept.
// Text made up wholly of stripped characters becomes empty. The unsigned char matters, as isspace
// is undefined for negative values.
std::string trimSet(const std::string& s, bool dashes)
{
    auto strip = [dashes](unsigned char c) { return std::isspace(c) || (dashes && c == '-'); };
    size_t b = 0, e = s.size();
    while (b < e && strip(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && strip(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

bool makeFolders(const std::string& path, uid_t owner, bool chownThem)
{
    if (path.empty())
        return false;
    std::string partial;
    std::stringstream ss(path);
    std::string part;
    if (path[0] == '/')
        partial = "";
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        partial += "/" + part;
        // For "/a/b" this tries "/a", then "/a/b". Only a folder made here changes owner; an
        // existing one keeps its own, and a failed chown does not stop the walk.
        if (::mkdir(partial.c_str(), 0755) == 0) {
            if (chownThem)
                (void)!::chown(partial.c_str(), owner, static_cast<gid_t>(-1));
        } else if (errno != EEXIST) {
            return false;
        }
    }
    return true;
}

}  // namespace

SignalProxy::SignalProxy(std::function<void(int)> block, async::queue* queue) : block_(std::move(block)), queue_(queue) {}

void SignalProxy::signalHandler(int signal)
{
    // Copied, so the posted work does not depend on the proxy still being alive when it runs.
    auto block = block_;
    auto run = [block, signal] {
        // Caught inside the work itself: a packaged task would store the exception in a future
        // that is not read here, and it would go unlogged.
        try {
            block(signal);
        } catch (const std::exception& e) {
            logException(792, e);
        }
    };
    if (queue_)
        queue_->async(std::packaged_task<void()>(run));
    else
        os::RunLoop::main()->post(run);
}

Application::Application()
{
    std::lock_guard lock(g_stateMutex);
    g_current = this;
    launchDate_ = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    (void)minimalSystem();
}

Application::~Application()
{
    std::lock_guard lock(g_stateMutex);
    // Destroying an older instance must not unset a newer one that has taken its place.
    if (g_current == this)
        g_current = nullptr;
}

Application* Application::current()
{
    std::lock_guard lock(g_stateMutex);
    return g_current;
}

std::vector<std::string> Application::arguments()
{
    std::lock_guard lock(g_stateMutex);
    return g_arguments;
}

void Application::setArguments(std::vector<std::string> arguments)
{
    std::lock_guard lock(g_stateMutex);
    g_arguments = std::move(arguments);
}

Options Application::options()
{
    std::lock_guard lock(g_stateMutex);
    return g_options;
}

void Application::setExitFunction(std::function<void(int)> fn)
{
    // An empty function brings back the default, which ends the process at once.
    g_exit = fn ? std::move(fn) : [](int status) { ::_exit(status); };
}

// Call before the first use of applicationSupportPath or sharedApplicationSupportPath: each keeps
// its first result, and later roots do not change it.
void Application::setApplicationSupportRoots(std::string user, std::string local)
{
    g_userSupportRoot = std::move(user);
    g_localSupportRoot = std::move(local);
}

int Application::main(int argc, char** argv)
{
    run();
    return 0;
}

// Skips the program name, then reads options. From "--mode=fast -v --name x" come mode=fast, v=v
// and name=x: a flag without a value maps to its own name.
std::optional<Options> Application::parseOptions(const std::vector<std::string>& args)
{
    Options out;
    if (args.size() < 2)
        return out;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Tested before the dash, so "a=b" counts as an option too. The first equals sign splits:
        // "--size=a=b" gives size the value "a=b".
        if (arg.find('=') != std::string::npos) {
            size_t eq = arg.find('=');
            out[trimSet(arg.substr(0, eq), true)] = trimSet(arg.substr(eq + 1), false);
            continue;
        }
        // A bare word, an empty argument or "--" ends the parsing; what was gathered before it is
        // kept.
        if (arg == "--" || arg.empty() || arg[0] != '-')
            break;
        const std::string key = trimSet(arg, true);
        if (i + 1 >= args.size()) {
            out[key] = key;
            break;
        }
        const std::string& next = args[i + 1];
        // The spaced form "--name = x" spans three arguments, so two more are skipped. With
        // nothing after the equals sign the option is dropped.
        if (next == "=") {
            if (i + 2 >= args.size())
                break;
            out[key] = trimSet(args[i + 2], false);
            // Added to the loop's own step, this moves past both the equals sign and the value.
            i += 2;
        } else if (!next.empty() && next[0] == '-') {
            // A following argument with a dash is the next option, not a value: "--n -5" gives
            // n=n, while "--n=-5" gives n the value -5.
            out[key] = key;
        } else {
            out[key] = trimSet(next, false);
            ++i;
        }
    }
    return out;
}

void Application::parseOptions()
{
    std::optional<Options> parsed;
    try {
        // Done without the lock, because arguments() takes the same non-recursive mutex. If
        // parsing throws, the earlier options stay.
        parsed = parseOptions(arguments());
    } catch (const std::exception&) {
        parsed.reset();
    }
    if (parsed) {
        std::lock_guard lock(g_stateMutex);
        g_options = *parsed;
    }
}

void Application::run()
{
    // Options come first, so that the launch hooks and the notification observers can read them.
    guarded(344, [&] { parseOptions(); });
    guarded(346, [&] { applicationWillFinishLaunching(); });
    guarded(348, [&] { os::NotificationCenter::default_center().post(kApplicationWillFinishLaunchingNotification); });
    guarded(350, [&] { applicationDidFinishLaunching(); });
    guarded(352, [&] { os::NotificationCenter::default_center().post(kApplicationDidFinishLaunchingNotification); });
    // With the default exit function terminate() does not come back here; the flag ends this loop
    // when a replaced one returns.
    while (!shouldExit_.load())
        waitInEventLoopFor(5.0);
}

void Application::waitInEventLoopFor(double seconds)
{
    using Clock = os::RunLoop::Clock;
    auto loop = os::RunLoop::current();
    const auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Turns are short while terminating, so a caller's wait ends with it.
    while (Clock::now() < limit && !shouldExit_.load()) {
        // A callback that throws costs only its own turn; the wait goes on to its limit.
        try {
            loop->run_once(std::min(limit, Clock::now() + std::chrono::milliseconds(250)));
        } catch (const std::exception& e) {
            logSiteException("-[OVApplication waitInEventLoopFor:]", 371, e);
        }
    }
}

// From another thread this only posts the work to the main loop and returns before anything has
// ended.
void Application::terminate()
{
    if (!os::RunLoop::is_main_thread()) {
        os::RunLoop::main()->post([this] { guarded(324, [this] { terminate(); }); });
        return;
    }
    bool expected = false;
    // Only the first call goes on. A repeated one, even from an observer of the notification
    // below, returns here.
    if (!shouldExit_.compare_exchange_strong(expected, true))
        return;
    guarded(333, [] { os::NotificationCenter::default_center().post(kApplicationWillTerminateNotification); });
    guarded(334, [this] { applicationWillTerminate(); });
    // The log's queue drains before the process goes; static destructors
    // are skipped on purpose, the task pool's threads are still running.
    setLogHandle(nullptr);
    // Needed because _exit does not write out buffered stdio output.
    std::fflush(nullptr);
    g_exit(0);
}

std::string Application::universallyUniqueString()
{
    std::ifstream in("/proc/sys/kernel/random/uuid");
    std::string s;
    // The text form of a UUID has 32 hex digits and 4 hyphens, 36 characters; a missing file or
    // another length gives an empty string.
    if (!std::getline(in, s) || s.size() != 36)
        return {};
    return s;
}

uint64_t Application::physicalMemory() { return SystemInformation::systemInformation().physicalMemory(); }
uint32_t Application::physicalCPUCount() { return SystemInformation::systemInformation().physicalCPUCount(); }
uint32_t Application::availableCPUCount() { return SystemInformation::systemInformation().availableCPUCount(); }
uint32_t Application::activeCPUCount() { return SystemInformation::systemInformation().activeCPUCount(); }
bool Application::sixtyFourBitSystem() { return SystemInformation::systemInformation().sixtyFourBitSystem(); }
std::optional<std::string> Application::machineModelName()
{
    return SystemInformation::systemInformation().machineModelName();
}

bool Application::minimalSystem()
{
    // Read once and kept for the process. Whole words must match, so "single=1" does not count,
    // and an unreadable file gives false.
    static const bool single = [] {
        std::ifstream in("/proc/cmdline");
        std::string line;
        std::getline(in, line);
        std::stringstream ss(line);
        std::string word;
        while (ss >> word)
            if (word == "single" || word == "S" || word == "systemd.unit=rescue.target" ||
                word == "systemd.unit=emergency.target")
                return true;
        return false;
    }();
    return single;
}

// A missing leaf falls back to the bundle's name, an empty one to the root itself. With
// HOME=/home/u, leaf "App" and neither a user root nor XDG_DATA_HOME set, the result is
// /home/u/.local/share/App. Environment values that are not absolute paths are passed over.
std::string Application::applicationSupportPathWithLeaf(const std::optional<std::string>& leafIn, bool shared)
{
    std::string leaf;
    if (leafIn)
        leaf = *leafIn;
    else if (auto main = Bundle::mainBundle())
        leaf = main->infoValue("CFBundleName").value_or("");
    std::string root;
    if (shared) {
        root = g_localSupportRoot;
    } else if (!g_userSupportRoot.empty()) {
        root = g_userSupportRoot;
    } else if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') {
        root = x;
    } else if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
        root = std::string(h) + "/.local/share";
    }
    if (root.empty())
        return {};
    std::string path = leaf.empty() ? root : root + "/" + leaf;
    // The result is ignored: the path is returned even if its folders could not be made, so
    // callers find out when they use it.
    makeFolders(path, 0, false);
    return path;
}

std::string Application::applicationSupportPath()
{
    static std::string path = applicationSupportPathWithLeaf(leaf_, false);
    return path;
}

std::string Application::sharedApplicationSupportPath()
{
    static std::string path = applicationSupportPathWithLeaf(leaf_, true);
    return path;
}

std::string Application::logHeaderText()
{
    std::string id = "com.orvanelabs.LUInstaller";
    if (auto main = Bundle::mainBundle())
        id = main->infoValue("CFBundleIdentifier").value_or(id);
    return "**** " + id + " v" + LUMIRET_VERSION + " build " + LUMIRET_BUILD + " [notarepo] ****";
}

bool Application::createLogFile(const std::optional<std::string>& nameIn, const std::optional<std::string>& folderIn)
{
    std::string name = nameIn.value_or("");
    if (name.empty()) {
        auto main = Bundle::mainBundle();
        name = (main ? main->humanReadableName() : std::string("LUInstaller")) + ".log";
    }
    std::string folder = folderIn ? *folderIn : applicationSupportPath() + "/Logs";
    // New folders go to the real user, who differs from the effective one in a set-user-id
    // process.
    makeFolders(folder, ::getuid(), true);
    ovlog_queued_handle* h = ovlog_queued_open((folder + "/" + name).c_str(), OVLOG_ROTATE | OVLOG_UTF8_BOM);
    if (!h)
        return false;
    const std::string header = logHeaderText();
    h->file->header = header;
    // Queued before the handle is installed, so no message from logWithLevel can get ahead of it.
    ovlog_queued_msg(h, OVLOG_LEVEL_ALWAYS, "%s", header.c_str());
    setLogHandle(h);
    auto& info = SystemInformation::systemInformation();
    const uint32_t physical = info.physicalCPUCount(), available = info.availableCPUCount();
    // 4 physical and 8 available CPUs read "4 (8)"; equal counts read "4".
    std::string cpus = std::to_string(physical);
    if (available > physical)
        cpus += " (" + std::to_string(available) + ")";
    logWithLevel(3, "**** %s: %s CPUs @ %u Mhz, %s RAM ****", info.machineModelName().value_or("(null)").c_str(),
                 cpus.c_str(), static_cast<unsigned>(info.clockRate() / 1000000),
                 binaryHumanReadableStringFromByteCount(info.physicalMemory()).c_str());
    return true;
}

// Takes ownership: the handle replaced is closed here, so callers must not close or use it
// afterwards. Null sends later messages to syslog.
void Application::setLogHandle(ovlog_queued_handle* handle)
{
    // Without this test, setting the same handle again would close the one still in use.
    if (handle == logHandle_)
        return;
    ovlog_queued_handle* old = logHandle_;
    logHandle_ = handle;
    if (old)
        ovlog_queued_close(old);
}

void Application::logWithLevel(unsigned level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char small[512];
    va_list copy;
    // The first pass uses up the copy, leaving args unread for a second pass over a long text.
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string text;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        text = small;
    } else if (n >= 0) {
        // One extra byte for the terminator, cut off again below: a text of 600 bytes gets 601,
        // then 600. Up to 511 bytes fit the small buffer.
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(n));
    }
    va_end(args);
    // Text is passed through "%s" so that a percent sign in it is not read as a format. In syslog,
    // levels 0 and 1 become errors, 2 a warning and the rest notices; a minimal system without a
    // log file drops the message.
    if (logHandle_) {
        ovlog_queued_msg(logHandle_, static_cast<int>(level), "%s", text.c_str());
    } else if (!minimalSystem()) {
        ::syslog(level <= 1 ? LOG_ERR : level == 2 ? LOG_WARNING : LOG_NOTICE, "%s", text.c_str());
    }
}

void Application::log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char buf[2048];
    // Longer text is cut to 2047 bytes here, unlike in logWithLevel.
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    logWithLevel(3, "%s", buf);
}

void Application::addObserver(const void* target, const std::string& selname, std::function<void(int)> call,
                              int signal)
{
    if (signal < 1 || signal >= 65)
        return;
    std::lock_guard lock(g_signalMutex);
    // The first observer makes the pipe and fixes the delivering loop for all later ones,
    // whichever thread adds them.
    if (g_signalPipe[0] < 0) {
        if (::pipe2(g_signalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
            return;
        g_signalLoop = os::RunLoop::current();
        // While delivery is off the watch is left to enableSignals.
        if (deliverSignals())
            watchSignalPipe(this);
    }
    auto& entries = g_signalTable[signal];
    if (entries.empty()) {
        struct sigaction sa {};
        sa.sa_handler = signal_to_pipe;
        sigemptyset(&sa.sa_mask);
        // Slow system calls that the signal interrupts resume where the system allows it, instead
        // of failing with EINTR.
        sa.sa_flags = SA_RESTART;
        ::sigaction(signal, &sa, nullptr);
    }
    // The same target and name are kept once per signal; the earlier callback stays and the new
    // one is discarded.
    for (const auto& e : entries)
        if (e.target == target && e.selname == selname)
            return;
    entries.push_back({target, selname, std::move(call), nullptr});
}

// Signal -1 means every signal, and no name means all of the target's entries. The handler stays
// installed even when the last observer goes.
void Application::removeObserver(const void* target, const std::optional<std::string>& selname, int signal)
{
    std::lock_guard lock(g_signalMutex);
    for (auto& [sig, entries] : g_signalTable) {
        if (signal != -1 && sig != signal)
            continue;
        std::erase_if(entries, [&](const SignalEntry& e) {
            return e.target == target && (!selname || e.selname == *selname);
        });
    }
}

std::shared_ptr<SignalProxy> Application::addObserverForSignal(int signal, async::queue* queue,
                                                               std::function<void(int)> handler)
{
    auto proxy = std::make_shared<SignalProxy>(std::move(handler), queue);
    addObserverForSignal(signal, proxy);
    return proxy;
}

void Application::addObserverForSignal(int signal, const std::shared_ptr<SignalProxy>& proxy)
{
    if (!proxy)
        return;
    // The callback holds no ownership of its own; the entry's keep field does that, so removing
    // the entry lets go of the proxy.
    std::weak_ptr<SignalProxy> weak = proxy;
    addObserver(proxy.get(), "signalHandler:", [weak](int s) {
        if (auto p = weak.lock())
            p->signalHandler(s);
    }, signal);
    // The table keeps the proxy alive.
    std::lock_guard lock(g_signalMutex);
    // Locked only now, since addObserver takes the same mutex; the caller's pointer keeps the
    // proxy alive in between.
    for (auto& e : g_signalTable[signal])
        if (e.target == proxy.get())
            e.keep = proxy;
}

void Application::removeObserverForSignal(int signal, const std::shared_ptr<SignalProxy>& proxy)
{
    if (proxy)
        removeObserver(proxy.get(), std::string("signalHandler:"), signal);
}

bool Application::disableSignals()
{
    // Calls nest: only the step from 0 to 1 stops the watch and returns true.
    if (signalsDisabled_.fetch_add(1) + 1 == 1) {
        std::lock_guard lock(g_signalMutex);
        unwatchSignalPipe();
        return true;
    }
    return false;
}

bool Application::enableSignals()
{
    // After two disables, the first enable leaves 1 and returns false; the second reaches 0,
    // watches again and returns true.
    const int64_t now = signalsDisabled_.fetch_sub(1) - 1;
    if (now > 0)
        return false;
    int64_t v = signalsDisabled_.load();
    // A surplus enable brings the count to -1; it is lifted back to 0, or the next disable would
    // have no effect. The exchange leaves a count changed meanwhile by another thread alone.
    while (v < 0 && !signalsDisabled_.compare_exchange_weak(v, 0)) {
    }
    {
        std::lock_guard lock(g_signalMutex);
        watchSignalPipe(this);
    }
    return now == 0;
}

void Application::signalDidFire()
{
    // A turn that was already waiting when delivery was switched off leaves
    // the signals in the pipe for later.
    for (;;) {
        // Checked before each byte, so an observer that switches delivery off leaves the remaining
        // signals in the pipe.
        if (!deliverSignals())
            return;
        unsigned char b = 0;
        // The non-blocking read fails once the pipe is empty, which ends the drain.
        if (g_signalPipe[0] < 0 || ::read(g_signalPipe[0], &b, 1) != 1)
            break;
        // Observers run on a copy without the lock, so they may add or remove observers
        // themselves. One removed during this pass is still called, and the copy keeps its proxy
        // alive.
        std::vector<SignalEntry> entries;
        {
            std::lock_guard lock(g_signalMutex);
            auto it = g_signalTable.find(b);
            if (it != g_signalTable.end())
                entries = it->second;
        }
        // The observer added last is called first, and one that throws does not keep the others
        // from their turn.
        for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
            try {
                e->call(b);
            } catch (const std::exception& ex) {
                logSiteException("-[OVApplication signalDidFire]", 748, ex);
            }
        }
    }
}

}  // namespace orvane
