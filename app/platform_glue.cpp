#include "app/platform_glue.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QFile>
#include <QIcon>
#include <QMimeDatabase>
#include <QVariantMap>
#include <algorithm>
#include <cmath>

#include "app/app_resources.h"
#include "utility/icon_handle.h"

namespace orvane {

namespace {

QPixmap renderIcon(const QIcon& icon, int n)
{
    if (icon.isNull())
        return QPixmap();
    QSize size(n, n);
    if (n == 0) {
        QList<QSize> sizes = icon.availableSizes();
        size = sizes.isEmpty() ? icon.actualSize(QSize(256, 256)) : sizes.last();
    }
    return icon.pixmap(size);
}

}  // namespace

QIcon themeIcon(const QString& name)
{
    if (name.isEmpty())
        return QIcon();
    QIcon icon = QIcon::fromTheme(name);
    if (!icon.isNull())
        return icon;
    initAppResources();
    const QString own = QStringLiteral(":/media/%1.png").arg(name);
    return QFile::exists(own) ? QIcon(own) : QIcon();
}

QPixmap fileTypeIcon(const QString& type, int n)
{
    if (type.isEmpty() || type.startsWith(QLatin1Char('\'')))
        return QPixmap();
    QMimeDatabase db;
    QMimeType mime = type.contains(QLatin1Char('/'))
                         ? db.mimeTypeForName(type)
                         : db.mimeTypeForFile(QStringLiteral("file.") + type, QMimeDatabase::MatchExtension);
    if (!mime.isValid())
        return QPixmap();
    QIcon icon = themeIcon(mime.iconName());
    if (icon.isNull())
        icon = themeIcon(mime.genericIconName());
    return renderIcon(icon, n);
}

QPixmap diskIconPixmap(const void* handle, int n)
{
    if (!handle)
        return QPixmap();
    const std::string& name = static_cast<const IconHandle*>(handle)->themeName();
    if (name.empty())
        return QPixmap();
    return renderIcon(themeIcon(QString::fromStdString(name)), n);
}

void postUserNotification(const QString& title, const QString& subtitle)
{
    postUserNotification(title, subtitle, QDBusConnection::sessionBus());
}

void postUserNotification(const QString& title, const QString& subtitle, QDBusConnection bus)
{
    if (!bus.isConnected())
        return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                       QStringLiteral("/org/freedesktop/Notifications"),
                                       QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    call << QCoreApplication::applicationName() << 0u << QString() << title << subtitle << QStringList()
         << QVariantMap() << -1;
    bus.send(call);
}

QRect fitCentered(const QRect& image, const QRect& frame)
{
    int w = image.width();
    int h = image.height();
    const int W = frame.width();
    const int H = frame.height();
    if (!(w <= W && h <= H) && !(w == W && h == H) && w >= W && h >= H) {
        double rw = static_cast<double>(w) / W;
        double rh = static_cast<double>(h) / H;
        double s = 1.0 / std::max(rh, rw);
        w = static_cast<int>(std::ceil(w * s));
        h = static_cast<int>(std::ceil(h * s));
    }
    return QRect(frame.x() + (W - w) / 2, frame.y() + (H - h) / 2, w, h);
}

}  // namespace orvane

std::shared_ptr<Updater> Updater::sharedUpdater()
{
    static std::shared_ptr<Updater> shared = std::make_shared<Updater>();
    return shared;
}
