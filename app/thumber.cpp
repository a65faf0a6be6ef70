/*
 * Makes thumbnails in the global thread pool and hands them back by a signal on the Thumber's own
 * thread. processFile starts a job with a copy of the box size; decode prefers the thumbnail
 * embedded in the EXIF data, falls back to the picture itself, and deletes the file afterwards, so
 * callers must pass a file they can lose. The Flight shared with the jobs lets the destructor stop
 * deliveries and wait for the jobs to end.
 */
#include "app/thumber.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <QMimeDatabase>
#include <QThreadPool>
#include <QtDebug>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/exif_reader.h"
#include "platform/foundation/backtrace.h"
#include "utility/console_log.h"

namespace {

// What a decode job shares with its Thumber: whether the Thumber still
// wants results and how many jobs have not finished.
struct Flight {
    // Guards alive and running; idle is signalled at the end of a job.
    std::mutex mutex;
    std::condition_variable idle;
    bool alive = true;
    int running = 0;
};

void logException(unsigned site, const std::exception& e)
{
    orvane::log::print(1, "%s", orvane::exceptionLogLine(site, e));
}

struct Decoded {
    QImage image;
    ImageInfo info;
};

// The largest size of size's proportions within the box (never below 1 x 1).
QSize fittedSize(const QSize& size, int boxWidth, int boxHeight)
{
    const int w = size.width();
    const int h = size.height();
    // The tighter direction decides: 3000 x 4000 in 180 x 135 gives ratios 16.7 and 29.6, so the
    // result is 101 x 135. A very flat 10000 x 10 would round to height 0, which expandedTo lifts
    // to 1.
    double f = 1.0 / std::max(static_cast<double>(w) / boxWidth, static_cast<double>(h) / boxHeight);
    return QSize(static_cast<int>(std::lround(w * f)), static_cast<int>(std::lround(h * f))).expandedTo(QSize(1, 1));
}

Decoded decode(const QString& path, int boxWidth, int boxHeight)
{
    Decoded out;
    {
        QImageReader reader(path);
        // Asks for the size without decoding the picture. It is the size as stored, before any
        // turning, and stays in info even when the image comes from the embedded thumbnail.
        QSize stored = reader.size();
        if (stored.isValid()) {
            out.info.width = stored.width();
            out.info.height = stored.height();
        }
    }
    ExifData exif = readExif(path);
    if (!exif.dateTimeOriginal.isEmpty())
        out.info.date = Thumber::parseExifDate(exif.dateTimeOriginal);
    if (!exif.thumbnail.isEmpty()) {
        QImage thumb = QImage::fromData(exif.thumbnail);
        // An embedded thumbnail that does not decode leaves out.image null, which leads to the
        // full picture below.
        if (!thumb.isNull())
            out.image = orientImage(thumb, exif.orientation);
    }
    if (out.image.isNull()) {
        QImageReader reader(path);
        reader.setAutoTransform(true);
        // Decoded straight at the size it is shown: the JPEG decoder then
        // skips most of the work, where a full decode of a camera picture
        // followed by a reduction costs many times more. The size is the
        // one the reduction below would give, set before the picture is
        // turned upright, so the result is the same either way.
        QSize shown = reader.size();
        // The scaled size applies to the stored picture, the box to the upright one. Stored 4000 x
        // 3000 with a quarter turn is shown as 3000 x 4000, fitted to 101 x 135, and requested
        // from the reader as 135 x 101.
        const bool turned = (reader.transformation() & QImageIOHandler::TransformationRotate90) != 0;
        if (turned)
            shown.transpose();
        if (shown.isValid() && boxWidth > 0 && boxHeight > 0 &&
            (shown.width() > boxWidth || shown.height() > boxHeight)) {
            QSize scaled = fittedSize(shown, boxWidth, boxHeight);
            if (turned)
                scaled.transpose();
            reader.setScaledSize(scaled);
        }
        out.image = reader.read();
    }
    QFile::remove(path);
    const QSize size = out.image.size();
    // Still needed for embedded thumbnails larger than the box and for pictures whose reader could
    // not tell the size beforehand. Smaller images are not enlarged.
    if (!out.image.isNull() && (size.width() > boxWidth || size.height() > boxHeight) && boxWidth > 0 &&
        boxHeight > 0)
        out.image =
            out.image.scaled(fittedSize(size, boxWidth, boxHeight), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return out;
}

}  // namespace

struct Thumber::Private {
    Thumber* q;
    // The same box as the public size member; setSize keeps the two equal, and jobs take theirs
    // from here.
    int width = 180;
    int height = 135;
    QStringList imageTypes;
    std::shared_ptr<Flight> flight = std::make_shared<Flight>();
};

Thumber::Thumber(QObject* parent) : QObject(parent), size(180, 135), d(new Private{this})
{
    // Lets queued connections to processedFile carry an ImageInfo.
    qRegisterMetaType<ImageInfo>("ImageInfo");
    for (const QByteArray& type : QImageReader::supportedMimeTypes())
        d->imageTypes << QString::fromLatin1(type);
}

Thumber::~Thumber()
{
    {
        std::unique_lock<std::mutex> lock(d->flight->mutex);
        d->flight->alive = false;
        // running also counts jobs still queued in the pool, so this waits until those have run
        // too. They use this, which must not go away before them.
        d->flight->idle.wait(lock, [this] { return d->flight->running == 0; });
    }
    delete d;
}

void Thumber::setSize(int width, int height)
{
    size = QSize(width, height);
    d->width = width;
    d->height = height;
}

bool Thumber::canDecode(const QString& fileName) const
{
    const QString suffix = QFileInfo(fileName).suffix();
    if (suffix.isEmpty())
        return false;
    // Judges by the suffix alone, so the file need not exist. An unknown suffix gives the default
    // type, which is refused.
    QMimeType mime = QMimeDatabase().mimeTypeForFile(QStringLiteral("x.") + suffix, QMimeDatabase::MatchExtension);
    if (!mime.isValid() || mime.isDefault())
        return false;
    return d->imageTypes.contains(mime.name());
}

QDateTime Thumber::parseExifDate(const QString& text)
{
    int year, month, day, hour, minute, second;
    QByteArray bytes = text.toLatin1();
    // "2021:07:04 15:30:00" yields six numbers and a valid date; "0000:00:00 00:00:00" also yields
    // six, but QDate rejects year 0, so the result is an invalid QDateTime.
    if (std::sscanf(bytes.constData(), "%d:%d:%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second) == 6) {
        QDate date(year, month, day);
        QTime time(hour, minute, second, 0);
        if (date.isValid() && time.isValid())
            return QDateTime(date, time);
    }
    qDebug().noquote() << "Invalid date: " + text;
    return QDateTime();
}

void Thumber::processFile(const QString& path, void* ctx)
{
    std::shared_ptr<Flight> flight = d->flight;
    {
        std::lock_guard<std::mutex> lock(flight->mutex);
        // Counted before the job is queued, so the destructor cannot miss one that has not
        // started.
        ++flight->running;
    }
    const int boxWidth = d->width;
    const int boxHeight = d->height;
    QThreadPool::globalInstance()->start([this, flight, path, boxWidth, boxHeight, ctx] {
        Decoded result;
        try {
            result = decode(path, boxWidth, boxHeight);
        } catch (const std::exception& e) {
            // decode may have thrown before its own removal, so the file is deleted here. The
            // empty result is still delivered, so the receiver gets an answer for ctx.
            logException(120, e);
            result = Decoded();
            QFile::remove(path);
        } catch (...) {
            logException(120, std::runtime_error("unknown exception"));
            result = Decoded();
            QFile::remove(path);
        }
        // Held to the end of the job: the destructor cannot clear alive between the test and the
        // queued call. The job's own reference keeps the mutex valid after the Thumber is gone.
        std::lock_guard<std::mutex> lock(flight->mutex);
        if (flight->alive) {
            // Queued to the Thumber's thread; a Thumber destroyed before the
            // call is delivered takes the call with it.
            QMetaObject::invokeMethod(
                this,
                [this, image = std::move(result.image), info = result.info, ctx] {
                    // The pixmap is made here and not in the job because QPixmap belongs to the
                    // GUI thread, while QImage may be used in any.
                    QPixmap pixmap;
                    ImageInfo delivered = info;
                    try {
                        if (!image.isNull())
                            pixmap = QPixmap::fromImage(image);
                    } catch (const std::exception& e) {
                        logException(119, e);
                        pixmap = QPixmap();
                        delivered = ImageInfo();
                    }
                    Q_EMIT processedFile(pixmap, delivered, ctx);
                },
                Qt::QueuedConnection);
        }
        --flight->running;
        flight->idle.notify_all();
    });
}
