#include "platform/install/sm_job_client.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/foundation/backtrace.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/task.h"
#include "platform/install/service_job.h"
#include "utility/async_queue.h"

namespace orvane {

namespace {

std::mutex g_placesMutex;
SMJobClient::Places g_places;

// Sleeps the whole interval, resuming after a signal.
void pause(double seconds)
{
    if (seconds <= 0)
        return;
    timespec left{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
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

// Runs the authorization tool on the helper with one argument.
int authorized(const std::string& argument)
{
    auto p = SMJobClient::places();
    if (p.authorize.empty())
        return -1;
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
    auto main = Bundle::mainBundle();
    return (main ? main->bundlePath() : std::string(".")) + "/LUInstaller";
}

SMJobClient::SMJobClient(std::string name, std::shared_ptr<IPCConnection> connection)
    : name_(std::move(name)), connection_(std::move(connection))
{
}

SMJobClient::~SMJobClient()
{
    if (connection_)
        connection_->close();
}

bool SMJobClient::isBlessedJobInstalled(const std::string& label)
{
    auto job = readJobDictionary(unitFolder(), label);
    if (!job)
        return false;
    std::optional<std::string> installed;
    if (!job->programArguments.empty())
        installed = embeddedBundleVersion(job->programArguments.front());
    auto ours = embeddedBundleVersion(bundleHelperPath());
    if (installed && ours && *installed == *ours)
        return true;
    // Outdated or unreadable: the installed helper removes itself, so the
    // blessing that follows installs our copy.
    if (auto c = openConnection(label)) {
        c->setTimeout(1.0);
        c->sendMessage(IPCMessage::messageWithType("removeSelf_"));
        pause(places().removeWait);
        c->close();
    }
    return false;
}

bool SMJobClient::installBlessedJobWithName(const std::string& label)
{
    // pkexec answers 126 when the prompt was dismissed and 127 when nobody
    // could authorize; any failure gets one more try.
    if (authorized("-bless") == 0)
        return true;
    pause(places().blessPause);
    return authorized("-bless") == 0;
}

bool SMJobClient::uninstallSystemDaemonWithName(const std::string& label)
{
    return authorized("-unbless") == 0;
}

void SMJobClient::connectToPrivilegedServiceNamed(const std::string& label,
                                                  std::function<void(std::shared_ptr<SMJobClient>)> completion)
{
    auto run = [label, completion] {
        std::shared_ptr<SMJobClient> job;
        bool called = false;
        try {
            std::shared_ptr<IPCConnection> c;
            if (isBlessedJobInstalled(label))
                c = openConnection(label);
            if (!c) {
                if (installBlessedJobWithName(label)) {
                    pause(places().blessPause);
                    c = openConnection(label);
                }
            }
            if (c)
                job = std::make_shared<SMJobClient>(label, c);
            called = true;
            completion(job);
        } catch (const std::exception& e) {
            logException(80, e);
            if (!called)
                completion(nullptr);
        }
    };
    async::global_queue(async::kPriorityDefault).async(std::packaged_task<void()>(run));
}

}  // namespace orvane
