#pragma once
// AppController: the application object. run() is the start-up after main
// has chosen the translation: identity, one copy per user, the licence
// agreement, the engine, the card list, the main window and the event loop.

#include <QApplication>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "engine/service/engine.h"
#include "utility/u8string.h"

class MainWindow;
class MediaList;
class QEngineCallbacks;

class AppController : public QApplication {
    Q_OBJECT

public:
    AppController(int& argc, char** argv);
    ~AppController() override;

    // The rest of the start-up; the exit status of the program.
    int run();

    std::shared_ptr<VH::Engine> engine;
    QEngineCallbacks* bridge = nullptr;
    MediaList* cardList = nullptr;
    MainWindow* mainWindow = nullptr;
    QString language;

    // Makes the engine; VHEngine::create unless replaced (tests give a
    // scripted engine).
    using EngineFactory = std::function<std::shared_ptr<VH::Engine>(const VH::EngineParams&, orvane::u8string&)>;
    static EngineFactory engineFactory;
    // Runs right before the engine is made, on the GUI thread; the place
    // where the platform's disk-list source is installed. Empty by default.
    static std::function<void()> beforeEngineHook;
    // Runs at quit once the engine has stopped, on the GUI thread, before
    // the one-copy lock is released: the place where the platform's
    // disk-list source is taken down. Empty by default.
    static std::function<void()> afterEngineHook;
    // Asked by main before anything else starts: true when the program runs
    // from its distribution disk and the installer has taken over (the
    // process then ends with 0). Empty by default: always run.
    static std::function<bool()> selfInstallHook;
    // How long a quit waits for a running command to end (10 s).
    static std::chrono::milliseconds quitWait;
    // How long the whole way out may take once the event loop has ended
    // (20 s): past it the process ends without waiting any longer for the
    // engine or the platform, whose threads a card that stopped answering
    // can hold in a read nothing inside the process can end.
    static std::chrono::milliseconds quitDeadline;
    // Runs on the deadline's own thread in place of ending the process, with
    // the status it would end with. Empty by default: the process ends.
    static std::function<void(int)> quitDeadlineHook;

    // Said once over the main window at the first start that has it (a new
    // text, a copy moved elsewhere, says it again): what this copy of the
    // program cannot do. Empty by default: nothing to say.
    static QString startNotice;

    // The licence text's version the user has agreed to ("2.0.5").
    static QString licenseSettingsKey();
    // The file whose lock keeps a second copy of the program from starting.
    static QString instanceLockPath();

private:
    // SIGTERM, SIGINT and SIGHUP end the event loop, so that the program
    // takes the same way out as a quit from the window.
    void watchQuitSignals();
    // After the event loop: ends the running command, then the engine
    // (and with it the device helper), then the platform. A command that
    // does not end within quitWait keeps its scans, its engine and the
    // platform: the process leaves them as they are.
    void stopEverything();
    // Ends the process with status once quitDeadline has passed, unless the
    // AppController is gone by then.
    static void armQuitDeadline(int status);

    bool quitRequested_ = false;
};
