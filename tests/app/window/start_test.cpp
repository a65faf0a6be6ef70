// The start when the installer helper cannot be installed: the
// administrator's prompt dismissed (pkexec answers 126) or nobody there to
// answer it (127). The real engine runs the real client, whose pkexec is a
// stand-in that counts its calls; the window's start shows the failure with
// its cause and what to do, asked once.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "app/app_controller.h"
#include "os/trusted_install.h"
#include "platform/install/sm_job_client.h"
#include "platform/install/trusted_install_client.h"
#include "test_support.h"
#include "window_support.h"

using namespace window_test;
namespace fs = std::filesystem;

namespace {

struct Refusal {
    int status;
    const char* cause;
};

class Start : public testing::TestWithParam<Refusal> {};

TEST_P(Start, ARefusedPromptShowsTheCauseAndWhatToDo)
{
    {
        // The inner block destroys this object before the application runs, with sync() having
        // already written the value out.
        QSettings settings(QStringLiteral("Orvane Engineering, Inc."), QStringLiteral("Lumiret 2"));
        settings.setValue(AppController::licenseSettingsKey(), QStringLiteral("2.0.5"));
        settings.sync();
    }
    lutest::TempDir dir;
    const fs::path root(dir.path());
    fs::create_directories(root / "units");  // no job installed
    fs::create_directories(root / "run");
    std::ofstream(root / "LUInstaller") << "no helper";
    const fs::path calls = root / "calls";
    const fs::path pkexec = root / "pkexec";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement;
    // Linux refuses to execute a file still open for writing. Each call appends its arguments as
    // one line, then exits with the case's status, such as 126.
    std::ofstream(pkexec) << "#!/bin/sh\necho \"$@\" >> " << calls.string() << "\nexit " << GetParam().status << "\n";
    ::chmod(pkexec.c_str(), 0755);
    OV::SMJobClient::Places places;
    places.unitFolder = (root / "units").string();
    places.bundleHelper = (root / "LUInstaller").string();
    places.authorize = {pkexec.string()};
    OV::SMJobClient::setPlaces(places);
    OV::IPCConnection::setPrivilegedServiceFolder((root / "run").string());
    os::set_trusted_install_hook([](const char* label, bool uninstall, bool moveToTrash, std::string* why) -> long {
        return OV::runTrustedInstallJob(label, uninstall, moveToTrash, why);
    });

    QStringList texts;
    std::string shot;
    QTimer watch;
    watch.setInterval(50);
    // A modal box keeps run() from returning, so the box is read and closed from a timer started
    // beforehand, which fires inside the box's own event loop.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        texts << box->text() + QStringLiteral(" / ") + box->informativeText();
        const QString folder = QString::fromLocal8Bit(qgetenv("LUMIRET_SCREENSHOTS"));
        // Without the variable no picture is taken, and shot stays empty, which is also what
        // saveScreenshot() returns on success.
        if (!folder.isEmpty())
            shot = saveScreenshot(box, folder + QStringLiteral("/start-refused-%1.png").arg(GetParam().status));
        // Closing the box lets run() go on and keeps the next tick from recording it again; a
        // second box would add a second text.
        box->done(0);
    });
    watch.start();
    const int status = application->run();
    os::set_trusted_install_hook(nullptr);

    EXPECT_EQ(status, 1);
    EXPECT_EQ(shot, "");
    // This must be an ASSERT, as texts[0] is read below.
    ASSERT_EQ(texts.size(), 1) << texts.join(QStringLiteral(" | ")).toStdString();
    const std::string text = texts[0].toStdString();
    EXPECT_NE(text.find("Lumiret 2 has failed to initialize. Please contact Orvane Engineering, Inc. for support."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(GetParam().cause), std::string::npos) << text;
    EXPECT_NE(text.find("Lumiret again"), std::string::npos) << text;  // what to do
    EXPECT_EQ(application->mainWindow, nullptr);
    // Asked once: a refusal is not asked again.
    std::ifstream in(calls);
    std::string line, all;
    int count = 0;
    while (std::getline(in, line))
        ++count, all += line + "\n";
    // If pkexec was never called, the file does not exist, the loop reads nothing and the count is
    // 0, which fails too.
    EXPECT_EQ(count, 1) << all;
    // The shell's echo joins the arguments with one space, so this checks both the helper's path
    // and its single option.
    EXPECT_EQ(all, places.bundleHelper + " -bless\n");
}

INSTANTIATE_TEST_SUITE_P(Window, Start,
                         testing::Values(Refusal{126, "was dismissed"}, Refusal{127, "no polkit authentication agent"}),
                         [](const testing::TestParamInfo<Refusal>& info) {
                             // The name becomes the last part of the test's full name, as in
                             // Window/Start.ARefusedPromptShowsTheCauseAndWhatToDo/Dismissed, so
                             // it must be unique.
                             return info.param.status == 126 ? std::string("Dismissed") : std::string("NoAgent");
                         });

}  // namespace
