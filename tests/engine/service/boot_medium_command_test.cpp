// The engine's boot-medium command on a listed loop device: the imager's
// progress and failure reach standard output, the finishing callback only
// the status.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include "engine/service/vh_engine.h"
#include "fake_disks_platform.h"
#include "imager_fixtures.h"
#include "tests/support/dbus_fixture.h"
#include "tests/support/test_support.h"
#include "need.h"

namespace {

// Only the boot-medium callbacks matter here; the rest are ignored.
class Callbacks : public VH::EngineCallbacks {
public:
    bool shouldHideDisk(const VH::Disk&) override { return false; }
    void mediaListWillReload() override {}
    // SetUp waits for this event before it reads the disk list, since the reload it asked for
    // reports its end through this callback.
    void mediaListDidReload() override { post("reloaded"); }
    void mediaScanWillStart() override {}
    void mediaScanDidFinish(int) override {}
    void treeInfoWillLoad() override {}
    void treeInfoDidLoad(int, const TreeInfo&) override {}
    void recoverWillStart() override {}
    void recoverDidFinish(int, const RecoverInfo&) override {}
    void recoverNodeDidFinish(int, const orvane::u8string&, bool) override {}
    void mediaTestWillStart() override {}
    void mediaTestDidFinish(int, const std::string&, uint64_t) override {}
    void mediaCloneWillStart() override {}
    void mediaCloneDidFinish(int) override {}
    void mediaPartitionAndFormatWillStart() override {}
    void mediaPartitionAndFormatDidFinish(int, const orvane::u8string&) override {}
    void scansDidChange() override {}
    void fmPrefsDidChange() override {}
    void mediaSlowReadDetected(const orvane::u8string&, int64_t, uint32_t) override {}
    void createMacKeelstartWillStart() override { post("willStart"); }
    void createMacKeelstartDidFinish(int status, const orvane::u8string& message) override
    {
        // The quotes keep an empty message visible: a success reads didFinish 0 ''.
        post("didFinish " + std::to_string(status) + " '" + message.str() + "'");
    }

    // The first event starting with prefix, waited for at most 60 s.
    std::string waitFor(const std::string& prefix)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        std::string found;
        // The predicate removes the event it finds, so a second command in the same test waits for
        // its own event and not for the one left by the first. It runs with the mutex held, which
        // makes the erase safe against post. After a timeout the result is an empty string.
        cv_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (size_t i = 0; i < events_.size(); ++i)
                if (events_[i].rfind(prefix, 0) == 0) {
                    found = events_[i];
                    events_.erase(events_.begin() + static_cast<long>(i));
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void post(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// Standard output into a file while it lives.
class StdoutCapture {
public:
    // Swaps file descriptor 1 itself, so output written past the stdio buffer lands in the file as
    // well. The flush comes first: text still buffered would otherwise end up in the capture.
    explicit StdoutCapture(const std::string& path) : path_(path)
    {
        std::fflush(stdout);
        saved_ = ::dup(1);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~StdoutCapture() { restore(); }
    // Restores before it reads, because the flush in restore is what moves the last buffered text
    // into the file. Capturing is over after this call.
    std::string text()
    {
        restore();
        return lutest::read_file(path_);
    }

private:
    void restore()
    {
        // Both text() and the destructor come here; the second call finds -1 and must not close
        // the descriptor again.
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// rfind with position 0 matches at the start of the line only. The lines keep their order and lose
// their newline.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l);
    return out;
}

class BootMediumCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here leaves out the test body, but TearDown still runs, then with a null engine.
        if (geteuid() != 0)
            GTEST_SKIP() << "loop devices need root";
        xdg_ = std::make_unique<lutest::ScopedEnv>("XDG_DATA_HOME", tmp / "data");
        // An empty mount table and a sys folder that is not created keep the real machine's mounts
        // out of the test. The places are set before the engine is created.
        lutest::write_file(tmp / "mountinfo", "");
        VH::VHEngine::Places places;
        places.volumes.mountinfo = tmp / "mountinfo";
        places.volumes.sysRoot = tmp / "sys";
        VH::VHEngine::setPlacesForTests(places);
        lutest::FakeDisksPlatform::uninstall();

        lutest::write_file(tmp / "disk.img", std::string(8 << 20, '\0'));
        loop = std::make_unique<lutest::LoopDevice>(tmp / "disk.img");
        LUTEST_NEED(*loop);

        VH::EngineParams p;
        p.appName = orvane::u8string("Boot Test");
        p.homeDirectory = orvane::u8string(tmp.path());
        p.callbacks = &cb;
        p.helperName = "luhelper";
        p.installerLabel = "com.orvanelabs.LUInstaller";
        orvane::u8string error;
        engine = VH::VHEngine::create(p, error);
        ASSERT_TRUE(engine) << error.str();
        // The device is added by path and shows up in the list after a reload, so the order is
        // add, reload, wait, read.
        engine->addDevicePath(orvane::u8string(loop->device()));
        engine->reloadMedia();
        ASSERT_EQ(cb.waitFor("reloaded"), "reloaded");
        std::vector<std::shared_ptr<VH::Disk>> disks = engine->disks();
        ASSERT_EQ(disks.size(), 1u);
        disk = disks[0];
    }
    void TearDown() override
    {
        // The engine goes before the places are reset, so it does not run on with the machine's
        // real ones.
        engine.reset();
        VH::VHEngine::setPlacesForTests({});
    }

    // Runs the command; standard output meanwhile.
    std::string run(const VH::Disk& target, const std::string& image, std::string& finished)
    {
        // Capturing starts before the command is issued and ends after didFinish arrived, so the
        // text holds the whole run. Each call truncates the same file, which keeps one run's lines
        // out of the next.
        StdoutCapture out(tmp / "stdout.txt");
        engine->createMacKeelstart(target, orvane::u8string(image));
        EXPECT_EQ(cb.waitFor("willStart"), "willStart");
        finished = cb.waitFor("didFinish");
        return out.text();
    }

    // Members are destroyed in reverse order. The engine holds a plain pointer to cb, so cb has to
    // stay declared before it, and tmp before the loop device whose image it holds.
    lutest::TempDir tmp;
    Callbacks cb;
    std::unique_ptr<lutest::LoopDevice> loop;
    std::shared_ptr<VH::Engine> engine;
    std::shared_ptr<VH::Disk> disk;
    std::unique_ptr<lutest::ScopedEnv> xdg_;
};

}  // namespace

TEST_F(BootMediumCommand, WritesThePackageAndReportsOnStandardOutput)
{
    // 3 MiB of data on an 8 MiB device. Of the progress values expected below, 66.7 equals two of
    // the three MiB and 100.0 all of them.
    const std::string image(3 << 20, 'k');
    imagerfx::write_zip(tmp / "boot.zip", {{"img", image}});
    std::string finished;
    const std::string out = run(*disk, tmp / "boot.zip", finished);
    EXPECT_EQ(finished, "didFinish 0 ''");
    EXPECT_EQ(lines_starting(out, "PROGRESS,"),
              (std::vector<std::string>{"PROGRESS,-1.0", "PROGRESS,66.7", "PROGRESS,100.0"}));
    EXPECT_TRUE(lines_starting(out, "ERROR:").empty());
    EXPECT_EQ(imagerfx::read_device(loop->device(), 0, image.size()), image);
}

TEST_F(BootMediumCommand, FailuresAndUnknownMedia)
{
    // The archive states an uncompressed size of 4 bytes but holds the 3 bytes "abc", so the size
    // check fails. The reason goes to standard output, while the callback gets status -1 and an
    // empty message.
    imagerfx::write_zip(tmp / "bad.zip", {{"img", "abc"}, {"info.xml", "<i><img><uncompressed_size>4"
                                                                        "</uncompressed_size></img></i>"}});
    std::string finished;
    std::string out = run(*disk, tmp / "bad.zip", finished);
    EXPECT_EQ(finished, "didFinish -1 ''");
    EXPECT_EQ(lines_starting(out, "ERROR:"),
              std::vector<std::string>{"ERROR: Bytes written doesn't match required size."});

    // The list holds one disk, so its id plus 100 belongs to none. The command still reports its
    // start and end, with -7, but prints neither progress nor an error line.
    VH::Disk unknown;
    unknown.setMediaId(disk->mediaId() + 100);
    out = run(unknown, tmp / "bad.zip", finished);
    EXPECT_EQ(finished, "didFinish -7 ''");
    EXPECT_TRUE(lines_starting(out, "PROGRESS,").empty());
    EXPECT_TRUE(lines_starting(out, "ERROR:").empty());
}
