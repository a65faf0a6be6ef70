// What the installer service takes from where: bundles only from root-only
// places an administrator named, bills of materials and install roots that
// only root could have written, tried through the real helper and client.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include "helpers/installer/job_server.h"
#include "installer_fixture.h"
#include "loop_device.h"
#include "need.h"

using namespace installer_test;

namespace {

// The shared start of the replies for an install that is refused before it begins. Each case adds
// its own ending: 31 goes with a bad BOM.plist, 21 with a bad install root.
const std::string kCannotStart = "reply OVresponse OVinstall error NSURLErrorDomain -1015 ";

// luhelper set-user-id root into /usr/lib/Lumiret, as the build's own list;
// entry names a source and mode to ask for instead.
std::string bomText(const std::string& from = "luhelper", const std::string& mask = "4755")
{
    // Both arguments go into the XML as they are, so they must not hold markup characters. The
    // mask is octal text: 4755 is the set-user-id bit plus 0755. The uninstall list is left empty,
    // as only installing is tried here.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>Install</key><dict><key>DefaultLocation</key><string>/usr/lib/Lumiret</string>\n"
           "<key>Resources</key><array><dict><key>From</key><string>" + from + "</string>"
           "<key>To</key><string></string><key>User</key><string>root</string><key>Group</key><string>root</string>"
           "<key>Mask</key><string>" + mask + "</string></dict></array></dict>\n"
           "<key>Uninstall</key><dict><key>Resources</key><array/></dict>\n</dict>\n</plist>\n";
}

fs::path makeInstallable(const fs::path& where)
{
    makeBundle(where);
    writeText(where / "BOM.plist", bomText());
    fs::copy_file(env("LUMIRET_BINARY_DIR") + "/bin/luhelper", where / "luhelper", fs::copy_options::overwrite_existing);
    ::chmod((where / "luhelper").c_str(), 0755);
    // The same bytes as luhelper under another name. When a bill asks for a set-id mode on this
    // entry and is refused, the content cannot be the reason, only the entry it names.
    fs::copy_file(where / "luhelper", where / "payload", fs::copy_options::overwrite_existing);
    return where;
}

// Every set-id file below folder.
int setIdFiles(const fs::path& folder)
{
    // A missing folder or an error during the walk ends the loop without throwing, and what was
    // counted so far is returned. Links are not followed, so a link to a set-id program elsewhere
    // does not count, and folders carrying the set-group-id bit are left out.
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID)))
            ++n;
    }
    return n;
}

class TrustTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the installer service needs root";
        dir_ = rootOnlyDir();
        if (!dir_)
            GTEST_SKIP() << "the build folder is not root-only";
        root_ = fs::path(dir_->path());
    }
    // The two options a request carries: this one names the bundle to install from, the next one
    // the folder to install into. Both travel as file URLs, so spaces and the like are escaped.
    std::string url(const fs::path& p) const { return "OVurl=" + OV::fileURLForPath(p.string()); }
    std::string rootOption(const fs::path& p) const { return "OVroot=" + OV::fileURLForPath(p.string()); }

    std::unique_ptr<lutest::TempDir> dir_;
    fs::path root_;
};

// Every case starts from a complete, good bundle and install root and changes one thing. The
// answer alone is not enough: the test also counts set-id files, so that a refusal which still
// left a program behind would be noticed.
TEST_F(TrustTest, OnlyRootOnlyBundlesBillsAndRoots)
{
    lutest::TempDir shared;  // in /tmp: a root-owned folder on a sticky path
    const fs::path installRoot = root_ / "root";
    fs::create_directories(installRoot);
    // Owned by uid 65534, which here plays an ordinary user; the test itself runs as root, so
    // everything else it makes belongs to root.
    const fs::path userRoot = root_ / "user-root";
    fs::create_directories(userRoot);
    ::chown(userRoot.c_str(), 65534, 65534);
    // Mode 01777 is that of /tmp: the sticky bit stops users from removing each other's files but
    // not from adding new ones, so root's ownership of the folder is not enough.
    const fs::path stickyRoot = root_ / "sticky-root";
    fs::create_directories(stickyRoot);
    ::chmod(stickyRoot.c_str(), 01777);

    // The answers show how far a request got. A fault in the bundle folder or its Info.plist has
    // the client itself refused, and it hears "nil". A fault in the bill, a source file or the
    // install root is found later, so an error reply comes back.
    struct Case {
        const char* what;
        std::function<void(const fs::path& bundle)> plant;
        fs::path root;
        std::string answer;  // what the client hears
    } cases[] = {
        {"the genuine bundle", [](const fs::path&) {}, installRoot, "reply OVresponse OVinstall"},
        {"a sticky bundle folder", [](const fs::path& b) { ::chmod(b.c_str(), 01777); }, installRoot, "nil"},
        {"a bundle folder its group may write", [](const fs::path& b) { ::chmod(b.c_str(), 0775); }, installRoot,
         "nil"},
        {"a user's Info.plist", [](const fs::path& b) { ::chown((b / "Info.plist").c_str(), 65534, 65534); },
         installRoot, "nil"},
        {"a user's BOM.plist", [](const fs::path& b) { ::chown((b / "BOM.plist").c_str(), 65534, 65534); },
         installRoot, kCannotStart + "nil @ 31!"},
        {"a BOM.plist others may write", [](const fs::path& b) { ::chmod((b / "BOM.plist").c_str(), 0666); },
         installRoot, kCannotStart + "nil @ 31!"},
        {"a BOM.plist that is a link",
         [](const fs::path& b) {
             // The link and its target are both root's and the content is unchanged, so being a
             // link is the only thing left to refuse.
             fs::rename(b / "BOM.plist", b / "real.plist");
             fs::create_symlink("real.plist", b / "BOM.plist");
         },
         installRoot, kCannotStart + "nil @ 31!"},
        {"a user's source", [](const fs::path& b) { ::chown((b / "luhelper").c_str(), 65534, 65534); }, installRoot,
         "reply OVresponse OVinstall error OV::SYSTEM 1 "},
        {"set-user-id asked for an undeclared entry",
         [](const fs::path& b) { writeText(b / "BOM.plist", bomText("payload", "4755")); }, installRoot,
         "reply OVresponse OVinstall error OV::SYSTEM 22 "},
        {"set-group-id asked for an undeclared entry",
         [](const fs::path& b) { writeText(b / "BOM.plist", bomText("payload", "2755")); }, installRoot,
         "reply OVresponse OVinstall error OV::SYSTEM 22 "},
        {"an install root in /tmp", [](const fs::path&) {}, fs::path(shared.path()) / "x", kCannotStart + "nil @ 21!"},
        {"a sticky install root", [](const fs::path&) {}, stickyRoot, kCannotStart + "nil @ 21!"},
        {"a user's install root", [](const fs::path&) {}, userRoot, kCannotStart + "nil @ 21!"},
    };
    // Steps through the bundles in the same order as the cases, so case 0 uses b0, case 1 uses b1
    // and so on. With a bundle of its own, no case sees the damage done by an earlier one.
    int n = 0;
    std::vector<fs::path> bundles;
    for (size_t i = 0; i < std::size(cases); ++i)
        bundles.push_back(root_ / ("b" + std::to_string(i)) / "Lumiret");
    // The helper is given the full list of served bundles at its start, before any of them exists.
    // The time-out of 1 turns the idle exit off, so one helper lasts through all the cases.
    Installer helper(root_ / "h", serviceUnit("/nonexistent", 1), servedBundles(bundles));
    for (const auto& c : cases) {
        // The parent folder gets a fixed 0755, so the umask of the test run cannot make it
        // writable for others and cause a refusal of its own.
        const fs::path bundle = makeInstallable(bundles[static_cast<size_t>(n++)]);
        ::chmod(bundle.parent_path().c_str(), 0755);
        // Must come after the bundle is complete, as making it would write the files anew and undo
        // the change.
        c.plant(bundle);
        // The genuine case leaves a set-user-id luhelper under usr. Without this clearing, the
        // refused cases after it would count one file instead of none.
        fs::remove_all(installRoot / "usr");
        EXPECT_EQ(helper.request(bundle / "Lumiret", "OVinstall", {url(bundle), rootOption(c.root), "--wait", "10"}),
                  c.answer)
            << c.what;
        // The whole answer is compared, because the error replies begin with the same words. A
        // served install leaves exactly one set-id file, the luhelper that the bill lists.
        const bool served = c.answer == "reply OVresponse OVinstall";
        EXPECT_EQ(setIdFiles(installRoot), served ? 1 : 0) << c.what;
        // These folders must stay free of set-id files in every case, the served one included.
        EXPECT_EQ(setIdFiles(userRoot) + setIdFiles(stickyRoot) + setIdFiles(shared.path()), 0) << c.what;
    }
    // Only served bundle folders: the genuine one elsewhere is not.
    const fs::path unlisted = makeInstallable(root_ / "unlisted");
    EXPECT_EQ(helper.request(unlisted / "Lumiret", "OVinstall", {url(unlisted), rootOption(installRoot)}), "nil");
}

// A user's stick: an ext4 image whose files debugfs marks root-owned,
// mounted nosuid,nodev under /media/<user> as the desktop's disk service
// does. Its bundle is refused even when named as served; the same image
// mounted by root elsewhere, without those options, is served.
TEST_F(TrustTest, ABundleOnAUsersMediumIsRefused)
{
    if (!lutest::have_program("mkfs.ext4") || !lutest::have_program("debugfs"))
        GTEST_SKIP() << "needs e2fsprogs";
    const fs::path source = root_ / "source";
    const fs::path app = makeInstallable(source / "App");
    // The image takes over the owners of the source files, so they are first given to a user.
    // Root's ownership then comes only from the debugfs step, as it would on a stick prepared
    // elsewhere.
    for (const auto& e : fs::recursive_directory_iterator(source))
        ::lchown(e.path().c_str(), 65534, 65534);
    const fs::path image = root_ / "stick.img";
    ASSERT_EQ(lutest::run({"truncate", "-s", "256M", image.string()}), 0);
    // The -F is needed because the target is a plain file and not a block device; -d fills the new
    // file system from the source folder without mounting it.
    ASSERT_EQ(lutest::run({"mkfs.ext4", "-q", "-F", "-d", source.string(), image.string()}), 0);
    std::string commands;
    // The root folder, the bundle and the files an install relies on all become root's. The
    // payload copy keeps its user, which does no harm since the bill does not name it.
    for (const char* name : {"/", "/App", "/App/Lumiret", "/App/Info.plist", "/App/BOM.plist", "/App/luhelper"})
        commands += std::string("set_inode_field ") + name + " uid 0\nset_inode_field " + name + " gid 0\n";
    writeText(root_ / "debugfs.cmds", commands);
    std::string out;
    // Edits the image directly, so it has to happen before the image is attached and mounted.
    ASSERT_EQ(lutest::run({"debugfs", "-w", "-f", (root_ / "debugfs.cmds").string(), image.string()}, &out), 0) << out;

    lutest::LoopDevice loop(image.string());
    LUTEST_NEED(loop);
    const fs::path installRoot = root_ / "root";
    fs::create_directories(installRoot);
    lutest::TempDir media("/media");
    const fs::path userMount = fs::path(media.path()) / "stick";
    const fs::path rootMount = root_ / "mnt";
    fs::create_directories(userMount);
    fs::create_directories(rootMount);
    // Both places are listed as served before anything is mounted there, so the list cannot
    // explain why one is refused and the other is not.
    Installer helper(root_ / "h", serviceUnit("/nonexistent", 1),
                     servedBundles({userMount / "App", rootMount / "App"}));
    {
        lutest::ScopedMount mounted(loop.device(), userMount.string(), "ext4", MS_NOSUID | MS_NODEV);
        ASSERT_TRUE(mounted.ok()) << mounted.error();
        // Makes sure of the premise: on the mounted stick the bill does look root-owned, so a
        // check of owners alone would let it pass.
        struct stat st {};
        ASSERT_EQ(::stat((userMount / "App/BOM.plist").c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, 0u);
        EXPECT_EQ(helper.request(userMount / "App/Lumiret", "OVinstall",
                                 {url(userMount / "App"), rootOption(installRoot), "--wait", "10"}),
                  "nil");
    }
    {
        // Under /media even without nosuid and nodev: a user's mount.
        lutest::ScopedMount mounted(loop.device(), userMount.string(), "ext4");
        ASSERT_TRUE(mounted.ok()) << mounted.error();
        EXPECT_EQ(helper.request(userMount / "App/Lumiret", "OVinstall",
                                 {url(userMount / "App"), rootOption(installRoot), "--wait", "10"}),
                  "nil");
    }
    // Has to be checked before the next mount, whose install is meant to succeed and leaves a file
    // here.
    EXPECT_EQ(setIdFiles(installRoot), 0);
    {
        lutest::ScopedMount mounted(loop.device(), rootMount.string(), "ext4");
        ASSERT_TRUE(mounted.ok()) << mounted.error();
        EXPECT_EQ(helper.request(rootMount / "App/Lumiret", "OVinstall",
                                 {url(rootMount / "App"), rootOption(installRoot), "--wait", "10"}),
                  "reply OVresponse OVinstall");
    }
    // The same image installs properly from root's mount, which shows that the refusals above were
    // about the place and not about a broken bundle.
    EXPECT_EQ(setIdFiles(installRoot), 1);
}

}  // namespace
