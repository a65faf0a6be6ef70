/*
 * Turns install and uninstall requests into typed IPC messages for a privileged helper job, and
 * wraps that asynchronous exchange in a blocking call that returns a numeric code. Control runs
 * from the hook handed to the engine, through runTrustedInstallJob, which connects and picks a
 * request, to sendMessage, whose reply handler feeds the completion that wakes the waiting thread.
 * The reply time-out is process-wide and read at each send, so it has to be set before the request
 * it should govern.
 */
#include "platform/install/trusted_install_client.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "lumiret_version.h"
#include "os/trusted_install.h"
#include "platform/foundation/bundle.h"
#include "platform/install/service_job.h"

namespace orvane {

namespace {

// Atomic, so one thread may change it while another sends without a lock.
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
    // This path runs the completion on the caller's thread before sendMessage returns, so a
    // completion must not count on the call having finished.
    if (!job || !job->connection()) {
        completion(posixError(kNoAnswer, "RPC struct is bad"));
        return;
    }
    auto main = Bundle::mainBundle();
    // Both kinds of request pass through here, so both carry the sender's bundle path as a file
    // URL, or that of "/" when there is no main bundle.
    message->setObject(PropertyList::fromString(fileURLForPath(main ? main->bundlePath() : std::string("/"))), "OVurl");
    job->connection()->setReplyTimeout(replyTimeout());
    job->connection()->sendMessage(message, [completion](IPCMessagePtr reply) {
        // A null reply becomes code 72; otherwise the reply's own error is handed on, where null
        // means success.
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
    // Copied out so that the reply handler does not need the job. A null job gives an empty name
    // that is not used, since sendMessage then reports an error and the removal below is skipped.
    const std::string name = job ? job->name() : std::string();
    sendMessage(message, job, [name, completion](ErrorPtr error) {
        // The service is removed only after the helper reported success; after a failure it stays
        // in place, so the request can be repeated. The removal call returns before the caller
        // hears of the result.
        if (!error)
            SMJobClient::removePrivilegedServiceNamed(name);
        completion(error);
    });
}

long runTrustedInstallJob(const char* label, bool uninstall, bool moveSelfToTrash)
{
    return runTrustedInstallJob(label, uninstall, moveSelfToTrash, nullptr);
}

namespace {

// Words for a request that ended without words of its own.
std::string requestFailure(long result)
{
    const std::string retry = " Start " LUMIRET_APP_NAME " again; if it keeps failing, start it with --no-installer "
                              "to scan the cards and disks your account may read.";
    if (result == kNoAnswer)
        return "The installer helper did not answer." + retry;
    if (result == -1015)
        return "The installer helper refused to serve this copy of " LUMIRET_APP_NAME "." + retry;
    return "The installer helper could not install the device helper (error " + std::to_string(result) + ")." + retry;
}

}  // namespace

long runTrustedInstallJob(const char* label, bool uninstall, bool moveSelfToTrash, std::string* why)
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
        std::string why;
        // The first result wins: a second call leaves code and text alone, so the waiting thread
        // reads a matching pair.
        void finish(long r, std::string text = {})
        {
            std::lock_guard lock(m);
            if (done)
                return;
            result = r;
            why = std::move(text);
            done = true;
            cv.notify_all();
        }
    };
    auto state = std::make_shared<State>();
    SMJobClient::connectToPrivilegedServiceNamed(label, [state, uninstall, moveSelfToTrash](
                                                            std::shared_ptr<SMJobClient> job, const std::string& why) {
        if (!job) {
            state->finish(kNoJob, why.empty() ? "The installer helper could not be reached." : why);
            return;
        }
        // Capturing job keeps it, and with it the connection, alive until the request has been
        // answered.
        auto done = [state, job](ErrorPtr error) {
            const long result = error ? static_cast<long>(error->code()) : 0;
            // Only the number decides: an error object with code 0 counts as success and gets no
            // text.
            state->finish(result, result ? requestFailure(result) : std::string());
        };
        if (uninstall)
            TrustedInstallClient::uninstallUsingJob(job, moveSelfToTrash, done);
        else
            TrustedInstallClient::installUsingJob(job, done);
    });
    std::unique_lock lock(state->m);
    // The predicate covers a completion that already ran on this thread before the wait began, as
    // well as spurious wake-ups.
    state->cv.wait(lock, [&] { return state->done; });
    // Also written on success, when it clears whatever text the caller's string held.
    if (why)
        *why = state->why;
    return state->result;
}

bool installTrustedInstallHook(int argc, const char* const* argv, std::string* notice)
{
    for (int i = 1; i < argc && argv && argv[i]; ++i)
        if (std::strcmp(argv[i], "--no-installer") == 0)
            return false;
    // The blessing would refuse this copy at every start: nobody is asked,
    // and the user hears once what that costs.
    if (!SMJobClient::bundleCanBeServed()) {
        std::string folder = SMJobClient::bundleHelperPath();
        // Cuts the helper's path down to its folder: "/a/b/helper" becomes "/a/b", and a path
        // without a slash becomes empty.
        folder.resize(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/'));
        if (notice)
            *notice = "This copy of " LUMIRET_APP_NAME " runs from " + folder +
                      ", a folder the installer helper does not serve (only folders that belong to root and that "
                      "nobody else may change). It therefore uses the device helper beside it, with your "
                      "account's rights: cards and disks your account may not read cannot be scanned, tested or "
                      "formatted; disk images, card files and the cards you may read work as usual. To use every "
                      "card, have an administrator install " LUMIRET_APP_NAME " (cmake --install) and start the "
                      "installed copy.";
        return false;
    }
    // Reached only after both checks passed, so a false return leaves the engine's hook as it was.
    os::set_trusted_install_hook(
        [](const char* label, bool uninstall, bool moveToTrash, std::string* why) -> long {
            return runTrustedInstallJob(label, uninstall, moveToTrash, why);
        });
    return true;
}

}  // namespace orvane
