/*
 * Runs the installer helper, either as a one-shot blessing step or as a service that checks peers,
 * dispatches their messages by type and ends when idle. A connecting process is judged once, and
 * what was learnt stays on its connection as a PeerBundle, which the handlers and
 * requestAuthorized read later. The idle exit rests on two shared atomics, the time of the last
 * activity and the count of requests in flight. Launching sets the service name first, since the
 * observer, the listener and the job lookup all depend on it.
 */
#include "helpers/installer/job_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "helpers/installer/bless.h"
#include "helpers/installer/embedded_plists.h"
#include "helpers/installer/install_handlers.h"
#include "os/device_access.h"
#include "os/notification_center.h"
#include "os/polkit.h"
#include "os/run_loop.h"
#include "os/trusted_place.h"
#include "platform/foundation/backtrace.h"
#include "platform/foundation/bundle.h"
#include "platform/install/safe_tree.h"
#include "utility/property_list.h"

namespace orvane {

namespace {

// File-wide because touch and lastActivityTime are static. It holds 0 until the launch calls
// touch.
std::atomic<int64_t> g_lastActivity{0};

// Milliseconds of the monotonic clock: whole seconds of the wall clock
// would end the service up to a second before its time-out, and a clock
// set back would hold it.
int64_t nowMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::optional<std::string> checkPeerProcess(pid_t pid, const std::string& clientId,
                                            const std::vector<std::string>& bundleFolders, uint64_t* started)
{
    if (pid <= 0)
        return std::nullopt;
    // A start time of 0 means the process could not be read. It is taken before the link is
    // followed, so that the second reading below covers everything in between.
    const uint64_t before = os::process_start_time(pid);
    if (!before)
        return std::nullopt;
    // readlink adds no terminating zero, so the returned length is used. A program deleted while
    // it runs shows " (deleted)" after its path, and the lookup below then does not find it under
    // its old name.
    char exe[PATH_MAX + 1];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, PATH_MAX);
    if (n <= 0)
        return std::nullopt;
    std::string program(exe, static_cast<size_t>(n));
    size_t slash = program.rfind('/');
    if (program[0] != '/' || slash == std::string::npos)
        return std::nullopt;
    // The folder must equal an entry exactly: with "/opt/app" in the list, "/opt/app/client"
    // passes this test and "/opt/app/tools/client" does not.
    const std::string folder = slash == 0 ? "/" : program.substr(0, slash);
    // Only a bundle where an administrator put it.
    if (std::find(bundleFolders.begin(), bundleFolders.end(), folder) == bundleFolders.end())
        return std::nullopt;
    // The program and Info.plist are both looked up through this one descriptor, so they are sure
    // to come from the same folder.
    int dir = os::open_root_only_folder(folder, nullptr);
    if (dir < 0)
        return std::nullopt;
    struct stat st {};
    const std::string programName = program.substr(slash + 1);
    std::string text;
    bool ok = ::fstatat(dir, programName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
              os::root_only_node(st, false) && os::read_root_only_file(dir, "Info.plist", 1 << 20, &text, nullptr);
    ::close(dir);
    if (!ok)
        return std::nullopt;
    PropertyList plist = PropertyList::parse(text.data(), text.size());
    if (plist["CFBundleIdentifier"].string().value_or("") != clientId)
        return std::nullopt;
    // The same process still: a pid reused meanwhile shows another start.
    const uint64_t after = os::process_start_time(pid);
    if (after != before)
        return std::nullopt;
    // Written only after the checks have passed; on a refusal the caller's variable keeps its
    // value.
    if (started)
        *started = after;
    return folder;
}

int64_t SMJobServer::lastActivityTime()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return g_lastActivity.load();
}

void SMJobServer::touch()
{
    g_lastActivity.exchange(nowMilliseconds());
}

SMJobServer::SMJobServer() = default;

SMJobServer::~SMJobServer()
{
    // The observer's callback captures this, so it has to go before the object does.
    if (startObserver_)
        os::NotificationCenter::default_center().remove_observer(startObserver_);
}

SMJobServer* SMJobServer::server()
{
    // Gives null when there is no current application or it is of another class, so callers must
    // test the result.
    return dynamic_cast<SMJobServer*>(Application::current());
}

std::string SMJobServer::unitFolder() const
{
    auto opts = options();
    auto it = opts.find("unitdir");
    return it != opts.end() ? it->second : defaultUnitFolder();
}

std::optional<JobDictionary> SMJobServer::jobDictionary() const
{
    return readJobDictionary(unitFolder(), serviceName_);
}

SMJobServer::Handler SMJobServer::handlerForMessageType(const std::string& type) const
{
    // Returns a copy made under the lock. The lock is free again before the handler runs, so a
    // handler may itself call setHandler.
    std::shared_lock lock(handlersLock_);
    auto it = handlers_.find(type);
    return it == handlers_.end() ? Handler() : it->second;
}

void SMJobServer::setHandler(Handler handler, const std::string& type)
{
    std::unique_lock lock(handlersLock_);
    // An empty handler removes the entry, and messages of that type are then ignored.
    if (handler)
        handlers_[type] = std::move(handler);
    else
        handlers_.erase(type);
}

void SMJobServer::dispatchMessage(const IPCMessagePtr& request)
{
    // Comes before the null test, so even an empty message restarts the idle time.
    touch();
    if (!request)
        return;
    beginRequest();
    // A handler's exception is logged here so that endRequest still runs; a count left behind
    // would hold the idle exit back for good.
    try {
        // An unknown type gives an empty handler, and the message is passed over without a reply.
        if (Handler h = handlerForMessageType(request->type()))
            h(request);
    } catch (const std::exception& e) {
        logException(93, e);
    }
    endRequest();
}

std::optional<JudgedProgram> judgeProgram(const std::string& path)
{
    struct stat st {};
    if (path.empty() || path[0] != '/' || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return JudgedProgram{path, st.st_dev, st.st_ino};
}

bool removeJudgedProgram(const JudgedProgram& program)
{
    const size_t slash = program.path.rfind('/');
    if (slash == std::string::npos || slash + 1 >= program.path.size())
        return false;
    const std::string folder = slash == 0 ? "/" : program.path.substr(0, slash);
    const std::string name = program.path.substr(slash + 1);
    // The look, the clearing of the bits and the unlink all go through this descriptor, so they
    // act in the same folder even if its path comes to name another one meanwhile.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    struct stat st {};
    const bool same = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                      st.st_dev == program.device && st.st_ino == program.inode;
    // A set-user-id or set-group-id program loses those bits before its
    // name goes: a copy somebody holds open must not keep them.
    const bool removed = same && safe_tree::clearSetIdBits(dir, name, &st) == 0 &&
                         ::unlinkat(dir, name.c_str(), 0) == 0;
    ::close(dir);
    return removed;
}

void SMJobServer::removeSelf(const std::optional<JudgedProgram>& program)
{
    // The service ends in either case: when no program was judged, or another file has taken its
    // place, only the running process goes.
    if (program)
        (void)removeJudgedProgram(*program);
    terminate();
}

void SMJobServer::idleCheck(int64_t timeOut)
{
    // With a time-out of 10 the first check comes 10 seconds after launch and later ones every 5.
    // A last request at second 1 gives 9 idle seconds at the first check, so the service ends at
    // the second one, 15 seconds after launch.
    if (inFlight_.load() == 0 && nowMilliseconds() - lastActivityTime() >= timeOut * 1000) {
        terminate();
        return;
    }
    os::RunLoop::main()->post_after(std::chrono::milliseconds(timeOut * 1000 / 2), [this, timeOut] { idleCheck(timeOut); });
}

void SMJobServer::applicationDidFinishLaunching()
{
    std::string name;
    if (auto main = Bundle::mainBundle())
        name = main->infoValue("CFBundleIdentifier").value_or("");
    setServiceName(name.empty() ? kInstallerLabel : name);
    // Starts the idle time now. With the stored time still 0, the first check would count the
    // whole monotonic clock as idle and could end the service at once.
    touch();

    // Has to be in place before the service connection is made below, because the notification
    // announces a connection that is about to start. Connections of other names are passed over.
    startObserver_ = os::NotificationCenter::default_center().add_observer(
        kIPCServiceConnectionWillStartNotification, nullptr, [this](const os::Notification& n) {
            auto it = n.userInfo.find("name");
            const std::string* started = it == n.userInfo.end() ? nullptr : std::any_cast<std::string>(&it->second);
            if (!started || *started != serviceName_)
                return;
            if (auto listener = std::static_pointer_cast<IPCConnection>(n.object))
                listener->setAerrorHandler(ipcMessageTagHandler(serviceName_));
        });

    // systemd's socket, when it started us for a client.
    if (::sd_listen_fds(1) >= 1)
        IPCConnection::setListenerForService(serviceName_, SD_LISTEN_FDS_START);
    const std::string clientId = installer::clientIdentifier();
    const Options opts = options();
    std::string seats = "/run/systemd/seats";
    if (auto it = opts.find("seatsdir"); it != opts.end())
        seats = it->second;
    // The peer check captures copies of its settings because it runs long after this method has
    // returned.
    service_ = IPCConnection::serviceConnectionWithXPCName(
        serviceName_, nullptr, [this](IPCMessagePtr request) { dispatchMessage(request); },
        [clientId, opts, seats](const IPCPeer& peer) {
            // Root, or a user at this machine; nobody else reaches a handler.
            if (peer.uid != 0 && !os::uid_has_active_local_session(peer.uid, seats))
                return false;
            uint64_t started = 0;
            // The folder list is asked for anew at each connection, not once at launch.
            auto bundle = checkPeerProcess(peer.pid, clientId, installer::trustedBundleFolders(opts), &started);
            if (!bundle)
                return false;
            // requestBundle and requestAuthorized depend on this record; a connection without it
            // is refused by both.
            peer.info = PeerBundle{*bundle, peer.pid, peer.uid, started};
            return true;
        },
        // One user cannot take every connection, and a connection that
        // stalls gives its place back.
        IPCConnectionLimits{16, 4, 10.0, 60.0});
    if (!service_) {
        terminate();
        return;
    }
    // An update removes the old helper, then blesses the new one: the same
    // administrator's authorization covers both.
    setHandler(
        [this](IPCMessagePtr request) {
            // The program is judged when the request comes: the answer to
            // the question may come late, after a new blessing has put
            // another program at the same path, which must stay.
            std::optional<JudgedProgram> program;
            if (auto job = jobDictionary(); job && !job->programArguments.empty())
                program = judgeProgram(job->programArguments[0]);
            if (installer::requestAuthorized(request, installer::kBlessAction))
                removeSelf(program);
        },
        "removeSelf_");

    // Without a time-out in the job, 10 seconds apply. A value below 2 becomes 0 and turns the
    // idle exit off; 2 is the shortest that works, with a check each second.
    int64_t timeOut = 10;
    if (auto job = jobDictionary(); job && job->timeOut)
        timeOut = *job->timeOut < 2 ? 0 : *job->timeOut;
    if (timeOut > 0)
        os::RunLoop::main()->post_after(std::chrono::seconds(timeOut), [this, timeOut] { idleCheck(timeOut); });
    Application::applicationDidFinishLaunching();
}

namespace installer {

bool requestAuthorized(const IPCMessagePtr& request, const std::string& action)
{
    auto connection = request ? request->connection() : nullptr;
    std::any info = connection ? connection->peerInfo() : std::any();
    const PeerBundle* peer = std::any_cast<PeerBundle>(&info);
    if (!peer || peer->pid <= 0)
        return false;
    // Root is not asked, so polkit need not be running for it.
    if (peer->uid == 0)
        return true;
    // The start time goes with the pid so that the answer is about the process checked at
    // connection and not a later one with the same pid. Any answer but Authorized is a no. The
    // call may wait for a person, so callers must expect things to have changed when it returns.
    return os::polkit_check_process(peer->pid, peer->startTime, peer->uid, action, true) ==
           os::PolkitAnswer::Authorized;
}

int installerMain(int argc, char** argv)
{
    std::vector<std::string> args;
    // Stops at the first argument that is not UTF-8 and drops it along with all after it.
    for (int i = 0; i < argc && argv[i]; ++i) {
        std::string a(argv[i]);
        try {
            (void)PropertyList::fromString(a);  // refuses text that is not UTF-8
        } catch (...) {
            break;
        }
        args.push_back(std::move(a));
    }
    Application::setArguments(args);
    os::RunLoop::adopt_main_thread();
    ::openlog("LUInstaller", LOG_PID, LOG_DAEMON);

    // The kernel's link is preferred to argv[0], which is just text chosen by the caller; self is
    // what a blessing works on, and its folder becomes the main bundle's.
    std::string self = args.empty() ? std::string() : args[0];
    char exe[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", exe, PATH_MAX);
    if (n > 0)
        self.assign(exe, static_cast<size_t>(n));
    const std::string folder = self.substr(0, self.rfind('/') == std::string::npos ? 0 : self.rfind('/'));
    const char* info = infoPlistText();
    // Must be set before the server launches, which takes its service name from this bundle's
    // CFBundleIdentifier.
    Bundle::setMainBundle(std::make_shared<Bundle>(folder, PropertyList::parse(info, std::strlen(info))));

    // The first of the two switches decides. A blessing step returns from here, so it registers no
    // handlers and starts no service.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-bless" || args[i] == "-unbless") {
            // Only lends its option parser; this object is never run.
            SMJobServer parser;
            auto opts = parser.parseOptions(args).value_or(Options{});
            return args[i] == "-bless" ? blessSelf(self, opts) : unblessSelf(opts);
        }
    }
    registerInstallerHandlers();
    // Never deleted, so the callbacks that captured it stay valid until the process ends.
    static SMJobServer* server = new SMJobServer();
    return server->main(argc, argv);
}

}  // namespace installer

}  // namespace orvane
