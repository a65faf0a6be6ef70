// Lumiret: the application's entry point.
#include <QLocale>
#include <QSettings>
#include <QTranslator>

#include "app/app_controller.h"
#include "app/translation.h"
#include "os/crash_handler.h"

int main(int argc, char** argv)
{
    os::install_crash_handler("Lumiret 2");

    // A feed address left in the settings could redirect the update check.
    QSettings(QStringLiteral("Orvane Engineering, Inc."), QStringLiteral("Lumiret 2")).remove(QStringLiteral("SUFeedURL"));

    AppController app(argc, argv);

    // Started from the distribution disk: the self-installer may take over.
    if (AppController::selfInstallHook && AppController::selfInstallHook())
        return 0;

    QTranslator translator;
    app.language = chooseTranslation(translator, QLocale::system().uiLanguages());
    if (!app.language.isEmpty())
        QCoreApplication::installTranslator(&translator);

    return app.run();
}
