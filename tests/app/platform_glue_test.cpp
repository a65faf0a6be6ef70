// Frame placement, frames, size texts, file-type icons and notifications.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>
#include <algorithm>
#include <QImage>
#include <QPainter>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include "app/platform_glue.h"
#include "app/small_widgets.h"
#include "dbus_fixture.h"
#include "icon_theme.h"
#include "test_support.h"
#include "utility/number_formatter.h"

// In these cases a picture is reduced only when both its sides exceed the frame. One that sticks
// out a single way keeps its size and is centred, so its origin may be negative.
TEST(PlatformGlue, FitCentered)
{
    const QRect frame(10, 20, 200, 200);
    // For 400 x 300 the smaller factor, 200/400, wins over 200/300, giving 200 x 150 at y = 20 +
    // (200 - 150) / 2 = 45. For 400 x 100 nothing is scaled and x = 10 + (200 - 400) / 2 = -90.
    struct {
        QSize image;
        QRect expected;
    } cases[] = {
        {{400, 300}, {10, 45, 200, 150}},   // reduced, proportions kept
        {{100, 50}, {60, 95, 100, 50}},     // fits: centred
        {{400, 100}, {-90, 70, 400, 100}},  // larger one way only: overlaps
        {{200, 200}, {10, 20, 200, 200}},
        {{300, 201}, {10, 53, 200, 134}},   // sides rounded up
    };
    for (const auto& c : cases)
        EXPECT_EQ(OV::fitCentered(QRect(QPoint(0, 0), c.image), frame), c.expected)
            << c.image.width() << "x" << c.image.height();
}

TEST(SmallWidgets, SizeTextAndFrame)
{
    // A negative count comes back as the bare number; from 0 up the text must equal what
    // NumberFormatter gives.
    EXPECT_EQ(sizeText(-1), "-1");
    orvane::NumberFormatter f;
    EXPECT_EQ(sizeText(0), QString::fromStdString(f.byteCountString(0, 0, 1)));
    EXPECT_EQ(sizeText(1), QString::fromStdString(f.byteCountString(1, 0, 1)));
    EXPECT_EQ(sizeText(1024), QString::fromStdString(f.byteCountString(1024, 0, 1)));

    QImage image(100, 50, QImage::Format_ARGB32);
    // A new QImage has undefined pixels; without this the checks for unpainted places could read
    // garbage.
    image.fill(Qt::transparent);
    {
        // The painter ends in its destructor, so this block must close before pixels are read.
        QPainter painter(&image);
        drawFrame(painter, QRect(QPoint(0, 0), QPoint(99, 49)), Qt::red);
    }
    auto red = [&](int x, int y) { return image.pixelColor(x, y) == QColor(Qt::red); };
    EXPECT_TRUE(red(1, 25) && red(98, 25) && red(50, 1) && red(50, 48));  // the outline of (1,1)-(98,48)
    EXPECT_TRUE(red(1, 1) && red(98, 48));                              // mitred corners
    EXPECT_FALSE(red(50, 25));                                          // no fill
    EXPECT_FALSE(red(5, 25) || red(94, 25) || red(50, 5));              // 2 pixels wide
}

TEST(PlatformGlue, FileTypeIcons)
{
    apptest::TestIconTheme theme;
    QPixmap png = OV::fileTypeIcon("png", 16);
    ASSERT_EQ(png.size(), QSize(16, 16));
    EXPECT_EQ(png.toImage().pixelColor(8, 8), apptest::TestIconTheme::colorOf("image-png"));
    EXPECT_EQ(OV::fileTypeIcon("image/png", 32).size(), QSize(32, 32));
    // No icon of its own: the type's generic icon.
    EXPECT_EQ(OV::fileTypeIcon("image/x-portable-bitmap", 16).toImage().pixelColor(8, 8),
              apptest::TestIconTheme::colorOf("image-x-generic"));
    // Size 0 still gives a picture, while a quoted name, an empty type or no disk gives a null
    // pixmap.
    EXPECT_FALSE(OV::fileTypeIcon("png", 0).isNull());
    EXPECT_TRUE(OV::fileTypeIcon("'JPEG'", 16).isNull());
    EXPECT_TRUE(OV::fileTypeIcon("", 16).isNull());
    EXPECT_TRUE(OV::diskIconPixmap(nullptr, 16).isNull());
}

namespace {

// Stands in for the desktop's notification service.
class NotificationService : public QObject {
    Q_OBJECT
public:
    QStringList received;

public slots:
    // QtDBus matches a call to a slot by argument types, so the unnamed parameters must stay,
    // though only application, title and body are recorded.
    uint Notify(const QString& app, uint, const QString&, const QString& title, const QString& body,
                const QStringList&, const QVariantMap&, int)
    {
        received << app + "|" + title + "|" + body;
        return 1;
    }
};

}  // namespace

// Service and sender share one process but use two connections to a bus started for this test, so
// the real desktop gets no message.
TEST(PlatformGlue, NotificationsGoToTheSessionBusAndAreDroppedWithoutOne)
{
    lutest::DbusDaemon daemon;
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    QString address = QString::fromStdString(daemon.address());
    QDBusConnection server = QDBusConnection::connectToBus(address, "lutest-notify-server");
    QDBusConnection client = QDBusConnection::connectToBus(address, "lutest-notify-client");
    ASSERT_TRUE(server.isConnected() && client.isConnected());
    NotificationService service;
    ASSERT_TRUE(server.registerService("org.freedesktop.Notifications"));
    ASSERT_TRUE(server.registerObject("/org/freedesktop/Notifications", "org.freedesktop.Notifications", &service,
                                      QDBusConnection::ExportAllSlots));

    OV::postUserNotification("Scan Completed", "CARD", client);
    // The slot is run by this thread's event loop, so the wait has to spin it; a plain sleep would
    // never deliver the call.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !service.received.isEmpty(); }, 5000));
    EXPECT_EQ(service.received, QStringList({"Lumiret 2|Scan Completed|CARD"}));

    // A connection name that was never opened gives an unconnected QDBusConnection, and the call
    // has to return quietly.
    OV::postUserNotification("nobody", "listens", QDBusConnection("lutest-not-connected"));
    QDBusConnection::disconnectFromBus("lutest-notify-client");
    QDBusConnection::disconnectFromBus("lutest-notify-server");
}

#include "platform_glue_test.moc"

// File names are bytes: with the application's locale codec every name in a
// folder is listed and opens by its own bytes, those in Latin-1 too, and
// decoding in chunks keeps a character cut between them.
TEST(PlatformGlue, EveryFileNameIsListedAndOpensByItsBytes)
{
    orvane::installByteKeepingLocaleCodec();
    lutest::TempDir dir;
    // The names mix composed and decomposed accents, stray Latin-1 bytes, a lead byte with a wrong
    // follower, a four-byte character and a sequence cut off at the end.
    const std::vector<std::string> names = {"plain.img", "caf\xC3\xA9.img", "cafe\xCC\x81.img", "caf\xE9.img",
                                            "bad\xC3\x28.img", "\xF0\x9F\x93\xB7.img", "Fotos-\xE9t\xE9",
                                            "cut\xC3"};
    // Each file holds its own name, so reading it back proves that the file opened is the one
    // listed and not a near twin.
    for (const std::string& name : names)
        lutest::write_file(dir / name, name);
    const QFileInfoList listed = QDir(QString::fromStdString(dir.path())).entryInfoList(QDir::Files, QDir::Name);
    std::vector<std::string> seen;
    for (const QFileInfo& info : listed) {
        seen.push_back(QFile::encodeName(info.fileName()).toStdString());
        QFile file(info.absoluteFilePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << seen.back();
        EXPECT_EQ(file.readAll().toStdString(), seen.back());
    }
    std::vector<std::string> want = names;
    // The listing is ordered by decoded text, so both lists are sorted by bytes before they are
    // compared.
    std::sort(want.begin(), want.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, want);
    // Valid text reads as text; stray bytes stay themselves.
    EXPECT_EQ(QFile::decodeName("caf\xC3\xA9"), QString::fromUtf8("caf\xC3\xA9"));

    QTextCodec* codec = QTextCodec::codecForLocale();
    QTextCodec::ConverterState state;
    const QByteArray bytes("a\xC3\xA9\xF0\x9F\x93\xB7z");
    QString text;
    // Eight bytes go in one at a time. The state carries an unfinished character from call to
    // call, over two calls for the accented letter and four for the next character.
    for (int i = 0; i < bytes.size(); ++i)
        text += codec->toUnicode(bytes.constData() + i, 1, &state);
    EXPECT_EQ(text, QString::fromUtf8(bytes));
}
