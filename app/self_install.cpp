#include "app/self_install.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <optional>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/install/app_installer.h"
#include "platform/install/trash.h"
#include "platform/media/media.h"

bool installFromDistributionDisk(const std::string& mountinfo)
{
    const std::string volume = OV::volumeOfPath(OV::Bundle::mainBundle()->bundlePath(), mountinfo);
    if (!OV::Media::isOrvaneAppDistributionDiskAtMountedURL(volume))
        return false;

    OV::AppInstaller installer;
    installer.setSilentInstall(true);
    installer.setAlertHandler(showInstallerAlert);
    // The installer asks the application to end once the copy's start is
    // arranged, and after its copy-error alert. main ends by the answer
    // alone: after a refusal the program keeps running from the disk. No
    // quit() here: before the event loop it would make every dialog of the
    // start (the licence, for one) return at once.
    installer.setTerminateHandler([] {});
    return installer.installWithUpgradePath(std::nullopt);
}

int showInstallerAlert(const OV::AppInstallerAlert& alert)
{
    QMessageBox box;
    box.setIcon(alert.critical ? QMessageBox::Critical : QMessageBox::Warning);
    box.setText(QString::fromStdString(alert.title));
    box.setInformativeText(QString::fromStdString(alert.text));
    std::vector<QAbstractButton*> buttons;
    for (const auto& text : alert.buttons)
        buttons.push_back(box.addButton(QString::fromStdString(text),
                                        buttons.empty() ? QMessageBox::AcceptRole : QMessageBox::ActionRole));
    box.exec();
    for (size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i])
            return static_cast<int>(i);
    return -1;
}
