#pragma once
// Small functions joining the user interface to the desktop: icons by file
// type and from a disk's icon handle, user notifications, where an image is
// drawn inside a frame; and the holder of the software-update object.

#include <QDBusConnection>
#include <QIcon>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <memory>

namespace orvane {

// The icon the desktop's theme has under name; where the theme has none (a
// bare X server's theme has no media or disk-image icons), the
// application's own picture of that name; null when neither exists.
QIcon themeIcon(const QString& name);

// The icon of a file type (an extension such as "jpg" or a MIME type name
// such as "image/jpeg") from the desktop's icon theme at n x n pixels (n = 0:
// the icon's own size); null when the theme has none. A quoted
// four-character type code ("'JPEG'") has no counterpart here and gives a
// null pixmap.
QPixmap fileTypeIcon(const QString& type, int n);

// The picture behind a disk's icon handle (an IconHandle naming an icon of
// the desktop's theme) at n x n pixels; null without a handle or an icon.
QPixmap diskIconPixmap(const void* handle, int n);

// Makes the locale's text codec UTF-8 that keeps every byte: a file name
// that is not UTF-8 (Latin-1, as older systems write names) decodes its
// stray bytes to the lone surrogates U+DC80-U+DCFF and encodes back to the
// same bytes, so the file dialogs list it and open it by its own name.
// Valid UTF-8 reads and writes as before. Idempotent.
void installByteKeepingLocaleCodec();

// Posts a desktop notification on the session bus without waiting for the
// answer; nothing happens without a bus.
void postUserNotification(const QString& title, const QString& subtitle);
void postUserNotification(const QString& title, const QString& subtitle, QDBusConnection bus);

// Where to draw an image inside a frame: centred; an image at least as
// large as the frame both ways is first reduced, keeping its proportions;
// one larger in one direction only keeps its size and overlaps the frame
// equally on both sides.
QRect fitCentered(const QRect& image, const QRect& frame);

}  // namespace orvane

namespace OV = orvane;

// The software-update object. This system ships through the distribution's
// packages, so the checks never find an update and never use the network.
class Updater {
public:
    static std::shared_ptr<Updater> sharedUpdater();
    void checkForUpdatesInBackground() {}
    void checkForUpdates() {}
};

// Keeps the shared updater alive for the main window.
class QSUUpdater {
public:
    QSUUpdater() : updater(Updater::sharedUpdater()) {}
    virtual ~QSUUpdater() = default;

    std::shared_ptr<Updater> updater;
};
