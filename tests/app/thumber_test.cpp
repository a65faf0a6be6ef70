// The thumbnail maker: reduced pictures, embedded EXIF thumbnails turned
// upright, stored sizes and dates, one result per file whatever happens.
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QSignalSpy>
#include <QtTest/QTest>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/exif_reader.h"
#include "app/thumber.h"
#include "test_support.h"

namespace {

// What one processedFile signal delivered, plus whether the source file was already gone at that
// moment.
struct Result {
    QPixmap pixmap;
    ImageInfo info;
    bool fileGone;
};

// Runs one file through the Thumber and waits for its one result.
std::vector<Result> process(Thumber& thumber, const QString& path)
{
    std::vector<Result> results;
    // The lambda refers to this function's locals, so it must not stay connected after the return.
    QObject::connect(&thumber, &Thumber::processedFile, &thumber,
                     [&](const QPixmap& pixmap, const ImageInfo& info, void* ctx) {
                         // processFile is called without a context here, so the signal must hand
                         // back a null one.
                         EXPECT_EQ(ctx, nullptr);
                         results.push_back({pixmap, info, !QFile::exists(path)});
                     });
    thumber.processFile(path);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !results.empty(); }, 10000));
    QTest::qWait(50);  // a second result would arrive by now
    // Cuts the lambda off; otherwise the next call on the same Thumber would also write into a
    // vector that no longer exists.
    thumber.disconnect();
    return results;
}

// The Thumber deletes what it processes, so a test calls this afresh for each run, even under the
// same name.
QString savePng(const lutest::TempDir& dir, const char* name, int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QString path = QString::fromStdString(dir / name);
    EXPECT_TRUE(image.save(path));
    return path;
}

}  // namespace

TEST(Thumber, ReducesToTheBoxAndNeverEnlarges)
{
    lutest::TempDir dir;
    Thumber thumber;
    EXPECT_EQ(thumber.size, QSize(180, 135));
    // The smaller of the two factors decides: 1000 x 500 uses 180/1000 and gives 180 x 90, while
    // 300 x 1000 uses 135/1000 and gives 40.5, rounded to 41, by 135. A picture inside the box
    // keeps its size.
    struct {
        QSize image;
        QSize thumb;
    } cases[] = {{{1000, 500}, {180, 90}}, {{100, 100}, {100, 100}}, {{300, 1000}, {41, 135}}};
    for (const auto& c : cases) {
        QString path = savePng(dir, "preview.png", c.image.width(), c.image.height());
        auto results = process(thumber, path);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].pixmap.size(), c.thumb);
        // The reported size is that of the source picture, not of the thumbnail.
        EXPECT_EQ(results[0].info.width, c.image.width());
        EXPECT_EQ(results[0].info.height, c.image.height());
        EXPECT_TRUE(results[0].info.date.isNull());
        EXPECT_TRUE(results[0].fileGone);  // deleted before the result came
    }
    // The new box applies to later files: 1000 x 500 times 90/1000 is 90 x 45.
    thumber.setSize(90, 67);
    auto results = process(thumber, savePng(dir, "small.png", 1000, 500));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].pixmap.size(), QSize(90, 45));
}

TEST(Thumber, EmbeddedThumbnailTurnedUprightWithStoredSizeAndDate)
{
    if (!lutest::have_program("convert") || !lutest::have_program("exiftool"))
        GTEST_SKIP() << "ImageMagick and exiftool make this fixture";
    lutest::TempDir dir;
    // The main picture is grey; the thumbnail is red on the left and blue
    // on the right, as the camera stored it before turning.
    ASSERT_EQ(lutest::run({"convert", "-size", "400x200", "xc:gray", dir / "photo.jpg"}), 0);
    // Two 80 x 40 tiles joined side by side make a 160 x 40 thumbnail. Its shape and colours
    // differ from the main picture, so the result shows which of the two was used.
    ASSERT_EQ(lutest::run({"convert", "-size", "80x40", "xc:red", "-size", "80x40", "xc:blue", "+append",
                           "-quality", "95", dir / "thumb.jpg"}),
              0);
    // The # makes exiftool take 6 as the raw value: the picture needs a quarter turn clockwise,
    // which brings its left side to the top. The <= form reads the thumbnail from a file.
    ASSERT_EQ(lutest::run({"exiftool", "-q", "-overwrite_original", "-Orientation#=6",
                           "-DateTimeOriginal=2017:03:05 14:07:09", "-ThumbnailImage<=" + (dir / "thumb.jpg"),
                           dir / "photo.jpg"}),
              0);
    QString path = QString::fromStdString(dir / "photo.jpg");
    // The tags are checked first, so a faulty fixture is not mistaken for a fault in the Thumber.
    // It also has to happen before processing, which deletes the file.
    ExifData exif = readExif(path);
    EXPECT_EQ(exif.orientation, 6);
    EXPECT_EQ(exif.dateTimeOriginal, "2017:03:05 14:07:09");
    EXPECT_FALSE(exif.thumbnail.isEmpty());

    Thumber thumber;
    auto results = process(thumber, path);
    ASSERT_EQ(results.size(), 1u);
    QImage thumb = results[0].pixmap.toImage();
    // The factor is 135/160, so 40 becomes 33.75, rounded to 34.
    ASSERT_EQ(thumb.size(), QSize(34, 135));  // 160 x 40 turned to 40 x 160, reduced to the box
    // The colours meet near y = 67; both samples lie far from that edge, and the loose limits
    // below allow for JPEG loss and smoothing.
    QColor top = thumb.pixelColor(17, 20), bottom = thumb.pixelColor(17, 115);
    EXPECT_GT(top.red(), 200);
    EXPECT_LT(top.blue(), 60);
    EXPECT_GT(bottom.blue(), 200);
    EXPECT_LT(bottom.red(), 60);
    // Width and height stay as stored, 400 x 200, although the thumbnail has been turned upright.
    EXPECT_EQ(results[0].info.width, 400);
    EXPECT_EQ(results[0].info.height, 200);
    EXPECT_EQ(results[0].info.date, QDateTime(QDate(2017, 3, 5), QTime(14, 7, 9)));
    EXPECT_EQ(results[0].info.date.timeSpec(), Qt::LocalTime);
}

// A camera picture is decoded at the size it is shown, or taken from its
// embedded thumbnail; either way the result has the size and the
// orientation of the whole picture decoded in full and then reduced.
TEST(Thumber, ScaledDecodeMatchesAFullDecode)
{
    if (!lutest::have_program("convert") || !lutest::have_program("exiftool"))
        GTEST_SKIP() << "ImageMagick and exiftool make this fixture";
    // Upright, 3000 x 1500 times 0.06 is 180 x 90. Turned, 1500 x 3000 times 0.045 is 67.5 x 135,
    // and the turned 80 x 160 thumbnail times 135/160 comes to the same, so both round to 68 x
    // 135.
    struct {
        const char* name;
        int orientation;
        bool embedded;
        QSize shown;  // 3000 x 1500 (or its 160 x 80 thumbnail), upright, within 180 x 135
    } cases[] = {{"upright.jpg", 1, false, {180, 90}},
                 {"turned.jpg", 6, false, {68, 135}},
                 {"turned-with-thumbnail.jpg", 6, true, {68, 135}}};
    lutest::TempDir dir;
    // Red on the left, blue on the right, as the camera stored it.
    ASSERT_EQ(lutest::run({"convert", "-size", "80x80", "xc:red", "-size", "80x80", "xc:blue", "+append",
                           dir / "thumb.jpg"}),
              0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / c.name;
        ASSERT_EQ(lutest::run({"convert", "-size", "1500x1500", "xc:red", "-size", "1500x1500", "xc:blue", "+append",
                               "-quality", "90", file}),
                  0);
        std::vector<std::string> tag = {"exiftool", "-q", "-overwrite_original",
                                        "-Orientation#=" + std::to_string(c.orientation)};
        if (c.embedded)
            tag.push_back("-ThumbnailImage<=" + (dir / "thumb.jpg"));
        tag.push_back(file);
        ASSERT_EQ(lutest::run(tag), 0);
        const QString path = QString::fromStdString(file);
        // Confirms that only the third case carries a thumbnail; otherwise the first two would not
        // exercise decoding of the main picture.
        ASSERT_EQ(readExif(path).thumbnail.isEmpty(), !c.embedded);

        // The reference has to be read before the Thumber runs, because the file is gone
        // afterwards.
        QImageReader full(path);
        // QImageReader ignores the orientation tag unless told to apply it before reading.
        full.setAutoTransform(true);
        QImage reference = full.read();
        ASSERT_FALSE(reference.isNull());
        // Forced to the exact expected size, so the same sample points fit both pictures.
        reference = reference.scaled(c.shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

        Thumber thumber;
        auto results = process(thumber, path);
        ASSERT_EQ(results.size(), 1u);
        const QImage thumb = results[0].pixmap.toImage();
        ASSERT_EQ(thumb.size(), c.shown);
        // Even when the pixels come from the 160 x 80 thumbnail, the size reported is that of the
        // main picture, as stored.
        EXPECT_EQ(results[0].info.width, 3000);
        EXPECT_EQ(results[0].info.height, 1500);
        // Where red and blue lie says which way up the picture is.
        const bool turned = c.orientation == 6;
        // Samples lie at one fifth and four fifths along the axis on which the colours change:
        // (36, 45) and (144, 45) upright, (34, 27) and (34, 108) turned.
        const QPoint first = turned ? QPoint(thumb.width() / 2, thumb.height() / 5)
                                    : QPoint(thumb.width() / 5, thumb.height() / 2);
        const QPoint second = turned ? QPoint(thumb.width() / 2, thumb.height() * 4 / 5)
                                     : QPoint(thumb.width() * 4 / 5, thumb.height() / 2);
        // Thumbnail and reference pass the same limits rather than a pixel comparison, since
        // different ways of scaling need not give identical pixels.
        for (const QImage* image : {&thumb, static_cast<const QImage*>(&reference)}) {
            EXPECT_GT(image->pixelColor(first).red(), 200);
            EXPECT_LT(image->pixelColor(first).blue(), 60);
            EXPECT_GT(image->pixelColor(second).blue(), 200);
            EXPECT_LT(image->pixelColor(second).red(), 60);
        }
    }
}

TEST(Thumber, DateOfATiffPicture)
{
    if (!lutest::have_program("convert") || !lutest::have_program("exiftool"))
        GTEST_SKIP() << "ImageMagick and exiftool make this fixture";
    lutest::TempDir dir;
    ASSERT_EQ(lutest::run({"convert", "-size", "300x200", "xc:gray", dir / "scan.tif"}), 0);
    ASSERT_EQ(lutest::run({"exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2019:11:30 08:00:01",
                           dir / "scan.tif"}),
              0);
    Thumber thumber;
    // The date must be found in a TIFF as well, and 300 x 200 times 180/300 gives 180 x 120.
    auto results = process(thumber, QString::fromStdString(dir / "scan.tif"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].info.date, QDateTime(QDate(2019, 11, 30), QTime(8, 0, 1)));
    EXPECT_EQ(results[0].info.width, 300);
    EXPECT_EQ(results[0].pixmap.size(), QSize(180, 120));
}

TEST(Thumber, ExifDates)
{
    EXPECT_EQ(Thumber::parseExifDate("2017:03:05 14:07:09"), QDateTime(QDate(2017, 3, 5), QTime(14, 7, 9)));
    // Wrong separators, no text, a missing time, and a well-formed string with month 13 and hour
    // 99 all give a null date.
    for (const char* bad : {"2017-03-05 14:07:09", "", "2017:03:05", "2017:13:45 99:00:00"})
        EXPECT_TRUE(Thumber::parseExifDate(bad).isNull()) << bad;
}

// A caller can count on one signal per file: damaged, mislabelled and missing files still report,
// with a null pixmap, sizes of -1 and a null date.
TEST(Thumber, EveryFileGivesExactlyOneResult)
{
    lutest::TempDir dir;
    Thumber thumber;
    // The literal is split because E is a hex digit and would otherwise join the \x10 escape. The
    // explicit length below keeps the embedded zero bytes and leaves out the final one.
    static const char corrupt[] = "\xff\xd8\xff\xe1\x00\x10" "Exif\0\0MM\0\x2a garbage";
    lutest::write_file(dir / "corrupt.jpg", std::string(corrupt, sizeof corrupt - 1));
    lutest::write_file(dir / "text.png", "not a picture");
    for (const char* name : {"corrupt.jpg", "text.png", "missing.png"}) {
        QString path = QString::fromStdString(dir / name);
        auto results = process(thumber, path);
        ASSERT_EQ(results.size(), 1u) << name;
        EXPECT_TRUE(results[0].pixmap.isNull()) << name;
        EXPECT_EQ(results[0].info.width, -1);
        EXPECT_EQ(results[0].info.height, -1);
        EXPECT_TRUE(results[0].info.date.isNull());
        EXPECT_TRUE(results[0].fileGone) << name;
    }
}

TEST(Thumber, ExifOffsetsOutsideTheSegmentAreIgnored)
{
    // Big-endian TIFF: IFD0 with one entry pointing the EXIF IFD far away,
    // then an IFD1 whose thumbnail runs past the end.
    QByteArray tiff("MM\0\x2a\0\0\0\x08", 8);
    // Both helpers append the high byte first, matching the MM byte order of the header.
    auto u16 = [&](int v) { tiff.append(char(v >> 8)).append(char(v)); };
    auto u32 = [&](quint32 v) { u16(v >> 16); u16(v & 0xffff); };
    u16(1);
    // An entry is tag, type, count and value, 12 bytes in all; this value points far beyond the
    // data.
    u16(0x8769); u16(4); u32(1); u32(0x7ffffff0);
    // IFD0 starts at 8 and takes 2 bytes of count, 12 of entry and 4 for this link, so IFD1 starts
    // at 26.
    u32(26);  // IFD1
    u16(2);
    u16(0x0201); u16(4); u32(1); u32(8);
    // The thumbnail's start, 8, is valid but its length is not: the data is only 56 bytes long,
    // and as a signed 32-bit number this length would be -16.
    u16(0x0202); u16(4); u32(1); u32(0xfffffff0);
    u32(0);
    ExifData exif = parseExif(tiff);
    EXPECT_TRUE(exif.thumbnail.isEmpty());
    EXPECT_TRUE(exif.dateTimeOriginal.isEmpty());
    // With no orientation entry the value is 1, upright.
    EXPECT_EQ(exif.orientation, 1);
}

TEST(Thumber, CanDecodeByExtension)
{
    Thumber thumber;
    // None of these files exists, so the answer rests on the name alone, whatever its letter case.
    for (const char* name : {"IMG_0001.JPG", "a.jpg", "b.png", "c.gif", "d.bmp"})
        EXPECT_TRUE(thumber.canDecode(name)) << name;
    for (const char* name : {"noextension", "clip.mov", "song.mp3", "x.unknownext", ""})
        EXPECT_FALSE(thumber.canDecode(name)) << name;
}

TEST(Thumber, DestroyedDuringDecodesIsClean)
{
    lutest::TempDir dir;
    std::vector<QString> paths;
    // Large pictures make it likely that decoding is still going on when the Thumber is destroyed.
    for (int i = 0; i < 4; ++i)
        paths.push_back(savePng(dir, ("big" + std::to_string(i) + ".png").c_str(), 3000, 2000));
    int results = 0;
    {
        Thumber thumber;
        // The counter is declared outside the block, so it outlives the Thumber that the lambda is
        // connected to.
        QObject::connect(&thumber, &Thumber::processedFile, [&] { ++results; });
        for (const QString& path : paths)
            thumber.processFile(path);
    }
    // Runs the event loop so that a result still queued after destruction would be delivered and
    // counted.
    QTest::qWait(100);
    EXPECT_EQ(results, 0);  // late results are dropped
    for (const QString& path : paths)
        EXPECT_FALSE(QFile::exists(path));  // each decode still ran to its end
}

#include "app/engine_callbacks.h"
#include "scripted_engine.h"

// The road of one thumbnail as the window drives it: the engine writes the
// preview into the thumbs folder and reports it; the Thumber decodes and
// deletes it.
TEST(Thumber, DecodesAPreviewTheEngineWrote)
{
    lutest::TempDir thumbs;
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(picture.save(&buffer, "PNG"));
    }
    lutest::ScriptedEngine engine;
    QEngineCallbacks callbacks;
    engine.setCallbacks(&callbacks);
    auto scan = engine.addScan("Scan 1", "CARD");
    // The node's size is that of the encoded PNG, so it agrees with the content set next.
    uint64_t key = engine.addNode(scan->key(), {"IMG_0001.png", false, png.size()});
    engine.setNodeContent(key, png.toStdString());

    Thumber thumber;
    std::vector<QPixmap> pixmaps;
    QString previewPath;
    // Connected before recoverNode is called, so the report cannot be missed. Decoding starts from
    // inside the engine's callback, once the preview exists on disk.
    QObject::connect(&callbacks, &QEngineCallbacks::engineRecoverNodeDidFinish, &thumber,
                     [&](int status, const OV::ustring& path, bool isPreview) {
                         EXPECT_EQ(status, 0);
                         EXPECT_TRUE(isPreview);
                         previewPath = QString::fromStdString(path.str());
                         EXPECT_TRUE(QFile::exists(previewPath));
                         thumber.processFile(previewPath);
                     });
    QObject::connect(&thumber, &Thumber::processedFile,
                     [&](const QPixmap& pixmap, const ImageInfo&, void*) { pixmaps.push_back(pixmap); });
    engine.recoverNode(*engine.node(key), orvane::u8string(thumbs.path()), true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pixmaps.empty(); }, 10000));
    EXPECT_EQ(previewPath, QString::fromStdString(thumbs / "IMG_0001.png"));
    // 400 x 300 has the proportions of the box, so times 0.45 it fills all 180 x 135.
    EXPECT_EQ(pixmaps[0].size(), QSize(180, 135));
    EXPECT_FALSE(QFile::exists(previewPath));
    // The whole trip takes a single recovery, and the engine has it marked as a preview.
    ASSERT_EQ(engine.recoveries().size(), 1u);
    EXPECT_TRUE(engine.recoveries()[0].isPreview);
}
