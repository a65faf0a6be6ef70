// Recoveries with the real engine and device helper: a card image cut short,
// whose files past its end fail one by one while Recover, pressed again on
// what stays ticked, takes the rest; and a card with a movie clip, which is
// listed and recovered like a picture.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdlib>

#include "app/app_controller.h"
#include "app/image_push_button.h"
#include "app/main_window.h"
#include "app/main_window_form.h"
#include "app/node_tree_model.h"
#include "app/thumbs_view.h"
#include "test_support.h"
#include "window_support.h"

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

TEST(WindowRecovery, ACutCardGivesTheRestOnEachNewRecover)
{
    if (!firstRunInProcess())
        GTEST_SKIP() << "the application already ran in this process; run each test on its own (ctest does)";
    prepareSettings();
    lutest::TempDir work;
    std::vector<std::string> pictures;
    for (int i = 1; i <= 6; ++i) {
        const std::string name = "P" + std::to_string(i) + ".JPG";
        ASSERT_EQ(lutest::run({"convert", "-size", "320x240", "-seed", std::to_string(i), "plasma:fractal",
                               "jpg:" + (work / name)},
                              nullptr),
                  0);
        pictures.push_back(name);
    }
    const std::string full = work / "full.img";
    ASSERT_EQ(makeCard(work, full, pictures), "");

    // Cut inside the fourth picture: the first three stay whole, the fourth
    // is cut and the last two lie past the end. The files follow the root
    // folder's cluster in the order they were copied.
    std::string bytes = lutest::read_file(full);
    const uint32_t sector = le(bytes, 11, 2);
    const uint32_t data = (le(bytes, 14, 2) + le(bytes, 16, 1) * le(bytes, 36, 4)) * sector;
    size_t cut = data + sector;
    for (int i = 0; i < 3; ++i)
        cut += (lutest::read_file(work / pictures[static_cast<size_t>(i)]).size() + sector - 1) / sector * sector;
    cut += 4 * sector;
    bytes.resize(cut);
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
    int rounds = 0;
    const QString out = QString::fromStdString(work / "out");
    QDir().mkpath(out);
    QTimer::singleShot(0, [&] {
        auto done = [&] { QCoreApplication::exit(0); };
        patterns = app->engine->fileNamePatterns();
        if (!showResultsOf(app, card))
            return done();
        MainWindow* window = app->mainWindow;
        QTest::mouseClick(window->ui->selectAllButton, Qt::LeftButton);
        // Each run ends at a failed file or with everything recovered.
        const int most = static_cast<int>(window->imageItems.size()) + 1;
        while (window->ui->thumbsView->checkedCount > 0 && rounds < most) {
            ++rounds;
            if (!recoverTicked(app, out)) {
                ADD_FAILURE() << "recovery " << rounds << " never ended";
                break;
            }
        }
        done();
    });
    EXPECT_EQ(app->run(), 0);
    EXPECT_GT(rounds, 1) << "no file failed: the card was not cut where it matters";
    ASSERT_FALSE(boxes.texts.isEmpty());
    EXPECT_TRUE(boxes.texts[0].startsWith(QStringLiteral("Not all files were recovered due to an error")))
        << boxes.texts[0].toStdString();
    EXPECT_TRUE(boxes.texts[0].contains(QStringLiteral("\" was not recovered")))
        << boxes.texts[0].toStdString();
    const std::vector<std::string> expected = listedNamesBelow(QString::fromStdString(cli), patterns);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(listedNamesBelow(out, patterns), expected) << boxes.texts.join(QLatin1Char('\n')).toStdString();
}

TEST(WindowRecovery, AMovieClipIsListedAndRecovered)
{
    if (!firstRunInProcess())
        GTEST_SKIP() << "the application already ran in this process; run each test on its own (ctest does)";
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
