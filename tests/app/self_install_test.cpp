// Start from the distribution disk: the marker at the root of the volume
// holding the program decides; the silent installer then copies the
// program and starts the copy, and a refusal lets the start go on.
#include "app/self_install.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/foundation/bundle.h"
#include "platform/install/app_installer.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

class SelfInstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        volume_ = dir_ / "volume";
        bundle_ = volume_ + "/Lumiret";
        local_ = dir_ / "opt";
        started_ = dir_ / "started";
        mountinfo_ = dir_ / "mountinfo";
        ASSERT_EQ(lutest::run({"mkdir", "-p", bundle_, local_}), 0);
        lutest::write_file(bundle_ + "/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>CFBundleName</key><string>Lumiret</string>"
                           "<key>CFBundleExecutable</key><string>Lumiret</string>"
                           "<key>CFBundleShortVersionString</key><string>2.0.5</string></dict></plist>\n");
        // The program records how it was started.
        lutest::write_file(bundle_ + "/Lumiret", "#!/bin/sh\necho \"$@\" > '" + started_ + ".tmp' && mv '" +
                                                     started_ + ".tmp' '" + started_ + "'\n");
        chmod((bundle_ + "/Lumiret").c_str(), 0755);
        // "volume" is a mounted file system of its own.
        lutest::write_file(mountinfo_, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                       "40 22 7:3 / " + volume_ + " ro - ext4 /dev/loop3 ro\n");
        OV::Bundle::setMainBundle(std::make_shared<OV::Bundle>(bundle_));
        OV::AppInstaller::setApplicationsFolders(local_, dir_ / "home/Applications");
        OV::AppInstaller::setSystemTables(mountinfo_, dir_ / "sys");
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    }
    void TearDown() override
    {
        OV::Bundle::setMainBundle(nullptr);
        OV::AppInstaller::setApplicationsFolders("/opt", "");
        OV::AppInstaller::setSystemTables("/proc/self/mountinfo", "/sys");
    }
    bool installed() const { return std::filesystem::exists(local_ + "/Lumiret"); }

    lutest::TempDir dir_;
    std::string volume_, bundle_, local_, started_, mountinfo_;
};

TEST_F(SelfInstallTest, WithoutTheMarkerAtTheVolumeRootTheStartGoesOn)
{
    // A marker beside the program, not at the volume's root, does not count.
    lutest::write_file(bundle_ + "/.com.orvanelabs.appdist", "");
    EXPECT_FALSE(installFromDistributionDisk(mountinfo_));
    // Run from an ordinary folder of the root volume.
    lutest::write_file(mountinfo_, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    EXPECT_FALSE(installFromDistributionDisk(mountinfo_));
    EXPECT_FALSE(installed());
}

TEST_F(SelfInstallTest, FromTheDistributionDiskTheInstalledCopyTakesOver)
{
    lutest::write_file(volume_ + "/.com.orvanelabs.appdist", "");
    // In a child, as at the program's start: the copy starts once that
    // process has ended.
    pid_t pid = fork();
    if (pid == 0)
        _exit(installFromDistributionDisk(mountinfo_) ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(installed());
    bool started = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !started && std::chrono::steady_clock::now() < until;) {
        started = access(started_.c_str(), F_OK) == 0;
        if (!started)
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(started);
    // The copy is told which volume to detach.
    EXPECT_EQ(lutest::read_file(started_), "-OVInstallVolume " + volume_ + "\n");
}

TEST_F(SelfInstallTest, ACopyThatFailsShowsTheErrorAndTheStartGoesOn)
{
    lutest::write_file(volume_ + "/.com.orvanelabs.appdist", "");
    // No usable Applications folder: the local one is missing and the
    // user's cannot be made below a plain file.
    lutest::write_file(dir_ / "home", "");
    OV::AppInstaller::setApplicationsFolders(dir_ / "no/opt", dir_ / "home/Applications");

    QString text, informative, buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QTimer answerer;
    answerer.setInterval(10);
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        answerer.stop();
        text = box->text();
        informative = box->informativeText();
        icon = box->icon();
        for (QAbstractButton* b : box->buttons())
            buttons += b->text() + "|";
        box->buttons().first()->click();
    });
    answerer.start();

    EXPECT_FALSE(installFromDistributionDisk(dir_ / "mountinfo"));
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_EQ(text, "Copy Error");
    EXPECT_EQ(informative, "Lumiret could not be copied. Please use the Finder to copy Lumiret from the install disk "
                           "to your computer.");
    EXPECT_EQ(buttons, "Quit|");
    EXPECT_FALSE(installed());
    // The start goes on: its dialogs still run their own loops.
    QEventLoop loop;
    QTimer::singleShot(0, [&loop] { loop.exit(5); });
    EXPECT_EQ(loop.exec(), 5);
}

TEST(InstallerAlert, AnswersTheIndexOfThePressedButton)
{
    OV::AppInstallerAlert alert;
    alert.title = "Copy to Computer?";
    alert.text = "t";
    alert.buttons = {"Copy to the opt Folder and Relaunch", "Continue", "Quit"};
    for (int pressed = 0; pressed < 3; ++pressed) {
        QTimer::singleShot(0, [pressed] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->icon(), QMessageBox::Warning);
            box->buttons().at(pressed)->click();
        });
        EXPECT_EQ(showInstallerAlert(alert), pressed);
    }
}

}  // namespace
