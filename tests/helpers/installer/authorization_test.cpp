// Who may ask the installer service for what: root, or a user at this
// machine; uninstalling and removing the service only with an
// administrator's authorization that the service asks polkit for, here a
// stand-in on a private bus that answers as the test says.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <spawn.h>
#include <sys/wait.h>
#include <mutex>
#include <pwd.h>
#include <condition_variable>

#include "dbus_fixture.h"
#include "helpers/installer/bless.h"
#include "helpers/installer/job_server.h"
#include "installer_fixture.h"

using namespace installer_test;

extern char** environ;

namespace {

const uid_t kUser = 65534;

// org.freedesktop.PolicyKit1's CheckAuthorization, answering yes or no and
// recording who was asked about.
class FakePolkit : public lutest::BusService {
public:
    struct Check {
        std::string kind, action;
        uint32_t pid = 0;
        uint64_t startTime = 0;
        int32_t uid = -1;
        uint32_t flags = 0;
    };

    explicit FakePolkit(const std::string& address) : BusService(address)
    {
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", &FakePolkit::onCheck,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        addObject("/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1.Authority", vtable, this);
        requestName("org.freedesktop.PolicyKit1");
        start();
    }
    ~FakePolkit() override { stop(); }

    std::atomic<bool> answer{false};
    std::vector<Check> checks()
    {
        std::lock_guard lock(mutex_);
        return checks_;
    }
    // While held, a question is recorded but not answered: an administrator
    // who takes his time.
    void hold()
    {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    bool waitForChecks(size_t n)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return checks_.size() >= n; });
    }

private:
    static int onCheck(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<FakePolkit*>(userdata);
        Check c;
        const char* kind = nullptr;
        int r = sd_bus_message_enter_container(m, 'r', "sa{sv}");
        if (r >= 0)
            r = sd_bus_message_read(m, "s", &kind);
        if (r >= 0)
            r = sd_bus_message_enter_container(m, 'a', "{sv}");
        while (r > 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char* key = nullptr;
            r = sd_bus_message_read(m, "s", &key);
            const std::string k = key ? key : "";
            if (r >= 0 && k == "pid")
                r = sd_bus_message_read(m, "v", "u", &c.pid);
            else if (r >= 0 && k == "start-time")
                r = sd_bus_message_read(m, "v", "t", &c.startTime);
            else if (r >= 0 && k == "uid")
                r = sd_bus_message_read(m, "v", "i", &c.uid);
            else if (r >= 0)
                r = sd_bus_message_skip(m, "v");
            if (r >= 0)
                r = sd_bus_message_exit_container(m);
            if (r >= 0)
                r = 1;
        }
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
        const char* action = nullptr;
        const char* cancel = nullptr;
        if (r >= 0)
            r = sd_bus_message_read(m, "s", &action);
        if (r >= 0)
            r = sd_bus_message_skip(m, "a{ss}");
        if (r >= 0)
            r = sd_bus_message_read(m, "us", &c.flags, &cancel);
        if (r < 0)
            return r;
        c.kind = kind ? kind : "";
        c.action = action ? action : "";
        {
            std::unique_lock lock(self->mutex_);
            self->checks_.push_back(c);
            self->cv_.notify_all();
            self->cv_.wait_for(lock, std::chrono::seconds(60), [self] { return !self->held_; });
        }
        return sd_bus_reply_method_return(m, "(bba{ss})", self->answer.load() ? 1 : 0, 0, 0);
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    std::vector<Check> checks_;
};

// The genuine client run as a user in the background, holding connections
// open (--flood): its output is read as it comes; ended with the test.
class FloodClient {
public:
    FloodClient(const fs::path& client, const fs::path& socketFolder, uid_t uid, int count, int seconds, bool quiet)
    {
        if (::pipe2(out_, O_CLOEXEC) != 0)
            return;
        const std::string id = std::to_string(uid);
        std::vector<std::string> args{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                      client.string(), socketFolder.string(), kLabel, "--flood",
                                      std::to_string(count), std::to_string(seconds)};
        if (quiet)
            args.push_back("quiet");
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_[1], 1);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out_[1]);
        out_[1] = -1;
    }
    ~FloodClient()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (out_[0] >= 0)
            ::close(out_[0]);
    }
    bool readUntil(const std::string& marker, int seconds)
    {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (text_.find(marker) == std::string::npos && Clock::now() < end && out_[0] >= 0) {
            pollfd p{out_[0], POLLIN, 0};
            if (::poll(&p, 1, 200) != 1)
                continue;
            char buf[256];
            ssize_t n = ::read(out_[0], buf, sizeof buf);
            if (n <= 0)
                break;
            text_.append(buf, static_cast<size_t>(n));
        }
        return text_.find(marker) != std::string::npos;
    }
    void wait()
    {
        int status = 0;
        if (pid_ > 0)
            ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    const std::string& text() const { return text_; }

private:
    int out_[2] = {-1, -1};
    pid_t pid_ = -1;
    std::string text_;
};

std::string bomText()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>Install</key><dict><key>DefaultLocation</key><string>/usr/lib/Lumiret</string>\n"
           "<key>Resources</key><array/></dict>\n"
           "<key>Uninstall</key><dict><key>Resources</key><array><dict><key>Path</key>"
           "<string>/usr/lib/Lumiret/.nothing-here</string></dict></array></dict>\n</dict>\n</plist>\n";
}

class AuthorizationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the installer service and other users need root";
        if (!lutest::have_program("setpriv"))
            GTEST_SKIP() << "needs setpriv";
        dir_ = rootOnlyDir();
        if (!dir_)
            GTEST_SKIP() << "the build folder is not root-only";
        root_ = fs::path(dir_->path());
        ASSERT_TRUE(bus_.ok()) << bus_.error();
    }
    std::string url(const fs::path& p) const { return "OVurl=" + OV::fileURLForPath(p.string()); }
    fs::path bundle(const std::string& name)
    {
        const fs::path b = makeBundle(root_ / name / "Lumiret");
        ::chmod((root_ / name).c_str(), 0755);
        writeText(b / "BOM.plist", bomText());
        return b;
    }

    std::unique_ptr<lutest::TempDir> dir_;
    fs::path root_;
    lutest::DbusDaemon bus_;
};

TEST_F(AuthorizationTest, UninstallNeedsAnAdministratorsYes)
{
    FakePolkit polkit(bus_.address());
    ASSERT_TRUE(polkit.ok()) << polkit.error();
    const fs::path home = root_ / "home";
    fs::create_directories(home);
    ::chown(home.c_str(), kUser, kUser);
    const fs::path first = bundle("a"), second = bundle("b");
    std::vector<std::string> options{"-console-uid", std::to_string(kUser), "-console-home", home.string(),
                                     "-seatsdir", (root_ / "no-logind").string()};
    for (const auto& o : servedBundles({first, second}))
        options.push_back(o);
    Installer helper(root_ / "h", serviceUnit("/nonexistent", 1), options,
                     {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address()});

    // No: nothing is uninstalled or moved.
    polkit.answer = false;
    EXPECT_EQ(helper.request(first / "Lumiret", "OVuninstall", {url(first), "OVuninstallHost=true"}, kUser),
              "reply OVresponse OVuninstall error OV::SYSTEM 1 ");
    EXPECT_TRUE(fs::exists(first / "BOM.plist"));
    auto checks = polkit.checks();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].kind, "unix-process");
    EXPECT_EQ(checks[0].action, OV::installer::kUninstallAction);
    EXPECT_EQ(checks[0].uid, static_cast<int32_t>(kUser));
    EXPECT_GT(checks[0].pid, 0u);
    EXPECT_GT(checks[0].startTime, 0u);
    EXPECT_EQ(checks[0].flags, 1u);  // the agent may ask for a password

    // Yes: served as before.
    polkit.answer = true;
    EXPECT_EQ(helper.request(second / "Lumiret", "OVuninstall", {url(second), "OVuninstallHost=true"}, kUser),
              "reply OVresponse OVuninstall");
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(fs::exists(home / ".local/share/Trash/files/Lumiret/BOM.plist"));
    // Root asks nobody.
    EXPECT_EQ(polkit.checks().size(), 2u);
    EXPECT_EQ(helper.request(first / "Lumiret", "OVuninstall", {url(first)}), "reply OVresponse OVuninstall");
    EXPECT_EQ(polkit.checks().size(), 2u);
}

TEST_F(AuthorizationTest, RemoveSelfNeedsTheBlessingsAuthorization)
{
    FakePolkit polkit(bus_.address());
    ASSERT_TRUE(polkit.ok()) << polkit.error();
    const fs::path b = bundle("a");
    const fs::path copy = root_ / "installed-copy";
    writeText(copy, "#!/bin/false\n", 0755);
    std::vector<std::string> options{"-seatsdir", (root_ / "no-logind").string()};
    for (const auto& o : servedBundles({b}))
        options.push_back(o);
    Installer helper(root_ / "r", serviceUnit(copy.string(), std::nullopt), options,
                     {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address()});

    polkit.answer = false;
    // The refused client stays connected (the service judges a live
    // process) until the service ends below.
    auto refused = std::async(std::launch::async, [&] {
        return helper.request(b / "Lumiret", "removeSelf_", {"--no-reply", "--wait", "60"}, kUser);
    });
    ASSERT_TRUE(polkit.waitForChecks(1));
    // Once the refused request was judged, an answered one shows the
    // service still there.
    EXPECT_EQ(helper.request(b / "Lumiret", "OVuninstall", {url(b)}, kUser),
              "reply OVresponse OVuninstall error OV::SYSTEM 1 ");
    auto checks = polkit.checks();
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_TRUE(checks[0].action == OV::installer::kBlessAction || checks[1].action == OV::installer::kBlessAction);
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_FALSE(helper.waitExit(0).has_value());

    polkit.answer = true;
    EXPECT_EQ(helper.request(b / "Lumiret", "removeSelf_", {"--no-reply"}, kUser), "sent");
    auto status = helper.waitExit(10);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(refused.get(), "sent");
}

// While logind runs, a user without an active session on a local seat is
// closed before anything is read; root always gets through.
TEST_F(AuthorizationTest, OnlyRootOrAUserAtTheMachine)
{
    const fs::path b = bundle("a");
    const fs::path seats = root_ / "seats";
    fs::create_directories(seats);
    writeText(seats / "seat0", "IS_SEAT0=1\n");
    std::vector<std::string> options{"-seatsdir", seats.string()};
    for (const auto& o : servedBundles({b}))
        options.push_back(o);
    Installer helper(root_ / "h", serviceUnit("/nonexistent", 1), options);
    EXPECT_EQ(helper.request(b / "Lumiret", "OVinstall", {url(b), "--wait", "10"}, kUser), "nil");
    EXPECT_EQ(helper.request(b / "Lumiret", "OVinstall", {url(b), "--wait", "10"}), "reply OVresponse OVinstall");
}

// A user who holds as many connections as the service grants one user, each
// stalled in the middle of a frame, takes no place of anybody else's, and
// loses them when the frame's deadline passes.
TEST_F(AuthorizationTest, AFloodOfConnectionsLeavesOthersServed)
{
    const fs::path b = bundle("a");
    std::vector<std::string> options{"-seatsdir", (root_ / "no-logind").string()};
    for (const auto& o : servedBundles({b}))
        options.push_back(o);
    Installer helper(root_ / "h", serviceUnit("/nonexistent", 1), options);

    // The flood runs as the user, from the genuine client, in the background.
    FloodClient flood(b / "Lumiret", helper.socketFolder(), kUser, 20, 60, false);
    ASSERT_TRUE(flood.readUntil("READY", 30)) << flood.text();

    // Root is served; the user's own places are all taken.
    EXPECT_EQ(helper.request(b / "Lumiret", "OVinstall", {url(b), "--wait", "10"}), "reply OVresponse OVinstall");
    EXPECT_EQ(helper.request(b / "Lumiret", "OVinstall", {url(b), "--wait", "10"}, kUser), "nil");
    // Every stalled connection was closed: those over the count at once,
    // the others at the frame's deadline; then the user is served again.
    EXPECT_TRUE(flood.readUntil(" of 20\n", 60)) << flood.text();
    EXPECT_NE(flood.text().find("ANSWER: closed 20 of 20"), std::string::npos) << flood.text();
    flood.wait();
    EXPECT_EQ(helper.request(b / "Lumiret", "OVinstall", {url(b), "--wait", "10"}, kUser),
              "reply OVresponse OVinstall");
}

// Four users, each holding as many quiet connections as one user may (all
// sixteen places of the total), lock out neither root nor a fifth user;
// without seats to ask, a uid that has no account is refused.
TEST_F(AuthorizationTest, UsersHoldingEveryPlaceLeaveRootAndAnotherUserServed)
{
    const fs::path b = bundle("a");
    std::vector<std::string> options{"-seatsdir", (root_ / "no-logind").string()};
    for (const auto& o : servedBundles({b}))
        options.push_back(o);
    Installer helper(root_ / "h", serviceUnit("/nonexistent", 1), options);

    // Accounts every Debian system has (daemon, bin, sys, sync).
    const std::vector<uid_t> holders{1, 2, 3, 4};
    for (uid_t u : holders)
        if (!::getpwuid(u))
            GTEST_SKIP() << "no account with uid " << u;
    std::vector<std::unique_ptr<FloodClient>> floods;
    for (uid_t u : holders) {
        floods.push_back(std::make_unique<FloodClient>(b / "Lumiret", helper.socketFolder(), u, 4, 120, true));
        ASSERT_TRUE(floods.back()->readUntil("READY", 30)) << floods.back()->text();
    }
    // The service takes its peers in turn, so all sixteen are held now.
    EXPECT_EQ(helper.request(b / "Lumiret", "OVinstall", {url(b), "--wait", "10"}), "reply OVresponse OVinstall");
    EXPECT_EQ(helper.request(b / "Lumiret", "OVinstall", {url(b), "--wait", "10"}, kUser),
              "reply OVresponse OVinstall");
    // A holder's next connections are over its own count; refusing them
    // frees none of the places it holds.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(helper.request(b / "Lumiret", "OVinstall", {url(b), "--wait", "10"}, holders[i % 2]), "nil") << i;

    const uid_t stranger = 3999999;
    if (!::getpwuid(stranger))
        EXPECT_EQ(helper.request(b / "Lumiret", "OVinstall", {url(b), "--wait", "10"}, stranger), "nil");
}

// The administrator answers yes only after the client gave up waiting (and
// was told the uninstall failed): nothing is uninstalled or moved.
TEST_F(AuthorizationTest, ALateYesAfterTheClientLeftUninstallsNothing)
{
    FakePolkit polkit(bus_.address());
    ASSERT_TRUE(polkit.ok()) << polkit.error();
    polkit.answer = true;
    polkit.hold();
    const fs::path home = root_ / "home";
    fs::create_directories(home);
    ::chown(home.c_str(), kUser, kUser);
    const fs::path b = bundle("a");
    std::vector<std::string> options{"-console-uid", std::to_string(kUser), "-console-home", home.string(),
                                     "-seatsdir", (root_ / "no-logind").string()};
    for (const auto& o : servedBundles({b}))
        options.push_back(o);
    // Ends 2 to 3 s after its last request, and never while one runs.
    Installer helper(root_ / "h", serviceUnit("/nonexistent", 2), options,
                     {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address()});

    EXPECT_EQ(helper.request(b / "Lumiret", "OVuninstall", {url(b), "OVuninstallHost=true", "--wait", "2"}, kUser),
              "nil");
    ASSERT_TRUE(polkit.waitForChecks(1));
    polkit.release();
    // Its end shows the request was carried through, whatever it did.
    ASSERT_TRUE(helper.waitExit(60).has_value());
    EXPECT_TRUE(fs::exists(b / "BOM.plist"));
    EXPECT_FALSE(fs::exists(home / ".local/share/Trash"));
}

}  // namespace
