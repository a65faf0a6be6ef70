// The outside tools' limits: a probe that outlives SIGKILL holds neither the
// probing thread nor the controller's shutdown (which cuts a running probe
// short) and is reaped once it ends;
// a tool that allocates without end is stopped by its memory limit.

#include <fcntl.h>
#include <future>
#include <set>
#include <signal.h>
#include <sstream>
#include <unistd.h>

#include "platform/media/tool_runner.h"
#include "tests/platform/media/controller_fixture.h"

namespace mediatest {
namespace {

std::string heldTool()
{
    if (const char* p = std::getenv("LUMIRET_HELD_TOOL"))
        return p;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "held_tool";
}

// Waits (bounded) until path exists.
bool appears(const std::string& path)
{
    for (int i = 0; i < 1000; ++i) {
        if (std::filesystem::exists(path))
            return true;
        usleep(10000);
    }
    return false;
}

class HeldProbe : public ControllerTest {
protected:
    // The bundle's probe tool is the held tool; its folder.
    std::string holdTheProbeTool()
    {
        const std::string bundle = dir / "bundle";
        std::filesystem::create_directories(bundle);
        std::filesystem::create_symlink(heldTool(), bundle + "/dmprobe");
        config.env.bundlePath = bundle;
        config.env.probeKillWait = std::chrono::milliseconds(300);
        return bundle;
    }
};

TEST_F(HeldProbe, KilledProbeThatDoesNotGoHoldsNeitherThreadNorShutdown)
{
    // The bundle's probe tool is the held tool: the one disk's probe hangs,
    // and once killed it cannot be reaped until released. The shutdown
    // kills it long before its time limit and does not wait for its end.
    const std::string bundle = holdTheProbeTool();
    config.env.probeTimeout = std::chrono::seconds(600);
    sys->add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
    // udev's record: the registry does not read the disk itself (that read
    // would go through the held tool too).
    udev(8, 16, "E:ID_SERIAL_SHORT=1\n");
    Recorder rec(allMediaNotes());
    start(rec);
    ASSERT_TRUE(appears(bundle + "/pid")) << "the disk is probed";
    const pid_t tool = std::atoi(lutest::read_file(bundle + "/pid").c_str());
    ASSERT_GT(tool, 0);

    auto stopped = std::async(std::launch::async, [this] { ctl->shutdown(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(std::filesystem::exists(bundle + "/held")) << "the tool was killed and stopped on its way out";
    EXPECT_EQ(::kill(tool, 0), 0) << "still there: the shutdown did not wait for it";
    EXPECT_EQ(ctl->mediaCount(), 0u);
    EXPECT_GE(OV::Process::reapLeftBehind(), 1u);

    // Let go, it ends and is reaped by the next look.
    lutest::write_file(bundle + "/release", "");
    bool reaped = false;
    for (int i = 0; i < 1000 && !reaped; ++i) {
        OV::Process::reapLeftBehind();
        reaped = ::kill(tool, 0) == -1 && errno == ESRCH;
        if (!reaped)
            usleep(10000);
    }
    EXPECT_TRUE(reaped);
}

// The program ends while the registry's read of a disk is stuck (the
// teardown was left out: a command still reads a card): the controller's
// last release stops its threads in bounded time, the read cut short,
// instead of ending the program as threads destroyed unjoined do.
TEST_F(HeldProbe, ReleasedWithoutShutdownWhileADiskReadIsStuckStopsInBoundedTime)
{
    const std::string bundle = holdTheProbeTool();
    config.env.identityTimeout = std::chrono::seconds(600);
    // No udev record and a node to read: the registry reads the disk itself.
    sys->add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
    lutest::write_file(dir / "dev/sdb", std::string(4096, '\0'));
    config.events = std::make_unique<os::FakeUeventSource>();
    ctl = OV::MediaController::create(std::move(config));
    ASSERT_TRUE(appears(bundle + "/pid")) << "the disk is read";
    const pid_t tool = std::atoi(lutest::read_file(bundle + "/pid").c_str());

    auto released = std::async(std::launch::async, [this] {
        OV::setMediaController(nullptr);
        ctl.reset();
    });
    ASSERT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(::kill(tool, 0), 0) << "still there: the release did not wait for it";
    lutest::write_file(bundle + "/release", "");
    for (int i = 0; i < 1000 && OV::Process::reapLeftBehind() > 0; ++i)
        usleep(10000);
}

TEST(ToolRunner, MemoryLimit)
{
    lutest::TempDir dir;
    // Doubles a string until it holds n MiB (a runaway one when n is large).
    const std::string tool = dir / "alloc";
    lutest::write_file(tool, "#!/bin/sh\nexec perl -e '$x = \"a\"; $x .= $x while length($x) < ($ARGV[0] << 20); "
                             "print \"done\\n\"' \"$1\"\n");
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    struct Row {
        const char* what;
        const char* mib;
        bool finishes;
    } rows[] = {{"a tool within its limit runs", "1", true}, {"a runaway tool is stopped", "1024", false}};
    for (const Row& r : rows) {
        const OV::Process::Limited limits = OV::mediaToolLimits(std::chrono::seconds(120), 64ull << 20);
        std::string output;
        const OV::Process::Outcome outcome = OV::Process::run(tool, {r.mib}, limits, output);
        // Ended on its own (not at the time limit) either way.
        ASSERT_TRUE(outcome.started && !outcome.timedOut && outcome.status >= 0) << r.what;
        EXPECT_EQ(outcome.status == 0, r.finishes) << r.what;
        EXPECT_EQ(output == "done\n", r.finishes) << r.what << ": " << output;
    }
}

// The descriptors above 2 open on /dev/null that a program started now
// from this process would have: the ones without close-on-exec.
size_t inheritedNulls()
{
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(e.path().filename().c_str());
        std::error_code ec;
        const int flags = ::fcntl(fd, F_GETFD);
        if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC) &&
            std::filesystem::read_symlink(e.path(), ec) == "/dev/null")
            ++n;
    }
    return n;
}

TEST(ToolRunner, ToolsGetNoSpareDescriptor)
{
    // Input and error output are /dev/null; nothing else of it stays open
    // in the tool beyond what it inherits from us anyway.
    lutest::TempDir dir;
    const std::string tool = dir / "fds";
    lutest::write_file(tool, "#!/bin/sh\nexec find /proc/self/fd -mindepth 1 -lname /dev/null -printf '%f\\n'\n");
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    std::string output;
    const size_t ours = inheritedNulls();
    EXPECT_EQ(OV::Process::run(tool, {}, OV::mediaToolLimits(std::chrono::seconds(30)), output).status, 0) << output;
    std::istringstream lines(output);
    std::set<int> nulls;
    for (int fd; lines >> fd;)
        nulls.insert(fd);
    EXPECT_TRUE(nulls.count(0) && nulls.count(2)) << output;
    EXPECT_EQ(nulls.size() - 2, ours) << output;
}

}  // namespace
}  // namespace mediatest
