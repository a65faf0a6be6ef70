// The window's thumbnail run at its largest size (a 360 x 270 box): camera
// pictures without an embedded thumbnail, one preview at a time as the
// window queues them, each copied into place, decoded, deleted and turned
// into a pixmap on the GUI thread. Timed twice in one run and interleaved:
// "before" decodes every picture at full size and then reduces it, as the
// thumbnail maker once did (its steps are repeated here on the same thread
// pool); "after" is the Thumber itself, which decodes at the size shown.
// Both must give pictures of the same size.
//
// thumbnail_bench [--count N] [--size WxH] [--rounds R] [--grain G]
//   400 pictures of 3000 x 2000 and 2 rounds unless told otherwise. G is
//   the grain laid over the picture (each channel of each pixel moved by up
//   to G, 12 unless told): it sets how many bytes the JPEG takes, and the
//   part of the decode that no reduction saves grows with them.

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/exif_reader.h"
#include "app/thumber.h"

namespace {

constexpr int kBoxWidth = 360;
constexpr int kBoxHeight = 270;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A camera-like picture: soft colour fields with fine grain, so that the
// JPEG holds as much detail per pixel as a photograph does.
bool makePicture(const QString& path, QSize size, int grain)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, QColor(40, 90, 160));
    gradient.setColorAt(0.5, QColor(200, 170, 90));
    gradient.setColorAt(1, QColor(30, 120, 50));
    painter.fillRect(image.rect(), gradient);
    QRandomGenerator random(7);
    for (int i = 0; i < 400; ++i) {
        painter.setBrush(QColor(random.bounded(256), random.bounded(256), random.bounded(256), 90));
        painter.setPen(Qt::NoPen);
        const int r = 20 + random.bounded(200);
        painter.drawEllipse(QPoint(random.bounded(size.width()), random.bounded(size.height())), r, r);
    }
    painter.end();
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const int n = grain > 0 ? static_cast<int>(random.bounded(2 * grain + 1)) - grain : 0;
            const QRgb p = line[x];
            line[x] = qRgb(std::clamp(qRed(p) + n, 0, 255), std::clamp(qGreen(p) + n, 0, 255),
                           std::clamp(qBlue(p) + n, 0, 255));
        }
    }
    return image.save(path, "JPEG", 92);
}

// The earlier decode: the whole picture, then a smooth reduction to the box.
QImage decodeInFull(const QString& path)
{
    {
        QImageReader sizeReader(path);
        (void)sizeReader.size();
    }
    ExifData exif = readExif(path);
    QImage image;
    if (!exif.thumbnail.isEmpty())
        image = QImage::fromData(exif.thumbnail);
    if (image.isNull()) {
        QImageReader reader(path);
        reader.setAutoTransform(true);
        image = reader.read();
    }
    QFile::remove(path);
    const int w = image.width(), h = image.height();
    if (!image.isNull() && (w > kBoxWidth || h > kBoxHeight)) {
        const double f = 1.0 / std::max(static_cast<double>(w) / kBoxWidth, static_cast<double>(h) / kBoxHeight);
        image = image.scaled(QSize(static_cast<int>(std::lround(w * f)), static_cast<int>(std::lround(h * f))),
                             Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}

struct Run {
    double seconds = 0;
    QSize size;
    int failures = 0;
};

// Copies the picture into place for every preview (not timed), as the
// engine writes each one before it is queued.
bool placePreviews(const QString& source, const QString& folder, int count, std::vector<QString>& paths)
{
    paths.clear();
    for (int i = 0; i < count; ++i) {
        const QString path = QStringLiteral("%1/preview-%2.jpg").arg(folder).arg(i);
        QFile::remove(path);
        if (!QFile::copy(source, path))
            return false;
        paths.push_back(path);
    }
    return true;
}

Run runBefore(const std::vector<QString>& paths)
{
    Run run;
    const double start = now();
    for (const QString& path : paths) {
        QImage image = QtConcurrent::run(decodeInFull, path).result();
        QPixmap pixmap = QPixmap::fromImage(image);
        if (pixmap.isNull())
            ++run.failures;
        run.size = pixmap.size();
    }
    run.seconds = now() - start;
    return run;
}

Run runAfter(Thumber& thumber, const std::vector<QString>& paths)
{
    Run run;
    QEventLoop loop;
    QPixmap last;
    auto connection = QObject::connect(&thumber, &Thumber::processedFile, &loop,
                                       [&](const QPixmap& pixmap, const ImageInfo&, void*) {
                                           last = pixmap;
                                           loop.quit();
                                       });
    const double start = now();
    for (const QString& path : paths) {
        thumber.processFile(path);
        loop.exec();
        if (last.isNull())
            ++run.failures;
        run.size = last.size();
    }
    run.seconds = now() - start;
    QObject::disconnect(connection);
    return run;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int count = 400, rounds = 2, grain = 12;
    QSize size(3000, 2000);
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--count") && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--grain") && i + 1 < argc) {
            grain = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
            int w = 0, h = 0;
            if (std::sscanf(argv[++i], "%dx%d", &w, &h) == 2)
                size = QSize(w, h);
        } else {
            std::fprintf(stderr, "usage: thumbnail_bench [--count N] [--size WxH] [--rounds R] [--grain G]\n");
            return 2;
        }
    }
    if (count < 1 || rounds < 1 || grain < 0 || size.isEmpty()) {
        std::fprintf(stderr, "thumbnail_bench: bad arguments\n");
        return 2;
    }

    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("picture.jpg"));
    if (!dir.isValid() || !makePicture(source, size, grain)) {
        std::fprintf(stderr, "thumbnail_bench: cannot make the picture in a temporary folder\n");
        return 1;
    }
    if (!readExif(source).thumbnail.isEmpty()) {
        std::fprintf(stderr, "thumbnail_bench: the picture carries a thumbnail\n");
        return 1;
    }
    std::printf("%d pictures of %dx%d, grain %d (%lld bytes each, no embedded thumbnail), box %dx%d, %d rounds\n",
                count, size.width(), size.height(), grain, static_cast<long long>(QFile(source).size()), kBoxWidth,
                kBoxHeight, rounds);

    Thumber thumber;
    thumber.setSize(kBoxWidth, kBoxHeight);
    std::vector<QString> paths;
    std::vector<double> before, after;
    QSize beforeSize, afterSize;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        if (!placePreviews(source, dir.path(), count, paths))
            return 1;
        Run b = runBefore(paths);
        if (!placePreviews(source, dir.path(), count, paths))
            return 1;
        Run a = runAfter(thumber, paths);
        std::printf("round %d: before %.2f s, after %.2f s\n", round + 1, b.seconds, a.seconds);
        std::fflush(stdout);
        before.push_back(b.seconds);
        after.push_back(a.seconds);
        beforeSize = b.size;
        afterSize = a.size;
        failures += a.failures + b.failures;
    }
    const double mb = median(before), ma = median(after);
    std::printf("before (full decode, then reduced): %.2f s, %.1f ms a picture, %dx%d\n", mb, 1000 * mb / count,
                beforeSize.width(), beforeSize.height());
    std::printf("after (decoded at the size shown):  %.2f s, %.1f ms a picture, %dx%d\n", ma, 1000 * ma / count,
                afterSize.width(), afterSize.height());
    std::printf("after / before: %.3f\n", ma / mb);
    if (failures || beforeSize != afterSize) {
        std::fprintf(stderr, "thumbnail_bench: %d pictures failed, or the sizes differ\n", failures);
        return 1;
    }
    return 0;
}
