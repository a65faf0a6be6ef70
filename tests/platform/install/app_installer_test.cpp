/*
 * Runs the installer, the Trash and the disk image lookup against folders, mount tables and device
 * trees made in temporary directories. The main path goes from a bundle on an "image" into an
 * applications folder: an older copy there moves to the Trash, the new one is started, and its
 * script leaves a marker file with its arguments. The last test goes the other way and removes the
 * image once the program runs from its new place. Applications folders, main bundle and
 * XDG_DATA_HOME are process-wide, so tests set them before the calls that use them.
 */
#include "platform/install/app_installer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_sysfs.h"
#include "platform/foundation/bundle.h"
#include "platform/install/trash.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// The identifier is the same for each version, so the bundles pass as copies of one program. The
// two version values are independent: one is for people, the other is the build.
std::string info_plist(const std::string& shortVersion, const std::string& version = "1")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.orvanelabs.Lumiret</string>"
           "<key>CFBundleName</key><string>Lumiret</string>"
           "<key>CFBundleExecutable</key><string>Lumiret</string>"
           "<key>CFBundleShortVersionString</key><string>" +
           shortVersion + "</string><key>CFBundleVersion</key><string>" + version +
           "</string></dict></plist>\n";
}

// May be called again on an existing bundle, whose two files are then written anew. A failed
// ASSERT in here leaves this helper, not the test that called it.
void make_bundle(const std::string& path, const std::string& shortVersion, const std::string& marker = "",
                 const std::string& version = "1")
{
    ASSERT_EQ(lutest::run({"mkdir", "-p", path}), 0);
    lutest::write_file(path + "/Info.plist", info_plist(shortVersion, version));
    // The program records how it was started.
    lutest::write_file(path + "/Lumiret", "#!/bin/sh\necho \"$@\" > '" + marker + ".tmp' && mv '" + marker +
                                              ".tmp' '" + marker + "'\n");
    // The script writes to a ".tmp" name and renames it, so a waiting test sees the marker only
    // when it is complete. The mode is set here because the installer starts this file as a
    // program.
    chmod((path + "/Lumiret").c_str(), 0755);
}

std::string short_version_of(const std::string& bundle)
{
    return OV::Bundle(bundle).marketingVersionString().value_or("<none>");
}

// Waits, with a bound, for a file to appear.
bool wait_for_file(const std::string& path)
{
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        // The pause keeps the wait from using a whole processor. The steady clock keeps the limit
        // at 20 s even if the system time is changed meanwhile.
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class AppInstallerTest : public ::testing::Test {
protected:
    // The local folder is made but the user's one is not, so a test that needs the latter has to
    // create it or let the installer do so. The marker path goes into the image's program, and the
    // copies installed from it write to the same place.
    void SetUp() override
    {
        local_ = dir_ / "opt";
        user_ = dir_ / "home/Applications";
        image_ = dir_ / "image/Lumiret";
        marker_ = dir_ / "started";
        ASSERT_EQ(mkdir(local_.c_str(), 0755), 0);
        OV::AppInstaller::setApplicationsFolders(local_, user_);
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        make_bundle(image_, "2.1", marker_);
    }
    void TearDown() override
    {
        // These settings belong to the process and not to the fixture, so without the reset the
        // next test would see folders that are already deleted.
        OV::AppInstaller::setApplicationsFolders("/opt", "");
        OV::Bundle::setMainBundle(nullptr);
    }
    // Runs the silent install in a child process, as the program start
    // does, so that the relaunched copy starts when that process is gone.
    bool install_in_child(const std::optional<std::string>& upgradePath)
    {
        // The child inherits the folders and XDG_DATA_HOME from SetUp, while the main bundle it
        // sets stays its own. It leaves through _exit, so neither the fixture's destructors nor
        // the test framework's exit work run a second time.
        pid_t pid = fork();
        if (pid == 0) {
            OV::Bundle::setMainBundle(std::make_shared<OV::Bundle>(image_));
            OV::AppInstaller installer;
            installer.setSilentInstall(true);
            _exit(installer.installWithUpgradePath(upgradePath) ? 0 : 1);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        // A child ended by a signal counts as a failed install, the same as exit code 1.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Tests also call this without using the result: it holds them until the relaunched copy has
    // written its marker, before the temporary folder goes away.
    std::string started_with()
    {
        EXPECT_TRUE(wait_for_file(marker_));
        return lutest::read_file(marker_);
    }

    lutest::TempDir dir_;
    std::string local_, user_, image_, marker_;
};

TEST_F(AppInstallerTest, NewerCopyReplacesTheInstalledOneAndStartsWithTheVolume)
{
    make_bundle(local_ + "/Lumiret", "2.0");
    ASSERT_TRUE(install_in_child(std::nullopt));
    EXPECT_EQ(short_version_of(local_ + "/Lumiret"), "2.1");
    // The old copy is moved and not overwritten, so its version can still be read in the Trash.
    // The info file beside it names the place it came from.
    EXPECT_EQ(short_version_of(dir_ / "data/Trash/files/Lumiret"), "2.0");
    std::string info = lutest::read_file(dir_ / "data/Trash/info/Lumiret.trashinfo");
    EXPECT_NE(info.find("Path=" + local_ + "/Lumiret\n"), std::string::npos) << info;
    // The script's echo joins the arguments with spaces and adds the newline. This volume argument
    // is what cleanUpInstallVolume takes in the last test.
    EXPECT_EQ(started_with(), "-OVInstallVolume " + OV::volumeOfPath(image_) + "\n");
}

TEST_F(AppInstallerTest, SameMajorVersionsCompareByNumberNotText)
{
    make_bundle(local_ + "/Lumiret", "2.9");
    // As text "2.10" sorts before "2.9", so the image is newer only when 10 and 9 compare as
    // numbers. This call replaces the 2.1 bundle from SetUp and needs the marker again, since the
    // script is rewritten too.
    make_bundle(image_, "2.10", marker_);
    ASSERT_TRUE(install_in_child(std::nullopt));
    EXPECT_EQ(short_version_of(local_ + "/Lumiret"), "2.10");
    EXPECT_EQ(short_version_of(dir_ / "data/Trash/files/Lumiret"), "2.9");
    started_with();
}

TEST_F(AppInstallerTest, AnotherMajorUnderAnotherNameStays)
{
    make_bundle(local_ + "/Lumiret 1", "1.4");
    // The path given is that of a 1.4 copy. Its major version, 1, differs from the image's 2, so
    // it is left alone and the new copy goes in beside it as "Lumiret".
    ASSERT_TRUE(install_in_child(local_ + "/Lumiret 1"));
    EXPECT_EQ(short_version_of(local_ + "/Lumiret 1"), "1.4");
    EXPECT_EQ(short_version_of(local_ + "/Lumiret"), "2.1");
    started_with();
}

TEST_F(AppInstallerTest, UnusableLocalFolderWithoutUserInstallShowsCopyError)
{
    OV::AppInstaller::setApplicationsFolders(dir_ / "no/such/opt", user_);
    OV::Bundle::setMainBundle(std::make_shared<OV::Bundle>(image_));
    OV::AppInstaller installer;
    installer.setSilentInstall(true);
    installer.setAllowUserSpecificInstall(false);
    std::vector<OV::AppInstallerAlert> alerts;
    int terminated = 0;
    // Silent mode drops the question but not the error: exactly one alert arrives, and it is
    // critical. The answer 0 is its single button, "Quit", which leads to the terminate handler.
    installer.setAlertHandler([&](const OV::AppInstallerAlert& a) {
        alerts.push_back(a);
        return 0;
    });
    installer.setTerminateHandler([&] { ++terminated; });
    // Without permission for the user's folder, the local one is still named although it does not
    // exist; the failure shows up later, at the copy.
    EXPECT_EQ(installer.defaultInstallFolder(), dir_ / "no/such/opt");
    EXPECT_FALSE(installer.installWithUpgradePath(std::nullopt));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].critical);
    EXPECT_EQ(alerts[0].title, "Copy Error");
    EXPECT_EQ(alerts[0].buttons, std::vector<std::string>{"Quit"});
    EXPECT_NE(alerts[0].text.find("Lumiret could not be copied."), std::string::npos);
    EXPECT_EQ(terminated, 1);

    // With the user's folder allowed, that one is taken (and made).
    installer.setAllowUserSpecificInstall(true);
    EXPECT_EQ(installer.defaultInstallFolder(), user_);
}

TEST_F(AppInstallerTest, AlertAnswersDecide)
{
    OV::Bundle::setMainBundle(std::make_shared<OV::Bundle>(image_));
    // Answers are button positions, and 0 would be the copy. In the optional case 1 goes on
    // without installing and 2 quits; in the required case there is one button, and -1, which is
    // no button, quits too.
    struct Case {
        bool required;
        int answer;
        int terminations;
    } cases[] = {{false, 1, 0}, {false, 2, 1}, {true, -1, 1}};
    for (const auto& c : cases) {
        OV::AppInstaller installer;
        installer.setRequiredInstall(c.required);
        OV::AppInstallerAlert shown;
        int terminated = 0;
        installer.setAlertHandler([&](const OV::AppInstallerAlert& a) {
            shown = a;
            return c.answer;
        });
        installer.setTerminateHandler([&] { ++terminated; });
        EXPECT_FALSE(installer.installWithUpgradePath(std::nullopt));
        EXPECT_EQ(terminated, c.terminations);
        EXPECT_EQ(shown.title, c.required ? "Copy to Computer" : "Copy to Computer?");
        EXPECT_EQ(shown.buttons.size(), c.required ? 1u : 3u);
        // The folder's name in the button is the last part of the path from SetUp, "opt".
        EXPECT_EQ(shown.buttons[0], "Copy to the opt Folder and Relaunch");
    }
    EXPECT_FALSE(access((local_ + "/Lumiret").c_str(), F_OK) == 0);
}

TEST_F(AppInstallerTest, FindsTheInstalledCopyWithTheHighestBuild)
{
    make_bundle(local_ + "/Old", "2.0", "", "2100.1");
    make_bundle(user_ + "/New", "2.0", "", "2170.12.21");
    make_bundle(local_ + "/Other", "2.0", "", "9999");
    // The highest build, 9999, is wiped out together with the identifier, so this bundle no longer
    // counts as a copy of the program. Of the other two, 2170.12.21 beats 2100.1 even though it
    // lies in the user's folder; their short versions are equal and cannot decide.
    lutest::write_file(local_ + "/Other/Info.plist", "<plist version=\"1.0\"><dict/></plist>");
    std::promise<std::optional<std::string>> found;
    OV::AppInstaller::upgradePathForURL(image_, OV::Bundle(image_).infoDictionary(),
                                        [&](std::optional<std::string> p) { found.set_value(p); });
    auto f = found.get_future();
    // The answer comes through a callback, so the wait has a limit, and a lost callback fails the
    // test instead of hanging it.
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), user_ + "/New");
}

TEST(DiskImageOfVolume, OnlyTheExactMountPointCounts)
{
    lutest::FakeSysfs sys;
    sys.add_loop("loop3", 3, "/img/card.img");
    sys.add_loop("loop4", 4, "/img/card one.img");
    sys.add_loop("loop5", 5, "/img/parted.img");
    // The partition has a device number of its own, 259:0, with loop5 as its parent. A volume
    // mounted from it must therefore lead up to the parent to find the image.
    sys.add_partition("loop5", "loop5p1", 1, 259, 0);
    sys.add_loop("loop6", 6, "");
    lutest::TempDir dir;
    // The third field, major:minor, links a mount to its device: 7:3 is loop3. Spaces are written
    // as the octal escape \040, so "Card\0401" is "Card 1": three digits belong to the escape and
    // the last 1 to the name.
    lutest::write_file(dir / "mountinfo",
                       "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                       "40 22 7:3 / /media/Card ro,relatime - vfat /dev/loop3 ro\n"
                       "41 22 7:4 / /media/Card\\0401 ro,relatime - vfat /dev/loop4 ro\n"
                       "42 22 259:0 / /media/Parted ro,relatime - vfat /dev/loop5p1 ro\n"
                       "43 22 7:6 / /media/Unbound ro,relatime - vfat /dev/loop6 ro\n");
    struct Case {
        const char* volume;
        std::optional<std::string> image;
    } cases[] = {
        {"/media/Card", "/img/card.img"},    {"/media/Card 1", "/img/card one.img"},
        {"/media/Card 2", std::nullopt},     {"/media/Parted", "/img/parted.img"},
        {"/media/Unbound", std::nullopt},    {"/", std::nullopt},
    };
    // "/media/Card 2" begins like a real mount point but is none, so it gives no image. "/" is
    // mounted from a device that is not a loop device, and loop6 has no backing file.
    for (const auto& c : cases)
        EXPECT_EQ(OV::diskImagePathForVolumePath(c.volume, dir / "mountinfo", sys.root()), c.image) << c.volume;
}

TEST(Trash, FolderChoiceAndInfoText)
{
    lutest::TempDir dir;
    const std::string card = dir / "card";
    const std::string shared = dir / "shared";
    ASSERT_EQ(mkdir(card.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((shared + "/.Trash").c_str(), 01777), 0);
    // mkdir takes its mode through the umask, which can remove write bits, so the full mode with
    // the sticky bit is set again.
    chmod((shared + "/.Trash").c_str(), 01777);
    // The two folders really lie on one file system; this table makes them look like volumes of
    // their own.
    lutest::write_file(dir / "mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                          "40 22 8:17 / " + card + " rw - vfat /dev/sdb1 rw\n"
                                          "41 22 8:18 / " + shared + " rw - vfat /dev/sdb2 rw\n");
    const std::string mi = dir / "mountinfo";
    const uid_t uid = geteuid();
    const std::string id = std::to_string(uid);
    // The last member makes the home Trash on demand and hands back an open descriptor. The mkdir
    // results are ignored because the folders may be there from an earlier call.
    const OV::HomeTrash home{dir / "data", dir / "data/Trash", [&] {
                                 mkdir((dir / "data").c_str(), 0700);
                                 mkdir((dir / "data/Trash").c_str(), 0700);
                                 return open((dir / "data/Trash").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                             }};
    // The Trash chosen, made with its two folders.
    auto chosen = [&](const std::string& item, bool volumeTrashOnRoot = true) -> std::string {
        const auto trash = OV::openTrashFolderFor(item, uid, home, volumeTrashOnRoot, mi);
        if (!trash)
            return "none";
        struct stat st {};
        // Ownership is checked on the open descriptor, so it holds for the very folder that items
        // will go into.
        EXPECT_EQ(fstat(trash->files, &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(lstat((trash->path + "/info").c_str(), &st), 0) << trash->path;
        return trash->path;
    };
    EXPECT_EQ(chosen(dir / "x.img"), dir / "data/Trash");
    // The item and its DCIM folder do not exist; the choice needs just the path and the mount
    // table.
    EXPECT_EQ(chosen(card + "/DCIM/x.jpg"), card + "/.Trash-" + id);
    EXPECT_EQ(chosen(shared + "/x.jpg"), shared + "/.Trash/" + id);
    // A ".Trash" without the sticky bit, or a link, is not the shared Trash.
    ASSERT_EQ(chmod((shared + "/.Trash").c_str(), 0777), 0);
    EXPECT_EQ(chosen(shared + "/y.jpg"), shared + "/.Trash-" + id);
    ASSERT_EQ(mkdir((card + "/sticky").c_str(), 01777), 0);
    chmod((card + "/sticky").c_str(), 01777);
    ASSERT_EQ(symlink((card + "/sticky").c_str(), (card + "/.Trash").c_str()), 0);
    EXPECT_EQ(chosen(card + "/x.jpg"), card + "/.Trash-" + id);
    // The link's target has the sticky bit and would qualify by itself, so its being empty shows
    // that nothing was made through the link.
    EXPECT_TRUE(std::filesystem::is_empty(card + "/sticky"));
    // The root volume's Trash only for a caller that allows it.
    const OV::HomeTrash away{card, card + "/home-trash", [] { return -1; }};
    // The home data folder lies on the card here, so the item on the root volume is away from
    // home, and false forbids a Trash there. The next check has item and home on the same volume:
    // the failed open ends it, with no move to a ".Trash-" folder.
    EXPECT_FALSE(OV::openTrashFolderFor(dir / "x.img", uid, away, false, mi));
    // A home Trash that cannot be opened is no Trash.
    EXPECT_FALSE(OV::openTrashFolderFor(card + "/x.jpg", uid, away, true, mi));

    // The space becomes %20 and the percent sign %25, while slashes stay. The comparison stops
    // before the date's value.
    std::string text = OV::trashInfoText("/home/u/my card%.img", 0);
    EXPECT_EQ(text.rfind("[Trash Info]\nPath=/home/u/my%20card%25.img\nDeletionDate=", 0), 0u) << text;
}

TEST(Trash, SecondItemOfTheSameNameGetsItsOwnName)
{
    lutest::TempDir dir;
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    for (int i = 0; i < 2; ++i) {
        lutest::write_file(dir / "card.img", "image " + std::to_string(i));
        OV::ErrorPtr err;
        auto where = OV::moveItemToTrash(dir / "card.img", &err);
        ASSERT_TRUE(where) << (err ? err->message().str() : "");
        // The number goes before the extension, "card 2.img", so the file keeps its type. The info
        // file adds its ending to that whole name.
        EXPECT_EQ(*where, dir / (i == 0 ? "data/Trash/files/card.img" : "data/Trash/files/card 2.img"));
        EXPECT_EQ(lutest::read_file(*where), "image " + std::to_string(i));
    }
    EXPECT_TRUE(access((dir / "data/Trash/info/card 2.img.trashinfo").c_str(), F_OK) == 0);
    EXPECT_FALSE(OV::moveItemToTrash(dir / "missing", nullptr));
}

// An item on another volume whose ".Trash" is not sticky, or a link, lands
// in that volume's ".Trash-<uid>", made 0700.
TEST(Trash, AnotherVolumeWithoutAStickyTrashUsesTheUsersOwnFolder)
{
    lutest::TempDir dir;
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link);
        const std::string vol = dir / (link ? "linked" : "plain");
        ASSERT_EQ(mkdir(vol.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((vol + "/elsewhere").c_str(), 01777), 0);
        // The target gets the sticky bit so that, in the link pass, the link itself is the one
        // reason to refuse it.
        chmod((vol + "/elsewhere").c_str(), 01777);
        if (link)
            ASSERT_EQ(symlink((vol + "/elsewhere").c_str(), (vol + "/.Trash").c_str()), 0);
        else
            ASSERT_EQ(mkdir((vol + "/.Trash").c_str(), 0777), 0);
        lutest::write_file(dir / "mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                              "40 22 8:17 / " + vol + " rw - vfat /dev/sdb1 rw\n");
        lutest::write_file(vol + "/card.img", "image");
        OV::ErrorPtr err;
        // The mount table is passed in because the folder is on the same file system as the home
        // Trash; with the system's own table the item would go there.
        auto where = OV::moveItemToTrash(vol + "/card.img", &err, dir / "mountinfo");
        const std::string own = vol + "/.Trash-" + std::to_string(geteuid());
        ASSERT_TRUE(where) << (err ? err->message().str() : "");
        EXPECT_EQ(*where, own + "/files/card.img");
        EXPECT_EQ(lutest::read_file(*where), "image");
        struct stat st {};
        ASSERT_EQ(lstat(own.c_str(), &st), 0);
        // The mask covers the setuid, setgid and sticky bits too, so these must be clear as well.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(std::filesystem::is_empty(vol + "/elsewhere"));
    }
}

TEST(InstallVolumeCleanup, DetachesALoopMountedImageAndTrashesIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices and mounts need root";
    if (!lutest::have_program("mkfs.ext4") || !lutest::have_program("losetup"))
        GTEST_SKIP() << "mkfs.ext4 or losetup missing";
    lutest::TempDir dir;
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    const std::string image = dir / "Lumiret 2.1.img";
    ASSERT_EQ(lutest::run({"truncate", "-s", "4M", image}), 0);
    ASSERT_EQ(lutest::run({"mkfs.ext4", "-q", "-F", image}), 0);
    std::string device;
    if (lutest::run({"losetup", "--find", "--show", "--read-only", image}, &device) != 0)
        GTEST_SKIP() << "no loop device available";
    // losetup prints the device with a newline, which would make the name useless for mount.
    while (!device.empty() && device.back() == '\n')
        device.pop_back();
    const std::string volume = dir / "Lumiret";
    ASSERT_EQ(mkdir(volume.c_str(), 0755), 0);
    if (mount(device.c_str(), volume.c_str(), "ext4", MS_RDONLY, nullptr) != 0) {
        // A loop device outlives the process that set it up, so it is detached before the test is
        // skipped.
        lutest::run({"losetup", "-d", device});
        GTEST_SKIP() << "cannot mount the image here";
    }
    EXPECT_EQ(OV::diskImagePathForVolumePath(volume), image);

    std::promise<bool> done;
    // The list has the form the relaunched copy gets: program name first, then the option and its
    // volume.
    OV::AppInstaller::cleanUpInstallVolume({"Lumiret", "-OVInstallVolume", volume},
                                           [&](bool trashed) { done.set_value(trashed); });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    bool trashed = f.get();
    if (!trashed) {
        // After a failed cleanup the mount would still hold the temporary folder. The lazy unmount
        // works on a busy volume, and the loop device can then be released.
        umount2(volume.c_str(), MNT_DETACH);
        lutest::run({"losetup", "-d", device});
    }
    EXPECT_TRUE(trashed);
    EXPECT_FALSE(OV::diskImagePathForVolumePath(volume));
    std::string backing;
    lutest::run({"losetup", "--noheadings", "-O", "BACK-FILE", device}, &backing);
    // The device may be free by now or already carry another image, so the check is that this
    // image is gone, not that the output is empty.
    EXPECT_EQ(backing.find(image), std::string::npos);
    EXPECT_TRUE(access((dir / "data/Trash/files/Lumiret 2.1.img").c_str(), F_OK) == 0);
    EXPECT_FALSE(access(image.c_str(), F_OK) == 0);
}

}  // namespace
