/*
 * Tests the client side of the privileged install: judging whether the installed job is current,
 * having it blessed through an authorizing program, sending the install request and turning the
 * answer into a result code. A helper in this process plays the service, small files with an
 * embedded version play the programs, and shell scripts that log their calls play the authorizer.
 * The places, the service folder and the reply timeout are shared by the whole process, so the
 * fixture sets them up before a test and resets them after it. The last tests run the client in a
 * separate probe process and check when the install hook is put in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "os/trusted_install.h"
#include "platform/foundation/task.h"
#include "platform/install/service_job.h"
#include "platform/install/sm_job_client.h"
#include "platform/install/trusted_install_client.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// One name for three things that must agree: the service FakeHelper registers, the unit file
// "<label>.service", and the job the client asks for.
const std::string kLabel = "com.orvanelabs.LUInstaller";

// A program file carrying an embedded Info of the given version.
void writeProgram(const fs::path& p, const std::string& version)
{
    // The explicit length carries the text past the zero byte, and the literal is split because
    // "\x7fE" would be read as one longer hex escape. The first list has no CFBundleVersion, so a
    // reader that stopped there would miss the version in the second.
    std::ofstream(p) << std::string("\x7f" "ELF junk\0more", 13)
                     << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>x</string></dict></plist>"
                     << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>" << version
                     << "</string></dict></plist>tail";
    ::chmod(p.c_str(), 0755);
}

// An installer helper stand-in in this process: answers as the test says
// and records the request types it saw.
class FakeHelper {
public:
    // Answer replies without an error, Error22 puts errno 22 in the reply, and Silent records the
    // request but lets the client run into its timeout.
    enum class Mode { Answer, Error22, Silent };

    FakeHelper(Mode mode) : mode_(mode)
    {
        // Registration can fail and leave this null, so tests check up() before they rely on the
        // helper.
        service_ = OV::IPCConnection::serviceConnectionWithXPCName(kLabel, nullptr, [this](OV::IPCMessagePtr request) {
            if (!request)
                return;
            {
                // The handler may run on another thread than the test, so the lists are guarded.
                // The lock ends with this block, before waiters are woken and the reply is sent.
                std::lock_guard lock(m_);
                types_.push_back(request->type());
                urls_.push_back(request->objectForKey("OVurl").string().value_or(""));
            }
            cv_.notify_all();
            // removeSelf_ gets no reply in any mode; a test learns of it through waitForType.
            if (request->type() == "removeSelf_" || mode_ == Mode::Silent)
                return;
            auto reply = OV::IPCMessage::replyToMessage(*request, "OVresponse");
            if (mode_ == Mode::Error22)
                reply->setError(OV::Error::fromErrno(22));
            // The reply goes back on the connection the request came in on, not on the listening
            // service_.
            request->connection()->sendMessage(reply);
        });
        if (service_)
            service_->setAerrorHandler(OV::ipcMessageTagHandler(kLabel));
    }
    // Closes the service first because its handler uses this object. service_ is declared before
    // the mutex and the lists, so left to itself it would be destroyed after them.
    ~FakeHelper()
    {
        if (service_)
            service_->close();
    }
    bool waitForType(const std::string& type)
    {
        std::unique_lock lock(m_);
        // The condition looks at what is already recorded, so a request that came before this call
        // counts too. After ten seconds without it the result is false.
        return cv_.wait_for(lock, std::chrono::seconds(10),
                            [&] { return std::find(types_.begin(), types_.end(), type) != types_.end(); });
    }
    std::vector<std::string> types()
    {
        std::lock_guard lock(m_);
        return types_;
    }
    std::vector<std::string> urls()
    {
        std::lock_guard lock(m_);
        return urls_;
    }
    bool up() const { return service_ != nullptr; }

private:
    Mode mode_;
    std::shared_ptr<OV::IPCConnection> service_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> types_;
    std::vector<std::string> urls_;
};

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here leaves root_ and places_ empty, but TearDown still runs, so it must not
        // depend on them.
        if (::geteuid() != 0)
            GTEST_SKIP() << "a privileged client only talks to a root-owned service";
        root_ = fs::path(dir_.path());
        ::chmod(root_.c_str(), 0755);
        fs::create_directories(root_ / "run");
        fs::create_directories(root_ / "units");
        ::chmod((root_ / "run").c_str(), 0755);
        // Has to be set before a FakeHelper is made, since the service and the client both go by
        // this folder.
        OV::IPCConnection::setPrivilegedServiceFolder((root_ / "run").string());
        // 1.0.1 is the version an installed job is measured against: 1.0.1 counts as current,
        // 1.0.0 as outdated.
        writeProgram(root_ / "bundle-helper", "1.0.1");
        places_.unitFolder = (root_ / "units").string();
        places_.bundleHelper = (root_ / "bundle-helper").string();
        places_.authorize = {"/bin/false"};  // nobody can authorize
        places_.removeWait = 0.2;
        OV::SMJobClient::setPlaces(places_);
    }
    void TearDown() override
    {
        OV::SMJobClient::setPlaces({});
        OV::TrustedInstallClient::setReplyTimeout(120);
        OV::IPCConnection::setPrivilegedServiceFolder("/run/lumiret");
    }
    void installJob(const std::string& execStart)
    {
        // Opening the file truncates it, so a second call replaces the job. The stream is a
        // temporary and closes at the end of the statement, so the unit is complete before the
        // client reads it.
        std::ofstream(root_ / "units" / (kLabel + ".service")) << "[Service]\nExecStart=" << execStart << "\n";
    }

    lutest::TempDir dir_;
    fs::path root_;
    OV::SMJobClient::Places places_;
};

TEST(ServiceJob, EmbeddedVersion)
{
    lutest::TempDir dir;
    writeProgram(fs::path(dir.path()) / "p", "1.0.0");
    EXPECT_EQ(OV::embeddedBundleVersion(dir / "p").value_or(""), "1.0.0");
    // A file without a list and a file that does not exist give the same outcome: no version,
    // rather than an empty one.
    std::ofstream(dir / "q") << "no list here";
    EXPECT_FALSE(OV::embeddedBundleVersion(dir / "q").has_value());
    EXPECT_FALSE(OV::embeddedBundleVersion(dir / "missing").has_value());
}

TEST_F(ClientTest, NoServiceAndNoBlessingIsNotConnected)
{
    // There is no unit file, and /bin/false refuses the blessing, so the run ends with 57 before
    // any request is sent.
    EXPECT_EQ(OV::runTrustedInstallJob(kLabel.c_str(), false, false), 57);
}

TEST_F(ClientTest, AnswersBecomeResults)
{
    writeProgram(root_ / "installed", "1.0.1");
    installJob((root_ / "installed").string());
    {
        // Each helper has a block of its own, so its service is closed before the next one
        // registers the same label.
        FakeHelper helper(FakeHelper::Mode::Answer);
        ASSERT_TRUE(helper.up());
        // The same version: no blessing needed (it would fail here).
        EXPECT_TRUE(OV::SMJobClient::isBlessedJobInstalled(kLabel));
        EXPECT_EQ(OV::runTrustedInstallJob(kLabel.c_str(), false, false), 0);
        // Exactly one request, so the client did not ask a current helper to remove itself first.
        EXPECT_EQ(helper.types(), (std::vector<std::string>{"OVinstall"}));
        ASSERT_EQ(helper.urls().size(), 1u);
        // The third slash begins an absolute path after an empty host.
        EXPECT_EQ(helper.urls()[0].rfind("file:///", 0), 0u);
    }
    {
        FakeHelper helper(FakeHelper::Mode::Error22);
        ASSERT_TRUE(helper.up());
        EXPECT_EQ(OV::runTrustedInstallJob(kLabel.c_str(), false, false), 22);
    }
    {
        FakeHelper helper(FakeHelper::Mode::Silent);
        ASSERT_TRUE(helper.up());
        // Shortens the wait from the usual 120 seconds, which TearDown puts back. The service is
        // reachable but says nothing, hence 72 and not the 57 of a missing service.
        OV::TrustedInstallClient::setReplyTimeout(1);
        EXPECT_EQ(OV::runTrustedInstallJob(kLabel.c_str(), false, false), 72);
    }
}

TEST_F(ClientTest, OutdatedOrUnreadableHelpersRemoveThemselves)
{
    // The helper must be up before the check, because isBlessedJobInstalled itself sends
    // removeSelf_ when it finds an old version.
    FakeHelper helper(FakeHelper::Mode::Answer);
    ASSERT_TRUE(helper.up());
    writeProgram(root_ / "installed", "1.0.0");
    installJob((root_ / "installed").string());
    EXPECT_FALSE(OV::SMJobClient::isBlessedJobInstalled(kLabel));
    EXPECT_TRUE(helper.waitForType("removeSelf_"));

    installJob("");  // empty ExecStart counts as outdated
    EXPECT_FALSE(OV::SMJobClient::isBlessedJobInstalled(kLabel));
    // With nobody to authorize the blessing, there is no job.
    EXPECT_EQ(OV::runTrustedInstallJob(kLabel.c_str(), false, false), 57);
}

TEST_F(ClientTest, BlessingRunsTheHelperThroughTheAuthorizer)
{
    fs::path log = root_ / "calls";
    fs::path tool = root_ / "authorize";
    // The blessing fails the first time, succeeds the second: one retry.
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> " << log.string() << "\n[ -e " << (root_ / "second").string()
                        << " ] && exit 0\ntouch " << (root_ / "second").string() << "\nexit 1\n";
    ::chmod(tool.c_str(), 0755);
    places_.authorize = {tool.string()};
    OV::SMJobClient::setPlaces(places_);
    // The script's first run finds no marker file, creates it and exits with 1; the second finds
    // it and exits with 0. So true here means the blessing was tried again.
    EXPECT_TRUE(OV::SMJobClient::installBlessedJobWithName(kLabel));
    std::ifstream in(log);
    std::string first, second;
    std::getline(in, first);
    // With only one call logged this stays empty and the last comparison fails.
    std::getline(in, second);
    EXPECT_EQ(first, places_.bundleHelper + " -bless");
    EXPECT_EQ(second, first);
}

// The prompt dismissed (126), nobody to answer it (127), no pkexec: asked
// once, never twice, and the words say why and what to do.
TEST_F(ClientTest, ARefusedPromptIsNotAskedAgainAndSaysWhy)
{
    struct Case {
        std::string tool;
        std::string words;
    };
    const fs::path log = root_ / "calls";
    // Writes a script that logs one line for each call and exits with the given status. The status
    // is part of the name, so the scripts for 126 and 127 exist side by side.
    auto standIn = [&](int status) {
        const fs::path tool = root_ / ("authorize" + std::to_string(status));
        std::ofstream(tool) << "#!/bin/sh\necho x >> " << log.string() << "\nexit " << status << "\n";
        ::chmod(tool.c_str(), 0755);
        return tool.string();
    };
    const std::vector<Case> cases{{standIn(126), "was dismissed"},
                                  {standIn(127), "no polkit authentication agent"},
                                  {(root_ / "no-such-pkexec").string(), "could not be started"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // The log is only appended to, so it is removed to count each case by itself.
        fs::remove(log);
        places_.authorize = {c.tool};
        OV::SMJobClient::setPlaces(places_);
        std::string why;
        // The code is 57 in all three cases; only the words tell them apart.
        EXPECT_EQ(OV::runTrustedInstallJob(kLabel.c_str(), false, false, &why), 57);
        EXPECT_NE(why.find(c.words), std::string::npos) << why;
        EXPECT_NE(why.find("again"), std::string::npos) << why;  // what to do
        std::ifstream in(log);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A script that ran leaves one line. The program that does not exist leaves no log at all,
        // which reads as an empty string and counts as 0.
        EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), c.tool.find("no-such") == std::string::npos ? 1 : 0);
    }
}

// The job as the blessing leaves it, in the system's unit folder, seen by
// the real client at a program's start, as root and as an ordinary user:
// a current job asks nobody, an outdated one asks once. The folder is
// mounted over the system's in a mount namespace of the test's own.
TEST(InstalledJob, ACurrentJobAsksNobodyWhoeverStarts)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting over the system's unit folder needs root";
    if (!lutest::have_program("unshare") || !lutest::have_program("setpriv"))
        GTEST_SKIP() << "needs unshare and setpriv";
    // A bind mount needs an existing folder to cover, and the test does not create one in the real
    // system.
    struct stat units {};
    if (::stat("/etc/systemd/system", &units) != 0 || !S_ISDIR(units.st_mode))
        GTEST_SKIP() << "no /etc/systemd/system to mount over";
    const char* probe = std::getenv("LUMIRET_INSTALL_JOB_PROBE");
    ASSERT_TRUE(probe);

    lutest::TempDir dir;
    const fs::path root(dir.path());
    ::chmod(root.c_str(), 0755);  // other users reach what is below
    fs::create_directories(root / "units");
    fs::create_directories(root / "run");
    ::chmod((root / "units").c_str(), 0755);
    ::chmod((root / "run").c_str(), 0755);
    // The checkout may lie below a folder other users cannot enter.
    fs::copy_file(probe, root / "probe");
    ::chmod((root / "probe").c_str(), 0755);
    writeProgram(root / "bundle-helper", "1.0.1");
    const fs::path calls = root / "calls";
    const fs::path tool = root / "pkexec";
    // Exits as a dismissed prompt does, so an outdated job stays outdated and the client must give
    // up after asking once.
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> " << calls.string() << "\nexit 126\n";
    ::chmod(tool.c_str(), 0755);

    struct Case {
        uid_t uid;
        std::string installed;
        int prompts;
    };
    // The expected prompts follow the version and not the user: 1.0.1 asks nobody and 1.0.0 asks
    // once, both for root and for uid 65534.
    for (const Case& c : {Case{0, "1.0.1", 0}, Case{65534, "1.0.1", 0}, Case{0, "1.0.0", 1}, Case{65534, "1.0.0", 1}}) {
        SCOPED_TRACE("uid " + std::to_string(c.uid) + ", installed " + c.installed);
        writeProgram(root / "installed", c.installed);
        std::ofstream(root / "units" / (kLabel + ".service")) << "[Service]\nExecStart=" << (root / "installed").string()
                                                              << "\nUser=root\n";
        // Emptied for each case and opened to everyone, because the authorizer script also appends
        // to it when it runs as uid 65534.
        std::ofstream(calls, std::ios::trunc).close();
        ::chmod(calls.c_str(), 0666);
        // In the shell line "$0" is the units folder and "$@" is what gets appended to args below.
        // Making the mounts private first keeps the bind mount from spreading to the rest of the
        // system.
        std::vector<std::string> args = lutest::private_mount_namespace(
            "mount --make-rprivate / && mount --bind \"$0\" /etc/systemd/system && exec \"$@\"", {(root / "units").string()});
        // setpriv goes between the mounting and the probe: mounting needs root, and only the probe
        // runs as the other user. Clearing the groups keeps root's supplementary groups from
        // staying with it.
        if (c.uid != 0) {
            const std::string id = std::to_string(c.uid);
            for (const std::string& a : {std::string("/usr/bin/setpriv"), "--reuid=" + id, "--regid=" + id,
                                         std::string("--clear-groups")})
                args.push_back(a);
        }
        // The probe followed by its three arguments, in the order it reads them: authorizer,
        // bundle helper, service folder.
        for (const fs::path& a : {root / "probe", tool, root / "bundle-helper", root / "run"})
            args.push_back(a.string());
        int status = -1;
        std::string out;
        ASSERT_TRUE(OV::runTaskAtPath("/usr/bin/unshare", args, std::nullopt, &status, &out, true));
        // Without this a probe that failed to start would pass as a case with no prompts.
        ASSERT_NE(out.find("RESULT: "), std::string::npos) << out;
        std::ifstream in(calls);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), c.prompts) << all << out;
        // The result of a current job is not compared, since no helper is listening in the run
        // folder; there only the absence of a prompt counts.
        if (c.prompts) {
            EXPECT_NE(out.find("RESULT: 57"), std::string::npos) << out;
            EXPECT_NE(out.find("was dismissed"), std::string::npos) << out;
        }
    }
}

// "--no-installer", or a copy the installer helper cannot serve (the
// blessing would refuse it at every start): nobody is asked, the device
// helper beside the program serves, and the user hears what that costs.
TEST(TrustedInstallHook, NoInstallerOptionOrAnUnservedCopyKeepsTheStandIn)
{
    const char* headless[] = {"Lumiret", "--no-installer"};
    EXPECT_FALSE(OV::installTrustedInstallHook(2, headless));
    // Nothing hooked in: the engine then runs only the helper beside it.
    EXPECT_FALSE(os::trusted_install_hook_installed());

    const char* normal[] = {"Lumiret"};
    lutest::TempDir mine;  // below the shared temporary folder: never served
    writeProgram(fs::path(mine.path()) / "LUInstaller", "1.0.1");
    OV::SMJobClient::Places places;
    places.bundleHelper = (fs::path(mine.path()) / "LUInstaller").string();
    OV::SMJobClient::setPlaces(places);
    std::string notice;
    EXPECT_FALSE(OV::installTrustedInstallHook(1, normal, &notice));
    EXPECT_FALSE(os::trusted_install_hook_installed());
    // The comma after the path makes sure that the folder is named in full and not just the
    // beginning of a longer one.
    EXPECT_NE(notice.find("runs from " + mine.path() + ","), std::string::npos) << notice;
    EXPECT_NE(notice.find("cannot be scanned"), std::string::npos) << notice;
    EXPECT_NE(notice.find("cmake --install"), std::string::npos) << notice;

    // Empty when no suitable base folder is available; the accepting half of the test is then left
    // out.
    const std::string base = lutest::root_only_base();
    if (!base.empty()) {
        lutest::TempDir served(base);
        writeProgram(fs::path(served.path()) / "LUInstaller", "1.0.1");
        places.bundleHelper = (fs::path(served.path()) / "LUInstaller").string();
        OV::SMJobClient::setPlaces(places);
        // The words from the refused copy are still in here and would spoil the check that success
        // gives no notice.
        notice.clear();
        EXPECT_TRUE(OV::installTrustedInstallHook(1, normal, &notice));
        EXPECT_TRUE(os::trusted_install_hook_installed());
        EXPECT_EQ(notice, "");
    }
    // The hook and the places outlive this test, so both are taken back for whatever runs next in
    // the process.
    os::set_trusted_install_hook(nullptr);
    OV::SMJobClient::setPlaces({});
}

}  // namespace
