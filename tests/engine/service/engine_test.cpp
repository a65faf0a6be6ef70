// The engine object as the user interface drives it: creation, the helper
// step, the queued commands over a real FAT32 card image, device events,
// shutdown, scan management, properties and the workspace.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/media/media.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/notifications.h"
#include "engine/runtime/privhelper.h"
#include "engine/runtime/settings.h"
#include "engine/service/failure_text.h"
#include "engine/service/vh_engine.h"
#include "fake_disks_platform.h"
#include "os/dirs.h"
#include "os/trusted_install.h"
#include "tests/support/dbus_fixture.h"
#include "tests/support/eio_mount.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"
#include "utility/fs.h"
#include "utility/path.h"
#include "utility/text.h"
#include "need.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Records every callback as a line; tests wait for lines with a bound.
class Recorder : public VH::EngineCallbacks {
public:
    // Hides nothing and leaves no line, so tests that compare the whole list of lines needn't
    // allow for it.
    bool shouldHideDisk(const VH::Disk&) override { return false; }
    void mediaListWillReload() override { add("willReload"); }
    void mediaListDidReload() override { add("didReload"); }
    void mediaScanWillStart() override { add("scanWillStart"); }
    void mediaScanDidFinish(int status) override
    {
        // The engine already answers Idle when a command's end arrives.
        add("scanDidFinish " + std::to_string(status) +
            (VH::currentEngineState() == VH::EngineState::Idle ? " idle" : " busy"));
    }
    void treeInfoWillLoad() override { add("treeWillLoad"); }
    void treeInfoDidLoad(int status, const TreeInfo& info) override
    {
        {
            // The data is stored before the line is added. A test that has been woken by
            // "treeDidLoad" can therefore read lastTree and find the values of that load. The lock
            // is released first because add() takes the same mutex.
            std::lock_guard<std::mutex> lock(m_);
            lastTree = info;
        }
        add("treeDidLoad " + std::to_string(status));
    }
    void recoverWillStart() override
    {
        std::function<void()> hook;
        {
            // The hook is copied under the lock and called outside it, after the line is in. A
            // hook may then use the recorder itself without blocking on m_.
            std::lock_guard<std::mutex> lock(m_);
            hook = onRecoverStart;
        }
        add("recoverWillStart");
        if (hook)
            hook();
    }
    void recoverDidFinish(int status, const RecoverInfo& info) override
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            lastInfo = info;
        }
        add("recoverDidFinish " + std::to_string(status));
    }
    void recoverNodeDidFinish(int status, const orvane::u8string& path, bool isPreview) override
    {
        {
            // Stored before the line is added, as in the other callbacks with data, so that
            // lastPath belongs to the line the test has waited for.
            std::lock_guard<std::mutex> lock(m_);
            lastPath = path.str();
        }
        add("nodeDidFinish " + std::to_string(status) + (isPreview ? " preview" : " file"));
    }
    void mediaTestWillStart() override { add("testWillStart"); }
    void mediaTestDidFinish(int status, const std::string&, uint64_t) override
    {
        add("testDidFinish " + std::to_string(status));
    }
    void mediaCloneWillStart() override { add("cloneWillStart"); }
    void mediaCloneDidFinish(int status) override { add("cloneDidFinish " + std::to_string(status)); }
    void mediaPartitionAndFormatWillStart() override { add("formatWillStart"); }
    void mediaPartitionAndFormatDidFinish(int status, const orvane::u8string&) override
    {
        add("formatDidFinish " + std::to_string(status));
    }
    void scansDidChange() override { add("scansDidChange"); }
    void fmPrefsDidChange() override { add("prefsDidChange"); }
    void mediaSlowReadDetected(const orvane::u8string&, int64_t, uint32_t) override { add("slowRead"); }
    void createMacKeelstartWillStart() override { add("bootWillStart"); }
    void createMacKeelstartDidFinish(int status, const orvane::u8string&) override
    {
        add("bootDidFinish " + std::to_string(status));
    }

    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(m_);
        return lines_;
    }
    // Counts lines that are equal to the whole text, unlike waitFor, which takes a prefix:
    // "scanDidFinish" counts nothing here, "scanDidFinish 0 idle" does.
    size_t count(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_);
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    // Waits until a line starting with prefix has come n times; the last one.
    std::string waitFor(const std::string& prefix, size_t n = 1, int seconds = 120)
    {
        std::unique_lock<std::mutex> lock(m_);
        std::string last;
        // The count starts again from the first line at each wake-up, so lines that came before
        // the wait began count too. With n = 2 a test waits for the second end since the last
        // clear().
        cv_.wait_for(lock, std::chrono::seconds(seconds), [&] {
            size_t seen = 0;
            for (const std::string& l : lines_)
                if (l.compare(0, prefix.size(), prefix) == 0) {
                    ++seen;
                    last = l;
                }
            return seen >= n;
        });
        // When the time runs out this is the last match so far, or an empty string if there was
        // none. Callers compare it with the text they expect, so a missing callback shows as a
        // failed comparison and not as a hang.
        return last;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_);
        lines_.clear();
    }
    Clock::time_point timeOf(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_);
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i] == line)
                return times_[i];
        return {};
    }

    // The callbacks write the data members under m_. Tests read them without the lock, once
    // waitFor has returned the line that belongs to them. The hook is set before the command it is
    // meant for is sent.
    std::function<void()> onRecoverStart;
    RecoverInfo lastInfo{};
    TreeInfo lastTree{};
    std::string lastPath;

private:
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_);
        lines_.push_back(line);
        times_.push_back(Clock::now());
        // Wakes every waiter for each line, since only the waiter knows which prefix it is looking
        // for.
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<Clock::time_point> times_;
};

int mtools(const std::vector<std::string>& argv)
{
    // mtools checks the geometry in the boot sector and may refuse a plain image file. This
    // variable turns most of those checks off.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    return lutest::run(argv);
}

bool exists(const std::string& path)
{
    struct stat st;
    // lstat doesn't follow links, so a link counts as existing even when its target is gone.
    return ::lstat(path.c_str(), &st) == 0;
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Moves on by one character, so overlapping finds count: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Gives each test its own data folder, an empty mount table and a recorder, and leaves the making
// of the engine to the test, because many tests change the parameters or the places first. Places
// must be set before create(), which is when the engine looks at them.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings and workspace go below XDG_DATA_HOME, so this keeps the user's own folders out
        // of the tests. The old value comes back when the object is destroyed with the fixture.
        xdg_ = std::make_unique<lutest::ScopedEnv>("XDG_DATA_HOME", data());
        // No mounted volumes: every folder is its own volume.
        lutest::write_file(tmp / "mountinfo", "");
        VH::VHEngine::Places places;
        places.volumes.mountinfo = tmp / "mountinfo";
        places.volumes.sysRoot = tmp / "sys";
        VH::VHEngine::setPlacesForTests(places);
        lutest::FakeDisksPlatform::uninstall();
    }
    void TearDown() override
    {
        if (engine) {
            // The scans are deleted while the engine still lives, and the engine is released
            // before the media list is freed, as it may still use media.
            engine->deleteAllScans();
            engine.reset();
        }
        // The media list is the process's: a card of an earlier test would
        // make a later test's scan match two media.
        media_free_all();
        VH::VHEngine::setPlacesForTests({});
    }

    std::string data() const { return tmp / "data"; }
    // The application's folder keeps the space in "My App", while the workspace name is made from
    // the name without spaces.
    std::string workspace() const { return data() + "/My App/MyAppWorkspace"; }
    std::string logText() const { return lutest::read_file(workspace() + "/ScanEngineLog.txt"); }
    // The command's end is logged by its frame after the callback that
    // reports it: waits (5 s at most) for the line.
    bool logShows(const std::string& text) const
    {
        for (int i = 0; i < 250; ++i) {
            if (logText().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    VH::EngineParams params()
    {
        // The helper and the system's disks are not asked for here; the tests that need them turn
        // them on. A helper name and an installer label are given all the same, so that such a
        // test has to set only the one switch.
        VH::EngineParams p;
        p.appName = orvane::u8string("My App");
        p.homeDirectory = orvane::u8string(tmp.path());
        p.callbacks = &cb;
        p.helperName = "luhelper";
        p.installerLabel = "com.orvanelabs.LUInstaller";
        return p;
    }
    void create(const VH::EngineParams& p)
    {
        orvane::u8string error;
        engine = VH::VHEngine::create(p, error);
        ASSERT_TRUE(engine) << error.str();
    }
    void create() { create(params()); }

    // Members are destroyed in reverse order: the engine goes before the recorder it calls and the
    // folder it writes to. Moving engine above the two would turn that round.
    lutest::TempDir tmp;
    Recorder cb;
    std::shared_ptr<VH::Engine> engine;

private:
    std::unique_ptr<lutest::ScopedEnv> xdg_;
};

// ---- creation ---------------------------------------------------------------------

TEST_F(EngineTest, CreationMakesThePrivateWorkspaceTheLogAndTheSettings)
{
    create();
    struct stat st{};
    ASSERT_EQ(::stat(workspace().c_str(), &st), 0);
    // The low nine bits are the access rights; 0700 lets only the owner in.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(logText().find("Loaded 0 existing scans from " + workspace()), std::string::npos) << logText();
    EXPECT_EQ(engine->copyWorkspace().str(), workspace());
    EXPECT_EQ(engine->state(), VH::EngineState::Idle);
    engine.reset();
    EXPECT_TRUE(exists(data() + "/My App/settings.ini"));
}

TEST_F(EngineTest, AWorkspaceRootTakesTheWorkspaceButNotTheSettings)
{
    VH::EngineParams p = params();
    // "MyAppWorkspace" is added to the given root just as it is to the default one, so a caller
    // passes the parent folder and not the workspace itself.
    p.workspaceRoot = orvane::u8string(tmp / "root");
    create(p);
    EXPECT_EQ(engine->copyWorkspace().str(), tmp / "root/MyAppWorkspace");
    EXPECT_TRUE(exists(tmp / "root/MyAppWorkspace/ScanEngineLog.txt"));
    engine.reset();
    EXPECT_TRUE(exists(data() + "/My App/settings.ini"));
    EXPECT_FALSE(exists(tmp / "root/settings.ini"));
}

TEST_F(EngineTest, BadParametersFailBeforeAnythingIsMade)
{
    // Each entry spoils one field of otherwise good parameters. The last two turn the helper on
    // first, so that the empty helper name or label belongs to a step that would be used.
    const std::vector<std::function<void(VH::EngineParams&)>> spoil = {
        [](VH::EngineParams& p) { p.callbacks = nullptr; },
        [](VH::EngineParams& p) { p.appName = orvane::u8string(); },
        [](VH::EngineParams& p) { p.homeDirectory = orvane::u8string(); },
        [](VH::EngineParams& p) {
            p.useHelper = true;
            p.helperName.clear();
        },
        [](VH::EngineParams& p) {
            p.useHelper = true;
            p.installerLabel.clear();
        },
    };
    for (size_t i = 0; i < spoil.size(); ++i) {
        VH::EngineParams p = params();
        spoil[i](p);
        orvane::u8string error;
        EXPECT_FALSE(VH::VHEngine::create(p, error)) << i;
        EXPECT_EQ(error.str(), "Invalid argument") << i;
        // The application's folder must not be there even after the last case: the parameters are
        // judged before any folder, log or settings file is made.
        EXPECT_FALSE(exists(data() + "/My App")) << i;
    }
}

// ---- the helper step --------------------------------------------------------------

std::string helper_path()
{
    // The test run names the build folder through this variable. Without it the helper is looked
    // for in bin below the current folder.
    const char* b = std::getenv("LUMIRET_BINARY_DIR");
    return std::string(b ? b : ".") + "/bin/luhelper";
}

// The stand-in for the installer helper's install job looks for the device
// helper beside the running program.
void place_helper_beside_this_program()
{
    std::string exe = os::executable_path();
    std::string beside = exe.substr(0, exe.rfind('/') + 1) + "luhelper";
    // The link is left in place for later tests and runs, so it is made only when nothing has that
    // name. symlink fails on an existing name, even one that is a dangling link, which exists()
    // also sees.
    if (!exists(beside)) {
        ASSERT_EQ(symlink(helper_path().c_str(), beside.c_str()), 0);
    }
}

std::string program_with_version(const std::string& version)
{
    // The literal is split because E is a hex digit: in "\x7fELF" the escape would take it in. The
    // zero byte below is appended as a char, since a zero inside the literal would end the string
    // there.
    std::string bytes = "\x7f" "ELF";
    bytes += '\0';
    // A first "<?xml" that begins no property list, so finding the version takes more than a
    // search for the first such text.
    bytes += " code <?xml but no list here ";
    return bytes +
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleVersion</key><string>" +
           version + "</string></dict></plist>\n more code";
}

// Runs creation once per row with a shell script as the upgrade helper. The script leaves a file
// named "ran" and may write an answer, so the test can see both whether it ran and what the engine
// made of the answer.
TEST_F(EngineTest, HelperStepUpgradesOldInstallersAndStartsTheDeviceHelper)
{
    place_helper_beside_this_program();
    struct Case {
        const char* installed;  // null: no installed file
        const char* answer;     // null: the upgrade helper writes nothing
        const char* error;      // null: creation succeeds
        bool upgraded;
        int status;
    };
    const std::string noList = "\x7f" "ELF plain program without a property list";
    // No file, a program without a list and version 1.0.1 need no upgrade; their answer "7" would
    // make creation fail if the script did run. 1.0 and the unreadable "abc" are upgraded. Then
    // the answer decides: 0 gives status 1, none gives status 0 and creation still succeeds, -128
    // is a cancel with status 2, and 7 is a failure with status 3.
    const std::vector<Case> cases = {
        {nullptr, "7", nullptr, false, 0},
        {noList.c_str(), "7", nullptr, false, 0},
        {"1.0.1", "7", nullptr, false, 0},
        {"1.0", "0", nullptr, true, 1},
        {"abc", "0", nullptr, true, 1},
        {"1.0", nullptr, nullptr, true, 0},
        {"1.0", "-128", "Upgrade cancelled.", true, 2},
        {"abc", "7", "Upgrade failed.", true, 3},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        lutest::TempDir dir;
        // The temporary folder's own name makes the label unique. The upgrade helper's run folder
        // is named after the label, so rows and parallel runs don't meet.
        const std::string label = "com.test.installer." + fs::path(dir.path()).filename().string();
        VH::VHEngine::Places places;
        places.volumes.mountinfo = tmp / "mountinfo";
        places.installerHelperFolder = dir / "libexec";
        places.upgradeHelper = dir / "UpgradeHelper";
        places.answerFile = dir / "answer";
        places.deviceHelper = helper_path();
        VH::VHEngine::setPlacesForTests(places);
        fs::create_directories(dir / "libexec");
        // This compares pointers, not text: the row for a plain program holds the very pointer of
        // noList, which stays unchanged while the rows are in use. Every other text is a version
        // and gets a property list around it.
        if (c.installed)
            lutest::write_file(dir / "libexec/" + label,
                               c.installed == noList.c_str() ? noList : program_with_version(c.installed));
        // The operator / binds tighter than +, so each path is joined before it is put into the
        // script. The quotes keep a path with spaces in one piece.
        std::string script = "#!/bin/sh\ntouch '" + dir / "ran" + "'\n";
        if (c.answer)
            script += std::string("echo '") + c.answer + "' > '" + dir / "answer" + "'\n";
        lutest::write_file(dir / "UpgradeHelper", script);
        ::chmod((dir / "UpgradeHelper").c_str(), 0755);

        VH::EngineParams p = params();
        p.useHelper = true;
        p.installerLabel = label;
        orvane::u8string error;
        engine = VH::VHEngine::create(p, error);
        EXPECT_EQ(exists(dir / "ran"), c.upgraded);
        EXPECT_FALSE(exists(dir / "answer")) << "the answer is removed once read";
        if (c.error) {
            EXPECT_FALSE(engine);
            EXPECT_EQ(error.str(), c.error);
            // A creation that fails in the upgrade leaves no device helper running. In the other
            // branch the helper lives exactly as long as the engine.
            EXPECT_FALSE(ovprivhelper_is_started());
        } else {
            ASSERT_TRUE(engine) << error.str();
            EXPECT_TRUE(ovprivhelper_is_started());
            engine.reset();
            EXPECT_FALSE(ovprivhelper_is_started());
        }
        EXPECT_NE(logText().find("Upgrade status: " + std::to_string(c.status)), std::string::npos) << logText();
        // Log, settings and workspace go away, so the status looked for in the next row can't be
        // one left by this row.
        fs::remove_all(data());
    }
}

// The helper in the installed place runs only for a copy whose installs go
// through the installer helper; any other copy (unserved, --no-installer)
// runs the one beside it, even while an installed one exists.
TEST_F(EngineTest, OnlyAServedCopyRunsTheInstalledHelper)
{
    place_helper_beside_this_program();
    const std::string marker = tmp / "installed-ran";
    const std::string installed = tmp / "installed-luhelper";
    // The script marks that it was started and then becomes the real helper with the same
    // arguments, so creation can go through as usual.
    lutest::write_file(installed, "#!/bin/sh\ntouch '" + marker + "'\nexec '" + helper_path() + "' \"$@\"\n");
    ::chmod(installed.c_str(), 0755);
    VH::VHEngine::Places places;
    places.volumes.mountinfo = tmp / "mountinfo";
    places.installerHelperFolder = tmp / "libexec";
    places.upgradeHelper = tmp / "UpgradeHelper";
    places.answerFile = tmp / "answer";
    places.deviceHelper = installed;
    VH::VHEngine::setPlacesForTests(places);
    fs::create_directories(tmp / "libexec");

    // The unserved copy has to come first. The marker file isn't removed between the rounds, so
    // after a served round it would be there in either case.
    for (const bool served : {false, true}) {
        SCOPED_TRACE(served);
        // The hook is what makes this a served copy. It does nothing and returns 0, which is
        // enough here because only the choice of the helper is tested.
        if (served)
            os::set_trusted_install_hook([](const char*, bool, bool, std::string*) -> long { return 0; });
        VH::EngineParams p = params();
        p.useHelper = true;
        orvane::u8string error;
        engine = VH::VHEngine::create(p, error);
        // Removed before the ASSERT below can leave the test, since the hook belongs to the
        // process and would change later tests.
        os::set_trusted_install_hook(nullptr);
        ASSERT_TRUE(engine) << error.str();
        EXPECT_TRUE(ovprivhelper_is_started());
        EXPECT_EQ(exists(marker), served);
        engine.reset();
        EXPECT_FALSE(ovprivhelper_is_started());
        fs::remove_all(data());
    }
}

TEST_F(EngineTest, WithoutTheHelperNothingIsReadOrStarted)
{
    VH::VHEngine::Places places;
    places.volumes.mountinfo = tmp / "mountinfo";
    places.installerHelperFolder = tmp / "libexec";
    places.upgradeHelper = tmp / "UpgradeHelper";
    places.answerFile = tmp / "answer";
    VH::VHEngine::setPlacesForTests(places);
    fs::create_directories(tmp / "libexec");
    // Version 0.1 is old enough to be upgraded, so the missing "ran" file shows that the whole
    // step was left out and not that there was nothing to do.
    lutest::write_file(tmp / "libexec/com.orvanelabs.LUInstaller", program_with_version("0.1"));
    lutest::write_file(tmp / "UpgradeHelper", "#!/bin/sh\ntouch '" + tmp / "ran" + "'\n");
    ::chmod((tmp / "UpgradeHelper").c_str(), 0755);
    create();
    EXPECT_FALSE(exists(tmp / "ran"));
    EXPECT_FALSE(ovprivhelper_is_started());
    EXPECT_EQ(logText().find("Upgrade status"), std::string::npos);
}

// The upgrade helper runs from a fresh private folder; one already there is
// never reused.
TEST_F(EngineTest, HelperStepRefusesAnExistingRunFolder)
{
    // Unique to this run, because the folders made below lie in the user's shared temporary folder
    // and not in the test's own.
    const std::string label = "com.test.taken." + fs::path(tmp.path()).filename().string();
    VH::VHEngine::Places places;
    places.volumes.mountinfo = tmp / "mountinfo";
    places.installerHelperFolder = tmp / "libexec";
    places.upgradeHelper = tmp / "UpgradeHelper";
    places.answerFile = tmp / "answer";
    VH::VHEngine::setPlacesForTests(places);
    fs::create_directories(tmp / "libexec");
    lutest::write_file(tmp / "libexec/" + label, program_with_version("1.0"));
    lutest::write_file(tmp / "UpgradeHelper", "#!/bin/sh\ntouch '" + tmp / "ran" + "'\n");
    ::chmod((tmp / "UpgradeHelper").c_str(), 0755);
    // Taken for this second and the next few.
    const std::string temp = orvane::user_temp_directory().str();
    const long long now = static_cast<long long>(::time(nullptr));
    std::vector<std::string> taken;
    // The run folder's name ends in the current second. Folders for now to now + 4 are made in
    // advance, so creation meets a taken name even if it gets there a few seconds later.
    for (long long t = now; t < now + 5; ++t) {
        taken.push_back(temp + label + std::to_string(t));
        ::mkdir(taken.back().c_str(), 0777);
    }
    VH::EngineParams p = params();
    p.useHelper = true;
    p.installerLabel = label;
    orvane::u8string error;
    engine = VH::VHEngine::create(p, error);
    EXPECT_FALSE(engine);
    EXPECT_EQ(error.str(), "Upgrade failed.");
    // The script didn't run at all: the folder is refused before anything is put into it or
    // started from it.
    EXPECT_FALSE(exists(tmp / "ran"));
    EXPECT_NE(logText().find("Upgrade tmp dir failed to make: " + temp + label), std::string::npos) << logText();
    // These lie outside the fixture's folder, so the test has to remove them itself.
    for (const std::string& t : taken)
        ::rmdir(t.c_str());
}

// ---- the road of a card ---------------------------------------------------------------

struct Card {
    std::string image;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
};

// Makes a 40 MiB FAT32 card with three pictures and a deleted one. An ASSERT in here leaves only
// this function, which is why callers look at HasFatalFailure() before they go on.
void make_card(const lutest::TempDir& dir, Card& card)
{
    if (!lutest::have_program("mkfs.vfat") || !lutest::have_program("mcopy") || !lutest::have_program("convert"))
        FAIL() << "dosfstools, mtools and ImageMagick are needed (scripts/setup installs them)";
    card.image = dir / "card.img";
    // With -C mkfs.vfat makes the file itself and takes the size in 1024-byte blocks. One sector
    // per cluster gives enough clusters for FAT32 at this size.
    ASSERT_EQ(lutest::run({"mkfs.vfat", "-F", "32", "-s", "1", "-C", card.image, "40960"}, nullptr), 0);
    const struct {
        const char* name;
        const char* size;
        const char* format;
    } pictures[] = {{"A.JPG", "320x240", "jpg"}, {"B.JPG", "200x300", "jpg"}, {"C.PNG", "64x64", "png"},
                    {"GONE.JPG", "100x100", "jpg"}};
    // Each picture gets a fixed seed of its own (11 to 14), so their contents differ from each
    // other but are drawn the same way in each run.
    int seed = 11;
    for (const auto& p : pictures) {
        const std::string file = dir / p.name;
        ASSERT_EQ(lutest::run({"convert", "-size", p.size, "-seed", std::to_string(seed++), "plasma:fractal",
                               std::string(p.format) + ":" + file},
                              nullptr),
                  0);
        ASSERT_EQ(mtools({"mcopy", "-i", card.image, file, std::string("::/") + p.name}), 0);
        // The files keep the order of the table, so files[0] is A.JPG, files[1] B.JPG and files[2]
        // C.PNG. Tests compare recovered bytes by these indexes.
        card.files.emplace_back(p.name, lutest::read_file(file));
    }
    // The directory entry is only marked as deleted. The bytes stay in card.files too, as
    // files[3].
    ASSERT_EQ(mtools({"mdel", "-i", card.image, "::/GONE.JPG"}), 0);
}

// Every file node below the node, by name (the first of each name).
void collect(VH::Engine& engine, const VH::Node& node, std::map<std::string, std::shared_ptr<VH::Node>>& out,
             int depth = 0)
{
    // Limits the walk to nine levels, counting the start as level 0, so a damaged or looping tree
    // can't recurse without end.
    if (depth > 8)
        return;
    for (const std::shared_ptr<VH::Node>& child : engine.nodeChildren(node)) {
        if (child->isDirectory())
            collect(engine, *child, out, depth + 1);
        else
            out.emplace(child->name(), child);
    }
}

// Takes one card through the whole sequence: list, scan, read a node, recover, preview, clone and
// a card that goes away. The steps build on each other, since the nodes found by the scan are used
// to the end, and the card is cut short last because nothing can be read from it after that.
TEST_F(EngineTest, RoadOfACardFromTheListToRecoveredFilesAndPreviews)
{
    Card card;
    make_card(tmp, card);
    if (HasFatalFailure())
        return;
    create();
    EXPECT_FALSE(engine->addImageFile(orvane::u8string(card.image))) << "a raw card is no disk image";
    // Added twice on purpose: the list must hold the card once after the reload.
    engine->addDevicePath(orvane::u8string(card.image));
    engine->addDevicePath(orvane::u8string(card.image));
    engine->reloadMedia();
    cb.waitFor("didReload");
    // The comparison covers the whole list, so it also shows that adding a path calls nothing
    // back; only the reload does.
    EXPECT_EQ(cb.lines(), (std::vector<std::string>{"willReload", "didReload"}));
    const std::vector<std::shared_ptr<VH::Disk>> disks = engine->disks();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0]->busType(), 12);
    EXPECT_EQ(disks[0]->name(), "card.img");

    engine->thoroughScan(*disks[0]);
    EXPECT_EQ(cb.waitFor("scanDidFinish"), "scanDidFinish 0 idle");
    EXPECT_EQ(cb.count("scanWillStart"), 1u);
    EXPECT_GE(cb.count("scansDidChange"), 1u);

    const std::vector<std::shared_ptr<VH::Scan>> scans = engine->copyScans();
    ASSERT_EQ(scans.size(), 1u);
    std::map<std::string, std::shared_ptr<VH::Node>> found;
    // A scan can have several roots. All are gathered into one map, in which the first node of a
    // name stays.
    for (const std::shared_ptr<VH::Node>& root : engine->scanChildren(*scans[0]))
        collect(*engine, *root, found);
    for (const char* name : {"A.JPG", "B.JPG", "C.PNG"})
        ASSERT_TRUE(found.count(name)) << name;
    // Reads three bytes from the start of the file and compares them with the picture as it was
    // before it went onto the card.
    const orvane::Buffer head = engine->nodeData(*found["A.JPG"], 0, 3, 0);
    ASSERT_EQ(head.length(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(head.data()), 3), card.files[0].second.substr(0, 3));

    // A recovery the user asks for is never a preview, whatever it says.
    cb.clear();
    engine->recoverNode(*found["A.JPG"], orvane::u8string(tmp / "out"), true);
    EXPECT_EQ(cb.waitFor("nodeDidFinish"), "nodeDidFinish 0 file");
    EXPECT_EQ(cb.lines().front(), "recoverWillStart");
    EXPECT_EQ(lutest::read_file(cb.lastPath), card.files[0].second) << cb.lastPath;
    // The file lies directly in the destination, with no folders of the card above it.
    EXPECT_EQ(fs::path(cb.lastPath).parent_path(), fs::path(tmp / "out"));

    cb.clear();
    engine->previewNode(*found["A.JPG"]);
    engine->previewNode(*found["B.JPG"]);
    // Both previews end with the same line, so the wait is for the second. The cb.clear() before
    // them keeps the recovery's end from being counted.
    EXPECT_EQ(cb.waitFor("nodeDidFinish", 2), "nodeDidFinish 0 preview");
    const std::string previews = workspace() + "/." + VH::VHEngine::machineIdText();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(previews))
        left.push_back(lutest::read_file(e.path()));
    // Two previews were made but one file is left, and it is B.JPG: a new preview replaces the one
    // before it.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], card.files[1].second);

    // Source and target are the same disk. The command still reports its end through the callback,
    // with -15.
    engine->clone(*disks[0], *disks[0], nullptr);
    EXPECT_EQ(cb.waitFor("cloneDidFinish"), "cloneDidFinish -15");

    // The card file is cut to its first sectors, as a card that goes reads
    // as nothing: the copy is told as the card's removal and none is kept.
    ASSERT_EQ(truncate(card.image.c_str(), 4096), 0);
    cb.clear();
    engine->recoverNode(*found["C.PNG"], orvane::u8string(tmp / "out2"), false);
    EXPECT_EQ(cb.waitFor("nodeDidFinish"), "nodeDidFinish -30 file");
    EXPECT_EQ(cb.lastPath, "");
    EXPECT_EQ(engine->lastFailureText().str(), "The card was removed during the recovery.");
    EXPECT_FALSE(engine->lastRecoveryKeptPart());
    // is_empty throws if the folder is missing, so this says two things: the destination was made,
    // and the failed copy was removed from it.
    EXPECT_TRUE(fs::is_empty(tmp / "out2"));
}

TEST_F(EngineTest, ClearingPreviewsLeavesSubfoldersAndLogsThem)
{
    create();
    const std::string previews = workspace() + "/." + VH::VHEngine::machineIdText();
    // Holds a folder among the files, because clearing removes the files one by one and doesn't go
    // into folders.
    fs::create_directories(previews + "/sub");
    lutest::write_file(previews + "/one", "1");
    lutest::write_file(previews + "/two", "2");
    // The name has bytes that are no UTF-8. Linux allows them, so clearing has to work with names
    // as raw bytes and not through a text conversion that could throw.
    lutest::write_file(previews + "/not utf-8 \xff\xfe", "3");
    engine->clearPreviews();
    EXPECT_FALSE(exists(previews + "/one"));
    EXPECT_FALSE(exists(previews + "/two"));
    EXPECT_FALSE(exists(previews + "/not utf-8 \xff\xfe"));
    EXPECT_TRUE(exists(previews + "/sub"));
    EXPECT_NE(logText().find("clearDirectory_: Cannot remove '" + previews + "/sub'"), std::string::npos);
}

// ---- device events ------------------------------------------------------------------------

TEST_F(EngineTest, DeviceEventsInABurstGiveOneReloadAfterTheQuiet)
{
    VH::EngineParams p = params();
    p.useSystemDisks = true;
    create(p);
    Clock::time_point last;
    // Three events at about 0, 500 and 1000 ms. Each one has to start the quiet time anew: a wait
    // counted from the first event would end about a second too early.
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Taken before the event is posted, so the time measured below can be a little longer than
        // the real quiet but not shorter.
        last = Clock::now();
        notification_post("kDeviceListDeviceAddedEvent", nullptr);
    }
    ASSERT_EQ(cb.waitFor("didReload", 1, 30), "didReload");
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(cb.timeOf("willReload") - last);
    EXPECT_GE(after.count(), 1400) << "the reload came before the quiet";
    // No second reload follows the first.
    cb.waitFor("didReload", 2, 2);
    // The three events were joined into one reload. The wait above gave a second one two seconds
    // to appear.
    EXPECT_EQ(cb.count("willReload"), 1u);

    // A removal without a path still wakes the reload.
    cb.clear();
    notification_post("kDeviceListDeviceRemovedEvent", nullptr);
    EXPECT_EQ(cb.waitFor("didReload", 1, 30), "didReload");
    // The path in the log is empty for a null object; the event is still handled to its end.
    EXPECT_NE(logText().find("Device removed: "), std::string::npos);
}

// A card whose every read waits ten minutes beside a healthy card, which
// the platform lists as not answering (it read the card itself) or as
// answering (udev told it what the card holds, so it never read it): the
// reload lists it unread (it can still be picked: it has its medium), reads
// the other, and neither the reload nor the shutdown waits for the card.
class StalledCardEngineTest : public EngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StalledCardEngineTest, IsListedUnreadAndHoldsNeitherReloadNorShutdown)
{
    // When true, the platform claims that the card answers, and it is the engine's own reading
    // that has to find out otherwise.
    const bool platformSaysItAnswers = GetParam();
    if (!lutest::have_program("mkfs.vfat"))
        FAIL() << "mkfs.vfat is needed (scripts/setup installs it)";
    const std::string healthy = tmp / "healthy.img";
    ASSERT_EQ(lutest::run({"mkfs.vfat", "-C", healthy, "8192"}, nullptr), 0);
    // Both cards have 8 MiB: mkfs.vfat was given 8192 blocks of 1024 bytes. The size of the
    // stalled one is checked later, and it can only come from the platform's entry.
    lutest::write_file(tmp / "stalled.img", std::string(8u << 20, '\0'));
    lutest::EioMount card(tmp / "stalled.img", tmp / "mnt", {}, false, 600000);
    LUTEST_NEED(card);
    // A card the platform did not read is a device node (a loop device
    // over the served file), as on a machine with udev: a look at the
    // served file itself would wait as long as the read does.
    std::optional<lutest::LoopDevice> loop;
    if (platformSaysItAnswers) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "loop devices need root";
        loop.emplace(card.path(), false, true);
        LUTEST_NEED(*loop);
    }
    const std::string stalled = loop ? loop->device() : card.path();
    // Whatever the test did, the server ends first: a read waiting on it
    // then fails (and the loop device can go).
    lutest::EioAbortAtScopeEnd unblock{card};

    // Builds the platform's entry from given values alone. Nothing here looks at the path, as even
    // asking the stalled file for its size could wait.
    auto disk = [](const std::string& path, const char* name, bool answering) {
        orvane::Disk d;
        d.setDevicePath(path);
        d.setName(name);
        d.setSize(8u << 20);
        d.setBlockSize(512);
        d.setRemovable(true);
        d.setNotAnswering(!answering);
        return d;
    };
    lutest::FakeDisksPlatform::install(
        {disk(healthy, "Reader A", true), disk(stalled, "Reader B", platformSaysItAnswers)});
    VH::EngineParams p = params();
    p.useSystemDisks = true;
    create(p);
    engine->reloadMedia();
    ASSERT_EQ(cb.waitFor("didReload", 1, 30), "didReload") << "the reload waits for the card";
    std::shared_ptr<VH::Disk> read, unread;
    // Sorted by path and not by place in the list, so the test doesn't depend on the order in
    // which the two are finished.
    for (const auto& d : engine->disks())
        (d->devicePath() == healthy ? read : unread) = d;
    ASSERT_TRUE(read && unread);
    EXPECT_FALSE(read->isNotAnswering());
    EXPECT_NE(read->fsType(), 0) << "the healthy card was read";
    EXPECT_EQ(unread->devicePath(), stalled);
    // Holds for both parameters. Where the platform said the card answers, the engine has set this
    // itself after its read got no reply.
    EXPECT_TRUE(unread->isNotAnswering());
    EXPECT_NE(unread->mediaId(), -1);
    EXPECT_EQ(unread->childCount(), 0u);
    EXPECT_EQ(unread->size(), 8u << 20);

    // Runs on another thread so that a shutdown that hangs fails the check after 30 seconds
    // instead of stopping the whole test program.
    auto stopped = std::async(std::launch::async, [this] { engine->shutdown(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the shutdown waits for the card";
    // Ends the reads that still wait, so that stopped.wait() comes back even when the check above
    // has failed.
    card.abort();
    stopped.wait();
    lutest::FakeDisksPlatform::uninstall();
}

// Bool() gives false and true, and the function turns them into names that say which side found
// the stalled card.
INSTANTIATE_TEST_SUITE_P(Engine, StalledCardEngineTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ThePlatformDidNotReadIt" : "ThePlatformFoundItNotAnswering";
                         });

// A 128 MiB card holding one 64 MiB file, on a loop device (device events
// name devices), quick-scanned, the file selected.
class RecoverMarked : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        if (!lutest::have_program("mkfs.vfat") || !lutest::have_program("mcopy"))
            FAIL() << "dosfstools and mtools are needed";
        image = tmp / "big.img";
        // 131072 blocks of 1024 bytes are 128 MiB, twice the size of the file that goes on it.
        ASSERT_EQ(lutest::run({"mkfs.vfat", "-F", "32", "-C", image, "131072"}, nullptr), 0);
        {
            std::string bytes(64u << 20, '\0');
            // Puts a number at the start of each 4096-byte page so the file isn't all zeros. The
            // cast keeps the low 8 bits: page 257 gets 1 again. The inner block frees the 64 MiB
            // string as soon as it is written.
            for (size_t i = 0; i < bytes.size(); i += 4096)
                bytes[i] = static_cast<char>(i >> 12);
            lutest::write_file(tmp / "MOVIE.MOV", bytes);
        }
        ASSERT_EQ(mtools({"mcopy", "-i", image, tmp / "MOVIE.MOV", "::/MOVIE.MOV"}), 0);
        fs::remove(tmp / "MOVIE.MOV");
        // Attached only after the file system and the movie are on the image, so the device shows
        // the finished card.
        loop = std::make_unique<lutest::LoopDevice>(image);
        LUTEST_NEED(*loop);
        device = loop->device();
        VH::EngineParams p = params();
        p.useSystemDisks = true;
        create(p);
        engine->addDevicePath(orvane::u8string(device));
        engine->reloadMedia();
        cb.waitFor("didReload");
        ASSERT_EQ(engine->disks().size(), 1u);
        engine->quickScan(*engine->disks()[0]);
        ASSERT_EQ(cb.waitFor("scanDidFinish"), "scanDidFinish 0 idle");
        scan = engine->copyScans().at(0);
        std::map<std::string, std::shared_ptr<VH::Node>> found;
        // Stops at the first root that holds the movie. That root is kept along with the node,
        // because a marked recovery needs a root to select from, while a single-node recovery
        // needs just the node.
        for (const std::shared_ptr<VH::Node>& root : engine->scanChildren(*scan)) {
            collect(*engine, *root, found);
            if (found.count("MOVIE.MOV")) {
                movie = found["MOVIE.MOV"];
                movieRoot = root;
                break;
            }
        }
        ASSERT_TRUE(found.count("MOVIE.MOV"));
    }

    // Runs a recover-marked command; act runs on its own thread as soon as
    // the recovery has made its destination folder (after the command has
    // begun and noted its medium), early in the 64 MiB copy. The thread is
    // running before the command is sent, so a loaded machine does not let
    // the copy end while the thread is still being started.
    int recover(const std::string& destination, const std::function<void()>& act, bool oneNode = false)
    {
        std::thread actor;
        // Shared by three sides: the callback sets started, the test thread sets finished, and the
        // actor reads both.
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
        if (act) {
            cb.onRecoverStart = [&] { started = true; };
            actor = std::thread([&, destination] {
                const auto until = Clock::now() + std::chrono::seconds(60);
                // Both conditions are needed: started says that the callback has come, and the
                // folder says that the copy is about to begin. The loop yields instead of
                // sleeping, so that act comes as early in the copy as possible.
                while (Clock::now() < until && !finished && !(started && exists(destination)))
                    std::this_thread::yield();
                // A recovery that is already over is left alone. If the 60 seconds run out while
                // it is still going, act runs all the same.
                if (!finished)
                    act();
            });
        }
        // The recorder isn't cleared between calls, so older ends are still in its list. After two
        // marked recoveries this waits for the third "recoverDidFinish". Node recoveries have
        // another line and so a counter of their own.
        const size_t n = (oneNode ? nodesFinished_ : finished_) + 1;
        if (oneNode) {
            engine->recoverNode(*movie, orvane::u8string(destination), false);
        } else {
            // The root with everything below it: the one file. Selected anew
            // each time: a media reload in between may have rebuilt the scan's
            // file systems.
            engine->selectNodes(*movieRoot, {movieRoot->key(), KEYNUM_NO_PARENT}, 1);
            engine->recoverMarked(*scan, orvane::u8string(destination));
        }
        const std::string line = cb.waitFor(oneNode ? "nodeDidFinish" : "recoverDidFinish", n);
        (oneNode ? nodesFinished_ : finished_) = n;
        // Lets the actor leave its loop if it is still waiting; the join after it would otherwise
        // last up to a minute.
        finished = true;
        if (actor.joinable())
            actor.join();
        // The hook refers to local variables of this call, so it must be gone before the function
        // returns.
        cb.onRecoverStart = nullptr;
        // Takes the number after the first space. std::stoi stops where the digits end, so
        // "nodeDidFinish -30 file" gives -30 just as "recoverDidFinish -30" does.
        return std::stoi(line.substr(line.find(' ') + 1));
    }

    // A reload after a removal lists the card again and matches the scan.
    void reattach()
    {
        // Counted before the command is sent, so the wait is for this reload and not for one that
        // ended earlier.
        const size_t reloads = cb.count("didReload");
        engine->reloadMedia();
        cb.waitFor("didReload", reloads + 1, 30);
    }

    std::string image;
    std::unique_ptr<lutest::LoopDevice> loop;
    std::string device;
    std::shared_ptr<VH::Scan> scan;
    std::shared_ptr<VH::Node> movie;
    std::shared_ptr<VH::Node> movieRoot;

private:
    size_t finished_ = 0;
    size_t nodesFinished_ = 0;
};

TEST_F(RecoverMarked, RemovingTheCardIsToldApartFromTheUsersAbort)
{
    // Removals that name no device, another device, or the file behind the
    // card's device touch neither recovery: both copy everything.
    int out = 0;
    // Three names with two kinds of recovery each make six runs, into the folders kept1 to kept6.
    // The first name is an empty string, not null.
    for (const std::string removed : {std::string(), std::string("/dev/lumiret-none"), image}) {
        SCOPED_TRACE("removed \"" + removed + "\"");
        for (bool oneNode : {false, true}) {
            const std::string folder = tmp / ("kept" + std::to_string(++out));
            EXPECT_EQ(recover(folder, [&] { notification_post("kDeviceListDeviceRemovedEvent", removed.c_str()); },
                              oneNode),
                      0)
                << logText();
            uintmax_t copied = 0;
            // Searched through all levels, as a marked recovery may put the card's folders below
            // the destination. If no movie is found, copied stays 0 and the check fails.
            for (const auto& e : fs::recursive_directory_iterator(folder))
                if (e.path().filename() == "MOVIE.MOV")
                    copied = e.file_size();
            EXPECT_EQ(copied, 64u << 20);
        }
    }
    EXPECT_EQ(logText().find("removed while state"), std::string::npos) << logText();

    // The card's own device: a single-node recovery ends as a marked one.
    EXPECT_EQ(recover(tmp / "node", [&] { notification_post("kDeviceListDeviceRemovedEvent", device.c_str()); }, true),
              -30);
    reattach();
    EXPECT_EQ(recover(tmp / "out1", [&] { notification_post("kDeviceListDeviceRemovedEvent", device.c_str()); }), -30);
    EXPECT_NE(logText().find("Device " + device + " removed while state = 2."), std::string::npos) << logText();
    reattach();

    // The same moment in the copy as above, but ended by the user: -5 and not the -30 of a removed
    // card. failureText has no words for -5, so mixing the two up would hide a removal from the
    // user.
    EXPECT_EQ(recover(tmp / "out2", [&] { engine->abort(); }), -5) << logText();

    // With the scan gone the command still reports its end. No act is given, so no thread is
    // started, and the info must be zero instead of holding the numbers of the last good run.
    ASSERT_EQ(engine->deleteScan(*scan), 0);
    EXPECT_EQ(recover(tmp / "out3", nullptr), -1);
    EXPECT_EQ(cb.lastInfo.files, 0);
    EXPECT_EQ(cb.lastInfo.bytes, 0);
}

// ---- failures in words ---------------------------------------------------------------------

TEST(FailureText, SaysTheCauseAUserCanActOn)
{
    using VH::FailedWork;
    // The same status can need different words. -3 with ENOSPC blames the destination for a
    // recovery and the working files for a scan; -4 means an empty card when the size is 0 but an
    // open error when it is 4096. For -34 the recorded cause picks the text of a recovery and is
    // passed over for a scan.
    const struct {
        FailedWork work;
        int status;
        int sysError;
        int64_t size;
        int cause;         // the error list's cause of a file recovered in part or not at all
        const char* says;  // a part of the text; "" for no text
    } cases[] = {
        {FailedWork::Recovery, -5, 0, -1, 0, ""},
        {FailedWork::Scan, 0, 0, 100, 0, ""},
        {FailedWork::Recovery, -30, 0, -1, 0, "removed"},
        {FailedWork::Scan, -30, 0, -1, 0, "removed during the scan"},
        {FailedWork::Scan, -40, 0, -1, 0, "The scan's catalog could not be written or read."},
        {FailedWork::Recovery, -40, EIO, -1, 0, "The scan's catalog could not be written or read (Input/output error)."},
        {FailedWork::Recovery, -3, ENOSPC, -1, 0, "destination disk is full"},
        {FailedWork::Recovery, -4, EDQUOT, -1, 0, "destination disk is full"},
        {FailedWork::Scan, -3, ENOSPC, -1, 0, "working files is full"},
        {FailedWork::Recovery, -3, EACCES, -1, 0, "Permission denied"},
        {FailedWork::Scan, -4, 0, 0, 0, "The card is empty"},
        {FailedWork::Scan, -4, EIO, 4096, 0, "could not be opened for reading (Input/output error)"},
        {FailedWork::Recovery, -18, 0, -1, 0, "shorter than its file system says"},
        {FailedWork::Recovery, -18, 0, -1, VH::kCauseBadStart, "shorter than its file system says"},
        // A file kept in part or not at all is told by its recorded cause,
        // whether or not a system error came with it.
        {FailedWork::Recovery, -34, EIO, -1, VH::kCauseUnreadable,
         "could not be read where the file lies (Input/output error)"},
        {FailedWork::Recovery, -34, 0, -1, VH::kCauseUnreadable, "could not be read where the file lies"},
        {FailedWork::Recovery, -34, 0, -1, VH::kCausePastEnd, "only its first part was recovered"},
        {FailedWork::Recovery, -34, EIO, -1, VH::kCausePastEnd, "only its first part was recovered"},
        {FailedWork::Recovery, -34, 0, -1, VH::kCauseBadStart, "only its first part was recovered"},
        {FailedWork::Recovery, -34, 0, -1, VH::kCauseOverwritten, "overwritten by a newer file"},
        {FailedWork::Recovery, -34, EIO, -1, VH::kCauseOverwritten, "overwritten by a newer file"},
        {FailedWork::Recovery, -34, 0, -1, 0, "Only the first part of the file could be found"},
        {FailedWork::Recovery, -34, EIO, -1, 0, "Only the first part of the file could be found"},
        {FailedWork::Scan, -34, EIO, -1, VH::kCauseOverwritten, "could not be read to its end"},
        {FailedWork::Scan, -999, 0, -1, 0, ""},
        {FailedWork::Scan, -999, EIO, -1, 0, "Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " errno " + std::to_string(c.sysError) + " cause " +
                     std::to_string(c.cause));
        const std::string text = VH::failureText(c.work, c.status, c.sysError, c.size, -1, c.cause);
        // Rows without text are compared exactly, because searching for an empty string succeeds
        // in any text and would let a wrong message through.
        if (*c.says == 0)
            EXPECT_EQ(text, "");
        else
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

// The cause told is the newest the error list holds, with or without the
// system's error; other sites do not count.
TEST(FailureText, TheCauseIsTheNewestRecordedOne)
{
    // The error list belongs to the process, so entries of earlier tests have to go first. It is
    // cleared again at the end for the tests after this one.
    clear_errors();
    EXPECT_EQ(VH::recoveryCause(), 0);
    add_error(253);
    EXPECT_EQ(VH::recoveryCause(), 0);
    // Set directly before the call that records it, as other library calls in between may change
    // errno.
    errno = EIO;
    add_error_errno(197);
    EXPECT_EQ(VH::recoveryCause(), VH::kCauseUnreadable);
    add_error(466);
    // 253 is now the newest entry but names no cause, so the search has to go past it to 466.
    add_error(253);
    EXPECT_EQ(VH::recoveryCause(), VH::kCausePastEnd);
    add_error(199);
    // 466 is still in the list; the newer 199 wins over it.
    EXPECT_EQ(VH::recoveryCause(), VH::kCauseOverwritten);
    clear_errors();
}

// Every status a scan or a recovery can end with has words, so that no box
// shows a bare number.
TEST(FailureText, EveryStatusOfAScanOrARecoveryHasWords)
{
    using VH::FailedWork;
    // Each status is tried for both kinds of work, since a text that exists for one may be missing
    // for the other. System error 0 leaves the status alone to find the words.
    for (FailedWork work : {FailedWork::Scan, FailedWork::Recovery})
        for (int status : {-1, -3, -4, -7, -10, -12, -15, -18, -20, -30, -34, -36, -37, -38, -39, -40, -41}) {
            SCOPED_TRACE((work == FailedWork::Scan ? "scan " : "recovery ") + std::to_string(status));
            EXPECT_NE(VH::failureText(work, status, 0, 4096), "");
        }
    // The last argument is the number of unreadable blocks. 1 and 256 are both checked because
    // noun and pronoun change: "block ... it" against "blocks ... them".
    EXPECT_EQ(VH::failureText(FailedWork::Scan, -36, 0, 4096, 256),
              "256 blocks of the card could not be read: files that touch them may be damaged.");
    EXPECT_EQ(VH::failureText(FailedWork::Scan, -36, 0, 4096, 1),
              "1 block of the card could not be read: files that touch it may be damaged.");

    // What ends a recovery run, and what only its file.
    for (int status : {-3, -4, -7, -10, -30})
        EXPECT_TRUE(VH::failureEndsRecovery(status)) << status;
    // These stop one file or were asked for by the user, and 0 is success. A run over many files
    // would lose the rest if one of them counted as an end.
    for (int status : {0, -1, -5, -12, -18, -20, -34, -37})
        EXPECT_FALSE(VH::failureEndsRecovery(status)) << status;
}

TEST_F(EngineTest, AnEmptyCardAndAFullDestinationAreSaidInWords)
{
    Card card;
    make_card(tmp, card);
    if (HasFatalFailure())
        return;
    const std::string empty = tmp / "empty.img";
    // A file of 0 bytes stands for a reader with an empty card. It is listed like the other path,
    // and the failure comes only with the scan.
    lutest::write_file(empty, "");
    create();
    engine->addDevicePath(orvane::u8string(empty));
    engine->addDevicePath(orvane::u8string(card.image));
    engine->reloadMedia();
    cb.waitFor("didReload");
    std::shared_ptr<VH::Disk> emptyDisk, cardDisk;
    for (const std::shared_ptr<VH::Disk>& disk : engine->disks())
        (disk->name() == "empty.img" ? emptyDisk : cardDisk) = disk;
    ASSERT_TRUE(emptyDisk && cardDisk);

    engine->thoroughScan(*emptyDisk);
    const std::string ended = cb.waitFor("scanDidFinish");
    // Any status but success will do here; what matters is the text the user gets.
    EXPECT_NE(ended, "scanDidFinish 0 idle");
    EXPECT_NE(engine->lastFailureText().str().find("The card is empty"), std::string::npos)
        << ended << ": " << engine->lastFailureText().str();

    // The check for the empty card is already done at this point, so only the full destination is
    // left out without root.
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    // As the window does before each scan: the card's scan is the only one.
    engine->deleteAllScans();
    engine->thoroughScan(*cardDisk);
    ASSERT_EQ(cb.waitFor("scanDidFinish", 2), "scanDidFinish 0 idle");
    // The failed scan before left a text, and a scan that succeeds has to empty it.
    EXPECT_EQ(engine->lastFailureText().str(), "");
    std::map<std::string, std::shared_ptr<VH::Node>> found;
    for (const std::shared_ptr<VH::Node>& root : engine->scanChildren(*engine->copyScans().at(0)))
        collect(*engine, *root, found);
    ASSERT_TRUE(found.count("A.JPG"));
    // One page holds no picture.
    const std::string small = tmp / "small";
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    // The tmpfs holds one 4096-byte page, less than the picture needs, so writing runs out of
    // space and nothing has to be filled up first.
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4k"), 0);
    engine->recoverNode(*found["A.JPG"], orvane::u8string(small), false);
    const std::string line = cb.waitFor("nodeDidFinish");
    const std::string said = engine->lastFailureText().str();
    // Unmounted before the checks so that it happens whatever they find, and detached so that a
    // file still open can't prevent it. The fixture's folder can't be removed while something is
    // mounted in it.
    umount2(small.c_str(), MNT_DETACH);
    EXPECT_NE(line, "nodeDidFinish 0 file");
    EXPECT_NE(said.find("The destination disk is full"), std::string::npos) << line << ": " << said;
}

// ---- shutdown -------------------------------------------------------------------------------

TEST_F(EngineTest, ShutdownLetsQueuedScansFinishThenTidiesUp)
{
    Card card;
    make_card(tmp, card);
    if (HasFatalFailure())
        return;
    create();
    engine->addDevicePath(orvane::u8string(card.image));
    engine->reloadMedia();
    cb.waitFor("didReload");
    ASSERT_EQ(engine->disks().size(), 1u);
    // A file inside a subfolder, so the tidying has to remove a tree and not just an empty folder.
    fs::create_directories(workspace() + "/Recovered Files/sub");
    lutest::write_file(workspace() + "/Recovered Files/sub/x", "x");

    engine->thoroughScan(*engine->disks()[0]);
    engine->thoroughScan(*engine->disks()[0]);
    // By now one scan has begun and the second is behind it in the queue, so the shutdown meets a
    // running command as well as a waiting one.
    cb.waitFor("scanWillStart");
    engine->shutdown();
    // shutdown() comes back only when both have ended, so the count can be read without another
    // wait.
    EXPECT_EQ(cb.count("scanDidFinish 0 idle"), 2u);
    const auto start = Clock::now();
    engine->shutdown();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "a second shutdown does nothing";
    EXPECT_FALSE(exists(workspace() + "/Recovered Files"));
    // The tidying takes the recovered files and leaves the settings.
    EXPECT_TRUE(exists(data() + "/My App/settings.ini"));
    const std::string log = logText();
    // Both scans and the shutdown logged their ends, in that order.
    EXPECT_GE(occurrences(log, "] Scan CMD Succeeded"), 2u) << log;
    // The last end of a scan has to stand before the first end of a shutdown. This shows that
    // shutdown goes through the same queue and doesn't overtake it.
    EXPECT_LT(log.rfind("] Scan CMD Succeeded"), log.find("] Shutdown CMD Succeeded")) << log;
    engine->deleteAllScans();
    engine.reset();
}

// ---- scan management ------------------------------------------------------------------------

TEST_F(EngineTest, SavedScansLoadBackEqual)
{
    Card card;
    make_card(tmp, card);
    if (HasFatalFailure())
        return;
    create();
    // Deleting nothing is a success, but it must not tell the interface that the list has changed.
    EXPECT_EQ(engine->deleteAllScans(), 0);
    EXPECT_EQ(cb.count("scansDidChange"), 0u) << "deleting no scans changes nothing";
    EXPECT_TRUE(engine->copyScans().empty());

    engine->addDevicePath(orvane::u8string(card.image));
    engine->reloadMedia();
    cb.waitFor("didReload");
    engine->quickScan(*engine->disks()[0]);
    ASSERT_EQ(cb.waitFor("scanDidFinish"), "scanDidFinish 0 idle");
    const std::vector<std::shared_ptr<VH::Scan>> before = engine->copyScans();
    ASSERT_EQ(before.size(), 1u);

    const std::string saved = tmp / "saved.vhscan";
    // The path is the bundle to be made, in a folder that exists already. The call after it shows
    // that missing parent folders are an error and are not made.
    ASSERT_EQ(engine->saveScan(*before[0], saved), 0);
    EXPECT_NE(engine->saveScan(*before[0], tmp / "no/such/folder/x.vhscan"), 0)
        << "a bundle without its header is no success";
    ASSERT_EQ(engine->deleteAllScans(), 0);
    EXPECT_TRUE(engine->copyScans().empty());
    // The scan object is still held by the local vector, but the engine no longer knows the scan,
    // so this is an error code and not a crash. The same object is compared with the loaded scan
    // below.
    EXPECT_EQ(engine->deleteScan(*before[0]), -12);
    ASSERT_EQ(engine->loadScans(saved), 0);
    const std::vector<std::shared_ptr<VH::Scan>> after = engine->copyScans();
    ASSERT_EQ(after.size(), 1u);
    // A loaded scan takes a new number; the rest is the saved scan's.
    const ScanInfo& a = after[0]->info();
    const ScanInfo& b = before[0]->info();
    // The number belongs to the engine's list and not to the saved file, so code that keeps a scan
    // by its number can't find it again after saving and loading.
    EXPECT_NE(a.number, b.number);
    EXPECT_EQ(a.start_time, b.start_time);
    EXPECT_EQ(a.stop_time, b.stop_time);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(after[0]->mediaName(), before[0]->mediaName());
    EXPECT_EQ(a.bytes_used, b.bytes_used);
}

// Uses scan, node and disk objects after what they stand for is gone. Such objects stay valid in
// the caller's hands, and each command has to notice by itself that the scan or medium is no
// longer there.
TEST_F(EngineTest, HandlersOfADeletedScanAndOfMissingMedia)
{
    Card card;
    make_card(tmp, card);
    if (HasFatalFailure())
        return;
    create();
    engine->addDevicePath(orvane::u8string(card.image));
    engine->reloadMedia();
    cb.waitFor("didReload");
    const std::shared_ptr<VH::Disk> disk = engine->disks().at(0);
    engine->quickScan(*disk);
    ASSERT_EQ(cb.waitFor("scanDidFinish"), "scanDidFinish 0 idle");
    const std::shared_ptr<VH::Scan> scan = engine->copyScans().at(0);
    std::map<std::string, std::shared_ptr<VH::Node>> found;
    for (const std::shared_ptr<VH::Node>& root : engine->scanChildren(*scan))
        collect(*engine, *root, found);
    ASSERT_TRUE(found.count("A.JPG"));
    // Shows that the stream works while the scan exists, so the failure further down comes from
    // the deletion.
    EXPECT_TRUE(engine->createNodeStream(*found["A.JPG"], 0));
    ASSERT_EQ(engine->deleteAllScans(), 0);

    // The deleted scan: tree info fails with nothing counted, a search
    // fails without a callback, a node stream is simply not there.
    cb.clear();
    engine->loadTreeInfo(*scan);
    EXPECT_EQ(cb.waitFor("treeDidLoad"), "treeDidLoad -1");
    EXPECT_EQ(cb.lines().front(), "treeWillLoad");
    for (int64_t counter : {cb.lastTree.files, cb.lastTree.folders, cb.lastTree.other1, cb.lastTree.other2,
                            cb.lastTree.bytes})
        EXPECT_EQ(counter, 0);
    cb.clear();
    // Reloads have been logged before, so the number so far is kept and the wait below ends only
    // when it has grown.
    const size_t reloads = occurrences(logText(), "ReloadMedia CMD Succeeded");
    engine->searchByName(*scan, orvane::u8string("A"));
    engine->reloadMedia();  // runs after the search
    cb.waitFor("didReload");
    // Commands run in the order they are sent, so the end of the reload shows that the search is
    // over too. The full list then proves that the failed search called nothing back.
    EXPECT_EQ(cb.lines(), (std::vector<std::string>{"willReload", "didReload"}));
    EXPECT_NE(logText().find("SearchByName CMD Failed (-12) line "), std::string::npos) << logText();
    // The reload's end is logged after its callback: the log is complete
    // once that line is there.
    for (int i = 0; i < 250 && occurrences(logText(), "ReloadMedia CMD Succeeded") <= reloads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The size is compared before and after the call, so the log must not grow for another reason.
    // That is why the line of the reload was waited for first.
    const size_t logged = logText().size();
    EXPECT_FALSE(engine->createNodeStream(*found["A.JPG"], 0));
    EXPECT_EQ(logText().size(), logged) << "no command is logged";

    // Media the list does not hold.
    VH::Disk none;
    VH::MediaParams params{};
    const int64_t range[2] = {0, 512};
    // No medium has this number. Both calls answer -7, the status testMedia and partitionAndFormat
    // also report for an unknown medium.
    EXPECT_EQ(engine->mediaGetParams(9999, &params), -7);
    EXPECT_EQ(engine->mediaSetParams(9999, range), -7);
    EXPECT_FALSE(engine->createDiskStream(none));
    EXPECT_NE(logText().find("CreateDiskStrm CMD Failed (-1) line "), std::string::npos);

    // A listed medium: its range reads back, and a clone into a file is
    // not supported, through both frames.
    ASSERT_EQ(engine->mediaGetParams(disk->mediaId(), &params), 0);
    EXPECT_TRUE(engine->createDiskStream(*disk));
    cb.clear();
    engine->cloneToFile(*disk, orvane::u8string(tmp / "clone.img"), nullptr);
    EXPECT_EQ(cb.waitFor("cloneDidFinish"), "cloneDidFinish -15");
    EXPECT_EQ(cb.lines().front(), "cloneWillStart");
    // The outer command logs its end after the callback has been made, so the test may look too
    // early and has to wait. The inner one has ended before the callback, and its line can be
    // looked for at once.
    EXPECT_TRUE(logShows("CloneToFile CMD Failed (-15) line ")) << logText();
    EXPECT_NE(logText().find(" Clone CMD Failed (-15) line "), std::string::npos) << logText();
    EXPECT_FALSE(exists(tmp / "clone.img"));
}

// ---- properties, module sources, workspace -----------------------------------------------

TEST_F(EngineTest, ResettingPropertiesKeepsTheGlobalSection)
{
    create();
    // Writes to a section other than Global, so the reset has something to remove.
    ASSERT_TRUE(engine->setBoolProp("Scanning/FAT/enabled", false));
    prefs_set_int("Global", "kept", 7);
    cb.clear();
    engine->resetProps();
    EXPECT_EQ(cb.lines(), std::vector<std::string>{"prefsDidChange"});
    int64_t value = -1;
    ASSERT_EQ(prefs_get_int("Global", "kept", &value), 0);
    EXPECT_EQ(value, 7);
    // A result other than 0 means that the value isn't there. It has to be missing and not just
    // set back, so that the built-in default applies again.
    EXPECT_NE(prefs_get_int("Scanning/FAT", "enabled", &value), 0) << "every other section is gone";
    // Read while the engine is still alive: the reset reaches the file at once and doesn't wait
    // for the end of the program.
    const std::string ini = lutest::read_file(data() + "/My App/settings.ini");
    EXPECT_NE(ini.find("kept"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("Scanning/FAT"), std::string::npos) << ini;
}

TEST_F(EngineTest, TheOlderLogIsTheLastRunsLog)
{
    create();
    EXPECT_EQ(engine->logFilePath(0).str(), workspace() + "/ScanEngineLog.txt");
    engine->log("said in the first run");
    // The first engine has to be gone before the second is made. Its log is then set aside under
    // the name logFilePath(1) gives, and a new one is begun.
    engine.reset();
    create();
    const std::string older = engine->logFilePath(1).str();
    EXPECT_NE(older, engine->logFilePath(0).str());
    EXPECT_EQ(fs::path(older).parent_path(), fs::path(workspace()));
    EXPECT_NE(lutest::read_file(older).find("said in the first run"), std::string::npos) << older;
    EXPECT_EQ(logText().find("said in the first run"), std::string::npos);
}

TEST_F(EngineTest, PropertiesAndModuleSources)
{
    create();
    int64_t value = -1;
    // The last slash divides the name: "Scanning/FAT" is the section and "enabled" the key.
    // prefs_get_int is asked with the two parts, which checks the split as well as the value.
    ASSERT_TRUE(engine->setBoolProp("Scanning/FAT/enabled", false));
    ASSERT_EQ(prefs_get_int("Scanning/FAT", "enabled", &value), 0);
    EXPECT_EQ(value, 0);
    ASSERT_TRUE(engine->setBoolProp("Scanning/FAT/enabled", true));
    ASSERT_EQ(prefs_get_int("Scanning/FAT", "enabled", &value), 0);
    EXPECT_EQ(value, 1);
    // Both names are refused instead of being stored: the first names an unknown node, the second
    // has no slash and so no section.
    EXPECT_FALSE(engine->setIntProp("No Such Node/enabled", 1));
    EXPECT_FALSE(engine->setStrProp("nameonly", "x"));
    EXPECT_NE(logText().find("SetLLProp CMD Failed (-1) line "), std::string::npos) << logText();

    EXPECT_EQ(engine->fmSourceDelete({}), -1);
    // Counted over all the calls above, writes, refusals and the failed delete together: the
    // interface hears of one change.
    EXPECT_EQ(cb.count("prefsDidChange"), 1u);

    const std::vector<std::string> patterns = engine->fileNamePatterns();
    // Several modules may give the same ending, so each pattern has to be in the list once and not
    // once per module.
    EXPECT_EQ(std::count(patterns.begin(), patterns.end(), "jpg"), 1);
    EXPECT_TRUE(std::is_sorted(patterns.begin(), patterns.end()));
    // Every name a module gives its files, wildcards or not.
    for (const char* ext : {"mov", "mp4", "m4a", "m4v", "m4p", "m4b", "jp2", "m2t", "mpg", "srf", "ogg", "au", "dpx",
                            // the other common names of the modules' formats
                            "mpeg", "mpe", "vob", "ts", "oga", "ogv", "opus", "aif", "aifc", "snd", "jpe", "mpga", "qt"})
        EXPECT_EQ(std::count(patterns.begin(), patterns.end(), ext), 1) << ext;
    EXPECT_EQ(engine->copyABL(0, nullptr).length(), 0u);
    EXPECT_EQ(engine->setABL(0, 1), -1);
}

TEST_F(EngineTest, MovingTheWorkspace)
{
    create();
    const std::string oldLog = workspace() + "/ScanEngineLog.txt";

    // Under a plain file nothing can be made.
    lutest::write_file(tmp / "plain", "x");
    // A folder can't be made below a plain file. The move fails with -4, and the old workspace
    // stays in use.
    EXPECT_EQ(engine->setWorkspace(orvane::u8string(tmp / "plain")), -4);
    EXPECT_EQ(engine->copyWorkspace().str(), workspace());

    // The argument is the parent folder, to which "MyAppWorkspace" is added, and that gives the
    // current path. The call succeeds but does nothing, so no change of the scans is announced.
    EXPECT_EQ(engine->setWorkspace(orvane::u8string(data() + "/My App")), 0);
    EXPECT_NE(logText().find("Workspace change canceled because paths are the same"), std::string::npos);
    EXPECT_EQ(cb.count("scansDidChange"), 0u);

    ASSERT_EQ(engine->setWorkspace(orvane::u8string(tmp / "elsewhere")), 0);
    EXPECT_EQ(engine->copyWorkspace().str(), tmp / "elsewhere/MyAppWorkspace");
    EXPECT_EQ(cb.count("scansDidChange"), 1u);
    // Written after the move to see which file the log now goes to: it must be in the new one and
    // must not be in the old one.
    engine->log("after the move");
    EXPECT_NE(lutest::read_file(tmp / "elsewhere/MyAppWorkspace/ScanEngineLog.txt").find("after the move"),
              std::string::npos);
    EXPECT_EQ(lutest::read_file(oldLog).find("after the move"), std::string::npos);
}

// A workspace another user could point elsewhere with a link, or one in
// that user's folder, is refused, at creation and on a move, before
// anything is made or written there; root's own link is followed.
TEST_F(EngineTest, AWorkspaceAnotherUserCouldPointElsewhereIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give links and folders to another user";
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    const std::string links = tmp / "links";
    ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
    const lutest::PlantedLinks planted(links);
    std::vector<lutest::PlantedLinks::Link> cases = planted.refused;
    // A path that isn't a link itself but lies in a folder of the other user. That user could put
    // a link there at any time, so the folder is reason enough to refuse it.
    cases.push_back({links + "/home/new", "the folder " + links + "/home belongs to another user (uid 65534)"});
    for (const auto& c : cases) {
        VH::EngineParams p = params();
        p.workspaceRoot = orvane::u8string(c.path);
        orvane::u8string error;
        EXPECT_FALSE(VH::VHEngine::create(p, error)) << c.path;
        // The refused folder is the workspace below the given root, and the message names it
        // together with the reason.
        EXPECT_EQ(error.str(), "Can't use folder " + c.path + "/MyAppWorkspace: " + c.words);
    }
    // This engine uses the default place, so the moves below start from a good workspace and must
    // leave it current.
    create();
    for (const auto& c : cases) {
        EXPECT_EQ(engine->setWorkspace(orvane::u8string(c.path)), -4) << c.path;
        EXPECT_NE(logText().find("Can't use \"" + c.path + "/MyAppWorkspace\" as the workspace: " + c.words),
                  std::string::npos)
            << logText();
    }
    EXPECT_EQ(engine->copyWorkspace().str(), workspace());
    EXPECT_FALSE(exists(links + "/home/new"));
    // The folder the links lead to still holds one entry, and the next line shows that this is the
    // settings file with its old content. Nothing was made there, not even for a short look.
    EXPECT_EQ(std::distance(fs::directory_iterator(planted.target), fs::directory_iterator()), 1);
    EXPECT_EQ(lutest::read_file(planted.target + "/settings.ini"), planted.settings);

    ASSERT_EQ(engine->setWorkspace(orvane::u8string(planted.followed)), 0);
    EXPECT_TRUE(exists(planted.target + "/MyAppWorkspace/ScanEngineLog.txt"));
}

TEST_F(EngineTest, DeviceCommandsEndInTheirOrder)
{
    create();
    VH::Disk none;
    // A blank disk has the medium number -1, which no listed medium has, so all three commands
    // fail without touching a device.
    engine->testMedia(none);
    engine->partitionAndFormat(none, false, 2, "CARD", false);
    engine->clone(none, none, nullptr);
    engine->reloadMedia();  // runs after the three
    cb.waitFor("didReload");
    // Unknown media: test and format still announce their start and end.
    EXPECT_EQ(cb.lines(), (std::vector<std::string>{"testWillStart", "testDidFinish -7", "formatWillStart",
                                                     "formatDidFinish -7", "willReload", "didReload"}))
        << "a clone of unknown media never starts";
    EXPECT_NE(logText().find("AsyncClone CMD Failed (-7) line "), std::string::npos);
}

// ---- text and path helpers ------------------------------------------------------------------

TEST(EngineHelpers, ReplaceAllAndPaths)
{
    struct Case {
        const char* text;
        const char* what;
        const char* with;
        size_t start;
        const char* want;
        bool replaced;
    };
    // The search goes on behind each inserted text, so "aaa" with "a" to "aa" ends at six letters
    // instead of growing for ever. A start of 1 leaves the first x of "x-x-x" alone. An empty
    // search text changes nothing and returns false.
    const Case cases[] = {
        {"My App", " ", "", 0, "MyApp", true},
        {" a b ", " ", "", 0, "ab", true},
        {"aaa", "a", "aa", 0, "aaaaaa", true},  // goes on after each insertion
        {"x-x-x", "x", "y", 1, "x-y-y", true},
        {"café café", "é", "e", 0, "cafe cafe", true},
        {"abc", "", "z", 0, "abc", false},
        {"abc", "d", "z", 0, "abc", false},
    };
    for (const Case& c : cases) {
        orvane::u8string text(c.text);
        EXPECT_EQ(orvane::replace_all(text, orvane::u8string(c.what), orvane::u8string(c.with), c.start), c.replaced)
            << c.text;
        EXPECT_EQ(text.str(), c.want) << c.text;
    }
    // The slash that "b/" brings along isn't doubled when "c" is added.
    EXPECT_EQ(orvane::path_join3(orvane::u8string("/a"), orvane::u8string("b/"), orvane::u8string("c")).str(),
              "/a/b/c");
    // A slash at the end doesn't count as a component, so "/a/b/" loses "b". The root stays as it
    // is, and a relative name with one part becomes empty.
    const std::pair<const char*, const char*> removals[] = {{"/a/b/", "/a"}, {"/a", "/"}, {"a", ""}, {"/", "/"}};
    for (const auto& [path, want] : removals) {
        orvane::u8string p(path);
        orvane::path_remove_last_component(p);
        EXPECT_EQ(p.str(), want) << path;
    }
}

}  // namespace
