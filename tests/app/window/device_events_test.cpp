// Device events while the window works, with the real engine: removals and
// arrivals of other devices (and removals that name no device) leave a
// recovery from a card file alone, and the removal of the card's own device
// during its scan or during the recovery of one of its files ends that work
// with the failure box.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QProgressBar>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/app_controller.h"
#include "app/image_push_button.h"
#include "app/main_window.h"
#include "app/main_window_form.h"
#include "app/media_list.h"
#include "app/small_widgets.h"
#include "app/thumbs_view.h"
#include "engine/runtime/notifications.h"
#include "engine/scan/scan_context.h"
#include "loop_device.h"
#include "test_support.h"
#include "window_support.h"
#include "need.h"

using namespace window_test;

namespace {

constexpr int kWaitMs = 120000;

// Posts device events from a thread of its own, as the disk list does,
// until stopped.
class EventStorm {
public:
    explicit EventStorm(std::vector<std::pair<std::string, std::string>> events)
        : events_(std::move(events)), thread_([this] { run(); })
    {
    }
    ~EventStorm()
    {
        stop_ = true;
        thread_.join();
    }
    int posted() const { return posted_; }

private:
    void run()
    {
        while (!stop_) {
            for (const auto& [name, path] : events_) {
                notification_post(name.c_str(), path == "(none)" ? nullptr : path.c_str());
                ++posted_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::vector<std::pair<std::string, std::string>> events_;
    std::atomic<bool> stop_{false};
    std::atomic<int> posted_{0};
    std::thread thread_;
};

// A FAT32 card image of `count` files "MOVIE1.MOV"... of `bytes` each, every
// one different and large enough that a copy is still running when the
// card goes; the error text, empty on success.
std::string makeMovieCard(const lutest::TempDir& work, const std::string& image, int count, size_t bytes)
{
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    if (lutest::run({"mkfs.vfat", "-F", "32", "-C", image, "131072"}, nullptr) != 0)
        return "mkfs.vfat failed";
    for (int i = 1; i <= count; ++i) {
        std::string content(bytes, '\0');
        for (size_t b = 0; b < content.size(); b += 4096)
            content[b] = static_cast<char>((b >> 12) + static_cast<size_t>(i));
        const std::string name = "MOVIE" + std::to_string(i) + ".MOV";
        lutest::write_file(work / name, content);
        if (lutest::run({"mcopy", "-i", image, work / name, "::/" + name}, nullptr) != 0)
            return "mcopy of " + name + " failed";
    }
    return {};
}

}  // namespace

TEST(WindowDevices, RecoveryFromACardFileOutlastsOtherDevicesComingAndGoing)
{
    prepareSettings();
    lutest::TempDir work;
    const QString card = QString::fromStdString(work / "card.img");
    ASSERT_EQ(makeSampleCard(QString::fromLocal8Bit(qgetenv("LUMIRET_SOURCE_DIR")), card,
                             QString::fromStdString(work / "originals")),
              "");
    const QString out = QString::fromStdString(work / "out");
    QDir().mkpath(out);

    AppController* app = application;
    BoxWatch boxes;
    int expected = -1;
    int posted = 0;
    QStringList recovered;
    QTimer::singleShot(0, [&] {
        auto done = [&] { QCoreApplication::exit(0); };
        if (!showResultsOf(app, card))
            return done();
        MainWindow* window = app->mainWindow;
        expected = static_cast<int>(window->imageItems.size());
        QTest::mouseClick(window->ui->selectAllButton, Qt::LeftButton);
        {
            // Another device goes and comes, and a removal names no device,
            // over and over while every picture is recovered.
            EventStorm storm({{"kDeviceListDeviceRemovedEvent", ""},
                              {"kDeviceListDeviceRemovedEvent", "/dev/lumiret-other"},
                              {"kDeviceListDeviceRemovedEvent", "(none)"},
                              {"kDeviceListDeviceAddedEvent", "(none)"}});
            DialogAnswer answer(out);
            QTest::mouseClick(window->ui->rightButton, Qt::LeftButton);
            EXPECT_TRUE(answer.answered) << "no folder dialog";
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return window->state == MainWindow::Results && window->ui->thumbsView->checkedCount == 0; },
                kWaitMs))
                << "the recovery never ended; window state " << window->state;
            posted = storm.posted();
        }
        recovered = filesBelow(out);
        QTest::qWaitFor([&] { return app->engine->state() == VH::EngineState::Idle; }, kWaitMs);
        done();
    });
    EXPECT_EQ(app->run(), 0);
    EXPECT_GT(expected, 0);
    EXPECT_GT(posted, 0);
    EXPECT_EQ(recovered.size(), expected) << recovered.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(boxes.texts, QStringList());
}

TEST(WindowDevices, CardRemovedDuringItsScanEndsWithTheMessage)
{
    prepareSettings();
    lutest::TempDir work;
    const std::string image = work / "card.img";
    ASSERT_EQ(makeSampleCard(QString::fromLocal8Bit(qgetenv("LUMIRET_SOURCE_DIR")), QString::fromStdString(image),
                             QString::fromStdString(work / "originals")),
              "");
    auto loop = std::make_unique<lutest::LoopDevice>(image);
    LUTEST_NEED(*loop);
    const std::string device = loop->device();

    AppController* app = application;
    BoxWatch boxes;
    int stateAfter = -1;
    QTimer::singleShot(0, [&] {
        auto done = [&] { QCoreApplication::exit(0); };
        if (!QTest::qWaitFor([&] { return app->mainWindow && app->mainWindow->isVisible(); }, kWaitMs))
            return done();
        MainWindow* window = app->mainWindow;
        if (!scanCard(app, QString::fromStdString(device)))
            return done();
        // The engine says it scans a moment before its scan reads the card;
        // a removal in that moment finds no running scan to end.
        if (!QTest::qWaitFor([&] { return app->engine->state() == VH::EngineState::Scanning && scx_running(); },
                             kWaitMs)) {
            ADD_FAILURE() << "the scan never started";
            return done();
        }
        // The card goes: the disk list says so, and its device is detached.
        // In this order the scan ends by the removal alone; detached first,
        // a read could fail before the removal is told.
        notification_post("kDeviceListDeviceRemovedEvent", device.c_str());
        loop.reset();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !boxes.texts.isEmpty(); }, kWaitMs)) << "no message";
        stateAfter = window->state;
        QTest::qWaitFor([&] { return app->engine->state() == VH::EngineState::Idle; }, kWaitMs);
        done();
    });
    EXPECT_EQ(app->run(), 0);
    EXPECT_EQ(boxes.texts, QStringList{QStringLiteral("Lumiret 2 was unable to find any files (error -30). / "
                                                      "The card was removed during the scan.")})
        << boxes.texts.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(stateAfter, MainWindow::ChooseCard);
}

// The card's device goes while a file of it is being recovered: the engine
// says the card's scans changed before the recovery ends, and the window,
// already back on the card list, still tells the user.
TEST(WindowDevices, CardRemovedDuringItsRecoveryIsTold)
{
    prepareSettings();
    lutest::TempDir work;
    const std::string image = work / "card.img";
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    ASSERT_EQ(lutest::run({"mkfs.vfat", "-F", "32", "-C", image, "131072"}, nullptr), 0);
    {
        // Large enough that the copy is still running when the card goes.
        std::string bytes(64u << 20, '\0');
        for (size_t i = 0; i < bytes.size(); i += 4096)
            bytes[i] = static_cast<char>(i >> 12);
        lutest::write_file(work / "MOVIE.MOV", bytes);
    }
    ASSERT_EQ(lutest::run({"mcopy", "-i", image, work / "MOVIE.MOV", "::/MOVIE.MOV"}, nullptr), 0);
    auto loop = std::make_unique<lutest::LoopDevice>(image);
    LUTEST_NEED(*loop);
    const std::string device = loop->device();
    const QString out = QString::fromStdString(work / "out");
    QDir().mkpath(out);

    AppController* app = application;
    BoxWatch boxes;
    int stateAfter = -1;
    QTimer::singleShot(0, [&] {
        auto done = [&] { QCoreApplication::exit(0); };
        if (!showResultsOf(app, QString::fromStdString(device)))
            return done();
        MainWindow* window = app->mainWindow;
        QTest::mouseClick(window->ui->selectAllButton, Qt::LeftButton);
        DialogAnswer answer(out);
        QTest::mouseClick(window->ui->rightButton, Qt::LeftButton);
        // The copy has begun once the recovery folder is there.
        if (!QTest::qWaitFor(
                [&] {
                    return app->engine->state() == VH::EngineState::Recovering && !filesBelow(out).isEmpty();
                },
                kWaitMs)) {
            ADD_FAILURE() << "the recovery never started";
            return done();
        }
        notification_post("kDeviceListDeviceRemovedEvent", device.c_str());
        loop.reset();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !boxes.texts.isEmpty(); }, kWaitMs)) << "no message";
        QTest::qWaitFor([&] { return app->engine->state() == VH::EngineState::Idle; }, kWaitMs);
        stateAfter = window->state;
        done();
    });
    EXPECT_EQ(app->run(), 0);
    ASSERT_EQ(boxes.texts.size(), 1) << boxes.texts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(boxes.texts[0].startsWith(
        QStringLiteral("Not all files were recovered due to an error (-30). / \"MOVIE.MOV\" was not recovered: ")))
        << boxes.texts[0].toStdString();
    EXPECT_TRUE(boxes.texts[0].contains(QStringLiteral("removed"))) << boxes.texts[0].toStdString();
    EXPECT_EQ(stateAfter, MainWindow::ChooseCard);
}

// The card's loop device goes while the destination is being chosen, while
// a file of it is copied, or as one file is done and the next begins; or it
// is let go of after a file with no removal told first, so the copies meet
// a card that reads as nothing before the disk list sees it go. Each time
// the window ends with one box that names the card's removal in words and
// does not send the user back to Recover, every file kept is whole (none
// holds zeros for what the card never gave), and the card list is usable
// again once the engine is.
enum class DetachMoment { DuringTheDialog, DuringAFile, BetweenFiles, LetGoOfUntold };

class CardDetached : public ::testing::TestWithParam<DetachMoment> {};

TEST_P(CardDetached, LeavesAUsableWindowWithWords)
{
    prepareSettings();
    lutest::TempDir work;
    const std::string image = work / "card.img";
    ASSERT_EQ(makeMovieCard(work, image, 4, 24u << 20), "");
    auto loop = std::make_unique<lutest::LoopDevice>(image);
    LUTEST_NEED(*loop);
    const std::string device = loop->device();
    const QString out = QString::fromStdString(work / "out");
    QDir().mkpath(out);
    const DetachMoment moment = GetParam();
    const QString shots = QString::fromLocal8Bit(qgetenv("LUMIRET_SCREENSHOTS"));

    AppController* app = application;
    BoxWatch boxes;
    int stateAfter = -1;
    bool usable = false;
    std::string shotError;
    QTimer::singleShot(0, [&] {
        auto done = [&] { QCoreApplication::exit(0); };
        if (!showResultsOf(app, QString::fromStdString(device)))
            return done();
        MainWindow* window = app->mainWindow;
        QTest::mouseClick(window->ui->selectAllButton, Qt::LeftButton);
        auto detach = [&] {
            if (moment != DetachMoment::LetGoOfUntold)
                notification_post("kDeviceListDeviceRemovedEvent", device.c_str());
            loop.reset();
        };
        if (moment == DetachMoment::DuringTheDialog) {
            // The card goes while the folder dialog is open; the folder is
            // chosen once the window has gone back to the cards.
            bool chosen = false;
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, [&] {
                auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                if (!dialog || chosen)
                    return;
                if (loop) {
                    detach();
                    return;
                }
                if (window->state != MainWindow::ChooseCard)
                    return;
                chosen = true;
                dialog->setDirectory(out);
                static_cast<QDialog*>(dialog)->accept();
            });
            poll.start(20);
            QTest::mouseClick(window->ui->rightButton, Qt::LeftButton);
        } else {
            DialogAnswer answer(out);
            QTest::mouseClick(window->ui->rightButton, Qt::LeftButton);
            const int counted = moment == DetachMoment::DuringAFile ? 0 : 1;
            if (!QTest::qWaitFor(
                    [&] {
                        return window->state == MainWindow::Recovering &&
                               window->ui->progressBar->value() >= counted && !filesBelow(out).isEmpty();
                    },
                    kWaitMs)) {
                ADD_FAILURE() << "the recovery never reached the moment";
                return done();
            }
            detach();
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return !boxes.texts.isEmpty(); }, kWaitMs)) << "no message";
        (void)QTest::qWaitFor([&] { return app->engine->state() == VH::EngineState::Idle; }, kWaitMs);
        stateAfter = window->state;
        // Usable: the card list takes a selection and the user may go on.
        usable = QTest::qWaitFor([&] { return window->ui->mediaTreeView->isEnabled(); }, kWaitMs);
        if (!shots.isEmpty())
            shotError = saveScreenshot(window, shots + QStringLiteral("/card-detached-%1.png").arg(int(moment)));
        done();
    });
    EXPECT_EQ(app->run(), 0);
    ASSERT_EQ(boxes.texts.size(), 1) << boxes.texts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(boxes.texts[0].startsWith(QStringLiteral("Not all files were recovered due to an error (-30). / ")))
        << boxes.texts[0].toStdString();
    EXPECT_TRUE(boxes.texts[0].contains(QStringLiteral("The card was removed during the recovery.")))
        << boxes.texts[0].toStdString();
    EXPECT_FALSE(boxes.texts[0].contains(QStringLiteral("Recover takes them"))) << boxes.texts[0].toStdString();
    for (const QString& path : filesBelow(out)) {
        const std::string name = QFileInfo(path).fileName().toStdString();
        EXPECT_TRUE(lutest::read_file(path.toStdString()) == lutest::read_file(work / name)) << name;
    }
    // Untold, the card's results stay until the disk list sees it go.
    if (moment == DetachMoment::LetGoOfUntold)
        EXPECT_TRUE(stateAfter == MainWindow::ChooseCard || stateAfter == MainWindow::Results) << stateAfter;
    else
        EXPECT_EQ(stateAfter, MainWindow::ChooseCard);
    EXPECT_TRUE(usable) << "the card list stayed disabled";
    EXPECT_EQ(shotError, "");
}

INSTANTIATE_TEST_SUITE_P(Window, CardDetached,
                         ::testing::Values(DetachMoment::DuringTheDialog, DetachMoment::DuringAFile,
                                           DetachMoment::BetweenFiles, DetachMoment::LetGoOfUntold),
                         [](const ::testing::TestParamInfo<DetachMoment>& info) {
                             switch (info.param) {
                             case DetachMoment::DuringTheDialog:
                                 return "DuringTheDialog";
                             case DetachMoment::DuringAFile:
                                 return "DuringAFile";
                             case DetachMoment::LetGoOfUntold:
                                 return "LetGoOfUntold";
                             default:
                                 return "BetweenFiles";
                             }
                         });
