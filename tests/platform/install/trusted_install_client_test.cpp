#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "os/trusted_install.h"
#include "platform/install/service_job.h"
#include "platform/install/sm_job_client.h"
#include "platform/install/trusted_install_client.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kLabel = "com.orvanelabs.LUInstaller";

// A program file carrying an embedded Info of the given version.
void writeProgram(const fs::path& p, const std::string& version)
{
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
    enum class Mode { Answer, Error22, Silent };

    FakeHelper(Mode mode) : mode_(mode)
    {
        service_ = OV::IPCConnection::serviceConnectionWithXPCName(kLabel, nullptr, [this](OV::IPCMessagePtr request) {
            if (!request)
                return;
            {
                std::lock_guard lock(m_);
                types_.push_back(request->type());
                urls_.push_back(request->objectForKey("OVurl").string().value_or(""));
            }
            cv_.notify_all();
            if (request->type() == "removeSelf_" || mode_ == Mode::Silent)
                return;
            auto reply = OV::IPCMessage::replyToMessage(*request, "OVresponse");
            if (mode_ == Mode::Error22)
                reply->setError(OV::Error::fromErrno(22));
            request->connection()->sendMessage(reply);
        });
        if (service_)
            service_->setAerrorHandler(OV::ipcMessageTagHandler(kLabel));
    }
    ~FakeHelper()
    {
        if (service_)
            service_->close();
    }
    bool waitForType(const std::string& type)
    {
        std::unique_lock lock(m_);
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
        if (::geteuid() != 0)
            GTEST_SKIP() << "a privileged client only talks to a root-owned service";
        root_ = fs::path(dir_.path());
        ::chmod(root_.c_str(), 0755);
        fs::create_directories(root_ / "run");
        fs::create_directories(root_ / "units");
        ::chmod((root_ / "run").c_str(), 0755);
        OV::IPCConnection::setPrivilegedServiceFolder((root_ / "run").string());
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
    std::ofstream(dir / "q") << "no list here";
    EXPECT_FALSE(OV::embeddedBundleVersion(dir / "q").has_value());
    EXPECT_FALSE(OV::embeddedBundleVersion(dir / "missing").has_value());
}

TEST_F(ClientTest, NoServiceAndNoBlessingIsNotConnected)
{
    EXPECT_EQ(OV::runTrustedInstallJob(kLabel.c_str(), false, false), 57);
}

TEST_F(ClientTest, AnswersBecomeResults)
{
    writeProgram(root_ / "installed", "1.0.1");
    installJob((root_ / "installed").string());
    {
        FakeHelper helper(FakeHelper::Mode::Answer);
        ASSERT_TRUE(helper.up());
        // The same version: no blessing needed (it would fail here).
        EXPECT_TRUE(OV::SMJobClient::isBlessedJobInstalled(kLabel));
        EXPECT_EQ(OV::runTrustedInstallJob(kLabel.c_str(), false, false), 0);
        EXPECT_EQ(helper.types(), (std::vector<std::string>{"OVinstall"}));
        ASSERT_EQ(helper.urls().size(), 1u);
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
        OV::TrustedInstallClient::setReplyTimeout(1);
        EXPECT_EQ(OV::runTrustedInstallJob(kLabel.c_str(), false, false), 72);
    }
}

TEST_F(ClientTest, OutdatedOrUnreadableHelpersRemoveThemselves)
{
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
    // Fails the first time, succeeds the second: one retry.
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> " << log.string() << "\n[ -e " << (root_ / "second").string()
                        << " ] && exit 0\ntouch " << (root_ / "second").string() << "\nexit 126\n";
    ::chmod(tool.c_str(), 0755);
    places_.authorize = {tool.string()};
    OV::SMJobClient::setPlaces(places_);
    EXPECT_TRUE(OV::SMJobClient::installBlessedJobWithName(kLabel));
    std::ifstream in(log);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(first, places_.bundleHelper + " -bless");
    EXPECT_EQ(second, first);
}

TEST(TrustedInstallHook, NoInstallerOptionKeepsTheStandIn)
{
    const char* headless[] = {"Lumiret", "--no-installer"};
    EXPECT_FALSE(OV::installTrustedInstallHook(2, headless));
    const char* normal[] = {"Lumiret"};
    EXPECT_TRUE(OV::installTrustedInstallHook(1, normal));
    os::set_trusted_install_hook(nullptr);
}

}  // namespace
