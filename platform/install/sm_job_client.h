#pragma once
// The application's side of the installer helper's job: checks that the
// helper is installed in the version the application carries (an outdated
// one is asked to remove itself), blesses the application's copy through
// pkexec when needed, connects to its service with tagged messages, and can
// remove the job again.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc/ipc_connection.h"

namespace orvane {

class SMJobClient {
public:
    // Where the job and the copies of the helper are; tests move them.
    struct Places {
        std::string unitFolder;               // empty: the system's (root) or the user's
        std::string bundleHelper;             // empty: "LUInstaller" beside the program
        std::vector<std::string> authorize{"/usr/bin/pkexec"};  // runs "<helper> -bless"
        double blessPause = 0.2;
        double removeWait = 1.0;
    };
    static void setPlaces(Places places);
    static Places places();

    SMJobClient(std::string name, std::shared_ptr<IPCConnection> connection);
    ~SMJobClient();
    SMJobClient(const SMJobClient&) = delete;
    SMJobClient& operator=(const SMJobClient&) = delete;

    const std::string& name() const { return name_; }
    const std::shared_ptr<IPCConnection>& connection() const { return connection_; }

    // Calls completion once, on a global queue, with a job whose connection
    // is ready, or null.
    static void connectToPrivilegedServiceNamed(const std::string& label,
                                                std::function<void(std::shared_ptr<SMJobClient>)> completion);
    // The same; without a job, why holds what went wrong and what the user
    // can do about it, in words for the user.
    static void connectToPrivilegedServiceNamed(
        const std::string& label, std::function<void(std::shared_ptr<SMJobClient>, const std::string& why)> completion);
    static bool isBlessedJobInstalled(const std::string& label);
    // A dismissed prompt, or nobody to answer it, is not asked again; a
    // blessing that ran and failed is tried once more. why, when given,
    // gets the failure's words.
    static bool installBlessedJobWithName(const std::string& label, std::string* why = nullptr);
    static bool uninstallSystemDaemonWithName(const std::string& label);
    static bool removePrivilegedServiceNamed(const std::string& label) { return uninstallSystemDaemonWithName(label); }

    static std::string bundleHelperPath();
    // Whether the blessing can accept the bundle's helper: a root-only
    // file in a root-only folder chain. A copy anywhere else (a user's own
    // folder, a build folder) cannot be served, so nobody is asked.
    static bool bundleCanBeServed();

private:
    std::string name_;
    std::shared_ptr<IPCConnection> connection_;
};

}  // namespace orvane

namespace OV = orvane;
