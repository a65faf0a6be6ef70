// Lumiret: the application's entry point.
#include <QLocale>
#include <QSettings>
#include <QTranslator>

#include "app/app_controller.h"
#include "app/self_install.h"
#include "app/translation.h"
#include "os/crash_handler.h"
#include "os/notification_center.h"
#include "platform/install/app_installer.h"
#include "platform/install/trusted_install_client.h"
#include "platform/media/disks_manager_linux.h"

int main(int argc, char** argv)
{
    os::install_crash_handler("Lumiret 2");

    // A feed address left in the settings could redirect the update check.
    QSettings(QStringLiteral("Orvane Engineering, Inc."), QStringLiteral("Lumiret 2")).remove(QStringLiteral("SUFeedURL"));

    AppController app(argc, argv);
    AppController::selfInstallHook = [] { return installFromDistributionDisk(); };
    // The machine's disks and cards come from the media controller; the
    // engine asks for its disk list first thing.
    AppController::beforeEngineHook = [] { OV::installDisksManagerLinux(); };
    // At quit, after the engine: the disk-list bridge and the media
    // controller stop before anything they use is destroyed.
    AppController::afterEngineHook = [] { OV::shutdownDisksManagerLinux(); };
    // Privileged files go through the installer helper, unless the run is
    // headless ("--no-installer").
    OV::installTrustedInstallHook(argc, argv);

    // Started from the distribution disk: the self-installer may take over.
    if (AppController::selfInstallHook && AppController::selfInstallHook())
        return 0;

    // The launch is under way: what waits for it runs now, such as the
    // clean-up of the distribution disk an installed copy was started from.
    os::NotificationCenter::default_center().post(OV::kApplicationWillFinishLaunchingNotification);

    QTranslator translator;
    app.language = chooseTranslation(translator, QLocale::system().uiLanguages());
    if (!app.language.isEmpty())
        QCoreApplication::installTranslator(&translator);

    return app.run();
}
