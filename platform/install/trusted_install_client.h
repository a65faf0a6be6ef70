#pragma once
// The application's requests to the installer helper: install or uninstall
// its bill of materials, and the blocking call the engine makes before it
// starts the device helper.

#include <functional>
#include <optional>
#include <string>

#include "platform/install/sm_job_client.h"
#include "utility/error.h"

namespace orvane {

class TrustedInstallClient {
public:
    using Completion = std::function<void(ErrorPtr)>;

    static void sendMessage(const IPCMessagePtr& message, const std::shared_ptr<SMJobClient>& job,
                            Completion completion);
    static void installUsingJob(const std::shared_ptr<SMJobClient>& job, const std::optional<std::string>& root,
                                Completion completion);
    static void installUsingJob(const std::shared_ptr<SMJobClient>& job, Completion completion)
    {
        installUsingJob(job, std::nullopt, std::move(completion));
    }
    static void uninstallUsingJob(const std::shared_ptr<SMJobClient>& job, bool movingSelfToTrash,
                                  Completion completion);

    // How long a request waits for its answer (seconds); a live but silent
    // helper must not hold the engine's start for ever.
    static void setReplyTimeout(double seconds);
    static double replyTimeout();
};

// 0, or the code of the error that ended the request (57: no job, 72: no
// answer, -1015: the helper could not start it, a POSIX code from the
// installer). Blocks until the request is finished.
long runTrustedInstallJob(const char* label, bool uninstall, bool moveSelfToTrash);
// The same; on a failure why gets its cause and what to do, for the user.
long runTrustedInstallJob(const char* label, bool uninstall, bool moveSelfToTrash, std::string* why);

// Makes runTrustedInstallJob the engine's install job unless the arguments
// hold "--no-installer" (headless runs, which then keep the stand-in) or
// the running copy lies where the installer helper cannot serve it: then
// the device helper beside the program serves, with its user's rights
// only, and notice (when given) gets what the copy cannot do so, in words
// for the user. True when it was installed.
bool installTrustedInstallHook(int argc, const char* const* argv, std::string* notice = nullptr);

}  // namespace orvane

namespace OV = orvane;
