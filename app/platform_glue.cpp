/*
 * Connects the program to the desktop: icons from the theme or the built-in resources,
 * notifications over D-Bus, and a locale codec that carries file names with broken UTF-8 through
 * QString and back unchanged. The icon functions build on each other: a disk handle or file type
 * is turned into a name, themeIcon finds the icon and renderIcon draws it. A null icon or pixmap
 * means "not found" throughout, and callers use that to try their next choice.
 */
#include "app/platform_glue.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QFile>
#include <QIcon>
#include <QMimeDatabase>
#include <QTextCodec>
#include <QVariantMap>
#include <algorithm>
#include <cmath>

#include "app/app_resources.h"
#include "utility/icon_handle.h"

namespace orvane {

namespace {

// Size 0 stands for the icon's own size: the last one it lists or, if it lists none, what it
// offers within 256 pixels.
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

// UTF-8 whose undecodable bytes become U+DC00 + byte and back. A sequence
// cut at the end of a chunk waits in the state for the next chunk, unless
// the state asks to ignore a byte-order mark: Qt checks each name of a
// folder listing whole that way, and a name ending in a stray lead byte
// (Latin-1 "été") must not look unfinished, or the listing leaves it out.
class ByteKeepingUtf8 : public QTextCodec {
public:
    // Its own name and number: asking for "UTF-8" still finds Qt's own.
    QByteArray name() const override { return "x-lumiret-utf-8-bytes"; }
    QList<QByteArray> aliases() const override { return {}; }
    // Registered character sets have positive numbers, so looking one up by number does not find
    // this codec.
    int mibEnum() const override { return -4200; }

protected:
    QString convertToUnicode(const char* in, int length, ConverterState* state) const override
    {
        QByteArray bytes;
        // Puts the bytes kept from the last chunk in front of this one. If C3 ended that chunk and
        // A9 starts this one, they join into "é".
        if (state && state->remainingChars > 0) {
            for (int k = 0; k < state->remainingChars && k < 3; ++k)
                bytes.append(static_cast<char>(state->state_data[k]));
            state->remainingChars = 0;
        }
        bytes.append(in, length);
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
        const int n = bytes.size();
        QString out;
        out.reserve(n);
        int i = 0;
        while (i < n) {
            const unsigned char c = p[i];
            if (c < 0x80) {
                out.append(QChar(c));
                ++i;
                continue;
            }
            int more = 0;
            char32_t cp = 0;
            // The lead byte sets how many bytes follow and gives the top bits. C0, C1, F5 and
            // above, and stray continuation bytes match no range, leave more at 0 and are escaped
            // below.
            if (c >= 0xC2 && c <= 0xDF) {
                more = 1;
                cp = c & 0x1F;
            } else if (c >= 0xE0 && c <= 0xEF) {
                more = 2;
                cp = c & 0x0F;
            } else if (c >= 0xF0 && c <= 0xF4) {
                more = 3;
                cp = c & 0x07;
            }
            bool ok = more > 0;
            bool cut = false;
            for (int k = 1; ok && k <= more; ++k) {
                if (i + k >= n) {
                    cut = true;
                    ok = false;
                } else if ((p[i + k] & 0xC0) != 0x80) {
                    ok = false;
                } else {
                    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to
                    // 0x20AC, the euro sign.
                    cp = (cp << 6) | (p[i + k] & 0x3F);
                }
            }
            // Refuses overlong forms, surrogates and values past U+10FFFF. Surrogates matter for
            // the way back: ED B2 80 would decode to U+DC80, the escape for the single byte 80,
            // and three bytes would return as one.
            if (ok && ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                       (more == 3 && (cp < 0x10000 || cp > 0x10FFFF))))
                ok = false;
            // At most three bytes can be waiting, which is what state_data holds. Without a state,
            // or with the flag set, a cut sequence falls through and is escaped.
            if (cut && state && !(state->flags & QTextCodec::IgnoreHeader) && n - i <= 3) {
                for (int k = 0; i + k < n; ++k)
                    state->state_data[k] = p[i + k];
                state->remainingChars = n - i;
                break;
            }
            if (!ok) {
                // Only the first byte is escaped and reading resumes right after it, so good text
                // behind a bad byte survives: C3 41 becomes U+DCC3 and "A".
                out.append(QChar(static_cast<ushort>(0xDC00 + c)));
                ++i;
                continue;
            }
            const uint code = static_cast<uint>(cp);
            out.append(QString::fromUcs4(&code, 1));
            i += more + 1;
        }
        return out;
    }

    QByteArray convertFromUnicode(const QChar* in, int length, ConverterState*) const override
    {
        QByteArray out;
        int start = 0;
        // Encodes the ordinary text gathered since start in one go; the caller moves start on.
        auto flush = [&](int end) {
            if (end > start)
                out.append(QString::fromRawData(in + start, end - start).toUtf8());
        };
        for (int i = 0; i < length; ++i) {
            const ushort u = in[i].unicode();
            // A low surrogate after a high one is half of a real character, not an escape: U+1F480
            // is stored as D83D DC80 and must come out as four bytes. Standing alone, U+DCE9 gives
            // back the byte E9.
            const bool escaped = u >= 0xDC80 && u <= 0xDCFF && (i == 0 || !QChar::isHighSurrogate(in[i - 1].unicode()));
            if (escaped) {
                flush(i);
                out.append(static_cast<char>(u - 0xDC00));
                start = i + 1;
            }
        }
        flush(length);
        return out;
    }
};

}  // namespace

// Must run before file names are read through the locale codec. The codec is made once with new
// and left to Qt, which owns codecs.
void installByteKeepingLocaleCodec()
{
    static ByteKeepingUtf8* codec = new ByteKeepingUtf8;
    QTextCodec::setCodecForLocale(codec);
}

QIcon themeIcon(const QString& name)
{
    if (name.isEmpty())
        return QIcon();
    QIcon icon = QIcon::fromTheme(name);
    if (!icon.isNull())
        return icon;
    initAppResources();
    // The existence check is needed because a QIcon made from a missing file is not null, and
    // callers test for null to go on to their next choice.
    const QString own = QStringLiteral(":/media/%1.png").arg(name);
    return QFile::exists(own) ? QIcon(own) : QIcon();
}

QPixmap fileTypeIcon(const QString& type, int n)
{
    // A quoted name is a type code, which has no MIME type to look up.
    if (type.isEmpty() || type.startsWith(QLatin1Char('\'')))
        return QPixmap();
    QMimeDatabase db;
    // A name with a slash is a MIME type, anything else a suffix: "jpg" is matched as "file.jpg"
    // by extension alone, so no such file need exist.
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
    // The handle must point to an IconHandle, as the cast cannot check it.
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
    // The order and types are fixed by the Notify call. The 0u asks for a new notification and
    // must be unsigned, and -1 leaves the display time to the server.
    call << QCoreApplication::applicationName() << 0u << QString() << title << subtitle << QStringList()
         << QVariantMap() << -1;
    // Does not wait for an answer, so a missing notification service does not hold up the program.
    bus.send(call);
}

QRect fitCentered(const QRect& image, const QRect& frame)
{
    int w = image.width();
    int h = image.height();
    const int W = frame.width();
    const int H = frame.height();
    // Shrinks an image at least as large as the frame both ways by the stronger ratio, keeping its
    // shape. 400x300 in 100x100 has ratios 4 and 3, becomes 100x75 and sits 12 pixels down.
    // Rounding up keeps a very thin side from vanishing.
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
    // Created at the first call; the static pointer then keeps it alive until the program ends.
    static std::shared_ptr<Updater> shared = std::make_shared<Updater>();
    return shared;
}
