#include "platform/install/trusted_install_client.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "os/trusted_install.h"
#include "platform/foundation/bundle.h"
#include "platform/install/service_job.h"

namespace orvane {

namespace {

std::atomic<double> g_replyTimeout{120.0};
constexpr int64_t kNoAnswer = 72;  // EBADRPC where the C library has it
constexpr int64_t kNoJob = 57;     // ENOTCONN where the C library has it

ErrorPtr posixError(int64_t code, const char* text)
{
    return std::make_shared<Error>(kErrorDomainSystem, code, u8string(text));
}

}  // namespace

void TrustedInstallClient::setReplyTimeout(double seconds)
{
    g_replyTimeout.store(seconds);
}

double TrustedInstallClient::replyTimeout()
{
    return g_replyTimeout.load();
}

void TrustedInstallClient::sendMessage(const IPCMessagePtr& message, const std::shared_ptr<SMJobClient>& job,
                                       Completion completion)
{
    if (!job || !job->connection()) {
        completion(posixError(kNoAnswer, "RPC struct is bad"));
        return;
    }
    auto main = Bundle::mainBundle();
    message->setObject(PropertyList::fromString(fileURLForPath(main ? main->bundlePath() : std::string("/"))), "OVurl");
    job->connection()->setReplyTimeout(replyTimeout());
    job->connection()->sendMessage(message, [completion](IPCMessagePtr reply) {
        completion(reply ? reply->error() : posixError(kNoAnswer, "RPC struct is bad"));
    });
}

void TrustedInstallClient::installUsingJob(const std::shared_ptr<SMJobClient>& job,
                                           const std::optional<std::string>& root, Completion completion)
{
    auto message = IPCMessage::messageWithType("OVinstall");
    if (root)
        message->setObject(PropertyList::fromString(fileURLForPath(*root)), "OVroot");
    sendMessage(message, job, std::move(completion));
}

void TrustedInstallClient::uninstallUsingJob(const std::shared_ptr<SMJobClient>& job, bool movingSelfToTrash,
                                             Completion completion)
{
    auto message = IPCMessage::messageWithType("OVuninstall");
    message->setObject(PropertyList::fromBool(movingSelfToTrash), "OVuninstallHost");
    const std::string name = job ? job->name() : std::string();
    sendMessage(message, job, [name, completion](ErrorPtr error) {
        if (!error)
            SMJobClient::removePrivilegedServiceNamed(name);
        completion(error);
    });
}

long runTrustedInstallJob(const char* label, bool uninstall, bool moveSelfToTrash)
{
    if (!label)
        return kNoJob;
    // Shared with the completions, which may outlive a caller that stopped
    // waiting; the wait itself is bounded by the reply time-out.
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        long result = 0;
        void finish(long r)
        {
            std::lock_guard lock(m);
            if (done)
                return;
            result = r;
            done = true;
            cv.notify_all();
        }
    };
    auto state = std::make_shared<State>();
    SMJobClient::connectToPrivilegedServiceNamed(label, [state, uninstall, moveSelfToTrash](
                                                            std::shared_ptr<SMJobClient> job) {
        if (!job) {
            state->finish(kNoJob);
            return;
        }
        auto done = [state, job](ErrorPtr error) { state->finish(error ? static_cast<long>(error->code()) : 0); };
        if (uninstall)
            TrustedInstallClient::uninstallUsingJob(job, moveSelfToTrash, done);
        else
            TrustedInstallClient::installUsingJob(job, done);
    });
    std::unique_lock lock(state->m);
    state->cv.wait(lock, [&] { return state->done; });
    return state->result;
}

bool installTrustedInstallHook(int argc, const char* const* argv)
{
    for (int i = 1; i < argc && argv && argv[i]; ++i)
        if (std::strcmp(argv[i], "--no-installer") == 0)
            return false;
    os::set_trusted_install_hook(&runTrustedInstallJob);
    return true;
}

}  // namespace orvane
