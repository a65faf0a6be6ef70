#include "app/app_controller.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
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

}  // namespace

AppController::EngineFactory AppController::engineFactory = [](const VH::EngineParams& params,
                                                                 orvane::u8string& error) {
    return VH::VHEngine::create(params, error);
};

std::function<void()> AppController::beforeEngineHook;
std::function<bool()> AppController::selfInstallHook;

AppController::AppController(int& argc, char** argv) : QApplication(argc, argv) {}

AppController::~AppController()
{
    engine.reset();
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

    const int status = exec();
    engine->deleteAllScans();
    return status;
}
