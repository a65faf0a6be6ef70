// The main window's results: the end of a scan, the thumbnail run, the work
// queue and the recovery, over the scripted engine (which writes real
// preview and recovered files) and a private session bus for the
// notifications.
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGraphicsSimpleTextItem>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QSettings>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/list_view.h"
#include "app/node_tree_model.h"
#include "app/thumbs_view.h"
#include "engine/service/failure_text.h"
#include "main_window_fixture.h"

namespace {

using lutest::ScriptedEngine;

// Stands in for the desktop's notification service.
class NotifySink : public QObject {
    Q_OBJECT
public:
    QStringList received;

public slots:
    uint Notify(const QString&, uint, const QString&, const QString& title, const QString& body, const QStringList&,
                const QVariantMap&, int)
    {
        received << title + "|" + body;
        return 1;
    }
};

// Takes the notification service's name on the test program's private
// session bus (set up by main, where every window posts).
struct SessionBus {
    NotifySink sink;
    bool ready = false;

    SessionBus()
    {
        const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        if (address.isEmpty())
            return;
        QDBusConnection server = QDBusConnection::connectToBus(address, "lutest-results-notify");
        ready = QDBusConnection::sessionBus().isConnected() && server.isConnected() &&
                server.registerService("org.freedesktop.Notifications") &&
                server.registerObject("/org/freedesktop/Notifications", "org.freedesktop.Notifications", &sink,
                                      QDBusConnection::ExportAllSlots);
    }
    static SessionBus& get()
    {
        static SessionBus bus;
        return bus;
    }
};

// The notifications a recovery posted: a scan's "Scan Completed" can come
// after the test cleared the list (posts reach the bus on their own time,
// an earlier test's too), so it is left out.
QStringList recoveryNotes(const QStringList& received)
{
    QStringList out;
    for (const QString& note : received)
        if (!note.startsWith(QStringLiteral("Scan Completed|")))
            out << note;
    return out;
}

// Answers each modal dialog while it lives: message boxes are recorded and
// closed, a folder dialog gets the folder (or is cancelled without one).
class Answerer {
public:
    explicit Answerer(QString folder = QString()) : folder_(std::move(folder))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                boxes << box->text();
                informative << box->informativeText();
                icons << box->icon();
                box->done(0);
            } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
                ++folderDialogs;
                if (folder_.isEmpty()) {
                    dialog->reject();
                } else {
                    dialog->setDirectory(folder_);
                    static_cast<QDialog*>(dialog)->accept();
                }
            }
        });
        timer_.start(5);
    }

    QStringList boxes;
    QStringList informative;
    QList<QMessageBox::Icon> icons;
    int folderDialogs = 0;

private:
    QString folder_;
    QTimer timer_;
};

// While it lives, the GUI thread's stack may grow by only `extra` bytes
// beyond the pages it has: work that recursed once per queued entry fails
// there with a few thousand entries instead of tens of thousands.
class StackLimit {
public:
    explicit StackLimit(size_t extra)
    {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        size_t mapped = 0;
        while (std::getline(maps, line))
            if (line.find("[stack]") != std::string::npos) {
                unsigned long start = 0, end = 0;
                if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2)
                    mapped = end - start;
            }
        if (mapped == 0 || getrlimit(RLIMIT_STACK, &old_) != 0)
            return;
        rlimit lower = old_;
        lower.rlim_cur = mapped + extra;
        if (old_.rlim_cur == RLIM_INFINITY || lower.rlim_cur < old_.rlim_cur)
            active_ = setrlimit(RLIMIT_STACK, &lower) == 0;
    }
    ~StackLimit()
    {
        if (active_)
            setrlimit(RLIMIT_STACK, &old_);
    }
    bool active() const { return active_; }

private:
    rlimit old_{};
    bool active_ = false;
};

std::string jpeg(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return bytes.toStdString();
}

class ResultsTest : public lutest::MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        QSettings settings;
        settings.remove("GenerateThumbnails");
        settings.remove("ThumbnailMaxSize");
        workspace = dir / "workspace";
        mkdir(workspace.c_str(), 0700);
        engine->setWorkspace(workspace);
        engine->setFileNamePatterns({"gif", "jpg", "png", "xyz"});
        makeWindow();
        listCards({lutest::makeCard("CARD")});
        selectCard(0);
    }

    // A file of the scan; an image gets real JPEG content.
    uint64_t addFile(uint64_t parent, const std::string& name, int64_t size = 1000, int w = 0, int h = 0)
    {
        ScriptedEngine::NodeSpec node;
        node.name = name;
        node.dataSize = size;
        uint64_t key = engine->addNode(parent, node);
        if (w > 0)
            engine->setNodeContent(key, jpeg(w, h));
        return key;
    }

    // Ends a scan as the engine does: its scans-changed report first, then
    // its result.
    void finishScan(int status)
    {
        window->setState(MainWindow::Scanning);
        engine->post([this, status] {
            bridge->scansDidChange();
            bridge->mediaScanDidFinish(status);
        });
        settle();
    }

    // A scan with n images "img0.jpg"... and the results shown without
    // previews (state 3).
    void showImages(int n, const std::string& medium = "CARD")
    {
        scan = engine->addScan("Scan", medium);
        for (int i = 0; i < n; ++i)
            keys.push_back(addFile(scan->key(), "img" + std::to_string(i) + ".jpg", 1000, 20, 10));
        QSettings().setValue("GenerateThumbnails", false);
        finishScan(0);
        ASSERT_EQ(window->state, MainWindow::Results);
    }

    void tick(std::vector<int> indexes)
    {
        for (auto* item : ui->thumbsView->items)
            item->checked = false;
        for (int i : indexes)
            ui->thumbsView->items[static_cast<size_t>(i)]->checked = true;
        ui->thumbsView->recount();
        window->thumbsSelectionChanged();
    }

    bool waitFor(std::function<bool()> condition) { return QTest::qWaitFor(condition, 20000); }

    std::vector<std::string> imageNames() const
    {
        std::vector<std::string> out;
        for (const ImageItem& item : window->imageItems)
            out.push_back(item.node->name.toStdString());
        return out;
    }

    bool showsNoPreview(size_t i) const
    {
        const qint64 key = window->noPreviewPixmap.cacheKey();
        return ui->thumbsView->items[i]->pixmap().cacheKey() == key &&
               window->listView->pixmapItems[i]->pixmap().cacheKey() == key;
    }

    std::string thumbs() const { return workspace + "/thumbs"; }

    std::string workspace;
    std::shared_ptr<VH::Scan> scan;
    std::vector<uint64_t> keys;
};

TEST_F(ResultsTest, ScanEndListsImagesAndPreviewsThemOneAtATime)
{
    SessionBus& bus = SessionBus::get();
    ASSERT_TRUE(bus.ready) << "no private session bus";
    bus.sink.received.clear();

    // Added out of order: the tree sorts by name, and a folder's images come
    // in its place.
    scan = engine->addScan("Scan", "CARD");
    uint64_t pics = engine->addNode(scan->key(), {"pics", true});
    uint64_t c = addFile(pics, "c.jpg", 5000, 64, 48);
    addFile(scan->key(), "noext");
    addFile(scan->key(), "b.txt");
    uint64_t a = addFile(scan->key(), "a.JPG", 4000, 40, 30);

    // Each preview is asked for only once the one before has been reported
    // and decoded (its row shows the picture's size).
    std::vector<int> decodedBefore;
    engine->setRecoverHook([&](const ScriptedEngine::Recovery&) {
        int decoded = 0;
        for (const ListItemInfo& info : window->listView->infos)
            decoded += info.info.width > 0;
        decodedBefore.push_back(decoded);
    });
    finishScan(0);
    EXPECT_EQ(imageNames(), (std::vector<std::string>{"a.JPG", "c.jpg"}));
    EXPECT_EQ(ui->thumbsView->items.size(), 2u);
    EXPECT_EQ(window->listView->pixmapItems.size(), 2u);
    ASSERT_TRUE(waitFor([&] { return window->state == MainWindow::Results; }));

    auto recoveries = engine->recoveries();
    ASSERT_EQ(recoveries.size(), 2u);
    EXPECT_EQ(recoveries[0].node, a);
    EXPECT_EQ(recoveries[1].node, c);
    for (const auto& r : recoveries) {
        EXPECT_EQ(r.destination, thumbs());
        EXPECT_TRUE(r.isPreview);
    }
    EXPECT_EQ(decodedBefore, (std::vector<int>{0, 1}));
    EXPECT_NE(window->listView->textItems[0]->text().indexOf("Dimensions: 40 x 30"), -1);
    EXPECT_NE(window->listView->textItems[1]->text().indexOf("Dimensions: 64 x 48"), -1);
    EXPECT_EQ(ui->thumbsView->items[1]->pixmap().size(), QSize(64, 48));
    // The Thumber deleted both previews.
    EXPECT_TRUE(QDir(QString::fromStdString(thumbs())).entryList(QDir::Files).isEmpty());
    ASSERT_TRUE(waitFor([&] { return !bus.sink.received.isEmpty(); }));
    EXPECT_EQ(bus.sink.received, QStringList({"Scan Completed|CARD"}));
}

TEST_F(ResultsTest, ThumbnailsOffShowNoPreviewWithoutAnyEngineCommand)
{
    showImages(2);
    EXPECT_EQ(engine->count("recoverNode"), 0);
    // State 2 would have asked for the workspace.
    EXPECT_EQ(engine->count("copyWorkspace"), 0);
    EXPECT_TRUE(showsNoPreview(0) && showsNoPreview(1));
    // The placeholder: a grey box with a darker outline, at the box size.
    QImage placeholder = window->noPreviewPixmap.toImage();
    EXPECT_EQ(placeholder.size(), QSize(180, 135));
    EXPECT_EQ(placeholder.pixelColor(0, 0), QColor(140, 140, 140));
    EXPECT_EQ(placeholder.pixelColor(3, 3), QColor(220, 220, 220));
}

TEST_F(ResultsTest, PreviewsOnlyImagesWithinTheSizeLimitThatCanBeDecoded)
{
    scan = engine->addScan("Scan", "CARD");
    uint64_t edge = addFile(scan->key(), "a.jpg", 52428800, 20, 10);
    addFile(scan->key(), "b.jpg", 52428801, 20, 10);
    addFile(scan->key(), "c.xyz", 10, 20, 10);
    finishScan(0);
    ASSERT_TRUE(waitFor([&] { return window->state == MainWindow::Results; }));
    auto recoveries = engine->recoveries();
    ASSERT_EQ(recoveries.size(), 1u);
    EXPECT_EQ(recoveries[0].node, edge);
    EXPECT_FALSE(showsNoPreview(0));
    EXPECT_TRUE(showsNoPreview(1) && showsNoPreview(2));
}

TEST_F(ResultsTest, ScanWithoutImagesSaysWhyAndReturnsToTheCards)
{
    SessionBus& bus = SessionBus::get();
    ASSERT_TRUE(bus.ready) << "no private session bus";
    bus.sink.received.clear();
    scan = engine->addScan("Scan", "CARD");
    addFile(scan->key(), "b.txt");

    // A failure's cause, in the engine's words, goes under the message.
    engine->setFailureText("The card is empty: it holds no data to scan.");
    struct Case {
        int status;
        QString box;
        QString informative;
    } cases[] = {
        {-5, QString(), QString()},
        {3, "Lumiret 2 was unable to find any files (error 3).", "The card is empty: it holds no data to scan."},
        {0, "Lumiret 2 was unable to find any files.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Answerer answerer;
        selectCard(0);
        finishScan(c.status);
        EXPECT_EQ(window->state, MainWindow::ChooseCard);
        EXPECT_EQ(answerer.boxes, c.box.isEmpty() ? QStringList() : QStringList{c.box});
        EXPECT_EQ(answerer.informative, c.box.isEmpty() ? QStringList() : QStringList{c.informative});
        // The scan is kept; state 0 shows no results.
        EXPECT_TRUE(window->currentScan);
        if (!c.box.isEmpty())
            EXPECT_EQ(answerer.icons.value(0), QMessageBox::Information);
    }
    // Notifications keep their order: the cancelled scan posted none.
    ASSERT_TRUE(waitFor([&] { return bus.sink.received.size() >= 2; }));
    EXPECT_EQ(bus.sink.received, QStringList({"Scan Failed|CARD", "Scan Completed|CARD"}));
}

// A scan that completed with blocks it could not read keeps its results:
// they are shown like a clean scan's, and the user is told once how many
// blocks could not be read.
TEST_F(ResultsTest, AScanWithUnreadableBlocksShowsItsResultsAndSaysSoOnce)
{
    scan = engine->addScan("Scan", "CARD");
    for (int i = 0; i < 2; ++i)
        keys.push_back(addFile(scan->key(), "img" + std::to_string(i) + ".jpg", 1000, 20, 10));
    QSettings().setValue("GenerateThumbnails", false);
    engine->setFailureText("256 blocks of the card could not be read: files that touch them may be damaged.");
    Answerer answerer;
    finishScan(-36);
    ASSERT_TRUE(waitFor([&] { return !answerer.boxes.isEmpty(); }));
    settle();
    EXPECT_EQ(window->state, MainWindow::Results);
    EXPECT_EQ(window->imageItems.size(), 2u);
    EXPECT_EQ(answerer.boxes, QStringList{"Parts of the card could not be read."});
    EXPECT_EQ(answerer.informative,
              QStringList{"256 blocks of the card could not be read: files that touch them may be damaged."});
    EXPECT_EQ(answerer.icons.value(0), QMessageBox::Warning);
}

// A scan that fails on a card the user may not read says so, instead of
// reporting an empty card; a readable card's failure keeps the number.
// The card goes with its scan: the scan may still end as done (its device
// was let go only once the scan closed it) or as stopped without the user
// asking; either way the user is told the card was removed. After the
// user's own Cancel nothing is said.
TEST_F(ResultsTest, ACardGoneWithItsScanIsTold)
{
    scan = engine->addScan("Scan", "CARD");
    addFile(scan->key(), "a.jpg");
    engine->setMediaAttached(scan->key(), false);
    for (int status : {0, -5}) {
        SCOPED_TRACE(status);
        Answerer answerer;
        selectCard(0);
        finishScan(status);
        ASSERT_TRUE(waitFor([&] { return QApplication::activeModalWidget() == nullptr; }));
        EXPECT_EQ(window->state, MainWindow::ChooseCard);
        EXPECT_EQ(answerer.boxes, QStringList{"Lumiret 2 was unable to find any files (error -30)."});
        EXPECT_EQ(answerer.informative, QStringList{"The card was removed during the scan."});
    }
    Answerer answerer;
    selectCard(0);
    window->setState(MainWindow::Scanning);
    window->on_rightButton_clicked();  // Cancel
    engine->post([this] { bridge->mediaScanDidFinish(-5); });
    settle();
    EXPECT_EQ(window->state, MainWindow::ChooseCard);
    EXPECT_TRUE(answerer.boxes.isEmpty());
}

TEST_F(ResultsTest, ScanOfACardTheUserMayNotReadSaysSo)
{
    const std::string path = dir / "card.img";
    lutest::write_file(path, std::string(4096, '\0'));
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    auto card = lutest::makeCard("CARD");
    card->setDevicePath(path);
    listCards({card});
    const bool root = ::geteuid() == 0;

    struct Case {
        bool readable;
        QString box;
        QMessageBox::Icon icon;
    } cases[] = {
        {false, "Lumiret 2 could not read the card: permission denied.", QMessageBox::Warning},
        {true, "Lumiret 2 was unable to find any files (error -7).", QMessageBox::Information},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.readable);
        Answerer answerer;
        selectCard(0);
        // Root reads everything: the window looks with another user's rights.
        if (!c.readable) {
            if (root)
                ::setfsuid(65534);
            else
                ::chmod(path.c_str(), 0);
        }
        finishScan(-7);
        if (root)
            ::setfsuid(0);
        ::chmod(path.c_str(), 0600);
        EXPECT_EQ(window->state, MainWindow::ChooseCard);
        EXPECT_EQ(answerer.boxes, QStringList{c.box});
        EXPECT_EQ(answerer.icons.value(0), c.icon);
    }
}

TEST_F(ResultsTest, RecoveryCopiesTheTickedImagesOneAtATime)
{
    ASSERT_NO_FATAL_FAILURE(showImages(5, "Card.1:A/B\\C"));
    const QString folder = QString::fromStdString(dir / "out");
    QDir().mkpath(folder);

    {
        // A cancelled folder dialog starts nothing.
        Answerer answerer;
        window->startRecovery();
        EXPECT_EQ(answerer.folderDialogs, 1);
        EXPECT_EQ(engine->logLines().back(), "Cancel Recover");
        EXPECT_EQ(window->state, MainWindow::Results);
        EXPECT_EQ(engine->count("recoverNode"), 0);
    }

    tick({4, 0, 2});
    // A scans-changed report that keeps the scan keeps the ticks.
    engine->post([this] { bridge->scansDidChange(); });
    settle();
    EXPECT_EQ(ui->thumbsView->checkedCount, 3);
    EXPECT_EQ(engine->count("scanChildren"), 1);

    std::vector<std::string> seen;
    engine->setRecoverHook([&](const ScriptedEngine::Recovery& r) {
        seen.push_back(ui->progressLabel->text().toStdString() + " " + std::to_string(ui->progressBar->value()) +
                       "/" + std::to_string(ui->progressBar->maximum()) + " " + std::to_string(window->state));
        EXPECT_FALSE(r.isPreview);
    });
    Answerer answerer(folder);
    window->on_rightButton_clicked();
    ASSERT_TRUE(waitFor([&] { return window->state == MainWindow::Results; }));

    const std::string destination = folder.toStdString() + "/Recovered Files from Card_1_A_B_C";
    const auto logs = engine->logLines();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Recover to \"" + destination + "\""), logs.end());
    auto recoveries = engine->recoveries();
    ASSERT_EQ(recoveries.size(), 3u);
    const size_t ticked[] = {0, 2, 4};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recoveries[i].node, keys[ticked[i]]);
        EXPECT_EQ(recoveries[i].destination, destination);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Recovering \"img0.jpg\" 0/3 4", "Recovering \"img2.jpg\" 1/3 4",
                                              "Recovering \"img4.jpg\" 2/3 4"}));
    EXPECT_EQ(ui->progressBar->value(), 3);
    for (const char* name : {"img0.jpg", "img2.jpg", "img4.jpg"})
        EXPECT_TRUE(QFile::exists(QString::fromStdString(destination + "/" + name))) << name;
    // Done: everything unticked, no box.
    EXPECT_EQ(ui->thumbsView->checkedCount, 0);
    EXPECT_TRUE(std::none_of(ui->thumbsView->items.begin(), ui->thumbsView->items.end(),
                             [](auto* item) { return item->checked; }));
    EXPECT_EQ(window->listView->checkedCount, 0);
    EXPECT_EQ(std::count(window->listView->checkedBits.begin(), window->listView->checkedBits.end(), true), 0);
    EXPECT_TRUE(answerer.boxes.isEmpty());
}

TEST_F(ResultsTest, AFullDestinationEndsTheRunAndLeavesItsFileTicked)
{
    SessionBus& bus = SessionBus::get();
    ASSERT_TRUE(bus.ready) << "no private session bus";
    bus.sink.received.clear();
    ASSERT_NO_FATAL_FAILURE(showImages(4));
    const QString folder = QString::fromStdString(dir / "out");
    QDir().mkpath(folder);
    engine->setNodeStatus(keys[1], -3);
    engine->setFailureText("The destination disk is full.");
    ASSERT_TRUE(waitFor([&] { return bus.sink.received.contains("Scan Completed|CARD"); }));
    bus.sink.received.clear();

    {
        Answerer answerer(folder);
        tick({0, 1, 2});
        window->on_rightButton_clicked();
        ASSERT_TRUE(waitFor([&] { return !answerer.boxes.isEmpty(); }));
        settle();
        EXPECT_EQ(answerer.boxes, QStringList{"Not all files were recovered due to an error (-3)."});
        EXPECT_EQ(answerer.informative,
                  QStringList{"\"img1.jpg\" was not recovered: The destination disk is full.\n"
                              "The files not recovered are still ticked: Recover takes them."});
        EXPECT_EQ(window->state, MainWindow::Results);
        EXPECT_TRUE(window->workQueue.empty());
        EXPECT_EQ(engine->count("recoverNode"), 2);
        // Only the recovered file is unticked: the one the destination
        // refused and the one not reached stay ticked, in both views.
        EXPECT_EQ(window->checkedIndexes(), (std::vector<int>{1, 2}));
        EXPECT_EQ(window->listView->checkedBits, (std::vector<bool>{false, true, true, false}));
        EXPECT_EQ(window->listView->checkedCount, 2);
    }
    ASSERT_TRUE(waitFor([&] { return bus.sink.received.contains("Recover Failed|"); }));
    EXPECT_EQ(recoveryNotes(bus.sink.received), QStringList{"Recover Failed|"});

    {
        // Recover again, into room, takes the rest, and nothing else.
        engine->setNodeStatus(keys[1], 0);
        Answerer answerer(folder);
        window->on_rightButton_clicked();
        ASSERT_TRUE(waitFor([&] { return engine->count("recoverNode") == 4 && window->state == MainWindow::Results; }));
        settle();
        const auto recoveries = engine->recoveries();
        EXPECT_EQ(recoveries[2].node, keys[1]);
        EXPECT_EQ(recoveries[3].node, keys[2]);
        EXPECT_TRUE(answerer.boxes.isEmpty());
        EXPECT_TRUE(window->checkedIndexes().empty());
    }

    // A late failure after the window has left the recovery changes nothing.
    for (int state : {MainWindow::ChooseCard, MainWindow::Scanning}) {
        Answerer answerer;
        window->setState(state);
        bridge->recoverNodeDidFinish(-3, OV::ustring("late"), false);
        QCoreApplication::processEvents();
        EXPECT_EQ(window->state, state);
        EXPECT_TRUE(answerer.boxes.isEmpty());
    }
}

// Failures of single files (cut, past the end, a refused name) do not stop
// the run: every other file is recovered, and one box at the end lists those
// not recovered whole. Exactly the files made are unticked.
TEST_F(ResultsTest, FailedFilesDoNotStopTheRunAndOneBoxListsThem)
{
    SessionBus& bus = SessionBus::get();
    ASSERT_TRUE(bus.ready) << "no private session bus";
    ASSERT_NO_FATAL_FAILURE(showImages(6));
    // Whatever an earlier test posted comes before this scan's post.
    ASSERT_TRUE(waitFor([&] { return bus.sink.received.contains("Scan Completed|CARD"); }));
    bus.sink.received.clear();
    const QString folder = QString::fromStdString(dir / "out");
    QDir().mkpath(folder);
    engine->setNodeStatus(keys[1], -18);
    engine->setNodeStatus(keys[3], -34);
    engine->setNodeStatus(keys[4], -1);
    engine->setFailureText("Cause.");
    QStringList details;
    Answerer answerer(folder);
    QTimer grab;
    QObject::connect(&grab, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            if (details.isEmpty())
                details << box->detailedText();
    });
    grab.start(1);
    tick({0, 1, 2, 3, 4, 5});
    window->on_rightButton_clicked();
    ASSERT_TRUE(waitFor([&] { return !answerer.boxes.isEmpty(); }));
    settle();
    EXPECT_EQ(engine->count("recoverNode"), 6);
    EXPECT_EQ(answerer.boxes, QStringList{"Not all files were recovered due to an error (-18)."});
    EXPECT_EQ(answerer.informative, QStringList{"2 files could not be recovered.\n"
                                                "1 file could be recovered only in part.\n"
                                                "The files not recovered are still ticked: Recover takes them."});
    EXPECT_EQ(details, QStringList{"\"img1.jpg\" was not recovered: Cause.\n"
                                   "\"img3.jpg\" was not recovered whole: Cause.\n"
                                   "\"img4.jpg\" was not recovered: Cause."});
    EXPECT_EQ(window->state, MainWindow::Results);
    EXPECT_EQ(ui->progressBar->value(), 6);
    // The files made (the one made in part too) are unticked; the two that
    // failed stay ticked.
    EXPECT_EQ(window->checkedIndexes(), (std::vector<int>{1, 4}));
    // A run that went on to the end is told on the desktop too, once.
    ASSERT_TRUE(waitFor([&] { return bus.sink.received.contains("Recover Failed|"); }));
    EXPECT_EQ(recoveryNotes(bus.sink.received), QStringList{"Recover Failed|"});
}

// A deleted file a newer one overwrote ends -34 with nothing kept: it is
// listed among the files not recovered, with its cause, and stays ticked.
TEST_F(ResultsTest, AFileANewerOneOverwroteIsListedAsNotRecovered)
{
    ASSERT_NO_FATAL_FAILURE(showImages(2));
    const QString folder = QString::fromStdString(dir / "out");
    QDir().mkpath(folder);
    engine->setNodeStatus(keys[1], -34);
    engine->setFailureText("Overwritten.");
    engine->setFailureCause(VH::kCauseOverwritten);
    Answerer answerer(folder);
    tick({0, 1});
    window->on_rightButton_clicked();
    ASSERT_TRUE(waitFor([&] { return !answerer.boxes.isEmpty(); }));
    settle();
    engine->setFailureCause(0);
    EXPECT_EQ(answerer.boxes, QStringList{"Not all files were recovered due to an error (-34)."});
    ASSERT_EQ(answerer.informative.size(), 1);
    EXPECT_TRUE(answerer.informative.front().startsWith("\"img1.jpg\" was not recovered: Overwritten."))
        << answerer.informative.front().toStdString();
    EXPECT_EQ(window->checkedIndexes(), std::vector<int>{1});
}

// Cancel while a file is in flight: the files made so far are unticked at
// once, and the file in flight too when its late report says it was made,
// so a new Recover never copies anything twice.
TEST_F(ResultsTest, CancelUnticksExactlyWhatWasMade)
{
    ASSERT_NO_FATAL_FAILURE(showImages(4));
    const QString folder = QString::fromStdString(dir / "out");
    QDir().mkpath(folder);
    Answerer answerer(folder);
    engine->setReportQueued(false);
    tick({0, 1, 2, 3});
    window->on_rightButton_clicked();
    ASSERT_EQ(engine->count("recoverNode"), 1);
    bridge->recoverNodeDidFinish(0, OV::ustring(dir / "out/img0.jpg"), false);
    ASSERT_EQ(engine->count("recoverNode"), 2);
    window->on_rightButton_clicked();  // Cancel, img1 in flight
    EXPECT_EQ(window->state, MainWindow::Results);
    EXPECT_EQ(window->checkedIndexes(), (std::vector<int>{1, 2, 3}));
    // img1 was made before the abort reached it.
    bridge->recoverNodeDidFinish(0, OV::ustring(dir / "out/img1.jpg"), false);
    EXPECT_EQ(window->checkedIndexes(), (std::vector<int>{2, 3}));
    EXPECT_TRUE(answerer.boxes.isEmpty());
    // A file the abort stopped stays ticked.
    window->on_rightButton_clicked();
    ASSERT_EQ(engine->count("recoverNode"), 3);
    EXPECT_EQ(engine->recoveries().back().node, keys[2]);
    window->on_rightButton_clicked();
    bridge->recoverNodeDidFinish(-5, OV::ustring(), false);
    EXPECT_EQ(window->checkedIndexes(), (std::vector<int>{2, 3}));
    EXPECT_TRUE(answerer.boxes.isEmpty());
}

// The card is removed while a preview (state 2) or a recovery (state 4) is
// in flight: the results go, the window goes back to the cards, and the
// report of the node in flight tells the user of a recovery that failed.
class LosingTheCardTest : public ResultsTest, public ::testing::WithParamInterface<int> {};

TEST_P(LosingTheCardTest, EndsTheRunAndOnlyAFailedRecoveryIsTold)
{
    const int running = GetParam();
    ASSERT_NO_FATAL_FAILURE(showImages(3));
    engine->setReportQueued(false);
    engine->setFailureText("The card was removed during the recovery.");
    const std::string recovered = dir / "out";
    if (running == MainWindow::MakingThumbnails) {
        window->viewThumbsSmall();
    } else {
        Answerer answerer(QString::fromStdString(recovered));
        tick({0, 1});
        window->on_rightButton_clicked();
    }
    ASSERT_EQ(window->state, running);
    ASSERT_EQ(window->workQueue.size(), running == MainWindow::Recovering ? 2u : 3u);

    engine->setMediaAttached(scan->key(), false);
    engine->post([this] { bridge->scansDidChange(); });
    settle();
    EXPECT_EQ(window->state, MainWindow::ChooseCard);
    EXPECT_TRUE(window->imageItems.empty() && window->workQueue.empty());
    EXPECT_TRUE(ui->thumbsView->items.empty());
    EXPECT_TRUE(window->listView->pixmapItems.empty());
    EXPECT_EQ(window->nodeModel()->rowCount(), 0);

    // The node in flight fails; any later report finds nothing.
    Answerer answerer;
    const std::string folder = running == MainWindow::Recovering ? recovered : thumbs();
    const std::string path = folder + "/img0.jpg";
    mkdir(folder.c_str(), 0755);
    lutest::write_file(path, jpeg(20, 10));
    for (int status : {-30, 0, -3}) {
        bridge->recoverNodeDidFinish(status, OV::ustring(path), running == MainWindow::MakingThumbnails);
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(waitFor([&] { return QApplication::activeModalWidget() == nullptr; }));
    EXPECT_EQ(window->state, MainWindow::ChooseCard);
    if (running == MainWindow::Recovering) {
        EXPECT_EQ(answerer.boxes, QStringList{"Not all files were recovered due to an error (-30)."});
        EXPECT_EQ(answerer.informative,
                  QStringList{"\"img0.jpg\" was not recovered: The card was removed during the recovery."});
    } else {
        EXPECT_TRUE(answerer.boxes.isEmpty()) << answerer.boxes.join(" | ").toStdString();
    }
    EXPECT_TRUE(QFile::exists(QString::fromStdString(path)));

    // While scanning, only the results go: the scan goes on.
    window->setState(MainWindow::Scanning);
    engine->post([this] { bridge->scansDidChange(); });
    settle();
    EXPECT_EQ(window->state, MainWindow::Scanning);
}

INSTANTIATE_TEST_SUITE_P(States, LosingTheCardTest,
                         ::testing::Values(int(MainWindow::MakingThumbnails), int(MainWindow::Recovering)));

// The engine may report the failed node before the card's scans change, or
// after: the user is told once either way and ends on the card list.
class CardGoneDuringRecoveryTest : public ResultsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CardGoneDuringRecoveryTest, IsToldInEitherReportOrder)
{
    const bool failureFirst = GetParam();
    SessionBus& bus = SessionBus::get();
    ASSERT_TRUE(bus.ready) << "no private session bus";
    ASSERT_NO_FATAL_FAILURE(showImages(3));
    ASSERT_TRUE(waitFor([&] { return bus.sink.received.contains("Scan Completed|CARD"); }));
    bus.sink.received.clear();
    engine->setReportQueued(false);
    engine->setFailureText("The card was removed during the recovery.");
    Answerer answerer(QString::fromStdString(dir / "out"));
    tick({1, 2});
    window->on_rightButton_clicked();
    ASSERT_EQ(window->state, MainWindow::Recovering);

    engine->setMediaAttached(scan->key(), false);
    engine->post([this, failureFirst] {
        if (failureFirst)
            bridge->recoverNodeDidFinish(-30, OV::ustring(), false);
        bridge->scansDidChange();
        if (!failureFirst)
            bridge->recoverNodeDidFinish(-30, OV::ustring(), false);
    });
    ASSERT_TRUE(waitFor([&] { return !answerer.boxes.isEmpty(); }));
    settle();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeModalWidget() == nullptr; }));
    EXPECT_EQ(answerer.boxes, QStringList{"Not all files were recovered due to an error (-30)."});
    ASSERT_EQ(answerer.informative.size(), 1);
    EXPECT_TRUE(answerer.informative[0].startsWith(
        "\"img1.jpg\" was not recovered: The card was removed during the recovery."))
        << answerer.informative[0].toStdString();
    EXPECT_EQ(window->state, MainWindow::ChooseCard);
    EXPECT_EQ(engine->count("recoverNode"), 1);
    ASSERT_TRUE(waitFor([&] { return bus.sink.received.contains("Recover Failed|"); }));
    EXPECT_EQ(recoveryNotes(bus.sink.received), QStringList{"Recover Failed|"});
}

INSTANTIATE_TEST_SUITE_P(Orders, CardGoneDuringRecoveryTest, ::testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "FailureFirst" : "ScansChangeFirst";
                         });

// Decodes run on a pool: a decode left by a run that was replaced can end
// after the new run's first one, and must not take its place.
TEST_F(ResultsTest, ALateDecodeOfAnEarlierRunIsDropped)
{
    ASSERT_NO_FATAL_FAILURE(showImages(1));
    engine->setReportQueued(false);
    int decoded = 0;
    QObject::connect(&window->thumber, &Thumber::processedFile, [&] { ++decoded; });

    // The first run's preview is a pipe: its decode waits for the bytes.
    window->viewThumbsSmall();
    ASSERT_EQ(window->state, MainWindow::MakingThumbnails);
    mkdir(thumbs().c_str(), 0755);
    const std::string held = thumbs() + "/held.jpg";
    ASSERT_EQ(mkfifo(held.c_str(), 0600), 0);
    bridge->recoverNodeDidFinish(0, OV::ustring(held), true);
    ASSERT_TRUE(window->decodeInFlight);

    // A new run begins and its own decode comes back first.
    window->viewThumbsLarge();
    ASSERT_EQ(engine->count("recoverNode"), 2);
    const std::string fresh = thumbs() + "/fresh.jpg";
    lutest::write_file(fresh, jpeg(40, 30));
    bridge->recoverNodeDidFinish(0, OV::ustring(fresh), true);
    ASSERT_TRUE(waitFor([&] { return decoded == 1; }));
    EXPECT_EQ(window->state, MainWindow::Results);
    EXPECT_EQ(window->listView->infos[0].info.width, 40);

    // Now the held decode gets its bytes (every time the decoder opens the
    // pipe) and ends.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const std::string bytes = jpeg(20, 10);
        while (!stop) {
            const int fd = ::open(held.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                if (errno != ENXIO)
                    return;
                std::this_thread::yield();
                continue;
            }
            fcntl(fd, F_SETFL, 0);
            [[maybe_unused]] ssize_t n = ::write(fd, bytes.data(), bytes.size());
            ::close(fd);
        }
    });
    const bool ended = waitFor([&] { return decoded == 2; });
    stop = true;
    writer.join();
    ASSERT_TRUE(ended) << "the held decode never ended";
    QCoreApplication::processEvents();
    EXPECT_EQ(window->state, MainWindow::Results);
    EXPECT_EQ(window->listView->infos[0].info.width, 40) << "the late decode took the new run's place";
    EXPECT_EQ(ui->thumbsView->items[0]->pixmap().size(), QSize(40, 30));
}

// The Thumber deletes what it decodes, so a report naming anything outside
// the workspace's "thumbs" folder only counts as a failed preview.
TEST_F(ResultsTest, PreviewReportOutsideTheThumbsFolderIsNotDecoded)
{
    ASSERT_NO_FATAL_FAILURE(showImages(1));
    engine->setReportQueued(false);
    mkdir(thumbs().c_str(), 0755);
    const std::string outside[] = {dir / "img0.jpg", thumbs() + "/../img0.jpg"};
    bool small = true;
    for (const std::string& path : outside) {
        SCOPED_TRACE(path);
        small ? window->viewThumbsSmall() : window->viewThumbsLarge();
        small = !small;
        ASSERT_EQ(window->state, MainWindow::MakingThumbnails);
        lutest::write_file(path, jpeg(20, 10));
        bridge->recoverNodeDidFinish(0, OV::ustring(path), true);
        EXPECT_EQ(window->state, MainWindow::Results);
        EXPECT_TRUE(showsNoPreview(0));
        // Given time, a decode would have deleted it.
        QTest::qWait(50);
        EXPECT_TRUE(QFile::exists(QString::fromStdString(path)));
    }
}

TEST_F(ResultsTest, StopMarksTheRestWithoutEngineCommands)
{
    constexpr int kImages = 3000;
    scan = engine->addScan("Scan", "CARD");
    for (int i = 0; i < kImages; ++i)
        keys.push_back(addFile(scan->key(), "img" + std::to_string(10000 + i) + ".jpg", 1000, i == 0 ? 40 : 0, 30));
    engine->setReportQueued(false);
    finishScan(0);
    ASSERT_EQ(window->state, MainWindow::MakingThumbnails);
    ASSERT_EQ(engine->count("recoverNode"), 1);

    window->on_rightButton_clicked();
    EXPECT_TRUE(window->stopThumbnails);
    // The preview in flight still arrives and is decoded.
    const std::string path = thumbs() + "/img10000.jpg";
    mkdir(thumbs().c_str(), 0755);
    lutest::write_file(path, jpeg(40, 30));
    {
        // The rest drains when the decoded preview arrives.
        StackLimit limit(256 * 1024);
        ASSERT_TRUE(limit.active());
        bridge->recoverNodeDidFinish(0, OV::ustring(path), true);
        ASSERT_TRUE(waitFor([&] { return window->state == MainWindow::Results; }));
    }
    EXPECT_EQ(engine->count("recoverNode"), 1);
    EXPECT_EQ(window->listView->infos[0].info.width, 40);
    EXPECT_TRUE(window->workQueue.empty());
    bool allMarked = true;
    for (size_t i = 1; i < kImages; ++i)
        allMarked = allMarked && showsNoPreview(i);
    EXPECT_TRUE(allMarked);
}

TEST_F(ResultsTest, SizeSlotsRemakeTheThumbnailsAtTheNewSize)
{
    ASSERT_NO_FATAL_FAILURE(showImages(2));
    const int workspaceAsks = engine->count("copyWorkspace");

    // The size in use, or an unknown position: nothing.
    window->mediumThumbsAction->trigger();
    window->zoomValueChanged(3);
    EXPECT_EQ(engine->count("copyWorkspace"), workspaceAsks);
    EXPECT_EQ(window->state, MainWindow::Results);
    EXPECT_TRUE(window->mediumThumbsAction->isChecked());

    // Thumbnails are made even though the setting is off.
    engine->setReportQueued(false);
    window->zoomSlider->setValue(2);
    EXPECT_EQ(window->state, MainWindow::MakingThumbnails);
    EXPECT_EQ(window->thumber.size, QSize(360, 270));
    EXPECT_EQ(ui->thumbsView->cellSize, QSize(360, 270));
    EXPECT_EQ(window->listView->cellSize, QSize(360, 270));
    EXPECT_EQ(window->noPreviewPixmap.size(), QSize(360, 270));
    EXPECT_TRUE(window->largeThumbsAction->isChecked());
    EXPECT_FALSE(window->mediumThumbsAction->isChecked() || window->smallThumbsAction->isChecked());
    ASSERT_EQ(engine->recoveries().size(), 1u);
    EXPECT_TRUE(engine->recoveries()[0].isPreview);
}

// After Cancel the aborted node's report is still to come, and it names no
// node: whatever it says, it must not be taken for the first report of the
// next run, which asks the engine for nothing until it has come.
struct LateReport {
    int status;
    bool nextByZoom;
};

class LateReportTest : public ResultsTest, public testing::WithParamInterface<LateReport> {};

TEST_P(LateReportTest, IsNeverCreditedToTheNextRun)
{
    const LateReport c = GetParam();
    ASSERT_NO_FATAL_FAILURE(showImages(3));
    const QString folder = QString::fromStdString(dir / "out");
    QDir().mkpath(folder);
    Answerer answerer(folder);
    engine->setReportQueued(false);

    tick({0, 1});
    window->on_rightButton_clicked();
    ASSERT_EQ(window->state, MainWindow::Recovering);
    ASSERT_EQ(engine->count("recoverNode"), 1);
    window->on_rightButton_clicked();  // Cancel
    EXPECT_EQ(window->state, MainWindow::Results);

    if (c.nextByZoom) {
        window->zoomSlider->setValue(2);
        EXPECT_EQ(window->state, MainWindow::MakingThumbnails);
    } else {
        tick({2});
        window->on_rightButton_clicked();
        EXPECT_EQ(window->state, MainWindow::Recovering);
    }
    EXPECT_EQ(engine->count("recoverNode"), 1) << "a new node was asked for before the old report came";

    const std::string late = dir / "late.jpg";
    lutest::write_file(late, jpeg(20, 10));
    bridge->recoverNodeDidFinish(c.status, OV::ustring(late), false);
    QCoreApplication::processEvents();
    ASSERT_EQ(engine->count("recoverNode"), 2) << "the next run never began";
    const auto recoveries = engine->recoveries();
    EXPECT_EQ(recoveries.back().node, c.nextByZoom ? keys[0] : keys[2]);
    EXPECT_EQ(recoveries.back().isPreview, c.nextByZoom);
    if (c.nextByZoom) {
        EXPECT_EQ(window->state, MainWindow::MakingThumbnails);
        ASSERT_EQ(window->workQueue.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(ui->thumbsView->items[i]->pixmap().cacheKey(), window->loadingPixmap.cacheKey())
                << "row " << i << " took the late report's picture";
    } else {
        EXPECT_EQ(window->state, MainWindow::Recovering);
        EXPECT_EQ(ui->progressBar->value(), 0);
        EXPECT_EQ(ui->progressBar->maximum(), 1);
        // The new run's own report ends it.
        bridge->recoverNodeDidFinish(0, OV::ustring(dir / "out/img2.jpg"), false);
        EXPECT_EQ(window->state, MainWindow::Results);
        EXPECT_EQ(ui->progressBar->value(), 1);
    }
    EXPECT_TRUE(answerer.boxes.isEmpty()) << answerer.boxes.join(" | ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(AfterCancel, LateReportTest,
                         testing::Values(LateReport{-5, false}, LateReport{0, false}, LateReport{-3, false},
                                         LateReport{-5, true}, LateReport{0, true}, LateReport{-3, true}),
                         [](const testing::TestParamInfo<LateReport>& info) {
                             return "Status" + std::to_string(-info.param.status) +
                                    (info.param.nextByZoom ? "ThenZoom" : "ThenRecover");
                         });

}  // namespace

#include "main_window_results_test.moc"
