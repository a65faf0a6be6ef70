#pragma once
// LUInstaller's server: vends the installer service to the application,
// checks every peer before reading from it, hands requests to the handlers
// of their type, removes itself on request and ends when idle.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "helpers/installer/application.h"
#include "platform/install/service_job.h"
#include "platform/ipc/ipc_connection.h"

namespace orvane {

inline const std::string kInstallerLabel = "com.orvanelabs.LUInstaller";

// What the peer check learnt of a client: its bundle folder and the
// process (pid, start time, uid) authorizations are asked for.
struct PeerBundle {
    std::string path;
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    uint64_t startTime = 0;
};
// Judges a connecting process: its program must lie in one of the bundle
// folders an administrator put there, every folder on the way root-owned
// and writable by nobody else (sticky ones too), on a trusted file system,
// beside a root-only "Info.plist" naming clientId, and the process must be
// the same one (start time) before and after. The bundle folder or nothing.
// This tells which program runs, not which code: whatever it asks must be
// harmless from any caller, which the handlers see to.
// *started, when given, gets the process's start time.
std::optional<std::string> checkPeerProcess(pid_t pid, const std::string& clientId,
                                            const std::vector<std::string>& bundleFolders,
                                            uint64_t* started = nullptr);
// The installed program a "removeSelf_" request is about, as it was when
// the request was judged: its path and its identity (device and inode).
struct JudgedProgram {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};
// The regular file at path now, never through a link at its end; nothing
// when there is none.
std::optional<JudgedProgram> judgeProgram(const std::string& path);
// Unlinks the judged program only while the file at its path is still the
// very one judged: a program blessed there meanwhile (a new file at the
// same path) stays. Set-user-id and set-group-id bits are cleared on it
// first, and a program whose bits cannot be cleared stays. True when it
// was removed.
bool removeJudgedProgram(const JudgedProgram& program);

class SMJobServer : public Application {
public:
    using Handler = std::function<void(IPCMessagePtr)>;

    SMJobServer();
    ~SMJobServer() override;

    static SMJobServer* server();

    const std::string& serviceName() const { return serviceName_; }
    void setServiceName(std::string name) { serviceName_ = std::move(name); }
    std::optional<JobDictionary> jobDictionary() const;

    Handler handlerForMessageType(const std::string& type) const;
    void setHandler(Handler handler, const std::string& type);

    void applicationDidFinishLaunching() override;
    void dispatchMessage(const IPCMessagePtr& request);

    // Requests in flight hold the idle exit back.
    void beginRequest() { inFlight_.fetch_add(1); }
    void endRequest() { inFlight_.fetch_sub(1); }
    // When the newest request arrived, in milliseconds of the monotonic clock.
    static int64_t lastActivityTime();
    static void touch();

    // Places the program's options can move (tests, the blessing step).
    std::string unitFolder() const;
    const std::shared_ptr<IPCConnection>& serviceConnection() const { return service_; }

private:
    void idleCheck(int64_t timeOut);
    void removeSelf(const std::optional<JudgedProgram>& program);

    std::string serviceName_;
    mutable std::shared_mutex handlersLock_;
    std::map<std::string, Handler> handlers_;
    std::shared_ptr<IPCConnection> service_;
    std::atomic<int64_t> inFlight_{0};
    uint64_t startObserver_ = 0;
};

namespace installer {
// The polkit actions the installer's work asks for: the blessing ("Install
// %@"), its removal ("Uninstall %@"), and the service's uninstall.
inline const std::string kBlessAction = kInstallerLabel + ".bless";
inline const std::string kUnblessAction = kInstallerLabel + ".unbless";
inline const std::string kUninstallAction = kInstallerLabel + ".uninstall";

// Whether the process that sent request may do action: root may; anybody
// else only as polkit answers for that very process (pid and start time
// from the peer check), asking an administrator when needed.
bool requestAuthorized(const IPCMessagePtr& request, const std::string& action);

// The program's entry: the blessing steps ("-bless", "-unbless") or the
// service.
int installerMain(int argc, char** argv);
}  // namespace installer

}  // namespace orvane

namespace OV = orvane;
