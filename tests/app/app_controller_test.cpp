// Start-up: one copy per user, the licence agreement, engine failures, the
// translation chosen from the preferred languages.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFile>
#include <QLockFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QTranslator>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>

#include "app/app_controller.h"
#include "app/license_dialog.h"
#include "app/translation.h"
#include "lumiret_version.h"
#include "app/main_window.h"
#include "scripted_engine.h"
#include "test_support.h"

namespace lutest {
namespace {

// Fixture for runs of the one AppController the test program has as its application object. The
// same object is run again and again, and its hooks, factory and waits are statics, so what a test
// changes there lasts into the next test unless it is put back. TearDown restores just the
// factory, the two environment variables and the names; the rest is up to each test.
class StartUpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order counts: TearDown puts back index 0 as the configuration folder and index 1 as
        // the runtime folder.
        saved = {qgetenv("XDG_CONFIG_HOME"), qgetenv("XDG_RUNTIME_DIR")};
        const std::string config = dir / "config";
        const std::string runtime = dir / "runtime";
        mkdir(config.c_str(), 0700);
        // The XDG rules want the runtime folder open to its owner alone, hence mode 0700.
        mkdir(runtime.c_str(), 0700);
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config));
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime));
        factory = AppController::engineFactory;
        // An unchecked cast: it holds because the test program's application object is an
        // AppController. A plain QApplication here would be undefined behaviour.
        app = static_cast<AppController*>(qApp);
        orgName = QCoreApplication::organizationName();
        // Qt reads the settings folder once per process: start clean.
        QSettings().clear();
    }
    void TearDown() override
    {
        AppController::engineFactory = factory;
        qputenv("XDG_CONFIG_HOME", saved[0]);
        qputenv("XDG_RUNTIME_DIR", saved[1]);
        // A QSettings made without arguments finds its store by these two names, so they are put
        // back before the clear that follows.
        QCoreApplication::setOrganizationName(orgName);
        QCoreApplication::setApplicationName("Lumiret 2");
        QSettings().clear();
    }

    // Answers the next modal dialog: records its texts, presses the button.
    void answer(const QString& button)
    {
        // run() blocks while a dialog is up, so the answer has to be armed before it. The timer
        // then fires inside the dialog's own event loop, polling every 10 ms until a modal widget
        // is there. It has no parent and deletes itself once it has answered.
        auto* timer = new QTimer();
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, [this, timer, button] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            // Stopped before the click, because the click can lead on to the next dialog and a
            // further tick would answer that one too. The delete is deferred since this code runs
            // inside the timer's own signal.
            timer->stop();
            timer->deleteLater();
            // A message box adds two entries, its text and then its informative text, so index 0
            // is the headline of the first box and index 1 its detail. Other dialogs, such as the
            // licence, are answered without adding any.
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                texts << box->text() << box->informativeText();
                icon = box->icon();
            }
            // The whole label is compared, so a mnemonic ampersand in it would prevent a match.
            for (QAbstractButton* b : modal->findChildren<QAbstractButton*>())
                if (b->text() == button) {
                    b->click();
                    return;
                }
            // Without the wanted button the dialog is closed all the same, so that run() comes
            // back and the test fails in its checks instead of hanging.
            modal->close();
        });
        timer->start();
    }

    // Stores the current version as the one agreed to, which takes run() past the licence dialog.
    // Tests that are not about the licence call it first, or their answer would go to that dialog.
    void agreeLicence() { QSettings().setValue("OVLicenseDialog_AcceptedVersion", LUMIRET_VERSION); }

    TempDir dir;
    QList<QByteArray> saved;
    AppController::EngineFactory factory;
    AppController* app = nullptr;
    QString orgName;
    QStringList texts;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

TEST_F(StartUpTest, SecondCopyIsRefused)
{
    // The test itself plays the first copy: it holds the lock file through its own QLockFile, so
    // the lock run() tries on the same path is refused even within one process.
    agreeLicence();
    QLockFile held(AppController::instanceLockPath());
    ASSERT_TRUE(held.tryLock(0));
    bool engineMade = false;
    // The factory just notes that it was called. That it was not shows the refusal comes before an
    // engine is made.
    AppController::engineFactory = [&](const VH::EngineParams&, orvane::u8string&) {
        engineMade = true;
        return std::shared_ptr<VH::Engine>();
    };
    answer("Quit");
    EXPECT_EQ(app->run(), 1);
    EXPECT_EQ(texts.value(0), "Only one copy of Lumiret 2 can be open at once.");
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_FALSE(engineMade);
}

TEST_F(StartUpTest, EngineFailureShowsItsTextAndTheParametersAreTheProgramsOwn)
{
    agreeLicence();
    VH::EngineParams seen;
    // A null engine together with an error text is how a factory reports failure. The parameters
    // are copied out because they are checked after run() has returned.
    AppController::engineFactory = [&](const VH::EngineParams& params, orvane::u8string& error) {
        seen = params;
        error = orvane::u8string("workspace is not a folder");
        return std::shared_ptr<VH::Engine>();
    };
    answer("Quit");
    EXPECT_EQ(app->run(), 1);
    // Comparing the whole list also proves that a single box came up: one box gives exactly these
    // two strings.
    EXPECT_EQ(texts, QStringList({"Lumiret 2 has failed to initialize. Please contact Orvane Engineering, Inc. for support.",
                                  "workspace is not a folder"}));
    EXPECT_EQ(seen.appName.str(), "Lumiret 2");
    EXPECT_TRUE(seen.useHelper);
    EXPECT_TRUE(seen.useSystemDisks);
    EXPECT_EQ(seen.helperName, "luhelper");
    EXPECT_EQ(seen.installerLabel, "com.orvanelabs.LUInstaller");
    EXPECT_EQ(seen.strings.length(), 0u);  // no strings for the empty language
    EXPECT_NE(seen.callbacks, nullptr);
    EXPECT_EQ(QCoreApplication::organizationName(), "Orvane Engineering, Inc.");
    EXPECT_EQ(QCoreApplication::applicationVersion(), "2.0.5");
}

TEST_F(StartUpTest, RealEngineFailureIsShown)
{
    // The engine's workspace cannot be made under a plain file.
    agreeLicence();
    const std::string plain = dir / "data";
    std::ofstream(plain) << "x";
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    // A folder cannot be made below a regular file, not even by the superuser, so this failure
    // does not depend on who runs the tests. The factory is left as SetUp found it.
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(plain));
    answer("Quit");
    const int status = app->run();
    qputenv("XDG_DATA_HOME", savedData);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(texts.value(0),
              "Lumiret 2 has failed to initialize. Please contact Orvane Engineering, Inc. for support.");
    // The detail depends on the engine and the system, so it is checked for being there, not for
    // its wording.
    EXPECT_FALSE(texts.value(1).isEmpty());
}

TEST_F(StartUpTest, EventLoopStatusIsReturnedAfterTheScansAreDeleted)
{
    agreeLicence();
    std::vector<std::string> order;
    AppController::beforeEngineHook = [&] { order.push_back("hook"); };
    // Declared ahead of the hook, which captures it by reference, and filled by the factory later.
    // Holding the engine here also keeps its call list readable after run() has let go of it.
    std::shared_ptr<ScriptedEngine> engineAtEnd;
    AppController::afterEngineHook = [&] {
        // The platform goes after the engine has stopped.
        order.push_back("after " + (engineAtEnd ? engineAtEnd->calls().back() : std::string()));
    };
    std::shared_ptr<ScriptedEngine> engine;
    AppController::engineFactory = [&](const VH::EngineParams& params, orvane::u8string&) {
        order.push_back("engine");
        engine = std::make_shared<ScriptedEngine>();
        engineAtEnd = engine;
        engine->setCallbacks(params.callbacks);
        return std::static_pointer_cast<VH::Engine>(engine);
    };
    // Armed before run(), it fires once the event loop turns, when the window is already up. The
    // status 7 differs from the 1 of a failed start, so it can only have come from the loop.
    QTimer::singleShot(0, [this] {
        ASSERT_NE(app->mainWindow, nullptr);
        EXPECT_TRUE(app->mainWindow->isVisible());
        QCoreApplication::exit(7);
    });
    const int status = app->run();
    // The hooks are static and hold references to this test's locals, so they are cleared before
    // those go out of scope.
    AppController::beforeEngineHook = nullptr;
    AppController::afterEngineHook = nullptr;
    EXPECT_EQ(status, 7);
    // The last entry carries the engine's most recent call at the time the hook ran, so "after
    // shutdown" proves the order of the two, not just that both happened.
    EXPECT_EQ(order, std::vector<std::string>({"hook", "engine", "after shutdown"}));
    ASSERT_TRUE(engine);
    const std::vector<std::string> calls = engine->calls();
    ASSERT_GE(calls.size(), 2u);
    // The scans go while the engine still works: their deletion is the last call but one, the
    // shutdown the last. The size check above keeps the index from wrapping below zero.
    EXPECT_EQ(calls[calls.size() - 2], "deleteAllScans");
    EXPECT_EQ(calls.back(), "shutdown");
    // The program keeps its window; this test's copy goes out of the way.
    app->mainWindow->hide();
    engine->setReportQueued(false);
}

// What a copy cannot do (one the installer helper does not serve) is said
// over the window at the first start only; a different text is said again.
TEST_F(StartUpTest, TheStartNoticeIsSaidOnce)
{
    agreeLicence();
    AppController::engineFactory = [&](const VH::EngineParams& params, orvane::u8string&) {
        // A new engine for each run, as every quit shuts its engine down.
        auto engine = std::make_shared<ScriptedEngine>();
        engine->setCallbacks(params.callbacks);
        return std::static_pointer_cast<VH::Engine>(engine);
    };
    // Runs the program once and returns the notices seen over the window. The callback writes to a
    // local by reference, which holds because run() returns only after the callback has asked the
    // loop to exit.
    auto shown = [this] {
        QStringList out;
        QTimer::singleShot(0, [this, &out] {
            // Boxes are looked up as children of the window, which lives on from run to run. The
            // visibility check passes over one that an earlier run has already closed.
            for (auto* box : app->mainWindow->findChildren<QMessageBox*>())
                if (box->isVisible()) {
                    out << box->text();
                    box->done(0);
                }
            QCoreApplication::exit(0);
        });
        EXPECT_EQ(app->run(), 0);
        app->mainWindow->hide();
        return out;
    };
    // Four runs share one settings store, which is not cleared in between: a new text is shown,
    // the same text is not, a changed text is shown again, and an empty text shows nothing.
    AppController::startNotice = QStringLiteral("This copy cannot open every card.");
    EXPECT_EQ(shown(), QStringList({"This copy cannot open every card."}));
    EXPECT_EQ(shown(), QStringList());
    AppController::startNotice = QStringLiteral("This copy, moved, cannot open every card.");
    EXPECT_EQ(shown(), QStringList({"This copy, moved, cannot open every card."}));
    AppController::startNotice.clear();
    EXPECT_EQ(shown(), QStringList());
}

// A command that will not stop (a read stuck on a failing card) still uses
// its scan: the quit leaves the scans, the engine and the platform as they
// are instead of freeing them under it.
TEST_F(StartUpTest, QuitLeavesTheScansOfACommandThatWillNotStop)
{
    agreeLicence();
    bool platformStopped = false;
    AppController::afterEngineHook = [&] { platformStopped = true; };
    const auto savedWait = AppController::quitWait;
    // Shortened to 200 ms, since this test has to sit the wait out in full.
    AppController::quitWait = std::chrono::milliseconds(200);
    std::shared_ptr<ScriptedEngine> engine;
    AppController::engineFactory = [&](const VH::EngineParams& params, orvane::u8string&) {
        engine = std::make_shared<ScriptedEngine>();
        engine->setCallbacks(params.callbacks);
        return std::static_pointer_cast<VH::Engine>(engine);
    };
    QTimer::singleShot(0, [&] {
        // The engine turns busy just before the quit and stays so whatever it is told, as a
        // command stuck in a read would.
        engine->setState(VH::EngineState::Scanning);
        QCoreApplication::exit(0);
    });
    const int status = app->run();
    AppController::afterEngineHook = nullptr;
    AppController::quitWait = savedWait;
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(engine);
    // At least one, since the abort may be asked for again during the wait. The zero counts that
    // follow are the point: nothing is freed while the command may still use it.
    EXPECT_GE(engine->count("abort"), 1);
    EXPECT_EQ(engine->count("deleteAllScans"), 0);
    EXPECT_EQ(engine->count("shutdown"), 0);
    EXPECT_FALSE(platformStopped);
    app->mainWindow->hide();
    engine->setState(VH::EngineState::Idle);
    engine->setReportQueued(false);
}

// A platform whose teardown never ends (a thread held in a read of a card
// that stopped answering) does not hold the quit: at the deadline the
// process ends, with the event loop's status.
TEST_F(StartUpTest, AQuitThatDoesNotEndIsEndedAtItsDeadline)
{
    agreeLicence();
    // Shared with the deadline's thread, which may outlive this test.
    struct Ending {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<int> status;
    };
    auto ending = std::make_shared<Ending>();
    const auto savedDeadline = AppController::quitDeadline;
    AppController::quitDeadline = std::chrono::milliseconds(300);
    // With this hook set the process is not ended: the status is recorded and the test goes on.
    // The shared pointer is captured by value, so the record lives as long as the hook's last
    // copy.
    AppController::quitDeadlineHook = [ending](int status) {
        std::lock_guard<std::mutex> lock(ending->mutex);
        ending->status = status;
        ending->changed.notify_all();
    };
    AppController::afterEngineHook = [ending] {
        // Held until the deadline has acted, and never longer than a bound.
        std::unique_lock<std::mutex> lock(ending->mutex);
        // The predicate covers a deadline that acted before the wait began, whose notice would
        // otherwise be missed. The 20 s bound lies above the 10 s limit checked below, so a
        // deadline that never acts makes the test fail rather than hang.
        ending->changed.wait_for(lock, std::chrono::seconds(20), [&] { return ending->status.has_value(); });
    };
    std::shared_ptr<ScriptedEngine> engine;
    AppController::engineFactory = [&](const VH::EngineParams& params, orvane::u8string&) {
        engine = std::make_shared<ScriptedEngine>();
        engine->setCallbacks(params.callbacks);
        return std::static_pointer_cast<VH::Engine>(engine);
    };
    std::chrono::steady_clock::time_point quitAt;
    QTimer::singleShot(0, [&] {
        // Taken at the exit call, so the time measured is that of the quit alone, without the
        // start-up.
        quitAt = std::chrono::steady_clock::now();
        QCoreApplication::exit(3);
    });
    EXPECT_EQ(app->run(), 3);
    const auto took = std::chrono::steady_clock::now() - quitAt;
    AppController::afterEngineHook = nullptr;
    AppController::quitDeadlineHook = nullptr;
    AppController::quitDeadline = savedDeadline;
    {
        // Read under the lock because the status is written on the deadline's thread.
        std::lock_guard<std::mutex> lock(ending->mutex);
        ASSERT_TRUE(ending->status.has_value());
        EXPECT_EQ(*ending->status, 3);
    }
    EXPECT_LT(took, std::chrono::seconds(10));
    app->mainWindow->hide();
    engine->setReportQueued(false);
}

TEST_F(StartUpTest, LicenceDisagreeEndsAndAgreeIsRemembered)
{
    bool engineMade = false;
    AppController::engineFactory = [&](const VH::EngineParams&, orvane::u8string&) {
        engineMade = true;
        return std::shared_ptr<VH::Engine>();
    };
    // First run: a refusal ends the start with 1 before an engine is made, and leaves no trace in
    // the settings, so the next start asks again.
    answer("Disagree");
    EXPECT_EQ(app->run(), 1);
    EXPECT_FALSE(engineMade);
    EXPECT_FALSE(QSettings().contains("OVLicenseDialog_AcceptedVersion"));

    // Two dialogs come up in this run, the licence and then the engine failure, so both answers
    // are armed beforehand, in that order.
    answer("Agree");
    answer("Quit");
    EXPECT_EQ(app->run(), 1);  // the engine factory fails
    EXPECT_TRUE(engineMade);
    EXPECT_EQ(QSettings().value("OVLicenseDialog_AcceptedVersion").toString(), "2.0.5");
}

TEST_F(StartUpTest, TranslationFollowsThePreferredLanguages)
{
    // The smallest file a translator loads: the magic number only.
    const unsigned char magic[16] = {0x3c, 0xb8, 0x64, 0x18, 0xca, 0xef, 0x9c, 0x95,
                                     0xcd, 0x21, 0x1c, 0xbf, 0x60, 0xa1, 0xbd, 0xdd};
    // The .qm files in the folder, the preferred languages in order, and the code expected back,
    // empty for no translation.
    struct Case {
        QStringList files;
        QStringList languages;
        QString chosen;
    };
    // Row by row: "de-DE" finds no file, so "fr" is taken. "en-GB" comes before "de" and ends the
    // search with no translation although de.qm is there. "pt-BR" falls back to "pt". In the last
    // row nothing is found before "en" is reached.
    const Case cases[] = {
        {{"fr"}, {"de-DE", "fr", "en-US"}, "fr"},
        {{"de", "fr"}, {"en-GB", "de"}, ""},
        {{"pt"}, {"pt-BR"}, "pt"},
        // An underscore is tried whole; the translator's own search then
        // falls back from "pt_BR.qm" to "pt.qm".
        {{"pt"}, {"pt_BR"}, "pt_BR"},
        {{}, {"es", "it", "en"}, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.languages.join(",").toStdString());
        // Each case has its own folder, qm0 to qm4, so a file made for one row cannot be found by
        // a later one.
        const std::string folder = dir / ("qm" + std::to_string(n++));
        mkdir(folder.c_str(), 0700);
        for (const QString& code : c.files)
            std::ofstream(folder + "/" + code.toStdString() + ".qm", std::ios::binary)
                .write(reinterpret_cast<const char*>(magic), sizeof magic);
        QTranslator translator;
        EXPECT_EQ(chooseTranslation(translator, c.languages, QString::fromStdString(folder + "/")), c.chosen);
    }
}

}  // namespace
}  // namespace lutest
