/*
 * Tests the trash functions directly and the install and uninstall requests through a running
 * helper. The direct tests build folders and a mount table in a temporary directory, call the
 * function and look at the disk; one forks, because it limits its own process for good. The
 * request tests start an Installer, lay out a bundle whose program is the test client, let that
 * client send the request, and compare its printed answer with the exact expected text before
 * checking files. Those need root and a root-only build folder, and skip otherwise.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>

#include "helpers/installer/install_handlers.h"
#include "helpers/installer/job_server.h"
#include "installer_fixture.h"
#include "platform/install/trash.h"

using namespace installer_test;

namespace {

// This is what the client prints for a failed request, up to the reason: reply type, the "_rtY"
// value, error domain and code. The trailing space matters, as the tests append the reason
// straight to it.
const char* kCannotStart = "reply OVresponse OVinstall error NSURLErrorDomain -1015 ";
const char* kCannotStartUninstall = "reply OVresponse OVuninstall error NSURLErrorDomain -1015 ";

// A bill of materials placing luhelper set-user-id, and removing a path
// that does not exist.
std::string bomText()
{
    // The Mask text is octal: "4755" must come out as mode 04755. The uninstall tests give no
    // OVroot, so the path to remove is a real system path; one that does not exist keeps them from
    // deleting anything on the machine.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>Install</key><dict><key>DefaultLocation</key><string>/usr/lib/Lumiret</string>\n"
           "<key>Resources</key><array><dict><key>From</key><string>luhelper</string>"
           "<key>To</key><string></string><key>User</key><string>root</string><key>Group</key><string>root</string>"
           "<key>Mask</key><string>4755</string></dict></array></dict>\n"
           "<key>Uninstall</key><dict><key>Resources</key><array><dict><key>Path</key>"
           "<string>/usr/lib/Lumiret/.nothing-here</string></dict></array></dict>\n</dict>\n</plist>\n";
}

fs::path makeInstallableBundle(const fs::path& where)
{
    makeBundle(where);
    writeText(where / "BOM.plist", bomText());
    // Without an overwrite option copy_file throws when the target exists, so this can be called
    // only once for a folder. makeBundle has to run first, since it creates the folder.
    fs::copy_file(env("LUMIRET_BINARY_DIR") + "/bin/luhelper", where / "luhelper");
    ::chmod((where / "luhelper").c_str(), 0755);
    return where;
}

TEST(TrashNames, TimeSuffix)
{
    struct tm tm {};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 17;
    tm.tm_hour = 15;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    // Years count from 1900 and months from 0, so this is 17 December 2026. With -1 mktime works
    // out daylight saving itself, and the local hour stays 15 in whatever zone the test runs.
    tm.tm_isdst = -1;
    const time_t t = std::mktime(&tm);
    // 15:04:05 becomes "3.04.05 PM", with dots between the numbers, and goes before the extension.
    EXPECT_EQ(OV::installer::timeSuffixedName("Lumiret.app", t), "Lumiret 3.04.05 PM.app");
    EXPECT_EQ(OV::installer::timeSuffixedName("Lumiret", t), "Lumiret 3.04.05 PM");
    // Hour 0 must read as 12 AM, not 0. The leading dot of ".hidden" does not start an extension,
    // so the time goes at the end.
    tm.tm_hour = 0;
    EXPECT_EQ(OV::installer::timeSuffixedName(".hidden", std::mktime(&tm)), ".hidden 12.04.05 AM");
}

// A bundle on another volume than the home goes to that volume's Trash:
// ".Trash/<uid>" only under a real ".Trash" with the sticky bit and when the
// folder for the user is the user's, else ".Trash-<uid>", made 0700 and
// given to the user; a planted link or another user's folder is never used.
TEST(TrashOnAnotherVolume, FollowsTheDesktopRules)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "folders are made for another user as root";
    const uid_t user = 65534;
    const uid_t other = 65533;
    // create_directories takes no mode and obeys the umask, so the mode is set afterwards. The
    // owner is root unless a case names another, and the same number serves as the group.
    auto folder = [](const fs::path& p, mode_t mode, uid_t owner = 0) {
        fs::create_directories(p);
        ::chmod(p.c_str(), mode);
        ::chown(p.c_str(), owner, owner);
    };
    struct Case {
        const char* what;
        // Runs once vol and away exist and before the move, so a case adds only what sets it
        // apart.
        std::function<void(const fs::path& vol, const fs::path& away)> prepare;
        const char* lands;  // below the volume; null: nothing moves
    };
    // The 65534 in these names is the value of user above; the two must change together.
    const std::vector<Case> cases = {
        {"no .Trash", [](const fs::path&, const fs::path&) {}, ".Trash-65534"},
        {"sticky .Trash", [&](const fs::path& vol, const fs::path&) { folder(vol / ".Trash", 01777); },
         ".Trash/65534"},
        {".Trash not sticky", [&](const fs::path& vol, const fs::path&) { folder(vol / ".Trash", 0777); },
         ".Trash-65534"},
        {".Trash a link to a sticky folder",
         [&](const fs::path& vol, const fs::path& away) {
             // The link's target has the sticky bit, so only the link itself can rule this folder
             // out.
             folder(away / "sticky", 01777);
             fs::create_directory_symlink(away / "sticky", vol / ".Trash");
         },
         ".Trash-65534"},
        {"another user's folder in the sticky .Trash",
         [&](const fs::path& vol, const fs::path&) {
             // The shared folder passes here, but the user's folder in it belongs to 65533, so the
             // move falls back to the folder at the top of the volume.
             folder(vol / ".Trash", 01777);
             folder(vol / ".Trash/65534", 0777, other);
         },
         ".Trash-65534"},
        {".Trash-<uid> a link", [](const fs::path& vol, const fs::path& away) {
             // away belongs to the user, so an owner check that followed the link would pass. This
             // is already the fallback name, so with it refused nothing may move.
             fs::create_directory_symlink(away, vol / ".Trash-65534");
         },
         nullptr},
        {".Trash-<uid> another user's",
         [&](const fs::path& vol, const fs::path&) { folder(vol / ".Trash-65534", 0777, other); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lutest::TempDir dir;
        const fs::path vol = fs::path(dir.path()) / "vol";
        const fs::path away = fs::path(dir.path()) / "away";
        const fs::path home = fs::path(dir.path()) / "home";
        folder(vol, 0777);
        folder(away, 0777, user);
        folder(home, 0700, user);
        const fs::path bundle = vol / "apps" / "Lumiret";
        fs::create_directories(bundle);
        writeText(bundle / "BOM.plist", "bom");
        // vol is an ordinary folder; this table makes it a mount of its own, device 8:17 against
        // 8:1 for "/". The home stays on the first, so the bundle counts as being on another
        // volume.
        writeText(fs::path(dir.path()) / "mountinfo",
                  "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 22 8:17 / " + vol.string() + " rw - vfat /dev/sdb1 rw\n");
        c.prepare(vol, away);

        auto moved = OV::installer::moveBundleToTrash(bundle.string(), user, home.string(),
                                                      (fs::path(dir.path()) / "mountinfo").string());
        // Nothing went where a link pointed.
        size_t placed = 0;
        // The iterator does not follow links to directories. The "sticky" folder that one case
        // makes is left out of the count, but anything put inside it, such as sticky/65534, would
        // make placed 1.
        for (const auto& e : fs::recursive_directory_iterator(away))
            placed += e.path() != away / "sticky";
        EXPECT_EQ(placed, 0u);
        if (!c.lands) {
            // The refusal must also leave the bundle whole. The checks below read *moved, so these
            // cases end here.
            EXPECT_FALSE(moved.has_value());
            EXPECT_TRUE(fs::exists(bundle / "BOM.plist"));
            continue;
        }
        ASSERT_TRUE(moved.has_value());
        EXPECT_EQ(*moved, "Lumiret");
        EXPECT_FALSE(fs::exists(bundle));
        EXPECT_TRUE(fs::exists(vol / c.lands / "files/Lumiret/BOM.plist"));
        EXPECT_TRUE(fs::exists(vol / c.lands / "info/Lumiret.trashinfo"));
        struct stat st {};
        // lstat looks at the entry itself, so a link to a good folder would fail the directory
        // check below.
        ASSERT_EQ(::lstat((vol / c.lands).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, user);
        // The mask includes the set-id and sticky bits, so any of those left on the folder would
        // fail too.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

// From here on this process renames as on a file system without
// RENAME_NOREPLACE: renameat2 with any flag fails with EINVAL.
bool renameWithFlagsUnsupported()
{
    // The first jump skips three instructions to ALLOW for any other system call. For renameat2
    // the fifth argument, its flags, is loaded: 0 jumps over the error to ALLOW, anything else
    // falls through to EINVAL. Adding or removing an instruction means counting the jumps again.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without privileges the kernel accepts a filter only after PR_SET_NO_NEW_PRIVS, so that call
    // comes first. Neither setting can be undone, so call this only in a child process.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where the file system cannot rename without replacing, root's move into
// the user's Trash fails (and takes back the info file it made) rather than
// look first and leave the user a moment to put an entry at the target; the
// user's own move still looks first and goes ahead.
TEST(BundleTrash, NoMoveWhereTheFileSystemCannotRenameWithoutReplacing)
{
    lutest::TempDir dir;
    const fs::path top(dir.path());
    // The running user owns the home made here, so this test works without root.
    const uid_t user = ::geteuid();
    fs::create_directories(top / "home");
    const fs::path bundle = top / "apps" / "Lumiret";
    fs::create_directories(bundle);
    writeText(bundle / "BOM.plist", "bom");
    writeText(top / "card.img", "image");
    // With a single mount the bundle and the home share a volume, so the Trash in the home is the
    // one used.
    writeText(top / "mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    const fs::path report = top / "report";

    // The child carries the filter and the changed environment, and hands its results back through
    // the report file.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit code 2 is kept for a filter that could not be installed, so the parent can tell
        // that from a wrong result.
        if (!renameWithFlagsUnsupported())
            ::_exit(2);
        const std::string mountinfo = (top / "mountinfo").string();
        const bool bundleMoved =
            OV::installer::moveBundleToTrash(bundle.string(), user, (top / "home").string(), mountinfo).has_value();
        ::setenv("XDG_DATA_HOME", (top / "data").c_str(), 1);
        // XDG_DATA_HOME was set just above, so this item goes to data/Trash, apart from the home
        // given to the bundle's move.
        const bool itemMoved = OV::moveItemToTrash((top / "card.img").string(), nullptr, mountinfo).has_value();
        writeText(report, std::string("bundle moved ") + (bundleMoved ? "yes" : "no") + ", item moved " +
                              (itemMoved ? "yes" : "no"));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "no seccomp filter can be installed here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(lutest::read_file(report.string()), "bundle moved no, item moved yes");
    EXPECT_TRUE(fs::exists(bundle / "BOM.plist"));
    EXPECT_FALSE(fs::exists(top / "home/.local/share/Trash/info/Lumiret.trashinfo"));
    EXPECT_EQ(lutest::read_file((top / "data/Trash/files/card.img").string()), "image");
}

// A skip in SetUp keeps the test body from running, so the bodies can rely on root_ being set.
// Each Installer is a local of a test body and is therefore gone before dir_ is.
class HandlersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the peer check and the installer need root";
        dir_ = rootOnlyDir();
        if (!dir_)
            GTEST_SKIP() << "the build folder is not root-only";
        root_ = fs::path(dir_->path());
    }
    // The client splits its arguments at the first "=", so a path that contains "=" still arrives
    // whole.
    std::string url(const fs::path& p) const { return "OVurl=" + OV::fileURLForPath(p.string()); }

    std::unique_ptr<lutest::TempDir> dir_;
    fs::path root_;
};

TEST_F(HandlersTest, RequestsThatCannotStart)
{
    // The helper starts before the bundles exist; it is given only their paths. It answers all
    // eight requests in turn, so a refusal must not end it.
    Installer helper(root_ / "h", serviceUnit("/nonexistent", 1), servedBundles({root_ / "Plain", root_ / "Other"}));
    fs::path bundle = makeBundle(root_ / "Plain");  // no bill of materials
    fs::path other = makeBundle(root_ / "Other");
    const fs::path client = bundle / "Lumiret";
    // The number tells which step refused: 21 for no usable URL, 24 for a path that is not the
    // client's own bundle, 31 for a bundle without BOM.plist. Uninstall refuses at the same three
    // steps with 69, 72 and 80.
    EXPECT_EQ(helper.request(client, "OVinstall"), std::string(kCannotStart) + "nil @ 21!");
    EXPECT_EQ(helper.request(client, "OVinstall", {"OVurl=/not/a/url"}), std::string(kCannotStart) + "nil @ 21!");
    EXPECT_EQ(helper.request(client, "OVinstall", {url(root_ / "missing")}), std::string(kCannotStart) + "nil @ 24!");
    // Another bundle than the client's own counts as none.
    EXPECT_EQ(helper.request(client, "OVinstall", {url(other)}), std::string(kCannotStart) + "nil @ 24!");
    EXPECT_EQ(helper.request(client, "OVinstall", {url(bundle)}), std::string(kCannotStart) + "nil @ 31!");
    EXPECT_EQ(helper.request(client, "OVuninstall"), std::string(kCannotStartUninstall) + "nil @ 69!");
    EXPECT_EQ(helper.request(client, "OVuninstall", {url(other)}), std::string(kCannotStartUninstall) + "nil @ 72!");
    EXPECT_EQ(helper.request(client, "OVuninstall", {url(bundle)}), std::string(kCannotStartUninstall) + "nil @ 80!");
}

TEST_F(HandlersTest, InstallUnderARoot)
{
    Installer helper(root_ / "h", serviceUnit("/nonexistent", 1), servedBundles({root_ / "App"}));
    fs::path bundle = makeInstallableBundle(root_ / "App");
    fs::path installRoot = root_ / "root";
    fs::create_directories(installRoot);
    ::chmod(installRoot.c_str(), 0755);
    // The client adds " error ..." whenever the reply carries one, so an exact match with this
    // short text means success.
    EXPECT_EQ(helper.request(bundle / "Lumiret", "OVinstall",
                             {url(bundle), "OVroot=" + OV::fileURLForPath(installRoot.string())}),
              "reply OVresponse OVinstall");
    struct stat st {};
    ASSERT_EQ(::stat((installRoot / "usr/lib/Lumiret/luhelper").c_str(), &st), 0);
    // The bundle's copy has mode 0755, so the set-user-id bit can only come from the bill of
    // materials. A chown after the chmod would have cleared it.
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(HandlersTest, UninstallMovesTheBundleToTheConsoleUsersTrash)
{
    const uid_t user = 65534;
    fs::path home = root_ / "home";
    fs::create_directories(home);
    ::chown(home.c_str(), user, user);
    // Naming the console user and home here makes the result independent of who is logged in on
    // the machine.
    std::vector<std::string> options{"-console-uid", std::to_string(user), "-console-home", home.string()};
    // The three bundles share the name Lumiret in different parents, so the second one meets a
    // taken name in the Trash.
    for (const auto& o : servedBundles({root_ / "a/Lumiret", root_ / "b/Lumiret", root_ / "c/Lumiret"}))
        options.push_back(o);
    Installer helper(root_ / "h", serviceUnit("/nonexistent", 1), options);
    const fs::path files = home / ".local/share/Trash/files";
    const fs::path infos = home / ".local/share/Trash/info";

    fs::path first = makeInstallableBundle(root_ / "a" / "Lumiret");
    ::chmod((root_ / "a").c_str(), 0755);
    // The client runs from inside the bundle being moved. A running program survives the move of
    // its file, so the answer still arrives.
    EXPECT_EQ(helper.request(first / "Lumiret", "OVuninstall", {url(first), "OVuninstallHost=true"}),
              "reply OVresponse OVuninstall");
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(files / "Lumiret" / "BOM.plist"));
    struct stat st {};
    ASSERT_EQ(::stat((infos / "Lumiret.trashinfo").c_str(), &st), 0);
    // The helper runs as root, so what it makes in the home has to be given to the user.
    EXPECT_EQ(st.st_uid, user);
    std::ifstream in(infos / "Lumiret.trashinfo");
    std::string head;
    std::getline(in, head);
    EXPECT_EQ(head, "[Trash Info]");
    ASSERT_EQ(::stat((home / ".local/share/Trash").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The name is taken: the second one gets the time name.
    fs::path second = makeInstallableBundle(root_ / "b" / "Lumiret");
    ::chmod((root_ / "b").c_str(), 0755);
    EXPECT_EQ(helper.request(second / "Lumiret", "OVuninstall", {url(second), "OVuninstallHost=true"}),
              "reply OVresponse OVuninstall");
    EXPECT_FALSE(fs::exists(second));
    int timeNamed = 0;
    // The space in the prefix leaves out the first bundle, plain "Lumiret", and matches a name
    // such as "Lumiret 3.04.05 PM".
    for (const auto& e : fs::directory_iterator(files))
        if (e.path().filename().string().rfind("Lumiret ", 0) == 0 && e.path().filename().string().find('.') != 0)
            ++timeNamed;
    EXPECT_EQ(timeNamed, 1);

    // Without the flag nothing moves.
    fs::path third = makeInstallableBundle(root_ / "c" / "Lumiret");
    ::chmod((root_ / "c").c_str(), 0755);
    // The reply is the same success as before, so only the bundle still being there shows that the
    // flag decides the move.
    EXPECT_EQ(helper.request(third / "Lumiret", "OVuninstall", {url(third)}), "reply OVresponse OVuninstall");
    EXPECT_TRUE(fs::exists(third));
}

TEST_F(HandlersTest, LinkedTrashOrNoConsoleUserMovesNothing)
{
    const uid_t user = 65534;
    fs::path home = root_ / "home";
    fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(home / ".local/share");
    fs::create_directories(elsewhere);
    // create_directories made these as root. Handing them to the user leaves the link as the only
    // thing wrong with the Trash.
    for (const fs::path& p : {home, home / ".local", home / ".local/share", elsewhere})
        ::chown(p.c_str(), user, user);
    fs::create_directory_symlink(elsewhere, home / ".local/share/Trash");
    {
        Installer helper(root_ / "h", serviceUnit("/nonexistent", 1),
                         {"-console-uid", std::to_string(user), "-console-home", home.string(), "-bundledir",
                          (root_ / "a/Lumiret").string()});
        fs::path bundle = makeInstallableBundle(root_ / "a" / "Lumiret");
        ::chmod((root_ / "a").c_str(), 0755);
        // A bundle that could not be moved is not reported: the uninstall still answers with
        // success.
        EXPECT_EQ(helper.request(bundle / "Lumiret", "OVuninstall", {url(bundle), "OVuninstallHost=true"}),
                  "reply OVresponse OVuninstall");
        EXPECT_TRUE(fs::exists(bundle));
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
    // The second half gives no console options, so a person really at the console would change the
    // result. The linked Trash has been checked by now, even if this skips.
    uid_t active = 0;
    if (::sd_seat_get_active("seat0", nullptr, &active) >= 0)
        GTEST_SKIP() << "someone is at this machine's console";
    Installer helper(root_ / "h2", serviceUnit("/nonexistent", 1), servedBundles({root_ / "b/Lumiret"}));
    fs::path bundle = makeInstallableBundle(root_ / "b" / "Lumiret");
    ::chmod((root_ / "b").c_str(), 0755);
    EXPECT_EQ(helper.request(bundle / "Lumiret", "OVuninstall", {url(bundle), "OVuninstallHost=true"}),
              "reply OVresponse OVuninstall");
    EXPECT_TRUE(fs::exists(bundle));
}

}  // namespace
