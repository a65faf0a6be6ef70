// Recoveries with the real engine and device helper: a card image cut short,
// recovered in one run as far as the command-line driver recovers it, with
// one box for the files past its end; a card with unreadable sectors; a
// destination that fills up, then a roomy one; Cancel at several moments
// with no file copied twice; a card file and a destination named in
// decomposed Unicode or in Latin-1 bytes; and cards with a movie clip and
// with MPEG and Ogg files, which are listed and recovered like pictures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QProgressBar>
#include <QRegularExpression>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app_controller.h"
#include "app/image_push_button.h"
#include "app/main_window.h"
#include "app/main_window_form.h"
#include "app/media_list.h"
#include "app/node_tree_model.h"
#include "app/thumbs_view.h"
#include "eio_mount.h"
#include "test_support.h"
#include "window_support.h"
#include "need.h"

using namespace window_test;

namespace {

constexpr int kWaitMs = 120000;

uint32_t le(const std::string& bytes, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return v;
}

// A FAT32 card of 1-sector clusters with the given files in its root, in
// order; the error text, empty on success.
std::string makeCard(const lutest::TempDir& dir, const std::string& image, const std::vector<std::string>& files)
{
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    if (lutest::run({"mkfs.vfat", "-F", "32", "-s", "1", "-C", image, "40960"}, nullptr) != 0)
        return "mkfs.vfat failed";
    for (const std::string& name : files)
        if (lutest::run({"mcopy", "-i", image, dir / name, "::/" + name}, nullptr) != 0)
            return "mcopy of " + name + " failed";
    return {};
}

// A card made by makeCard holding count pictures, P1.JPG onwards, each
// 320x240 and different; their names go to pictures. The error text, empty
// on success.
std::string makePictureCard(const lutest::TempDir& dir, const std::string& image, int count,
                            std::vector<std::string>& pictures)
{
    pictures.clear();
    for (int i = 1; i <= count; ++i) {
        const std::string name = "P" + std::to_string(i) + ".JPG";
        if (lutest::run({"convert", "-size", "320x240", "-seed", std::to_string(i), "plasma:fractal",
                         "jpg:" + (dir / name)},
                        nullptr) != 0)
            return "convert of " + name + " failed";
        pictures.push_back(name);
    }
    return makeCard(dir, image, pictures);
}

// The sector where files[k] begins on a card made by makeCard from image
// bytes: the files follow the root folder's cluster in the order copied.
uint64_t fileStartSector(const std::string& bytes, const lutest::TempDir& dir, const std::vector<std::string>& files,
                         size_t k)
{
    const uint32_t sector = le(bytes, 11, 2);
    uint64_t at = le(bytes, 14, 2) + le(bytes, 16, 1) * le(bytes, 36, 4) + 1;
    for (size_t i = 0; i < k; ++i)
        at += (lutest::read_file(dir / files[i]).size() + sector - 1) / sector;
    return at;
}

// The lower-cased names of the files below folder whose extension the
// engine lists, sorted.
std::vector<std::string> listedNamesBelow(const QString& folder, const std::vector<std::string>& patterns)
{
    std::vector<std::string> out;
    for (const QString& path : filesBelow(folder)) {
        const QFileInfo info(path);
        if (std::binary_search(patterns.begin(), patterns.end(), info.suffix().toLower().toStdString()))
            out.push_back(info.fileName().toStdString());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Presses Recover with what is ticked, into folder, and waits for the run
// to end (a failure box is answered by boxes).
bool recoverTicked(AppController* app, const QString& folder)
{
    MainWindow* window = app->mainWindow;
    DialogAnswer answer(folder);
    QTest::mouseClick(window->ui->rightButton, Qt::LeftButton);
    if (!answer.answered && !QTest::qWaitFor([&] { return answer.answered; }, kWaitMs))
        return false;
    return QTest::qWaitFor(
        [&] {
            return window->state == MainWindow::Results && !QApplication::activeModalWidget() &&
                   app->engine->state() == VH::EngineState::Idle;
        },
        kWaitMs);
}

}  // namespace

TEST(WindowRecovery, ACutCardIsRecoveredInOneRun)
{
    prepareSettings();
    lutest::TempDir work;
    std::vector<std::string> pictures;
    const std::string full = work / "full.img";
    ASSERT_EQ(makePictureCard(work, full, 6, pictures), "");

    // Cut inside the fourth picture: the first three stay whole, the fourth
    // is cut and the last two lie past the end.
    std::string bytes = lutest::read_file(full);
    bytes.resize((fileStartSector(bytes, work, pictures, 3) + 4) * le(bytes, 11, 2));
    const QString card = QString::fromStdString(work / "cut.img");
    lutest::write_file(card.toStdString(), bytes);

    // What the driver recovers from it, all at once.
    const std::string cli = work / "cli";
    lutest::run({(QCoreApplication::applicationDirPath() + "/lumiret-scan").toStdString(), "--kind", "thorough",
                 "--recover", cli, card.toStdString()},
                nullptr);

    AppController* app = application;
    BoxWatch boxes;
    std::vector<std::string> patterns;
    int checkedAfter = -1;
    const QString out = QString::fromStdString(work / "out");
    QDir().mkpath(out);
    QTimer::singleShot(0, [&] {
        auto done = [&] { QCoreApplication::exit(0); };
        patterns = app->engine->fileNamePatterns();
        if (!showResultsOf(app, card))
            return done();
        MainWindow* window = app->mainWindow;
        QTest::mouseClick(window->ui->selectAllButton, Qt::LeftButton);
        if (!recoverTicked(app, out))
            ADD_FAILURE() << "the recovery never ended";
        checkedAfter = window->ui->thumbsView->checkedCount;
        done();
    });
    EXPECT_EQ(app->run(), 0);
    // One run, one box: the part of the fourth picture is kept, the two past
    // the end are listed as files no Recover can make, and stay ticked.
    ASSERT_EQ(boxes.texts.size(), 1) << boxes.texts.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(boxes.texts[0], QStringLiteral("Not all files were recovered due to an error (-18). / "
                                             "2 files could not be recovered.\n"
                                             "Recovering again cannot make 2 of them: the card does not hold "
                                             "their data.\n"
                                             "1 file could be recovered only in part."));
    ASSERT_EQ(boxes.details.size(), 1);
    for (const char* name : {"\"P4.JPG\" was not recovered whole", "\"P5.JPG\" was not recovered: ",
                             "\"P6.JPG\" was not recovered: "})
        EXPECT_TRUE(boxes.details[0].contains(QString::fromUtf8(name))) << boxes.details[0].toStdString();
    EXPECT_EQ(checkedAfter, 2);
    const std::vector<std::string> expected = listedNamesBelow(QString::fromStdString(cli), patterns);
    EXPECT_EQ(expected, (std::vector<std::string>{"P1.JPG", "P2.JPG", "P3.JPG", "P4.JPG"}));
    EXPECT_EQ(listedNamesBelow(out, patterns), expected);
}

namespace {

// A card of n files "IMG_000i.JPG" of `size` bytes each, their bytes not
// to be confused with one another; the digests of the originals by name.
std::map<QString, QByteArray> makeBigCard(const lutest::TempDir& work, const std::string& image, int n, size_t size,
                                          std::string& error)
{
    std::map<QString, QByteArray> digests;
    std::vector<std::string> names;
    for (int i = 1; i <= n; ++i) {
        const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
        std::string bytes(size, '\0');
        uint32_t x = 2463534242u * static_cast<uint32_t>(i);
        for (size_t b = 0; b < size; ++b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            bytes[b] = static_cast<char>(x);
        }
        lutest::write_file(work / name, bytes);
        digests[QString::fromStdString(name)] = sha256OfFile(QString::fromStdString(work / name));
        names.push_back(name);
    }
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    const uint64_t kib = std::max<uint64_t>(40960, (static_cast<uint64_t>(n) * size >> 10) * 2 + 8192);
    if (lutest::run({"mkfs.vfat", "-F", "32", "-C", image, std::to_string(kib)}, nullptr) != 0)
        error = "mkfs.vfat failed";
    for (const std::string& name : names)
        if (error.empty() && lutest::run({"mcopy", "-i", image, work / name, "::/" + name}, nullptr) != 0)
            error = "mcopy of " + name + " failed";
    return digests;
}

// The digests of the files below folders, by file name; a name made twice
// (a "-01" copy, or the same name in two folders) is a duplicate.
std::map<QString, QByteArray> recoveredBelow(const QStringList& folders, QStringList& duplicates)
{
    std::map<QString, QByteArray> out;
    for (const QString& folder : folders)
        for (const QString& path : filesBelow(folder)) {
            const QString name = QFileInfo(path).fileName();
            if (out.count(name) || name.contains(QRegularExpression(QStringLiteral("-\\d\\d\\."))))
                duplicates << path;
            out[name] = sha256OfFile(path);
        }
    return out;
}

}  // namespace

// A destination that fills up ends the run with its cause; the file it
// could not take stays ticked with the rest, and a Recover into a roomy
// folder then takes exactly those: every file once, whole.
TEST(WindowRecovery, AFullDestinationThenARoomyOneRecoversEveryFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    prepareSettings();
    lutest::TempDir work;
    std::string error;
    const std::string image = work / "card.img";
    const auto originals = makeBigCard(work, image, 6, 600 * 1024, error);
    ASSERT_EQ(error, "");
    const QString small = QString::fromStdString(work / "small");
    const QString roomy = QString::fromStdString(work / "roomy");
    QDir().mkpath(small);
    QDir().mkpath(roomy);
    ASSERT_EQ(lutest::run({"mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", small.toStdString()}, nullptr), 0);
    struct Unmount {
        std::string path;
        ~Unmount() { lutest::run({"umount", "-l", path}, nullptr); }
    } unmount{small.toStdString()};

    AppController* app = application;
    BoxWatch boxes;
    std::vector<int> tickedAfter;
    int checkedAtEnd = -1;
    QTimer::singleShot(0, [&] {
        auto done = [&] { QCoreApplication::exit(0); };
        if (!showResultsOf(app, QString::fromStdString(image)))
            return done();
        MainWindow* window = app->mainWindow;
        QTest::mouseClick(window->ui->selectAllButton, Qt::LeftButton);
        if (!recoverTicked(app, small))
            ADD_FAILURE() << "the recovery into the small folder never ended";
        tickedAfter = window->checkedIndexes();
        if (!recoverTicked(app, roomy))
            ADD_FAILURE() << "the recovery into the roomy folder never ended";
        checkedAtEnd = window->ui->thumbsView->checkedCount;
        done();
    });
    EXPECT_EQ(app->run(), 0);
    ASSERT_EQ(boxes.texts.size(), 1) << boxes.texts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(boxes.texts[0].startsWith(QStringLiteral("Not all files were recovered due to an error (-3). / ")))
        << boxes.texts[0].toStdString();
    EXPECT_TRUE(boxes.texts[0].contains(QStringLiteral("The destination disk is full")))
        << boxes.texts[0].toStdString();
    EXPECT_TRUE(boxes.texts[0].contains(QStringLiteral("still ticked"))) << boxes.texts[0].toStdString();
    // The small folder took 3 files at most; the rest stayed ticked.
    EXPECT_GE(tickedAfter.size(), 3u);
    EXPECT_EQ(checkedAtEnd, 0);
    QStringList duplicates;
    EXPECT_EQ(recoveredBelow({small, roomy}, duplicates), originals);
    EXPECT_TRUE(duplicates.isEmpty()) << duplicates.join(' ').toStdString();
}

// Cancel as the first file is copied, in the middle and at the last file,
// each time followed by a Recover of what stays ticked: in the end every
// file is there once, whole, and none was copied twice.
TEST(WindowRecovery, CancelAtThreeMomentsThenRecoverMakesNoDuplicate)
{
    prepareSettings();
    lutest::TempDir work;
    std::string error;
    const std::string image = work / "card.img";
    const auto originals = makeBigCard(work, image, 6, 8u << 20, error);
    ASSERT_EQ(error, "");
    const QString out = QString::fromStdString(work / "out");
    QDir().mkpath(out);

    AppController* app = application;
    BoxWatch boxes;
    int runs = 0;
    QTimer::singleShot(0, [&] {
        auto done = [&] { QCoreApplication::exit(0); };
        if (!showResultsOf(app, QString::fromStdString(image)))
            return done();
        MainWindow* window = app->mainWindow;
        QTest::mouseClick(window->ui->selectAllButton, Qt::LeftButton);
        // Cancel once the run has counted `at` files of those ticked.
        for (int at : {0, 2, 5}) {
            const int ticked = window->ui->thumbsView->checkedCount;
            DialogAnswer answer(out);
            QTest::mouseClick(window->ui->rightButton, Qt::LeftButton);
            ++runs;
            if (!QTest::qWaitFor([&] { return answer.answered && window->state == MainWindow::Recovering; },
                                 kWaitMs)) {
                ADD_FAILURE() << "run " << runs << " never started";
                return done();
            }
            const int count = std::min(at, ticked - 1);
            (void)QTest::qWaitFor(
                [&] { return window->state != MainWindow::Recovering || window->ui->progressBar->value() >= count; },
                kWaitMs);
            if (window->state == MainWindow::Recovering)
                QTest::mouseClick(window->ui->rightButton, Qt::LeftButton);
            if (!QTest::qWaitFor(
                    [&] {
                        return window->state == MainWindow::Results && app->engine->state() == VH::EngineState::Idle;
                    },
                    kWaitMs)) {
                ADD_FAILURE() << "run " << runs << " never ended";
                return done();
            }
            // The late report of the file in flight has come once the
            // engine is idle; a Recover now takes what stays ticked.
            QCoreApplication::processEvents();
            if (window->ui->thumbsView->checkedCount == 0)
                break;
        }
        while (window->ui->thumbsView->checkedCount > 0 && runs < 10) {
            ++runs;
            if (!recoverTicked(app, out)) {
                ADD_FAILURE() << "run " << runs << " never ended";
                break;
            }
        }
        done();
    });
    EXPECT_EQ(app->run(), 0);
    EXPECT_EQ(boxes.texts, QStringList());
    QStringList duplicates;
    EXPECT_EQ(recoveredBelow({out}, duplicates), originals);
    EXPECT_TRUE(duplicates.isEmpty()) << duplicates.join(' ').toStdString();
}

// A card whose reads fail on a few sectors inside one picture (served through
// a FUSE file system): the scan completes, its files are shown, the window
// says once how many blocks could not be read, and one Recover makes what
// the command-line driver makes from it.
TEST(WindowRecovery, ACardWithUnreadableSectorsShowsAndRecoversItsFiles)
{
    prepareSettings();
    lutest::TempDir work;
    std::vector<std::string> pictures;
    const std::string image = work / "card.img";
    ASSERT_EQ(makePictureCard(work, image, 5, pictures), "");
    // Eight sectors inside the third picture.
    const std::string bytes = lutest::read_file(image);
    ASSERT_EQ(le(bytes, 11, 2), 512u);
    const uint64_t first = fileStartSector(bytes, work, pictures, 2);
    lutest::EioMount card(image, work / "mnt", {{first + 4, 8}});
    LUTEST_NEED(card);
    const QString served = QString::fromStdString(card.path());

    const std::string cli = work / "cli";
    const QString scanTool = QCoreApplication::applicationDirPath() + "/lumiret-scan";
    lutest::run({scanTool.toStdString(), "--kind", "thorough", "--recover", cli, card.path()}, nullptr);

    AppController* app = application;
    BoxWatch boxes;
    std::vector<std::string> patterns;
    int expected = -1;
    size_t listed = 0;
    QStringList boxesAtResults;
    std::string error;
    const QString out = QString::fromStdString(work / "out");
    QDir().mkpath(out);
    QTimer::singleShot(0, [&] {
        auto done = [&] { QCoreApplication::exit(0); };
        patterns = app->engine->fileNamePatterns();
        expected = countFoundImages(scanTool, served, patterns, error);
        if (!showResultsOf(app, served))
            return done();
        MainWindow* window = app->mainWindow;
        (void)QTest::qWaitFor([&] { return !boxes.texts.isEmpty() && !QApplication::activeModalWidget(); }, kWaitMs);
        boxesAtResults = boxes.texts;
        listed = window->imageItems.size();
        QTest::mouseClick(window->ui->selectAllButton, Qt::LeftButton);
        if (!recoverTicked(app, out))
            ADD_FAILURE() << "the recovery never ended";
        done();
    });
    EXPECT_EQ(app->run(), 0);
    ASSERT_EQ(boxesAtResults.size(), 1) << boxesAtResults.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(boxesAtResults[0].startsWith(QStringLiteral("Parts of the card could not be read. / ")))
        << boxesAtResults[0].toStdString();
    EXPECT_TRUE(boxesAtResults[0].contains(QRegularExpression(
        QStringLiteral("[1-9][0-9]* blocks? of the card could not be read: files that touch (it|them) may be damaged"))))
        << boxesAtResults[0].toStdString();
    EXPECT_GT(expected, 0) << error;
    EXPECT_EQ(static_cast<int>(listed), expected);
    const std::vector<std::string> made = listedNamesBelow(QString::fromStdString(cli), patterns);
    EXPECT_EQ(made.size(), pictures.size());
    EXPECT_EQ(listedNamesBelow(out, patterns), made);
}

// A card file and a destination folder whose names are not composed text:
// in decomposed Unicode, as some systems and copying tools write names, or
// in Latin-1 bytes, as older ones do. The card is scanned and its files
// land, whole, in that very folder, under the folder this program names.
struct OddName {
    const char* what;
    std::string card;         // the card file's name
    std::string folder;       // the destination's name
    QString shown;            // the card's name in its row (composed)
    QString recoveredFolder;  // the folder made inside the destination
};

class CardFileNamed : public ::testing::TestWithParam<OddName> {};

TEST_P(CardFileNamed, IsScannedAndRecoveredIntoAFolderNamedAlike)
{
    const OddName& odd = GetParam();
    prepareSettings();
    lutest::TempDir work;
    std::vector<std::string> pictures;
    const std::string image = work / odd.card;
    ASSERT_EQ(makePictureCard(work, image, 1, pictures), "");
    const std::string folder = work / odd.folder;
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);

    AppController* app = application;
    BoxWatch boxes;
    QStringList listed, rows;
    QTimer::singleShot(0, [&] {
        auto done = [&] { QCoreApplication::exit(0); };
        if (!showResultsOf(app, QFile::decodeName(QByteArray::fromStdString(image))))
            return done();
        MainWindow* window = app->mainWindow;
        for (const ImageItem& item : window->imageItems)
            listed << item.node->name;
        MediaTreeModel* model = window->mediaModel();
        for (int r = 0; r < model->rowCount(); ++r)
            if (MediaTreeNode* node = model->mediaNode(model->index(r, 0)))
                rows << node->name().normalized(QString::NormalizationForm_C);
        QTest::mouseClick(window->ui->selectAllButton, Qt::LeftButton);
        if (!recoverTicked(app, QFile::decodeName(QByteArray::fromStdString(folder))))
            ADD_FAILURE() << "the recovery never ended";
        done();
    });
    EXPECT_EQ(app->run(), 0);
    EXPECT_EQ(boxes.texts, QStringList()) << boxes.texts.join('|').toStdString();
    EXPECT_EQ(listed, QStringList{QStringLiteral("P1.JPG")});
    EXPECT_TRUE(rows.contains(odd.shown)) << rows.join('|').toStdString();
    // Everything recovered is below the folder this program made inside the
    // chosen one, and nowhere else. Walked by bytes: the names need not be
    // text.
    namespace fs = std::filesystem;
    const fs::path made = fs::path(folder) / odd.recoveredFolder.toStdString();
    std::vector<fs::path> recovered;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(work.path()))
        if (e.is_regular_file() && e.path() != fs::path(image) && e.path() != fs::path(work / "P1.JPG"))
            recovered.push_back(e.path());
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0], made / "P1.JPG");
    EXPECT_EQ(lutest::read_file(recovered[0]), lutest::read_file(work / "P1.JPG"));
    // The names given by the user have no twin in another form.
    size_t top = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(work.path()))
        top += e.path() != fs::path(folder) && e.path() != fs::path(image) && e.path() != fs::path(work / "P1.JPG");
    EXPECT_EQ(top, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Window, CardFileNamed,
    ::testing::Values(OddName{"Decomposed", "cafe\xCC\x81.img", "Fotos-e\xCC\x81te\xCC\x81",
                              QString::fromUtf8("caf\xC3\xA9.img"),
                              QString::fromUtf8("Recovered Files from caf\xC3\xA9_img")},
                      OddName{"Latin1", "caf\xE9.img", "Fotos-\xE9t\xE9", QString::fromUtf8("caf\xEF\xBF\xBD.img"),
                              QString::fromUtf8("Recovered Files from caf\xEF\xBF\xBD_img")}),
    [](const ::testing::TestParamInfo<OddName>& info) { return std::string(info.param.what); });

// MPEG clips named .mpeg and Ogg audio named .oga are listed and recovered.
TEST(WindowRecovery, MpegAndOggFilesByTheirOtherNamesAreListed)
{
    if (!lutest::have_program("ffmpeg"))
        FAIL() << "ffmpeg is needed (scripts/setup installs it)";
    prepareSettings();
    lutest::TempDir work;
    ASSERT_EQ(lutest::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=25",
                           "-c:v", "mpeg1video", "-f", "mpeg", work / "clip5.mpeg"},
                          nullptr),
              0);
    ASSERT_EQ(lutest::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a",
                           "libvorbis", "-f", "ogg", work / "tone.oga"},
                          nullptr),
              0);
    const std::string image = work / "card.img";
    ASSERT_EQ(makeCard(work, image, {"clip5.mpeg", "tone.oga"}), "");

    AppController* app = application;
    BoxWatch boxes;
    QStringList listed;
    const QString out = QString::fromStdString(work / "out");
    QDir().mkpath(out);
    QTimer::singleShot(0, [&] {
        auto done = [&] { QCoreApplication::exit(0); };
        if (!showResultsOf(app, QString::fromStdString(image)))
            return done();
        MainWindow* window = app->mainWindow;
        for (const ImageItem& item : window->imageItems)
            listed << item.node->name;
        QTest::mouseClick(window->ui->selectAllButton, Qt::LeftButton);
        if (!recoverTicked(app, out))
            ADD_FAILURE() << "the recovery never ended";
        done();
    });
    EXPECT_EQ(app->run(), 0);
    EXPECT_EQ(boxes.texts, QStringList());
    EXPECT_TRUE(listed.contains(QStringLiteral("clip5.mpeg"))) << listed.join(' ').toStdString();
    EXPECT_TRUE(listed.contains(QStringLiteral("tone.oga"))) << listed.join(' ').toStdString();
    QStringList names;
    for (const QString& path : filesBelow(out))
        names << QFileInfo(path).fileName();
    for (const char* name : {"clip5.mpeg", "tone.oga"}) {
        EXPECT_TRUE(names.contains(QString::fromUtf8(name))) << names.join(' ').toStdString();
        QString recovered;
        for (const QString& path : filesBelow(out))
            if (QFileInfo(path).fileName() == QString::fromUtf8(name))
                recovered = path;
        EXPECT_EQ(sha256OfFile(recovered), sha256OfFile(QString::fromStdString(work / name))) << name;
    }
}

TEST(WindowRecovery, AMovieClipIsListedAndRecovered)
{
    if (!lutest::have_program("ffmpeg"))
        FAIL() << "ffmpeg is needed (scripts/setup installs it)";
    prepareSettings();
    lutest::TempDir work;
    ASSERT_EQ(lutest::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=10",
                           "-c:v", "mpeg4", "-f", "mp4", work / "CLIP0001.MP4"},
                          nullptr),
              0);
    const QString card = QString::fromStdString(work / "card.img");
    ASSERT_EQ(makeCard(work, card.toStdString(), {"CLIP0001.MP4"}), "");
    const QByteArray original = sha256OfFile(QString::fromStdString(work / "CLIP0001.MP4"));

    AppController* app = application;
    BoxWatch boxes;
    QStringList listed;
    int expected = -1;
    std::string error;
    const QString out = QString::fromStdString(work / "out");
    QDir().mkpath(out);
    QTimer::singleShot(0, [&] {
        auto done = [&] { QCoreApplication::exit(0); };
        expected = countFoundImages(QCoreApplication::applicationDirPath() + QStringLiteral("/lumiret-scan"), card,
                                    app->engine->fileNamePatterns(), error);
        if (!showResultsOf(app, card))
            return done();
        MainWindow* window = app->mainWindow;
        for (const ImageItem& item : window->imageItems)
            listed << item.node->name;
        QTest::mouseClick(window->ui->selectAllButton, Qt::LeftButton);
        if (!recoverTicked(app, out))
            ADD_FAILURE() << "the recovery never ended";
        done();
    });
    EXPECT_EQ(app->run(), 0);
    EXPECT_EQ(boxes.texts, QStringList());
    EXPECT_TRUE(listed.contains(QStringLiteral("CLIP0001.MP4"))) << listed.join(' ').toStdString();
    EXPECT_EQ(listed.size(), expected) << error << ": " << listed.join(' ').toStdString();
    bool whole = false;
    for (const QString& path : filesBelow(out))
        whole = whole || (QFileInfo(path).fileName() == QStringLiteral("CLIP0001.MP4") && sha256OfFile(path) == original);
    EXPECT_TRUE(whole) << "the clip was not recovered whole: " << filesBelow(out).join(' ').toStdString();
}
