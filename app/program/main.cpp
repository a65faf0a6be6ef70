// Lumiret: the application's entry point.
#include <QLocale>
#include <QSettings>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "app/app_controller.h"
#include "app/self_install.h"
#include "app/translation.h"
#include "os/crash_handler.h"
#include "os/notification_center.h"
#include "platform/install/app_installer.h"
#include "platform/install/trusted_install_client.h"
#include "platform/media/disks_manager_linux.h"

namespace {

struct HeldMessage {
    QtMsgType type;
    QString category;
    QString text;
};
std::vector<HeldMessage>* g_heldMessages = nullptr;

// While the application object connects to its display. Qt ends the
// program with an abort when there is none, which would read as a crash
// (and leave a crash report): one line saying what is missing instead.
// Qt's own lines of that moment are held back, and passed on when the
// display opened.
void onStartupMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr,
                     "Lumiret: no display could be opened (DISPLAY is %s); start it in a desktop session, "
                     "or give it a virtual display: xvfb-run -a Lumiret\n",
                     display && *display ? display : "not set");
        std::fflush(stderr);
        _exit(1);
    }
    g_heldMessages->push_back({type, QString::fromLatin1(context.category ? context.category : ""), text});
}

}  // namespace

int main(int argc, char** argv)
{
    os::install_crash_handler("Lumiret 2");

    // A feed address left in the settings could redirect the update check.
    QSettings(QStringLiteral("Orvane Engineering, Inc."), QStringLiteral("Lumiret 2")).remove(QStringLiteral("SUFeedURL"));

    std::vector<HeldMessage> held;
    g_heldMessages = &held;
    QtMessageHandler previous = qInstallMessageHandler(onStartupMessage);
    AppController app(argc, argv);
    qInstallMessageHandler(previous);
    g_heldMessages = nullptr;
    for (const HeldMessage& m : held) {
        const QByteArray category = m.category.toLatin1();
        QMessageLogContext context(nullptr, 0, nullptr, category.isEmpty() ? nullptr : category.constData());
        qt_message_output(m.type, context, m.text);
    }
    AppController::selfInstallHook = [] { return installFromDistributionDisk(); };
    // The machine's disks and cards come from the media controller; the
    // engine asks for its disk list first thing.
    AppController::beforeEngineHook = [] { OV::installDisksManagerLinux(); };
    // At quit, after the engine: the disk-list bridge and the media
    // controller stop before anything they use is destroyed.
    AppController::afterEngineHook = [] { OV::shutdownDisksManagerLinux(); };
    // Privileged files go through the installer helper, unless the run is
    // headless ("--no-installer") or this copy lies where the helper cannot
    // serve it, which the user hears once.
    std::string notice;
    OV::installTrustedInstallHook(argc, argv, &notice);
    AppController::startNotice = QString::fromStdString(notice);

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
