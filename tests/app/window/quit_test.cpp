// Quitting: every way out (File > Exit, Window > Close, closing the window,
// SIGTERM) ends the event loop with 0, stops the device helper the engine
// started and gives the one-copy lock back only once everything has
// stopped. During a scan the window refuses to close, and SIGTERM still
// ends the program, cancelling the scan. The real program is also ended by SIGTERM
// from outside, which covers what runs after main.
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLockFile>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "app/app_controller.h"
#include "app/image_push_button.h"
#include "app/small_widgets.h"
#include "app/main_window.h"
#include "app/main_window_form.h"
#include "app/media_list.h"
#include "test_support.h"
#include "window_support.h"

using namespace window_test;

namespace {

constexpr int kWaitMs = 120000;
// The bound the user would wait for a quit before calling it hung.
constexpr qint64 kQuitMs = 10000;

// Process ids of the running children of parent named name.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name)
{
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(in, line);
        // pid (comm) state ppid ...; comm may hold blanks and parentheses.
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z' && line.substr(open + 1, close - open - 1) == name)
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

bool lockIsFree()
{
    QLockFile lock(AppController::instanceLockPath());
    lock.setStaleLockTime(0);
    return lock.tryLock(0);
}

void agreeToLicence()
{
    QSettings settings(QStringLiteral("Orvane Engineering, Inc."), QStringLiteral("Lumiret 2"));
    settings.setValue(AppController::licenseSettingsKey(), QStringLiteral("2.0.5"));
    settings.setValue(QStringLiteral("GenerateThumbnails"), false);
    settings.sync();
}

QAction* menuItem(MainWindow* window, const QString& text)
{
    for (QAction* menu : window->menuBar->actions())
        if (menu->menu())
            for (QAction* item : menu->menu()->actions())
                if (item->text() == text)
                    return item;
    return nullptr;
}

enum class Route { Exit, CloseMenu, CloseWindow, Signal };

void ask(Route route, MainWindow* window)
{
    switch (route) {
    case Route::Exit:
        menuItem(window, QStringLiteral("Exit"))->trigger();
        break;
    case Route::CloseMenu:
        window->activateWindow();
        QApplication::setActiveWindow(window);
        menuItem(window, QStringLiteral("Close"))->trigger();
        break;
    case Route::CloseWindow:
        window->close();
        break;
    case Route::Signal:
        ::kill(::getpid(), SIGTERM);
        break;
    }
}

struct Outcome {
    int status = -1;
    qint64 quitMs = -1;
    std::vector<pid_t> helpers;
    bool lockHeldWhileRunning = false;
};

// Runs the application, asks it to quit by route once it is idle (or, with
// scanning, once a scan of the sample card runs), and reports how it ended.
void quitBy(Route route, bool scanning, Outcome& out)
{
    agreeToLicence();

    lutest::TempDir work;
    const QString card = QString::fromStdString(work / "card.img");
    if (scanning) {
        ASSERT_EQ(makeSampleCard(QString::fromLocal8Bit(qgetenv("LUMIRET_SOURCE_DIR")), card,
                                 QString::fromStdString(work / "originals")),
                  "");
    }

    AppController* app = application;
    QElapsedTimer clock;
    BoxWatch boxes;
    QTimer::singleShot(0, [&] {
        auto bail = [&] { QCoreApplication::exit(99); };
        if (!QTest::qWaitFor([&] { return app->mainWindow && app->mainWindow->isVisible(); }, kWaitMs))
            return bail();
        MainWindow* window = app->mainWindow;
        // The first reload has run, and with it the engine's start of the helper.
        if (!QTest::qWaitFor(
                [&] {
                    return app->engine->state() == VH::EngineState::Idle &&
                           window->ui->topLabel->text() != QStringLiteral("Loading cards") + QChar(0x2026) &&
                           !childrenNamed(::getpid(), "luhelper").empty();
                },
                kWaitMs)) {
            ADD_FAILURE() << "the engine never became idle with its device helper";
            return bail();
        }
        out.helpers = childrenNamed(::getpid(), "luhelper");
        out.lockHeldWhileRunning = !lockIsFree();
        if (scanning) {
            DialogAnswer answer(card);
            window->addCardFileAction->trigger();
            auto selectCard = [&] {
                MediaTreeModel* model = window->mediaModel();
                for (int r = 0; r < model->rowCount(); ++r) {
                    const QModelIndex row = model->index(r, 0);
                    if (model->mediaNode(row) && model->mediaNode(row)->imagePath() == card) {
                        if (app->engine->state() == VH::EngineState::Idle)
                            window->ui->mediaTreeView->setCurrentIndex(row);
                        return window->ui->rightButton->isEnabled();
                    }
                }
                return false;
            };
            if (!QTest::qWaitFor(selectCard, kWaitMs)) {
                ADD_FAILURE() << "the card never became scannable";
                return bail();
            }
            QTest::mouseClick(window->ui->rightButton, Qt::LeftButton);
            if (!QTest::qWaitFor([&] { return app->engine->state() == VH::EngineState::Scanning; }, kWaitMs)) {
                ADD_FAILURE() << "the scan never started";
                return bail();
            }
            // The window refuses to close while the engine works; a signal
            // still ends the program.
            if (route != Route::Signal) {
                ask(route, window);
                EXPECT_TRUE(window->isVisible()) << "the window closed during a scan";
                EXPECT_EQ(app->engine->state(), VH::EngineState::Scanning);
                route = Route::Signal;
            }
        }
        clock.start();
        ask(route, window);
    });
    out.status = app->run();
    out.quitMs = clock.isValid() ? clock.elapsed() : -1;
    EXPECT_EQ(boxes.texts, QStringList()) << boxes.texts.join(QStringLiteral(" | ")).toStdString();
}

void expectCleanEnd(const Outcome& out)
{
    EXPECT_EQ(out.status, 0);
    EXPECT_GE(out.quitMs, 0);
    EXPECT_LT(out.quitMs, kQuitMs);
    EXPECT_TRUE(out.lockHeldWhileRunning) << "a second copy could have started";
    EXPECT_EQ(out.helpers.size(), 1u) << "one device helper while running";
    EXPECT_EQ(childrenNamed(::getpid(), "luhelper"), std::vector<pid_t>()) << "the device helper outlived the window";
    EXPECT_TRUE(lockIsFree()) << "the one-copy lock is still held after the quit";
}

// Starts the real program and waits until it has started its device
// helper.
void startProgram(QProcess& program, pid_t& pid)
{
    agreeToLicence();
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QCoreApplication::applicationDirPath() + QStringLiteral("/Lumiret"),
                  {QStringLiteral("--no-installer")});
    ASSERT_TRUE(program.waitForStarted(kWaitMs));
    pid = static_cast<pid_t>(program.processId());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !childrenNamed(pid, "luhelper").empty(); }, kWaitMs))
        << "the program never started its device helper";
}

}  // namespace

class Quit : public testing::TestWithParam<std::tuple<Route, bool>> {};

TEST_P(Quit, EndsEverythingWithinBounds)
{
    Outcome out;
    quitBy(std::get<0>(GetParam()), std::get<1>(GetParam()), out);
    if (HasFatalFailure() || IsSkipped())
        return;
    expectCleanEnd(out);
}

std::string routeName(const testing::TestParamInfo<std::tuple<Route, bool>>& info)
{
    static const char* const names[] = {"Exit", "CloseMenu", "CloseWindow", "Signal"};
    return std::string(names[static_cast<int>(std::get<0>(info.param))]) +
           (std::get<1>(info.param) ? "WhileScanning" : "WhileIdle");
}

INSTANTIATE_TEST_SUITE_P(Window, Quit,
                         testing::Combine(testing::Values(Route::Exit, Route::CloseMenu, Route::CloseWindow,
                                                          Route::Signal),
                                          testing::Bool()),
                         routeName);

// The program itself, ended from outside: exit 0 (no sanitizer report, no
// hang in what runs after main), the helper gone, the lock given back.
TEST(WindowProgram, EndsCleanlyOnSigterm)
{
    QProcess program;
    pid_t pid = -1;
    ASSERT_NO_FATAL_FAILURE(startProgram(program, pid));
    const std::vector<pid_t> helpers = childrenNamed(pid, "luhelper");
    EXPECT_FALSE(lockIsFree()) << "a second copy could start beside the first";

    QElapsedTimer clock;
    clock.start();
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(static_cast<int>(kQuitMs))) << "still running 10 s after SIGTERM";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    for (pid_t helper : helpers)
        EXPECT_NE(::kill(helper, 0), 0) << "device helper " << helper << " outlived the program";
    EXPECT_TRUE(lockIsFree());
}

// The program dies without a word (a crash, SIGKILL): its device helper
// ends too, within a bound, and takes its socket file away.
TEST(WindowProgram, KilledLeavesNoDeviceHelper)
{
    QProcess program;
    pid_t pid = -1;
    ASSERT_NO_FATAL_FAILURE(startProgram(program, pid));
    const pid_t helper = childrenNamed(pid, "luhelper").at(0);
    // Its command line: the program, then the socket's path.
    std::ifstream cmdline("/proc/" + std::to_string(helper) + "/cmdline");
    std::string socketPath;
    std::getline(cmdline, socketPath, '\0');
    std::getline(cmdline, socketPath, '\0');
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));
    ASSERT_GE(pidfd, 0);
    struct stat st;
    // The helper runs before it has bound its socket.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::lstat(socketPath.c_str(), &st) == 0; }, kWaitMs)) << socketPath;

    program.kill();
    ASSERT_TRUE(program.waitForFinished(kWaitMs));
    pollfd gone{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&gone, 1, static_cast<int>(kQuitMs)), 1) << "device helper " << helper << " outlived the program";
    ::close(pidfd);
    EXPECT_NE(::lstat(socketPath.c_str(), &st), 0) << socketPath << " was left behind";
    if (gone.revents == 0)
        ::kill(helper, SIGKILL);
}

// Without a display: one line that says so and how to give one, exit 1,
// and no crash report.
TEST(WindowProgram, WithoutADisplaySaysSoInOneLine)
{
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    program.setProcessEnvironment(env);
    program.start(QCoreApplication::applicationDirPath() + QStringLiteral("/Lumiret"),
                  {QStringLiteral("--no-installer")});
    ASSERT_TRUE(program.waitForFinished(kWaitMs));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_EQ(err.count(QLatin1Char('\n')), 1) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("no display"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("xvfb-run"))) << err.toStdString();
    const QDir crashes(QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME")) + QStringLiteral("/Lumiret/crashes"));
    EXPECT_TRUE(!crashes.exists() || crashes.isEmpty())
        << "a crash report was written";
}
