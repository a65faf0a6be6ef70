/*
 * These tests check the installer's service side twice over: in-process parsing of unit files and
 * file URLs, then whole helper processes that answer a client program. The service fixture
 * prepares one root-only bundle and skips the test where that cannot be had. Each service test
 * starts one or more helpers from a generated unit, sends requests where it needs them, and judges
 * by the reply text, the exit status and the measured time to the exit.
 */
#include <gtest/gtest.h>

#include <thread>

#include "helpers/installer/job_server.h"
#include "installer_fixture.h"

using namespace installer_test;
using namespace std::chrono_literals;

namespace {

TEST(JobDictionary, FromTheServiceUnit)
{
    lutest::TempDir dir;
    // The dash before the path is systemd's mark for ignoring a failed start. It must be cut from
    // the program path, while the dash of the argument "-a" stays.
    writeText(fs::path(dir.path()) / (kLabel + ".service"),
              "[Unit]\nDescription=x\n[Service]\nExecStart=-/usr/libexec/lumiret/" + kLabel + " -a b\nX-TimeOut=7\n");
    auto job = OV::readJobDictionary(dir.path(), kLabel);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->programArguments, (std::vector<std::string>{"/usr/libexec/lumiret/" + kLabel, "-a", "b"}));
    EXPECT_EQ(job->timeOut.value_or(0), 7);

    // An empty ExecStart still gives a job, with no arguments. That is a different answer from no
    // job at all, which a label without a unit gets.
    writeText(fs::path(dir.path()) / (kLabel + ".service"), "[Service]\nExecStart=\n");
    job = OV::readJobDictionary(dir.path(), kLabel);
    ASSERT_TRUE(job.has_value());
    EXPECT_TRUE(job->programArguments.empty());
    EXPECT_FALSE(job->timeOut.has_value());
    EXPECT_FALSE(OV::readJobDictionary(dir.path(), "other").has_value());
    EXPECT_FALSE(OV::readJobDictionary(dir.path(), "../x").has_value());
}

TEST(FileURLs, RoundTripAndRefusals)
{
    // The folder form ends in a slash and escapes the space; the way back drops both.
    EXPECT_EQ(OV::fileURLForPath("/opt/My App"), "file:///opt/My%20App/");
    EXPECT_EQ(OV::pathFromFileURL("file:///opt/My%20App/").value_or(""), "/opt/My App");
    EXPECT_EQ(OV::pathFromFileURL("file://localhost/usr/lib").value_or(""), "/usr/lib");
    // Refused in turn: nothing, a bare path, another scheme, a foreign host, a cut-off escape, an
    // escaped NUL and a query.
    for (const char* bad : {"", "/usr/lib", "http://x/y", "file://host/x", "file:///a%2", "file:///a%00b", "file:///a?b"})
        EXPECT_FALSE(OV::pathFromFileURL(bad).has_value()) << bad;
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the peer check needs root-owned bundles";
        dir_ = rootOnlyDir();
        if (!dir_)
            GTEST_SKIP() << "the build folder is not root-only";
        root_ = fs::path(dir_->path());
        bundle_ = makeBundle(root_ / "Lumiret");
    }

    // Owns the folder that both paths below point into, so it has to outlive the helpers a test
    // starts there.
    std::unique_ptr<lutest::TempDir> dir_;
    fs::path root_;
    fs::path bundle_;
};

TEST_F(ServiceTest, IdleTimeOuts)
{
    // Three helpers at once: the default 10 s, 2 s, and 1 (no idle exit).
    Installer none(root_ / "a", serviceUnit("/nonexistent", std::nullopt));
    // All three run side by side, so the test lasts about as long as its longest wait, 20.5 s, and
    // not the sum.
    Installer two(root_ / "b", serviceUnit("/nonexistent", 2));
    Installer one(root_ / "c", serviceUnit("/nonexistent", 1));
    ASSERT_TRUE(none.running() && two.running() && one.running());

    auto twoStatus = two.waitExit(10);
    ASSERT_TRUE(twoStatus.has_value());
    EXPECT_EQ(*twoStatus, 0);
    EXPECT_GE(two.secondsFromStartToExit(), 1.9);
    EXPECT_LE(two.secondsFromStartToExit(), 3.9);

    auto noneStatus = none.waitExit(25);
    ASSERT_TRUE(noneStatus.has_value());
    EXPECT_EQ(*noneStatus, 0);
    EXPECT_GE(none.secondsFromStartToExit(), 9.9);
    EXPECT_LE(none.secondsFromStartToExit(), 15.9);

    // Counted from this helper's own start: if 10.2 s have gone by, 10.3 s are left. The total is
    // past twice the default time-out, and the clamp keeps a slow run from asking for a negative
    // wait.
    const double left = 20.5 - one.secondsSinceStart();
    EXPECT_FALSE(one.waitExit(left > 0 ? left : 0).has_value());
}

TEST_F(ServiceTest, UnknownTypesWrongTagsAndRefusedPeers)
{
    // Both bundles to be refused are listed as served, so the list cannot be the reason for the
    // refusals.
    Installer helper(root_ / "h", serviceUnit("/nonexistent", 2),
                     servedBundles({root_ / "open", root_ / "other", bundle_}));
    ASSERT_TRUE(helper.running());
    // A refused peer: the same program in a folder others may write.
    fs::path open = makeBundle(root_ / "open");
    ::chmod(open.c_str(), 0777);
    EXPECT_EQ(helper.request(open / "Lumiret", "OVinstall", {"--wait", "2"}), "nil");
    // Another program: a bundle naming another identifier.
    fs::path other = makeBundle(root_ / "other", "com.example.Other");
    EXPECT_EQ(helper.request(other / "Lumiret", "OVinstall", {"--wait", "1"}), "nil");
    // Refused peers left the idle clock alone: the helper ends on time.
    auto status = helper.waitExit(10);
    ASSERT_TRUE(status.has_value());
    EXPECT_LE(helper.secondsFromStartToExit(), 3.9);

    Installer second(root_ / "s", serviceUnit("/nonexistent", 2), servedBundles({bundle_}));
    std::this_thread::sleep_for(1500ms);  // the request comes late on purpose
    // Taken before the request goes out. Without a restart of the clock the helper would end about
    // 0.5 s from here, 2 s after its start less the 1.5 s slept.
    const auto sent = Clock::now();
    EXPECT_EQ(second.request(bundle_ / "Lumiret", "noSuchType", {"--wait", "0.5"}), "nil");
    EXPECT_EQ(second.request(bundle_ / "Lumiret", "OVinstall", {"--tag", "com.example.other", "--wait", "0.5"}),
              "nil");
    ASSERT_TRUE(second.waitExit(10).has_value());
    // An unknown type is still activity: the clock restarted at the request.
    EXPECT_GE(std::chrono::duration<double>(second.exited() - sent).count(), 1.9);
}

TEST_F(ServiceTest, RemoveSelfUnlinksTheInstalledProgram)
{
    // The unit names this script as its program, so the request deletes the script.
    fs::path copy = root_ / "installed-copy";
    writeText(copy, "#!/bin/false\n", 0755);
    Installer helper(root_ / "r", serviceUnit(copy.string(), std::nullopt), servedBundles({bundle_}));
    ASSERT_TRUE(helper.running());
    EXPECT_EQ(helper.request(bundle_ / "Lumiret", "removeSelf_", {"--no-reply"}), "sent");
    // The file is looked for only after the helper has ended, since a client that wants no reply
    // cannot tell when the removal is done.
    auto status = helper.waitExit(10);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(fs::exists(copy));
}

}  // namespace
