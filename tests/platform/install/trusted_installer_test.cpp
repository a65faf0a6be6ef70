/*
 * Runs OV::TrustedInstaller as root against a temporary folder that stands in for the root of the
 * file system, and checks what ends up on disk. A fixture test fills a bundle folder and describes
 * installs and removals with res() and removal(); installer() writes these to BOM.plist before it
 * makes the installer, since the installer is made from that bundle. install() and uninstall()
 * then act below root_, and at() gives the real place of an installed path. Tests about links,
 * owners and swapped files depend on when the change is made: before the list is built, or between
 * that and the copy.
 */
#include "platform/install/trusted_installer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <atomic>
#include <future>
#include <thread>

#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

// POSIX leaves this declaration to the program. ids_when_run_through passes it on so that the
// child gets PATH and the rest of our environment.
extern char** environ;

namespace {

using OV::PropertyList;

PropertyList S(const std::string& s)
{
    return PropertyList::fromString(s);
}

// Starts from a fresh dictionary, so an empty list gives an empty dictionary and not a null value.
PropertyList dict(std::initializer_list<std::pair<const char*, PropertyList>> keys)
{
    PropertyList d = PropertyList::makeDictionary();
    for (const auto& [k, v] : keys)
        d.set(k, v);
    return d;
}

// The any has to hold exactly a shared_ptr to Array: boost::any gives its value back only to a
// cast that names the very type stored.
PropertyList array(std::vector<PropertyList> items)
{
    return PropertyList(boost::any(std::make_shared<PropertyList::Array>(std::move(items))));
}

// An empty "to" leaves the place to the list's DefaultLocation: res("luhelper", "") lands at
// /usr/lib/Lumiret/luhelper. An empty "from" makes an empty folder. The mask is octal text, so
// "4755" means the set-user-id bit plus rwxr-xr-x.
PropertyList res(const std::string& from, const std::string& to, const std::string& mask = "4755",
                 const std::string& user = "root", const std::string& group = "root")
{
    return dict({{"From", S(from)}, {"To", S(to)}, {"User", S(user)}, {"Group", S(group)}, {"Mask", S(mask)}});
}

// With ignoreForced a clean install leaves the path alone, while an uninstall still removes it.
PropertyList removal(const std::string& path, bool ignoreForced = false)
{
    return dict({{"Path", S(path)}, {"IgnoreForced", PropertyList::fromBool(ignoreForced)}});
}

// Uses lstat, so a link is reported as itself and a dangling one still counts as present. A failed
// call leaves st zeroed, and uid 0 would then read as root: check ok before relying on the owner.
struct Stat {
    struct stat st {};
    bool ok = false;
    explicit Stat(const std::string& path) { ok = lstat(path.c_str(), &st) == 0; }
};

// A bundle and a root-owned install root; destinations below
// "/usr/lib/Lumiret" (the allow-list) land in the temporary root.
class TrustedInstallerTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here returns at once and GoogleTest leaves out the test body, so
    // tests may rely on both folders being there. TearDown runs in either case.
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "installing with owners needs root";
        if (lutest::root_only_base().empty())
            GTEST_SKIP() << "the build folder is not root-only";
        OV::TrustedInstaller::setAllowList({"/usr/lib/Lumiret/"});
        bundle_ = dir_ / "Lumiret";
        root_ = dir_ / "root";
        // The umask can only take bits away from 0755, so neither folder comes out writable for
        // group or others.
        ASSERT_EQ(mkdir(bundle_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        lutest::write_file(bundle_ + "/luhelper", "helper program");
        SetUpBundleData();
    }
    // Builds the data folder afresh, so a test that plants one bad entry per case can call it
    // again and carry nothing over. The modes (0750 on top, 0640 and 0700 inside) differ from the
    // 755 that tests ask for, which shows whether an inner mode was kept or overwritten.
    void SetUpBundleData()
    {
        std::filesystem::remove_all(bundle_ + "/data");
        ASSERT_EQ(mkdir((bundle_ + "/data").c_str(), 0750), 0);
        lutest::write_file(bundle_ + "/data/a.txt", "a");
        // chmod ignores the umask, so the file has exactly 0640 whatever mode it was created with.
        chmod((bundle_ + "/data/a.txt").c_str(), 0640);
        ASSERT_EQ(mkdir((bundle_ + "/data/sub").c_str(), 0700), 0);
        lutest::write_file(bundle_ + "/data/sub/b.txt", "b");
    }
    void TearDown() override { OV::TrustedInstaller::setAllowList({"/usr/lib/Lumiret/"}); }

    // Each call overwrites the one BOM.plist in the bundle, so finish with one installer before
    // making the next. With forceClean the removals matter to install() too, not just to
    // uninstall().
    std::shared_ptr<OV::TrustedInstaller> installer(std::vector<PropertyList> installs,
                                                    std::vector<PropertyList> removals = {}, bool forceClean = false)
    {
        PropertyList bom = dict({{"Install", dict({{"ForceClean", PropertyList::fromBool(forceClean)},
                                                   {"DefaultLocation", S("/usr/lib/Lumiret")},
                                                   {"Resources", array(std::move(installs))}})},
                                 {"Uninstall", dict({{"Resources", array(std::move(removals))}})}});
        lutest::write_file(bundle_ + "/BOM.plist", bom.toXML());
        auto i = OV::TrustedInstaller::installerWithBundle(OV::Bundle(bundle_, PropertyList::makeDictionary()));
        // A fatal assertion cannot be used in a function that returns a value. The failure is
        // recorded, the null check protects the call below, and the caller receives the null.
        EXPECT_TRUE(i);
        if (i)
            i->setInstallRoot(root_);
        return i;
    }
    // Plain joining: path must start with a slash, as root_ has none at its end.
    std::string at(const std::string& path) const { return root_ + path; }

    // Root-only folders: the installer refuses sticky /tmp on its way.
    lutest::TempDir dir_{lutest::root_only_base().empty() ? std::string("/tmp") : lutest::root_only_base()};
    std::string bundle_;
    std::string root_;
};

// One list with three kinds of entry: a file for the default location, a folder tree, and an entry
// without a source. In the tree the owner goes to everything inside but the mask to the top alone:
// data changes from 0750 to 0755, while a.txt stays 0640 and sub stays 0700.
TEST_F(TrustedInstallerTest, InstallsTheHelperSetUidAndAFolderWithOwnersEverywhereModeOnTop)
{
    auto i = installer({res("luhelper", ""), res("data", "/usr/lib/Lumiret/data", "755", "nobody", "nogroup"),
                        res("", "/usr/lib/Lumiret/empty", "755")});
    // install() returns an error pointer that is null on success, so ASSERT_FALSE is the good case
    // here and in the tests below.
    ASSERT_FALSE(i->install());
    Stat helper(at("/usr/lib/Lumiret/luhelper"));
    ASSERT_TRUE(helper.ok);
    // Masking with 07777 keeps the set-user-id bit in view. Linux clears that bit when the owner
    // of an executable file changes, so a mode set before the owner would show up here as 0755.
    EXPECT_EQ(helper.st.st_mode & 07777, 04755u);
    EXPECT_EQ(helper.st.st_uid, 0u);
    EXPECT_EQ(lutest::read_file(at("/usr/lib/Lumiret/luhelper")), "helper program");
    // Folders made on the way are 0755.
    EXPECT_EQ(Stat(at("/usr/lib")).st.st_mode & 07777, 0755u);

    Stat top(at("/usr/lib/Lumiret/data"));
    EXPECT_EQ(top.st.st_mode & 07777, 0755u);
    // The list says nobody and the check says 65534, so the test relies on the system's user table
    // mapping one to the other.
    EXPECT_EQ(top.st.st_uid, 65534u);
    for (const char* inner : {"/a.txt", "/sub", "/sub/b.txt"}) {
        Stat s(at("/usr/lib/Lumiret/data") + inner);
        ASSERT_TRUE(s.ok) << inner;
        EXPECT_EQ(s.st.st_uid, 65534u) << inner;
    }
    EXPECT_EQ(Stat(at("/usr/lib/Lumiret/data/a.txt")).st.st_mode & 0777, 0640u);
    EXPECT_EQ(Stat(at("/usr/lib/Lumiret/data/sub")).st.st_mode & 0777, 0700u);
    EXPECT_TRUE(S_ISDIR(Stat(at("/usr/lib/Lumiret/empty")).st.st_mode));
}

// Both destinations hold the wrong kind of thing: a folder where the file goes and a file where
// the folder goes. A bare rename cannot replace either, as it fails with EISDIR in the first case
// and ENOTDIR in the second.
TEST_F(TrustedInstallerTest, ExistingDestinationsAreReplaced)
{
    // The child "old" makes the folder non-empty, so a plain rmdir would not be enough to clear
    // it. The call also creates the parent that the next line writes into.
    ASSERT_EQ(system(("mkdir -p '" + at("/usr/lib/Lumiret/luhelper/old") + "'").c_str()), 0);
    lutest::write_file(at("/usr/lib/Lumiret/data"), "a file where the folder goes");
    auto i = installer({res("luhelper", ""), res("data", "/usr/lib/Lumiret/data", "755")});
    ASSERT_FALSE(i->install());
    EXPECT_EQ(lutest::read_file(at("/usr/lib/Lumiret/luhelper")), "helper program");
    EXPECT_TRUE(S_ISDIR(Stat(at("/usr/lib/Lumiret/data")).st.st_mode));
    // Nothing temporary is left beside them.
    std::string out;
    // The -A option shows names that start with a dot, so a hidden temporary would appear in the
    // output too.
    lutest::run({"ls", "-A", at("/usr/lib/Lumiret")}, &out);
    EXPECT_EQ(out, "data\nluhelper\n");
}

// The same three removals go through a clean install and then an uninstall. The entry never-there
// exists at neither time, so a missing path must not count as an error.
TEST_F(TrustedInstallerTest, CleanInstallKeepsIgnoreForcedAndUninstallRemovesIt)
{
    ASSERT_EQ(system(("mkdir -p '" + at("/usr/lib/Lumiret/keep") + "' '" + at("/usr/lib/Lumiret/old") + "'").c_str()),
              0);
    auto i = installer({res("luhelper", "")},
                       {removal("/usr/lib/Lumiret/keep", true), removal("/usr/lib/Lumiret/old"),
                        removal("/usr/lib/Lumiret/never-there")},
                       true);
    ASSERT_FALSE(i->install());
    EXPECT_TRUE(Stat(at("/usr/lib/Lumiret/keep")).ok);
    EXPECT_FALSE(Stat(at("/usr/lib/Lumiret/old")).ok);

    std::promise<OV::ErrorPtr> done;
    // The callback may run before get_future is called below; the promise keeps the value until
    // the future asks for it.
    i->uninstall([&](OV::ErrorPtr e) { done.set_value(e); });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(f.get());
    EXPECT_FALSE(Stat(at("/usr/lib/Lumiret/keep")).ok);
    EXPECT_TRUE(Stat(at("/usr/lib/Lumiret/luhelper")).ok);  // not listed for removal
}

// The application's folder of a clean install is built beside and swapped in
// whole: checks beside repeated installs never find the helper missing, and
// an install of the same files changes nothing at all.
TEST_F(TrustedInstallerTest, ReinstallsSwapTheFolderInWholeAndOnlyWhenItDiffers)
{
    // The removal names the application's folder itself, so both destinations lie inside what a
    // clean install takes away. Removing first and copying afterwards would leave a time without a
    // helper.
    auto i = installer({res("luhelper", ""), res("data", "/usr/lib/Lumiret/data", "755")},
                       {removal("/usr/lib/Lumiret")}, true);
    const std::string helper = at("/usr/lib/Lumiret/luhelper");
    std::filesystem::create_directories(at("/usr/lib/Lumiret"));
    lutest::write_file(at("/usr/lib/Lumiret/stale"), "left by an older version");
    ASSERT_FALSE(i->install());
    EXPECT_FALSE(Stat(at("/usr/lib/Lumiret/stale")).ok);
    // Inode numbers show whether anything was replaced: a folder or file built beside the old one
    // exists at the same time, so it cannot have the same number.
    const Stat folder(at("/usr/lib/Lumiret")), first(helper);
    ASSERT_TRUE(first.ok);
    ASSERT_FALSE(i->install());
    EXPECT_EQ(Stat(at("/usr/lib/Lumiret")).st.st_ino, folder.st.st_ino);
    EXPECT_EQ(Stat(helper).st.st_ino, first.st.st_ino);

    std::atomic<bool> stop{false};
    std::atomic<long> checks{0}, missing{0};
    std::promise<void> watching;
    std::thread watcher([&] {
        while (!stop.load()) {
            struct stat st {};
            // A failed lstat counts as missing whether the helper or its parent folder is gone,
            // and S_ISREG also rejects a folder or link in the helper's place.
            if (lstat(helper.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                ++missing;
            // Only the first check fulfils the promise, because a second set_value would throw and
            // end the program. The main thread waits for it, so the installs start while the
            // helper is already being watched.
            if (++checks == 1)
                watching.set_value();
        }
    });
    // Destroying a thread that has not been joined ends the whole program, so the join has to come
    // before FAIL, which returns from the test.
    if (watching.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        stop.store(true);
        watcher.join();
        FAIL() << "the checking thread never ran";
    }
    for (int n = 0; n < 30; ++n) {
        // Other bytes each time, so that every install replaces.
        lutest::write_file(bundle_ + "/luhelper", "helper program " + std::to_string(n));
        // Reduced to a bool so that a failed install leads to the break and the join, where an
        // ASSERT would return past them.
        const bool failed = static_cast<bool>(i->install());
        EXPECT_FALSE(failed) << n;
        if (failed)
            break;  // the checking thread is joined below
        EXPECT_EQ(lutest::read_file(helper), "helper program " + std::to_string(n));
    }
    stop.store(true);
    watcher.join();
    EXPECT_GT(checks.load(), 0);
    EXPECT_EQ(missing.load(), 0) << "of " << checks.load() << " checks";
    EXPECT_EQ(Stat(helper).st.st_mode & 07777, 04755u);
    std::string out;
    lutest::run({"ls", "-A", at("/usr/lib"), at("/usr/lib/Lumiret")}, &out);
    // For two folders ls prints a heading each and a blank line between them. Lumiret standing
    // alone in /usr/lib shows that, after 32 installs, neither a folder built beside it nor one
    // swapped out was left.
    EXPECT_EQ(out, at("/usr/lib") + ":\nLumiret\n\n" + at("/usr/lib/Lumiret") + ":\ndata\nluhelper\n");
}

// A followed link would do harm in two ways here: the removal would delete the target, and the
// change of owner to nobody would reach it.
TEST_F(TrustedInstallerTest, LinksAreRemovedAndCopiedButNeverFollowed)
{
    // A root-owned file outside that links point at.
    const std::string target = dir_ / "precious";
    lutest::write_file(target, "keep me");
    ASSERT_EQ(system(("mkdir -p '" + at("/usr/lib/Lumiret") + "'").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), at("/usr/lib/Lumiret/link").c_str()), 0);
    // Links that stay inside the copied tree are copied as links.
    ASSERT_EQ(symlink("a.txt", (bundle_ + "/data/inner").c_str()), 0);
    // Seen from data/sub, ../a.txt is data/a.txt, so this link goes up one level and still stays
    // in the tree.
    ASSERT_EQ(symlink("../a.txt", (bundle_ + "/data/sub/up").c_str()), 0);

    auto i = installer({res("data", "/usr/lib/Lumiret/data", "755", "nobody", "nogroup")},
                       {removal("/usr/lib/Lumiret/link")}, true);
    ASSERT_FALSE(i->install());
    EXPECT_FALSE(Stat(at("/usr/lib/Lumiret/link")).ok);
    for (const char* name : {"/usr/lib/Lumiret/data/inner", "/usr/lib/Lumiret/data/sub/up"}) {
        Stat copied(at(name));
        ASSERT_TRUE(copied.ok) << name;
        EXPECT_TRUE(S_ISLNK(copied.st.st_mode)) << name;
        // Read from the link itself: a chown that follows links would have changed a.txt and left
        // the link with root.
        EXPECT_EQ(copied.st.st_uid, 65534u) << name;
    }
    Stat t(target);
    EXPECT_EQ(t.st.st_uid, 0u);
    EXPECT_EQ(lutest::read_file(target), "keep me");
}

// Each case puts one bad entry into an otherwise good tree and expects the whole folder to be
// refused, so the good files beside it must not be left behind half copied.
TEST_F(TrustedInstallerTest, LinksLeavingTheCopiedTreeAndOthersFilesAreRefused)
{
    // Seen from data/sub, ../../precious goes up to data and then to the bundle, which is outside
    // the tree. Seen from data, sub/../.. enters sub, returns to data and then leaves it, so
    // looking only at how a link begins would miss it. Mode 0666 lets group and others write.
    struct Case {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"absolute link", [&] { symlink("/etc", (bundle_ + "/data/etc-link").c_str()); }},
        {"link climbing out", [&] { symlink("../../precious", (bundle_ + "/data/sub/out").c_str()); }},
        {"climb after a name", [&] { symlink("sub/../..", (bundle_ + "/data/odd").c_str()); }},
        {"file others may write", [&] { chmod((bundle_ + "/data/a.txt").c_str(), 0666); }},
        {"file of another user", [&] { chown((bundle_ + "/data/a.txt").c_str(), 65534, 65534); }},
    };
    for (const auto& c : cases) {
        SetUpBundleData();
        c.plant();
        auto i = installer({res("data", "/usr/lib/Lumiret/data", "755")});
        ASSERT_TRUE(i) << c.what;
        auto e = i->install();
        ASSERT_TRUE(e) << c.what;
        // The exact code tells a refusal from an accidental failure such as a source that was not
        // found.
        EXPECT_EQ(e->code(), EPERM) << c.what;
        EXPECT_FALSE(Stat(at("/usr/lib/Lumiret/data")).ok) << c.what;
    }
}

TEST_F(TrustedInstallerTest, DestinationsOutsideTheAllowListOrBelowAUsersFolderWriteNothing)
{
    auto outside = installer({res("luhelper", "/etc/luhelper")}, {}, true);
    auto e = outside->install();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), EPERM);
    // With neither /etc nor /usr present, the refusal must have come before any folder on the way
    // to a destination was made.
    EXPECT_FALSE(Stat(at("/etc")).ok);
    EXPECT_FALSE(Stat(at("/usr")).ok);

    // The text starts with the allowed prefix, but the three steps up lead to /usr/lib, /usr and
    // /, so the real destination is /etc/x.
    auto climbing = installer({res("luhelper", "/usr/lib/Lumiret/../../../etc/x")});
    EXPECT_TRUE(climbing->install());
    EXPECT_FALSE(Stat(at("/etc")).ok);

    // A folder on the way that a user owns (and could swap for a link).
    ASSERT_EQ(system(("mkdir -p '" + at("/usr/lib") + "'").c_str()), 0);
    // Made apart from its parents, which stay root's, so the owner of this one folder is what the
    // refusal is about.
    ASSERT_EQ(mkdir(at("/usr/lib/Lumiret").c_str(), 0755), 0);
    ASSERT_EQ(chown(at("/usr/lib/Lumiret").c_str(), 65534, 65534), 0);
    auto below = installer({res("luhelper", "")});
    e = below->install();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), EPERM);
    EXPECT_FALSE(Stat(at("/usr/lib/Lumiret/luhelper")).ok);

    // The same folder replaced by a link to a root folder.
    ASSERT_EQ(rmdir(at("/usr/lib/Lumiret").c_str()), 0);
    ASSERT_EQ(mkdir((dir_ / "elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir_ / "elsewhere").c_str(), at("/usr/lib/Lumiret").c_str()), 0);
    // The same installer runs a second time and must judge the folder as it is on disk now. The
    // file must not turn up behind the link either.
    EXPECT_TRUE(below->install());
    EXPECT_FALSE(Stat(dir_ / "elsewhere/luhelper").ok);
}

TEST_F(TrustedInstallerTest, SourceSwappedAfterReadingStopsWithEPERM)
{
    auto i = installer({res("luhelper", "")});
    // The identity is taken when the list is built at install time; a swap
    // between that and the copy is what validation catches. Here the list is
    // built, the source swapped, and the resource validated as the copy
    // step does.
    auto bom = OV::InstallBOM::BOMWithDictionary(i->bom(), i->resourceRoot());
    ASSERT_TRUE(bom);
    lutest::write_file(bundle_ + "/luhelper.new", "evil");
    // The new file existed beside the old one, so it has another inode under an unchanged path. A
    // check of the path alone would notice nothing.
    ASSERT_EQ(rename((bundle_ + "/luhelper.new").c_str(), (bundle_ + "/luhelper").c_str()), 0);
    OV::ErrorPtr e;
    EXPECT_FALSE(bom->installResources()[0]->validateAndReturnError(&e));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), EPERM);

    // A source that is a link stops the install itself.
    ASSERT_EQ(rename((bundle_ + "/luhelper").c_str(), (bundle_ + "/real").c_str()), 0);
    ASSERT_EQ(symlink((bundle_ + "/real").c_str(), (bundle_ + "/luhelper").c_str()), 0);
    // install() builds its list anew, so the swap above no longer counts as a mismatch. What stops
    // it now is that the source is a link, even though the link leads to a file in the same
    // bundle.
    e = i->install();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), EPERM);
    EXPECT_FALSE(Stat(at("/usr/lib/Lumiret/luhelper")).ok);
}

// A destination that is not absolute makes the list itself invalid, hence EINVAL; EPERM is for
// well-formed entries that are refused.
TEST_F(TrustedInstallerTest, BadListGivesEinvalNamingTheBundle)
{
    auto i = installer({res("luhelper", "relative/path")});
    auto e = i->install();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), EINVAL);
    // at() throws when the key is absent and any_cast throws unless a std::string is stored, so
    // either mistake fails the test as well.
    EXPECT_EQ(std::any_cast<std::string>(e->userInfo().at(OV::kErrorKeyFailingURLString)), bundle_);
}

// The "Uid:" line (real, effective, saved and file-system ids) of the
// program behind fd, started as uid 65534 through /proc/self/fd/3 the way a
// user who kept a descriptor of an installed helper could, with home as the
// user's private folder. Read while it runs; empty when it did not start.
// (Not in a mount namespace of its own: a set-user-id file of another
// namespace's mount runs without its owner's rights.)
std::string ids_when_run_through(int fd, const std::string& home)
{
    const std::string socketPath = home + "/s.sock";
    // A socket file left by an earlier call would be taken as a sign that the new process is up,
    // and its ids could then be read while it is still setpriv running as root.
    unlink(socketPath.c_str());
    // setpriv drops to the user and starts env, which sets the variable and starts the
    // descriptor's program. Each replaces itself by exec, so the pid of the spawned process ends
    // up being the helper's.
    std::vector<std::string> argv = {"setpriv",         "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                                     "XDG_RUNTIME_DIR=" + home, "/proc/self/fd/3", socketPath};
    // These pointers lead into the strings of argv, so argv must stay unchanged until the spawn is
    // done.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A descriptor made by dup2 has no close-on-exec flag, so number 3 survives each exec although
    // fd itself would not. The descriptors passed in are 10 or higher and so cannot already be 3.
    posix_spawn_file_actions_adddup2(&actions, fd, 3);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "setpriv", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return "";
    std::string ids;
    // Rounds that find no socket sleep for 10 ms, which bounds the wait at about 30 seconds.
    for (int waited = 0; waited < 3000 && ids.empty(); ++waited) {
        struct stat st {};
        int status = 0;
        // WNOHANG gives 0 while the child runs. Getting the pid back means it has ended and been
        // reaped, so the kill and wait below must not be reached.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return "";
        if (lstat(socketPath.c_str(), &st) == 0) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("Uid:", 0) != 0)
                    continue;
                // Skips the four characters of "Uid:" and joins the tab-separated rest with single
                // spaces: 65534, 0, 0, 0 becomes "65534 0 0 0", the form the test compares with.
                std::istringstream fields(line.substr(4));
                for (std::string id; fields >> id;)
                    ids += (ids.empty() ? "" : " ") + id;
            }
        } else {
            usleep(10000);
        }
    }
    // SIGKILL cannot be ignored, and waiting afterwards reaps the child, so no helper still runs
    // on this home when the next call starts.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return ids;
}

// A user who kept a descriptor of the installed set-user-id helper runs it
// with root's rights only while it is the installed one: once an install
// has put a new one in its place, or an uninstall removed it, the copy the
// descriptor holds runs with the user's own ids alone.
TEST_F(TrustedInstallerTest, AHeldHelperRunsAsRootNoLongerOnceReplacedOrRemoved)
{
    ASSERT_TRUE(lutest::have_program("setpriv")) << "setpriv is needed to run the helper as another user (util-linux)";
    const char* binaries = getenv("LUMIRET_BINARY_DIR");
    ASSERT_TRUE(binaries);
    const std::string program = std::string(binaries) + "/bin/luhelper";
    // The user has to pass through this folder to reach both home and the helper, which needs the
    // search bit for others.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::string home = dir_ / "home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    const std::string helper = at("/usr/lib/Lumiret/luhelper");
    // Opened by the user, as any user may: the helper is readable to all.
    auto hold = [&] {
        // setfsuid changes only the ids for file access, and leaving 0 also drops root's power to
        // override permissions. The open is therefore judged as the user's own, while the process
        // stays root for the steps that follow.
        setfsgid(65534);
        setfsuid(65534);
        const int fd = open(helper.c_str(), O_RDONLY | O_CLOEXEC);
        setfsuid(0);
        setfsgid(0);
        // Moved to 10 or above to keep clear of descriptor 3, which the spawned helper uses. If
        // the open failed, the caller gets -1.
        const int high = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 10) : -1;
        if (fd >= 0)
            close(fd);
        return high;
    };
    // Other bytes each time, so that every install replaces.
    auto install = [&](const std::string& tail) {
        std::filesystem::copy_file(program, bundle_ + "/luhelper", std::filesystem::copy_options::overwrite_existing);
        // Bytes after the end of an ELF program do not hinder loading it, so the file differs from
        // the last one and still runs.
        std::ofstream(bundle_ + "/luhelper", std::ios::app) << tail;
        // Set explicitly because a source that others may write is refused, and the copied mode
        // depends on the build.
        ASSERT_EQ(chmod((bundle_ + "/luhelper").c_str(), 0755), 0);
        auto i = installer({res("luhelper", "")}, {removal("/usr/lib/Lumiret/luhelper")});
        ASSERT_TRUE(i);
        ASSERT_FALSE(i->install());
        ASSERT_EQ(Stat(helper).st.st_mode & 07777, 04755u);
    };
    // Without root's rights all four ids are the user's. With them just the real id is, and the
    // line reads "65534 0 0 0".
    const std::string user = "65534 65534 65534 65534";

    // The ASSERTs in the lambda return from the lambda alone; this wrapper makes a failure there
    // end the test too.
    ASSERT_NO_FATAL_FAILURE(install("1"));
    const int first = hold();
    ASSERT_GE(first, 0);
    const std::string before = ids_when_run_through(first, home);
    ASSERT_FALSE(before.empty()) << "the helper did not start";
    // The checks below mean something only if the held descriptor gives root's ids while its file
    // is the installed one. Where set-user-id has no effect they would pass whatever the installer
    // did.
    if (before != "65534 0 0 0") {
        close(first);
        GTEST_SKIP() << "a set-user-id program run here keeps its user's ids (" << before
                     << "): a nosuid mount or no-new-privileges";
    }

    ASSERT_NO_FATAL_FAILURE(install("2"));
    // The descriptor keeps the replaced file alive after its name has gone to the new one, so the
    // right must have been taken from the old file itself.
    EXPECT_EQ(ids_when_run_through(first, home), user) << "after an install";
    close(first);

    const int second = hold();
    ASSERT_GE(second, 0);
    auto i = installer({res("luhelper", "")}, {removal("/usr/lib/Lumiret/luhelper")});
    std::promise<OV::ErrorPtr> done;
    i->uninstall([&](OV::ErrorPtr e) { done.set_value(e); });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(f.get());
    EXPECT_FALSE(Stat(helper).ok);
    EXPECT_EQ(ids_when_run_through(second, home), user) << "after an uninstall";
    close(second);
    // A program file gone ("luhelper (deleted)") does not name the log's
    // folder.
    EXPECT_TRUE(std::filesystem::exists(home + "/luhelper/log.txt"));
}

TEST(TrustedInstallerPaths, InstallRootPrefixesPaths)
{
    lutest::TempDir dir;
    // An empty dictionary is enough for an installer to be made, as this test installs nothing.
    lutest::write_file(dir / "BOM.plist", "<plist version=\"1.0\"><dict/></plist>");
    auto i = OV::TrustedInstaller::initWithBOMURL(dir / "BOM.plist", dir.path());
    ASSERT_TRUE(i);
    EXPECT_EQ(i->installPathForURL("/usr/lib/Lumiret"), "/usr/lib/Lumiret");
    i->setInstallRoot("/mnt/Target");
    // The root is put in front as text; the test never creates /mnt/Target.
    EXPECT_EQ(i->installPathForURL("/usr/lib/Lumiret"), "/mnt/Target/usr/lib/Lumiret");
    EXPECT_FALSE(OV::TrustedInstaller::initWithBOMURL(dir / "missing.plist", dir.path()));
    ASSERT_EQ(symlink((dir / "BOM.plist").c_str(), (dir / "link.plist").c_str()), 0);
    // The link leads to the same list that loaded above, so it is the link that is refused and not
    // the content.
    EXPECT_FALSE(OV::TrustedInstaller::initWithBOMURL(dir / "link.plist", dir.path()));
}

}  // namespace
