/*
 * Finds out whether the installed helper matches the application's copy, has it installed through
 * the authorization tool when it does not, and hands the caller a connection to it.
 * connectToPrivilegedServiceNamed drives this on a global queue: check and connect, or else bless,
 * pause and connect. Paths, the tool and the waits come from one shared Places value that each
 * step copies anew, so setPlaces should come before the first connection. Exit statuses of the
 * tool travel up to installBlessedJobWithName, which decides on a second try and turns the final
 * one into words for the user.
 */
#include "platform/install/sm_job_client.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "lumiret_version.h"
#include "platform/foundation/backtrace.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/task.h"
#include "os/trusted_place.h"
#include "platform/install/service_job.h"
#include "utility/async_queue.h"

namespace orvane {

namespace {

// Guards g_places, which setPlaces may replace while a queued connection reads it. places()
// returns a copy, so the lock is not held during a pause or an authorization prompt.
std::mutex g_placesMutex;
SMJobClient::Places g_places;

// Sleeps the whole interval, resuming after a signal.
void pause(double seconds)
{
    if (seconds <= 0)
        return;
    // Splits the seconds for nanosleep: 1.5 becomes 1 s and 500000000 ns.
    timespec left{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    // nanosleep writes the time still to go into left, so an interrupted sleep continues with the
    // remainder; less than a microsecond is dropped.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR && (left.tv_sec > 0 || left.tv_nsec >= 1000)) {
    }
}

std::shared_ptr<IPCConnection> openConnection(const std::string& label)
{
    auto c = IPCConnection::connectionWithXPCServiceName(label, true);
    if (c)
        c->setAerrorHandler(ipcMessageTagHandler(label));
    return c;
}

std::string unitFolder()
{
    auto p = SMJobClient::places();
    return p.unitFolder.empty() ? defaultUnitFolder() : p.unitFolder;
}

// pkexec's answers for a program it did not run.
constexpr int kDismissed = 126;
constexpr int kNotAuthorized = 127;

// What a failed blessing tells the user: the cause, then what to do.
std::string blessingFailure(int status)
{
    const std::string helper = SMJobClient::bundleHelperPath();
    switch (status) {
    case kDismissed:
        return "The administrator's authorization to install the installer helper was dismissed. Start " LUMIRET_APP_NAME
               " again and authorize the installation when asked (once: later starts do not ask).";
    case kNotAuthorized:
        return "No administrator's authorization could be obtained: no polkit authentication agent runs in this "
               "session, or the password was refused. Start " LUMIRET_APP_NAME " from a desktop session (its agent "
               "asks for the password), or install the helper once from a terminal with \"pkexec " +
               helper + " -bless\", then start " LUMIRET_APP_NAME " again.";
    case -1:
        return "pkexec, which asks for an administrator's authorization, could not be started. Install pkexec "
               "and polkitd, then start " LUMIRET_APP_NAME " again.";
    default:
        return "The installer helper could not be installed (" + helper + " -bless ended with status " +
               std::to_string(status) + "). Reinstall " LUMIRET_APP_NAME " with cmake --install, then start it again.";
    }
}

// Runs the authorization tool on the helper with one argument.
int authorized(const std::string& argument)
{
    auto p = SMJobClient::places();
    // The check also protects begin() + 1 and front() below. -1 stands for a tool that is not
    // configured or could not be run, and blessingFailure words it that way.
    if (p.authorize.empty())
        return -1;
    // The first entry is the tool and the others are its own options, which go before the helper:
    // by default "/usr/bin/pkexec <helper> -bless".
    std::vector<std::string> args(p.authorize.begin() + 1, p.authorize.end());
    args.push_back(SMJobClient::bundleHelperPath());
    args.push_back(argument);
    int status = -1;
    std::string output;
    if (!runTaskAtPath(p.authorize.front(), args, std::nullopt, &status, &output, true))
        return -1;
    return status;
}

}  // namespace

void SMJobClient::setPlaces(Places places)
{
    std::lock_guard lock(g_placesMutex);
    g_places = std::move(places);
}

SMJobClient::Places SMJobClient::places()
{
    std::lock_guard lock(g_placesMutex);
    return g_places;
}

std::string SMJobClient::bundleHelperPath()
{
    auto p = places();
    if (!p.bundleHelper.empty())
        return p.bundleHelper;
    // Without a main bundle the helper is looked for in the current folder, as "./LUInstaller".
    auto main = Bundle::mainBundle();
    return (main ? main->bundlePath() : std::string(".")) + "/LUInstaller";
}

SMJobClient::SMJobClient(std::string name, std::shared_ptr<IPCConnection> connection)
    : name_(std::move(name)), connection_(std::move(connection))
{
}

SMJobClient::~SMJobClient()
{
    // Closes the connection even when somebody still holds the pointer from connection(), so a
    // caller must keep the job as long as it uses the connection.
    if (connection_)
        connection_->close();
}

bool SMJobClient::isBlessedJobInstalled(const std::string& label)
{
    // More than a query: when a unit exists but the versions do not match, the installed helper is
    // told to remove itself before false is returned. Without a unit nothing is sent.
    auto job = readJobDictionary(unitFolder(), label);
    if (!job)
        return false;
    std::optional<std::string> installed;
    if (!job->programArguments.empty())
        installed = embeddedBundleVersion(job->programArguments.front());
    auto ours = embeddedBundleVersion(bundleHelperPath());
    // Both versions must be readable and equal. There is no ordering, so an installed helper newer
    // than ours is replaced as well.
    if (installed && ours && *installed == *ours)
        return true;
    // Outdated or unreadable: the installed helper removes itself, so the
    // blessing that follows installs our copy.
    if (auto c = openConnection(label)) {
        c->setTimeout(1.0);
        c->sendMessage(IPCMessage::messageWithType("removeSelf_"));
        // No answer is evaluated; the wait gives the helper time to remove itself before the
        // connection is closed and a blessing follows.
        pause(places().removeWait);
        c->close();
    }
    return false;
}

bool SMJobClient::installBlessedJobWithName(const std::string& label, std::string* why)
{
    int status = authorized("-bless");
    // A dismissed prompt or nobody to answer it: asking again would only
    // show the same prompt twice. A blessing that ran and failed gets one
    // more try (the authorization is kept for a while, so nobody is asked).
    if (status != 0 && status != kDismissed && status != kNotAuthorized && status != -1) {
        pause(places().blessPause);
        // From here only the second status counts, for the result and for why, even if this prompt
        // was dismissed.
        status = authorized("-bless");
    }
    if (status != 0 && why)
        *why = blessingFailure(status);
    return status == 0;
}

bool SMJobClient::bundleCanBeServed()
{
    return os::root_only_file(bundleHelperPath());
}

bool SMJobClient::uninstallSystemDaemonWithName(const std::string& label)
{
    return authorized("-unbless") == 0;
}

void SMJobClient::connectToPrivilegedServiceNamed(const std::string& label,
                                                  std::function<void(std::shared_ptr<SMJobClient>)> completion)
{
    // Drops the failure's words: this caller learns of a failure only by the null job.
    connectToPrivilegedServiceNamed(
        label, [completion](std::shared_ptr<SMJobClient> job, const std::string&) { completion(std::move(job)); });
}

void SMJobClient::connectToPrivilegedServiceNamed(
    const std::string& label, std::function<void(std::shared_ptr<SMJobClient>, const std::string& why)> completion)
{
    // Captures copies, because the task runs after this call has returned and its references may
    // be gone.
    auto run = [label, completion] {
        std::shared_ptr<SMJobClient> job;
        std::string why;
        bool called = false;
        try {
            std::shared_ptr<IPCConnection> c;
            if (isBlessedJobInstalled(label))
                c = openConnection(label);
            // Reached without a matching helper, and also when a matching one could not be
            // connected to; that one is blessed again.
            if (!c) {
                if (installBlessedJobWithName(label, &why)) {
                    pause(places().blessPause);
                    c = openConnection(label);
                    if (!c)
                        why = "The installer helper was installed but cannot be reached.";
                }
            }
            if (c)
                job = std::make_shared<SMJobClient>(label, c);
            // Set before the call, so that an exception thrown by completion itself is logged but
            // does not call it a second time. An exception from an earlier step still reports a
            // null job with its text.
            called = true;
            completion(job, why);
        } catch (const std::exception& e) {
            logException(80, e);
            if (!called)
                completion(nullptr, e.what());
        }
    };
    async::global_queue(async::kPriorityDefault).async(std::packaged_task<void()>(run));
}

}  // namespace orvane
