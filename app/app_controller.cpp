#include "app/app_controller.h"

#include "app/platform_glue.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSocketNotifier>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/engine_callbacks.h"
#include "app/license_dialog.h"
#include "app/main_window.h"
#include "app/media_list.h"
#include "engine/service/vh_engine.h"
#include "lumiret_version.h"
#include "utility/fs.h"

namespace {

const char kAppName[] = "Lumiret 2";
const char kOrganisation[] = "Orvane Engineering, Inc.";
const char kOrganisationDomain[] = LUMIRET_ORGANIZATION_DOMAIN;

// The objects the application never frees (the card list keeps the engine
// alive until the process ends), kept reachable for the leak checker.
std::vector<QObject*>& keptObjects()
{
    static auto* kept = new std::vector<QObject*>();
    return *kept;
}

// The write end of the pair the quit signals are passed through: a signal
// handler may only write to a descriptor.
int g_quitSignalFd = -1;

void onQuitSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_quitSignalFd, &byte, 1);
    errno = saved;
}

int quitBox(const QString& text, const QString& informative = QString())
{
    QMessageBox box;
    box.setIcon(QMessageBox::Critical);
    box.setText(text);
    if (!informative.isEmpty())
        box.setInformativeText(informative);
    box.addButton(QCoreApplication::translate("AppController", "Quit"), QMessageBox::AcceptRole);
    box.exec();
    return 1;
}

// Each quit's deadline, and the end of the controller, take the next
// number: a deadline acts only when nothing came after it.
std::atomic<unsigned> g_quitGeneration{0};

}  // namespace

AppController::EngineFactory AppController::engineFactory = [](const VH::EngineParams& params,
                                                                 orvane::u8string& error) {
    return VH::VHEngine::create(params, error);
};

std::function<void()> AppController::beforeEngineHook;
std::function<void()> AppController::afterEngineHook;
std::function<bool()> AppController::selfInstallHook;
QString AppController::startNotice;
std::chrono::milliseconds AppController::quitWait{10000};
std::chrono::milliseconds AppController::quitDeadline{20000};
std::function<void(int)> AppController::quitDeadlineHook;

AppController::AppController(int& argc, char** argv) : QApplication(argc, argv)
{
    // File names are bytes: the dialogs must list and open every one.
    orvane::installByteKeepingLocaleCodec();
}

AppController::~AppController()
{
    engine.reset();
    ++g_quitGeneration;
}

void AppController::armQuitDeadline(int status)
{
    const unsigned generation = ++g_quitGeneration;
    const auto deadline = quitDeadline;
    auto hook = quitDeadlineHook;
    // Detached and holding nothing but copies: it may still sleep while the
    // process ends by the usual way.
    std::thread([generation, deadline, hook, status] {
        std::this_thread::sleep_for(deadline);
        if (g_quitGeneration.load() != generation)
            return;
        if (hook) {
            hook(status);
            return;
        }
        static const char line[] = "Lumiret: the quit did not end in time (a card that does not answer holds it); "
                                   "ending without it\n";
        (void)!::write(STDERR_FILENO, line, sizeof line - 1);
        ::_exit(status);
    }).detach();
}

QString AppController::licenseSettingsKey()
{
    return QStringLiteral("OVLicenseDialog_AcceptedVersion");
}

QString AppController::instanceLockPath()
{
    const orvane::u8string dir = orvane::user_temp_directory();
    if (dir.empty())
        return QString();
    return QString::fromUtf8(dir.c_str()) + QStringLiteral("Lumiret.lock");
}

int AppController::run()
{
    watchQuitSignals();
    setApplicationName(QString::fromLatin1(kAppName));
    setApplicationVersion(QStringLiteral(LUMIRET_VERSION));
    setOrganizationName(QString::fromLatin1(kOrganisation));
    setOrganizationDomain(QString::fromLatin1(kOrganisationDomain));

    // One copy per user: a lock in the user's private temporary folder,
    // held until run returns (the process ends right after).
    const QString lockPath = instanceLockPath();
    std::unique_ptr<QLockFile> lock;
    if (!lockPath.isEmpty()) {
        lock = std::make_unique<QLockFile>(lockPath);
        lock->setStaleLockTime(0);
        if (!lock->tryLock(0)) {
            return quitBox(tr("Only one copy of %1 can be open at once.").arg(applicationName()));
        }
    }

    // The licence agreement, once per version of its text.
    QSettings settings;
    if (settings.value(licenseSettingsKey()).toString() != QStringLiteral(LUMIRET_VERSION)) {
        QFile text(QStringLiteral(":OrvaneLicense.txt"));
        text.open(QIODevice::ReadOnly);
        OVLicenseDialog dialog(QString::fromUtf8(text.readAll()));
        if (dialog.exec() != QDialog::Accepted)
            return 1;
        settings.setValue(licenseSettingsKey(), QStringLiteral(LUMIRET_VERSION));
        settings.sync();
    }

    bridge = new YBEngineCallbacks();
    keptObjects().push_back(bridge);

    VH::EngineParams params;
    params.appName = kAppName;
    params.homeDirectory = QDir::toNativeSeparators(QDir::homePath()).toUtf8().toStdString();
    QFile strings(QStringLiteral(":%1.strings").arg(language));
    if (strings.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = strings.readAll();
        params.strings.append(bytes.constData(), static_cast<size_t>(bytes.size()));
    }
    params.callbacks = bridge;
    params.useHelper = true;
    params.useSystemDisks = true;
    params.skipStrings = false;
    params.helperName = "luhelper";
    params.installerLabel = "com.orvanelabs.LUInstaller";

    if (beforeEngineHook)
        beforeEngineHook();
    orvane::u8string error;
    engine = engineFactory(params, error);
    if (!engine) {
        return quitBox(tr("%1 has failed to initialize. Please contact %2 for support.")
                           .arg(applicationName(), QString::fromLatin1(kOrganisation)),
                       QString::fromUtf8(error.c_str()));
    }

    cardList = new MediaList(engine, bridge);
    keptObjects().push_back(cardList);
    mainWindow = new MainWindow(this, engine, language);
    keptObjects().push_back(mainWindow);
    mainWindow->show();
    if (!startNotice.isEmpty() && settings.value(QStringLiteral("StartNoticeShown")).toString() != startNotice) {
        settings.setValue(QStringLiteral("StartNoticeShown"), startNotice);
        settings.sync();
        auto* notice = new QMessageBox(QMessageBox::Information, applicationName(), startNotice, QMessageBox::Ok,
                                       mainWindow);
        notice->setAttribute(Qt::WA_DeleteOnClose);
        notice->open();
    }

    // A quit signal that came during the start-up ends the program before
    // the event loop would run.
    const int status = quitRequested_ ? 0 : exec();
    armQuitDeadline(status);
    stopEverything();
    return status;
}

void AppController::watchQuitSignals()
{
    if (g_quitSignalFd >= 0)
        return;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
        return;
    g_quitSignalFd = pair[0];
    auto* notifier = new QSocketNotifier(pair[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, fd = pair[1]] {
        char bytes[16];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
        if (engine)
            engine->log("Quit signal");
        quitRequested_ = true;
        // Every event loop ends, modal ones included.
        quit();
    });
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &action, nullptr);
}

void AppController::stopEverything()
{
    // A quit by signal can come while a command runs: it is cancelled, and
    // the scans are deleted only once nothing uses them any more.
    if (engine->state() != VH::EngineState::Idle) {
        engine->log("Quit while busy: cancelling");
        const auto limit = std::chrono::steady_clock::now() + quitWait;
        while (engine->state() != VH::EngineState::Idle && std::chrono::steady_clock::now() < limit) {
            engine->abort();
            QThread::msleep(10);
        }
    }
    if (engine->state() != VH::EngineState::Idle) {
        // A read stuck on a failing card: the command still uses its scan,
        // and the engine's shutdown would wait for it without end. The
        // program leaves both as they are; the scans' folders stay for the
        // next start, and the device helper ends with its connection.
        engine->log("Quit while busy: the command did not end; leaving the scans");
        return;
    }
    engine->deleteAllScans();
    // The card list and the window keep their engine references for the
    // rest of the process, so the engine is stopped here: its thread ends
    // and so does the device helper it started.
    engine->shutdown();
    if (afterEngineHook)
        afterEngineHook();
}
