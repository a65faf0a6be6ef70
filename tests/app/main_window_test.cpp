// The main window's frame and card side: construction, states, status
// texts, menus, card actions, keys, closing and the About window.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <QStackedWidget>
#include <QProgressBar>
#include <QSlider>
#include <QMenuBar>
#include <QAction>

#include "app/list_view.h"
#include "app/thumbs_view.h"
#include "app/small_widgets.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QTextBrowser>
#include <QKeyEvent>
#include <QMenu>
#include <QSettings>
#include <QUrl>
#include <QAbstractButton>
#include <QMessageBox>
#include <QPainter>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "app/about_window.h"
#include "app/image_push_button.h"
#include "app/node_tree_model.h"
#include "app/platform_glue.h"
#include "platform/foundation/bundle.h"
#include "main_window_fixture.h"

namespace lutest {
namespace {

using WindowTest = MainWindowFixture;

}  // namespace

// Stands in for the desktop's handler of local files.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Filled in the order the pages are asked for, so the help test can tell its calls to
    // showHelp() apart by index.
    QList<QUrl> urls;
public slots:
    // QDesktopServices finds this by name through the meta-object system, so it has to remain a
    // slot that takes one QUrl and keep the name passed to setUrlHandler().
    void open(const QUrl& url) { urls << url; }
};

namespace {

// Creates the window directly instead of through makeWindow(), so that the engine's call log can
// be read straight after the constructor returns.
TEST_F(WindowTest, ConstructionBuildsTheToolbarAndPagesAndReloadsMediaLast)
{
    window = new MainWindow(static_cast<AppController*>(qApp), engine, QString());
    ui = window->ui;
    // The first media reload is the constructor's last engine call.
    ASSERT_FALSE(engine->calls().empty());
    EXPECT_EQ(engine->calls().back(), "reloadMedia");
    // Comes after the look at the log, since calls made while things settle would hide which one
    // the constructor made last.
    settle();
    QLayout* bar = ui->horizontalLayout_7;
    // The bar is three items: a group widget, the Scan button itself, and a second group widget.
    // The toolbar test further down relies on the same places 0 and 2 for its two groups.
    ASSERT_EQ(bar->count(), 3);
    QWidget* left = bar->itemAt(0)->widget();
    QWidget* right = bar->itemAt(2)->widget();
    EXPECT_EQ(bar->itemAt(1)->widget(), ui->rightButton);
    ASSERT_EQ(left->layout()->count(), 4);
    EXPECT_EQ(left->layout()->itemAt(0)->widget(), ui->leftButton);
    EXPECT_EQ(left->layout()->itemAt(1)->widget(), ui->secureFormatButton);
    EXPECT_EQ(left->layout()->itemAt(2)->widget(), ui->selectAllButton);
    EXPECT_EQ(left->layout()->itemAt(3)->widget(), ui->deselectAllButton);
    ASSERT_EQ(right->layout()->count(), 3);
    EXPECT_EQ(right->layout()->itemAt(0)->widget(), ui->testButton);
    EXPECT_EQ(right->layout()->itemAt(1)->widget(), window->zoomGroup);
    EXPECT_EQ(right->layout()->itemAt(2)->widget(), window->viewGroup);
    // Grid button first in the view group.
    QLayout* viewButtons = window->gridButton->parentWidget()->layout();
    EXPECT_EQ(viewButtons->itemAt(0)->widget(), window->gridButton);
    EXPECT_EQ(viewButtons->itemAt(1)->widget(), window->listButton);
    EXPECT_EQ(ui->markedLabel->parentWidget(), ui->topLabelWidget);

    EXPECT_EQ(ui->resultsStackedWidget->count(), 3);
    EXPECT_EQ(ui->resultsStackedWidget->widget(0), ui->listPage);
    EXPECT_EQ(ui->resultsStackedWidget->widget(1), ui->thumbsPage);
    // The list view sits inside a page of its own, so the stack holds its parent and not the view.
    EXPECT_EQ(ui->resultsStackedWidget->widget(2), window->listView->parentWidget());
    EXPECT_EQ(ui->resultsStackedWidget->currentIndex(), 1);
    EXPECT_TRUE(ui->detailProgressBar->isHidden());
    EXPECT_TRUE(ui->detailProgressLabel->isHidden());
    EXPECT_TRUE(window->zoomGroup->isHidden());
    EXPECT_FALSE(window->crashReporter.isVisible());


    // No disks: one label in place of the list, also after a second reload.
    listCards({});
    // The second empty reload must reuse the label of the first. findChildren() searches the whole
    // page, so a label added per reload would make the count 2.
    listCards({});
    auto labels = ui->mediaPage->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), "No cards found.");
    // isVisibleTo() tells whether the widget would show if the window did. The window is not shown
    // in this test, so isVisible() would be false for both label and list and prove nothing.
    EXPECT_TRUE(labels[0]->isVisibleTo(window));
    EXPECT_FALSE(ui->mediaTreeView->isVisibleTo(window));
    listCards({makeCard("CARD")});
    EXPECT_FALSE(labels[0]->isVisibleTo(window));
    EXPECT_TRUE(ui->mediaTreeView->isVisibleTo(window));
}


// Puts the one-character ellipsis U+2026 where the text has %1: "Scanning%1" becomes "Scanning"
// followed by that character. The text needs the %1, as arg() has nothing to replace without it.
QString ellipsis(const char* text)
{
    return QString::fromUtf8(text).arg(QChar(0x2026));
}

// Walks states 0 to 6 through one window, so a widget left over from the previous state shows up
// as a failure in the next row.
TEST_F(WindowTest, SetStateShowsEachStatesPageTitleButtonsAndTimer)
{
    makeWindow();
    // What one state must look like. formatAndTest covers the secure-format and test buttons,
    // selection the two tick buttons, and groups the zoom and view groups together with the
    // thumbnail action.
    struct Row {
        int state;
        int page;
        QString title;
        QString left, right;  // empty left: hidden
        bool formatAndTest, selection, groups, timer;
    };
    // Page 0 holds the cards, 1 the results and 2 the progress. States 2 and 3 share a page and a
    // title and differ in the right button, Stop against Recover. State 4 is the one progress
    // state that does not start the poll timer.
    const Row rows[] = {
        {0, 0, "Select a memory card:", "Format", "Scan", true, false, false, false},
        {1, 2, ellipsis("Scanning%1"), "", "Cancel", false, false, false, true},
        {2, 1, "Select images to recover:", "Done", "Stop", false, true, true, false},
        {3, 1, "Select images to recover:", "Done", "Recover", false, true, true, false},
        {4, 2, ellipsis("Recovering%1"), "", "Cancel", false, false, false, false},
        {5, 2, ellipsis("Formatting%1"), "", "Cancel", false, false, false, true},
        {6, 2, ellipsis("Testing%1"), "", "Cancel", false, false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        // Clears what the row before left on the progress page before the next state is entered.
        window->resetProgress();
        window->setState(row.state);
        EXPECT_EQ(window->state, row.state);
        EXPECT_EQ(ui->stepsStackedWidget->currentIndex(), row.page);
        EXPECT_EQ(ui->topLabel->text(), row.title);
        EXPECT_EQ(ui->leftButton->isVisibleTo(window), !row.left.isEmpty());
        if (!row.left.isEmpty())
            EXPECT_EQ(ui->leftButton->text(), row.left);
        EXPECT_EQ(ui->rightButton->text(), row.right);
        EXPECT_EQ(ui->secureFormatButton->isVisibleTo(window), row.formatAndTest);
        EXPECT_EQ(ui->testButton->isVisibleTo(window), row.formatAndTest);
        EXPECT_EQ(ui->selectAllButton->isVisibleTo(window), row.selection);
        EXPECT_EQ(ui->deselectAllButton->isVisibleTo(window), row.selection);
        EXPECT_EQ(window->zoomGroup->isVisibleTo(window), row.groups);
        EXPECT_EQ(window->viewGroup->isVisibleTo(window), row.groups);
        EXPECT_EQ(window->thumbsAction->isEnabled(), row.groups);
        // Stricter than the thumbnail action above: state 2 shows the results page too, but large
        // thumbnails are enabled in state 3 alone.
        EXPECT_EQ(window->largeThumbsAction->isEnabled(), row.state == 3);
        EXPECT_EQ(window->progressTimer.isActive(), row.timer);
    }
    // The secure-format tool tip is set only while there is none.
    window->setState(0);
    EXPECT_FALSE(ui->secureFormatButton->toolTip().isEmpty());
    // Any text other than the built-in one will do. If setState() wrote the tool tip each time,
    // this marker would be gone after the next call.
    ui->secureFormatButton->setToolTip("translated");
    window->setState(0);
    EXPECT_EQ(ui->secureFormatButton->toolTip(), "translated");
}

// Takes one window through a busy engine, an idle one, results without ticks, some ticks, all
// ticks, and a scan whose card is missing. updateUI() or a selection handler runs after each
// change, because the fields are set directly here.
TEST_F(WindowTest, UpdateUIFollowsEngineSelectionAndTicks)
{
    makeWindow();
    listCards({makeCard("CARD")});
    selectCard(0);
    // The card stays selected during the reload, so the disabled buttons below come from the
    // engine's state and not from a missing selection.
    engine->setState(VH::EngineState::ReloadingMedia);
    window->updateUI();
    EXPECT_EQ(ui->topLabel->text(), ellipsis("Loading cards%1"));
    for (QWidget* b : {ui->rightButton, ui->leftButton, ui->secureFormatButton, ui->testButton})
        EXPECT_FALSE(b->isEnabled());
    engine->setState(VH::EngineState::Idle);
    window->updateUI();
    EXPECT_EQ(ui->topLabel->text(), "Select a memory card:");
    for (QWidget* b : {ui->rightButton, ui->leftButton, ui->secureFormatButton, ui->testButton})
        EXPECT_TRUE(b->isEnabled());
    EXPECT_TRUE(window->addCardFileAction->isEnabled());

    // Results: 12 images, the data sizes 1000 * (i + 1).
    auto scan = engine->addScan("scan", "CARD");
    // Owns the tree nodes. The image items below hold plain pointers into it, so it has to outlive
    // the window's results.
    std::vector<std::unique_ptr<NodeTreeNode>> nodes;
    window->setState(3);
    window->currentScan = scan;
    QPixmap pixmap(8, 8);
    for (int i = 0; i < 12; ++i) {
        ScriptedEngine::NodeSpec node;
        node.name = "IMG_" + std::to_string(i) + ".JPG";
        node.dataSize = 1000 * (i + 1);
        const uint64_t key = engine->addNode(scan->info().root_key, node);
        nodes.push_back(std::make_unique<NodeTreeNode>(nullptr, engine->node(key)));
        // The image items, the thumbnails and the list rows are three separate collections matched
        // by position. All three must be appended in the same pass, or a tick would belong to
        // another image.
        window->imageItems.push_back(ImageItem{nodes.back().get(), static_cast<quint32>(i)});
        ui->thumbsView->appendItem(pixmap);
        window->listView->appendRow(pixmap, ListItemInfo{});
    }
    window->updateUI();
    EXPECT_EQ(ui->markedLabel->text(), "0 of 12 images");
    EXPECT_FALSE(ui->rightButton->isEnabled());
    EXPECT_TRUE(ui->selectAllButton->isEnabled());
    EXPECT_FALSE(ui->deselectAllButton->isEnabled());
    EXPECT_FALSE(window->addCardFileAction->isEnabled());

    // Setting checked directly does not touch the view's total, so recount() has to follow before
    // the window is told that the selection changed.
    ui->thumbsView->items[1]->checked = true;
    ui->thumbsView->items[4]->checked = true;
    ui->thumbsView->recount();
    window->thumbsSelectionChanged();
    // Items 1 and 4 have the data sizes 1000 * 2 and 1000 * 5, so the label has to show the text
    // for 7000 bytes.
    EXPECT_EQ(ui->markedLabel->text(), QString("2 of 12 images (%1)").arg(sizeText(2000 + 5000)));
    EXPECT_TRUE(ui->rightButton->isEnabled());
    EXPECT_TRUE(ui->leftButton->isEnabled());
    // The ticks were made in the thumbnails. The list view must carry the same ones at positions 1
    // and 4, so that switching views keeps the selection.
    EXPECT_EQ(window->listView->checkedBits, std::vector<bool>({false, true, false, false, true, false, false,
                                                                false, false, false, false, false}));

    window->on_selectAllButton_clicked();
    EXPECT_EQ(ui->thumbsView->checkedCount, 12);
    EXPECT_EQ(window->listView->checkedCount, 12);
    for (bool bit : window->listView->checkedBits)
        EXPECT_TRUE(bit);
    // With 12 of 12 ticked there is nothing left to select, so the two tick buttons swap their
    // enabled states compared with the start.
    EXPECT_FALSE(ui->selectAllButton->isEnabled());
    EXPECT_TRUE(ui->deselectAllButton->isEnabled());

    // The card is gone: neither Done nor Recover, the tick buttons still work.
    ScanInfo detached = scan->info();
    // Works on a copy of the scan's info. The window gets a new Scan made from it, and the
    // engine's own scan keeps its match.
    detached.match = 0;
    window->currentScan = std::make_shared<VH::Scan>(detached);
    window->updateUI();
    EXPECT_FALSE(ui->rightButton->isEnabled());
    EXPECT_FALSE(ui->leftButton->isEnabled());
    EXPECT_TRUE(ui->deselectAllButton->isEnabled());
    window->on_deselectAllButton_clicked();
    EXPECT_EQ(window->listView->checkedCount, 0);
    for (const auto* item : ui->thumbsView->items)
        EXPECT_FALSE(item->checked);
    window->currentScan.reset();
    window->setState(0);  // the results go before their nodes
}

// Compares the complete call list each time, so an extra, missing or reordered engine call fails
// the test.
TEST_F(WindowTest, ScanAndCancelDriveTheEngineInOrder)
{
    makeWindow();
    listCards({makeCard("CARD")});
    selectCard(0);
    engine->setReportQueued(false);
    engine->clearCalls();
    window->on_rightButton_clicked();
    // The old scans are deleted before the new one starts. In the other order the deletion would
    // come after the new scan had begun.
    EXPECT_EQ(engine->calls(), std::vector<std::string>({"log Start Scan on CARD", "deleteAllScans", "thoroughScan CARD"}));
    EXPECT_EQ(window->state, 1);

    // These three cancel back to the card page, state 0. Cancelling a recovery is handled apart
    // below, because it returns to the results.
    const struct {
        int state;
        const char* line;
    } cancels[] = {{1, "Cancel Scan"}, {5, "Cancel Format"}, {6, "Cancel Test"}};
    for (const auto& c : cancels) {
        SCOPED_TRACE(c.line);
        window->setState(c.state);
        engine->clearCalls();
        window->on_rightButton_clicked();
        EXPECT_EQ(engine->calls(), std::vector<std::string>({std::string("log ") + c.line, "abort"}));
        EXPECT_EQ(window->state, 0);
        EXPECT_FALSE(window->progressTimer.isActive());
    }

    // Cancelling a recovery also drops what was still queued.
    window->setState(4);
    // The queued items have null nodes, which is enough because cancelling has to drop them
    // without looking at their images.
    window->workQueue.push_back(ImageItem{nullptr, 0});
    window->workQueue.push_back(ImageItem{nullptr, 1});
    engine->clearCalls();
    window->on_rightButton_clicked();
    EXPECT_EQ(engine->calls(), std::vector<std::string>({"log Cancel Recover", "abort"}));
    // Back to state 3 and not 0: the scan's results are still there, and the user can choose
    // again.
    EXPECT_EQ(window->state, 3);
    EXPECT_TRUE(window->workQueue.empty());
    window->setState(0);
}

// A double click is a shortcut for the Scan button and has to obey the same condition, so it is
// tried first without and then with a selected card.
TEST_F(WindowTest, DoubleClickScansOnlyWhenScanIsEnabledAndDoneGoesBack)
{
    makeWindow();
    listCards({makeCard("CARD")});
    engine->setReportQueued(false);
    engine->clearCalls();
    window->mediaItemDoubleClicked();  // no card selected
    // The click itself is logged even when it leads to nothing. The missing deleteAllScans matters
    // most here, as it would throw away earlier results.
    EXPECT_EQ(engine->calls(), std::vector<std::string>({"log Double-clicked media"}));
    selectCard(0);
    window->mediaItemDoubleClicked();
    EXPECT_EQ(window->state, 1);
    EXPECT_EQ(engine->count("thoroughScan"), 1);

    window->setState(3);
    engine->clearCalls();
    window->on_leftButton_clicked();
    EXPECT_EQ(engine->logLines(), std::vector<std::string>({"Done"}));
    EXPECT_EQ(window->state, 0);
    EXPECT_EQ(ui->stepsStackedWidget->currentIndex(), 0);
}

// Calls progressUpdate() by hand instead of waiting for the timer, so the values checked are
// exactly the ones just given to the engine.
TEST_F(WindowTest, ProgressPollFillsTheBarsOnlyOnTheProgressPage)
{
    makeWindow();
    // The bar's range is derived from its width, so the window is given a size and shown before
    // the first update.
    window->resize(800, 500);
    window->show();
    window->setState(5);
    ProgressStatus progress;
    progress.overall = 0.25;
    // The two bytes are the UTF-8 form of one accented letter. Read as Latin-1 they would come out
    // as two characters, and the label check below would fail.
    progress.status_text = "Writing \xc3\xa9";
    progress.frame_fraction = 0.5;
    progress.frame_text = "block 7";
    engine->setProgress(progress);
    window->progressUpdate();
    // Two steps per pixel of width. A bar 300 wide gets the maximum 600, and progress 0.25 gives
    // the value 150. A width of 301 gives 602 and 150, as the fraction is cut off.
    const int maximum = 2 * ui->progressBar->width();
    EXPECT_EQ(ui->progressBar->maximum(), maximum);
    EXPECT_EQ(ui->progressBar->value(), maximum / 4);
    EXPECT_EQ(ui->progressLabel->text(), QString::fromUtf8("Writing \xc3\xa9"));
    EXPECT_EQ(ui->detailProgressLabel->text(), "block 7");
    EXPECT_EQ(ui->detailProgressBar->value(), ui->detailProgressBar->maximum() / 2);
    EXPECT_EQ(ui->rightButton->isEnabled(), engine->canAbort());

    // A negative fraction stands for an unknown amount. Minimum and maximum both become 0, which
    // QProgressBar draws as a busy indicator.
    progress.overall = -1;
    engine->setProgress(progress);
    window->progressUpdate();
    EXPECT_EQ(ui->progressBar->maximum(), 0);
    EXPECT_EQ(ui->progressBar->minimum(), 0);

    // Off the progress page: at most one warning per process, nothing else.
    static QStringList warnings;
    warnings.clear();
    QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg)
            warnings << text;
    });
    window->setState(3);
    progress.status_text = "elsewhere";
    engine->setProgress(progress);
    window->progressUpdate();
    window->progressUpdate();
    // Restored before the checks that follow, so that later messages reach the usual handler
    // again.
    qInstallMessageHandler(previous);
    // Once per process: an earlier test (or repetition) may have used it up.
    EXPECT_LE(warnings.count("Updating progress while invisible!"), 1);
    // Still the earlier text: "elsewhere" was offered twice while the results page was up and must
    // not have reached the label.
    EXPECT_EQ(ui->progressLabel->text(), QString::fromUtf8("Writing \xc3\xa9"));
    window->hide();
}

// Each question is answered by its button's caption, and the engine calls show what that answer
// started.
TEST_F(WindowTest, FormatAndTestQuestions)
{
    makeWindow();
    listCards({makeCard("CARD")});
    selectCard(0);
    engine->setReportQueued(false);

    engine->clearCalls();
    // Has to be set up before the click. The box is modal, so the click handler does not return
    // until something has answered it.
    auto box = answerNextBox("Secure Format exFAT");
    window->on_secureFormatButton_clicked();
    EXPECT_EQ(box->text, "Secure format \"CARD\"?");
    EXPECT_EQ(box->icon, QMessageBox::Warning);
    EXPECT_EQ(engine->calls(),
              std::vector<std::string>({"log Confirm secure format CARD", "log Start secure format CARD to exFAT",
                                        "partitionAndFormat CARD 1 4 Untitled 1"}));
    EXPECT_EQ(window->state, 5);

    window->setState(0);
    // The card is selected again after the return to state 0, because the format and test buttons
    // act on the current selection.
    selectCard(0);
    engine->clearCalls();
    box = answerNextBox("Cancel");
    window->on_leftButton_clicked();
    EXPECT_EQ(box->text, "Format \"CARD\"?");
    // A refusal is logged as well, and the list ends there: no partitionAndFormat may follow
    // Cancel.
    EXPECT_EQ(engine->calls(), std::vector<std::string>({"log Confirm format CARD", "log Do not format CARD"}));
    EXPECT_EQ(window->state, 0);

    engine->clearCalls();
    box = answerNextBox("Format FAT32");
    window->on_leftButton_clicked();
    // Compared with the secure exFAT call above, 2 stands in place of 4 and the last number is 0
    // instead of 1. No new selection was needed, as Cancel left the window in state 0.
    EXPECT_EQ(engine->calls().back(), "partitionAndFormat CARD 1 2 Untitled 0");

    window->setState(0);
    selectCard(0);
    engine->clearCalls();
    box = answerNextBox("Test");
    window->on_testButton_clicked();
    EXPECT_EQ(box->text, "Test \"CARD\"?");
    EXPECT_EQ(engine->calls(),
              std::vector<std::string>({"log Confirm Test", "log Start Test", "testMedia CARD"}));
    EXPECT_EQ(window->state, 6);
}

// Relative luminance and contrast ratio of two colours, as the usual
// accessibility guidance defines them.
double luminance(const QColor& c)
{
    // Undoes the gamma curve of a channel between 0 and 1, with a straight line near black. The
    // weights below add up to 1, so white has luminance 1 and black 0.
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The order of the colours does not matter. The result runs from 1 for equal luminance to 21 for
// black on white, which is 1.05 / 0.05.
double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Lays out whatever a state change or a resize asked for.
void settleLayout()
{
    // Laying out one widget can resize another and post a new request, so a single round may leave
    // work behind. The layout requests go first in each round, then the other pending events.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

// Where a tool-bar button draws its caption, in the button's coordinates
// (the same sums as its paintEvent).
QRect captionRect(ImagePushButton* button)
{
    QSize text, icon, total;
    // Asks the button for its own measurements, so that the rectangle follows its font and icon.
    button->layoutSizes(&text, &icon, &total);
    const QRect content = OV::fitCentered(QRect(QPoint(0, 0), total), button->rect());
    QRect caption = OV::fitCentered(QRect(QPoint(0, 0), text), content);
    // Moves the caption down without changing its size. For a content box with top 4 and height 40
    // the bottom is 43, so a caption 12 high covers rows 32 to 43.
    caption.moveBottom(content.bottom());
    return caption;
}

// Every caption whole inside its button and the bar, the bar as high as
// before, Scan and the header's logo and name in the middle of the window,
// the groups either side of Scan equally wide: at the smallest size, the
// first size and a screen's, with cards' buttons disabled and enabled and
// with the results' buttons.
TEST_F(WindowTest, ToolbarCaptionsFitAndScanAndHeaderSitInTheMiddle)
{
    makeWindow();
    listCards({makeCard("CARD")});
    window->show();
    settleLayout();
    QWidget* bar = ui->toolbarWidget;
    QWidget* leftGroup = ui->horizontalLayout_7->itemAt(0)->widget();
    QWidget* rightGroup = ui->horizontalLayout_7->itemAt(2)->widget();

    // The header's ink (logo and name) inside its picture.
    ASSERT_FALSE(ui->headerLabel->pixmap(Qt::ReturnByValue).isNull());
    // A format with a known alpha channel, so that transparent margins can be told from ink.
    const QImage header = ui->headerLabel->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_ARGB32);
    // Starts with the limits crossed. If no pixel is opaque enough they remain so, and the
    // assertion after the loop reports an empty picture.
    int inkLeft = header.width(), inkRight = -1;
    for (int y = 0; y < header.height(); ++y)
        for (int x = 0; x < header.width(); ++x)
            if (qAlpha(header.pixel(x, y)) > 32) {
                inkLeft = std::min(inkLeft, x);
                inkRight = std::max(inkRight, x);
            }
    ASSERT_GE(inkRight, inkLeft) << "the header picture is empty";

    // The larger of the two in each direction: the window's set minimum size and the one its
    // layout asks for.
    const QSize minimum = window->minimumSize().expandedTo(window->minimumSizeHint());
    // Taken from the first combination and then compared in all nine, three looks at three sizes,
    // so it must be declared outside both loops.
    int barHeight = -1;
    struct Look {
        const char* name;
        int state;
        bool cardSelected;
    };
    for (const Look& look : {Look{"cards", 0, false}, Look{"card selected", 0, true}, Look{"results", 3, false}}) {
        window->setState(look.state);
        if (look.cardSelected)
            selectCard(0);
        for (const QSize& size : {minimum, QSize(697, 437), QSize(1280, 1024)}) {
            window->resize(size);
            settleLayout();
            // Names the size the window really has, which need not be the one asked for.
            SCOPED_TRACE(std::string(look.name) + " at " + std::to_string(window->width()) + "x" +
                         std::to_string(window->height()));
            const int middle = window->width() / 2;
            if (barHeight < 0)
                barHeight = bar->height();
            EXPECT_EQ(bar->height(), barHeight) << "the bar changes its height";
            EXPECT_NEAR(ui->rightButton->mapTo(window, ui->rightButton->rect().center()).x(), middle, 3);
            EXPECT_NEAR(leftGroup->width(), rightGroup->width(), 1);

            // The label centres its picture in its contents.
            const QRect contents = ui->headerLabel->contentsRect();
            // Centring the picture is not enough if its margins differ, so the ink's middle is
            // used. With contents 697 wide starting at 0 and a picture 301 wide, the left edge is
            // 198. Ink from 20 to 280 has its middle at 150, giving 348, and 697 / 2 is also 348.
            const int pictureLeft = contents.left() + (contents.width() - header.width()) / 2;
            const int inkMiddle = ui->headerLabel->mapTo(window, QPoint(pictureLeft + (inkLeft + inkRight) / 2, 0)).x();
            EXPECT_NEAR(inkMiddle, middle, 3) << "the header's logo and name are off centre";

            int captions = 0;
            for (ImagePushButton* button : bar->findChildren<ImagePushButton*>()) {
                // Buttons that this state hides and buttons without a caption have nothing to
                // measure.
                if (!button->isVisibleTo(window) || button->text().isEmpty())
                    continue;
                ++captions;
                const QRect caption = captionRect(button);
                EXPECT_TRUE(button->rect().contains(caption))
                    << button->text().toStdString() << ": caption " << caption.y() << "+" << caption.height()
                    << " in a button " << button->height() << " high";
                // The same rectangle in the bar's coordinates. A caption can lie inside its button
                // and still be cut off if the button reaches past the bar.
                const QRect inBar(button->mapTo(bar, caption.topLeft()), caption.size());
                EXPECT_TRUE(bar->rect().contains(inBar))
                    << button->text().toStdString() << ": caption bottom " << inBar.bottom() << " in a bar "
                    << bar->height() << " high";
            }
            // Guards against a loop that skipped every button and so checked nothing.
            EXPECT_GE(captions, 3);
        }
    }
    window->setState(0);
}

// Disabled captions stay readable on both ends of the bar's gradient, from
// the palette and as drawn; the disabled picture keeps its lightened look.
TEST_F(WindowTest, DisabledCaptionsReadOnTheBar)
{
    makeWindow();
    listCards({makeCard("CARD")});
    window->show();
    settleLayout();
    // The darker end decides, since captions are darker than the bar. Grey 190 has a luminance of
    // about 0.515, so a ratio of 3 needs a caption of at most 0.565 / 3 - 0.05, about 0.138, which
    // is a grey of 103 or darker.
    const QColor barTop(220, 220, 220), barBottom(190, 190, 190);
    // The card is listed but not selected. The first picture taken below depends on Scan being
    // disabled here.
    ASSERT_FALSE(ui->rightButton->isEnabled());
    for (ImagePushButton* button : ui->toolbarWidget->findChildren<ImagePushButton*>()) {
        SCOPED_TRACE(button->objectName().toStdString() + " " + button->text().toStdString());
        // Asks for the disabled colour group by name, so the check holds for a button whatever its
        // state at the moment.
        const QColor caption = button->palette().color(QPalette::Disabled, QPalette::ButtonText);
        EXPECT_GE(contrast(caption, barTop), 3.0);
        EXPECT_GE(contrast(caption, barBottom), 3.0);
    }

    // As drawn: the darkest pixel of Scan's caption, and its picture lighter
    // than the enabled one.
    auto grab = [&] {
        QImage image(ui->rightButton->size(), QImage::Format_ARGB32);
        image.fill(barBottom);
        // Naming DrawChildren alone leaves out the window background, so the grey filled in above
        // stays behind the caption and the icon.
        ui->rightButton->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    };
    auto darkest = [](const QImage& image, const QRect& area) {
        // Starts at the luminance of white and replaces it only by something darker. On the grey
        // fill the first pixel already does so; an area of pure white would return an invalid
        // colour.
        double least = 1.0;
        QColor found;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (luminance(image.pixelColor(x, y)) < least) {
                    least = luminance(image.pixelColor(x, y));
                    found = image.pixelColor(x, y);
                }
        return found;
    };
    auto meanLuminance = [](const QImage& image, const QRect& area) {
        double sum = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                sum += luminance(image.pixelColor(x, y));
        // Divides by the number of pixels, so the area must not be empty.
        return sum / (area.width() * area.height());
    };
    // Cut to the button, because the loops above read every pixel of the area and it must not
    // reach outside the image.
    const QRect caption = captionRect(ui->rightButton).intersected(ui->rightButton->rect());
    QSize text, icon, total;
    ui->rightButton->layoutSizes(&text, &icon, &total);
    QRect picture = OV::fitCentered(QRect(QPoint(0, 0), icon),
                                    OV::fitCentered(QRect(QPoint(0, 0), total), ui->rightButton->rect()));
    // The counterpart of captionRect(): the icon is centred sideways in the same content box but
    // sits at its top, where the caption sits at its bottom.
    picture.moveTop(OV::fitCentered(QRect(QPoint(0, 0), total), ui->rightButton->rect()).top());
    const QImage disabled = grab();
    EXPECT_GE(contrast(darkest(disabled, caption), barBottom), 3.0);
    // Selecting the card enables Scan, so the disabled picture has to be taken before this line.
    selectCard(0);
    ASSERT_TRUE(ui->rightButton->isEnabled());
    const QImage enabled = grab();
    // The margin of 0.02 keeps tiny drawing differences from passing as a lightened icon.
    EXPECT_GT(meanLuminance(disabled, picture), meanLuminance(enabled, picture) + 0.02)
        << "the disabled picture is not lightened";
    EXPECT_LT(luminance(darkest(enabled, caption)), luminance(darkest(disabled, caption)))
        << "an enabled caption is darker than a disabled one";
}

// How many lines a label's text takes at the label's width.
int linesOf(QLabel* label)
{
    const QFontMetrics metrics(label->font());
    // The width is the label's own and makes the text wrap. The height is just large enough never
    // to matter.
    const QRect box = metrics.boundingRect(QRect(0, 0, label->contentsRect().width(), 100000),
                                           Qt::TextWordWrap, label->text());
    // The box has leading between lines but not after the last one. With height 15, leading 2 and
    // spacing 17, three lines measure 49. (49 + 2) / 17 is 3, while 49 / 17 would round down to 2.
    return (box.height() + metrics.leading()) / metrics.lineSpacing();
}

// The questions (texts unchanged) are wide enough for their explanation to
// take no more than three lines.
TEST_F(WindowTest, QuestionsAreWideEnoughForThreeLines)
{
    makeWindow();
    listCards({makeCard("loop2")});
    // One question: the click that raises it, its main text and the explanation below it.
    struct Question {
        std::function<void()> ask;
        QString text, informative;
    };
    const Question questions[] = {
        {[&] { window->on_leftButton_clicked(); }, "Format \"loop2\"?", "This will destroy all files on the card."},
        {[&] { window->on_secureFormatButton_clicked(); }, "Secure format \"loop2\"?",
         "This will permanently destroy all data on the card."},
        {[&] { window->on_testButton_clicked(); }, "Test \"loop2\"?",
         "This may destroy data on the card, depending on the condition of the card."},
    };
    for (const Question& question : questions) {
        SCOPED_TRACE(question.text.toStdString());
        window->setState(0);
        selectCard(0);
        // Stays empty if no message box appears, so the comparison after ask() fails then as well.
        QStringList seen;
        std::map<QString, int> lines;
        answerNextDialog([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box) {
                // The labels get their final widths only from the layout, and the line count
                // depends on the width.
                settleLayout();
                seen << box->text() << box->informativeText();
                for (QLabel* label : box->findChildren<QLabel*>())
                    if (label->isVisible() && !label->text().isEmpty())
                        lines[label->text()] = linesOf(label);
                for (QAbstractButton* b : box->buttons())
                    if (box->standardButton(b) == QMessageBox::Cancel)
                        b->click();
            } else {
                // A different dialog is closed too, as ask() would otherwise not return.
                modal->close();
            }
        });
        question.ask();
        EXPECT_EQ(seen, QStringList({question.text, question.informative}));
        // Has to come before the lookups. The map's operator[] would insert 0 for a text that was
        // never measured, and 0 is within the limit of three lines.
        ASSERT_EQ(lines.count(question.informative), 1u);
        EXPECT_LE(lines[question.informative], 3);
        EXPECT_EQ(lines[question.text], 1);
        EXPECT_EQ(window->state, 0);
    }
}

TEST_F(WindowTest, CheckForUpdatesAnswersWithABox)
{
    makeWindow();
    QAction* check = nullptr;
    // The item is searched for by its caption across all menus, which needs each entry of the bar
    // to have a menu of its own.
    for (QAction* menu : window->menuBar->actions())
        for (QAction* item : menu->menu()->actions())
            if (item->text() == ellipsis("Check for Updates%1"))
                check = item;
    ASSERT_NE(check, nullptr);
    engine->clearCalls();
    auto seen = answerNextBox("OK");
    check->trigger();
    EXPECT_TRUE(seen->shown);
    EXPECT_EQ(seen->icon, QMessageBox::Information);
    EXPECT_EQ(seen->text, "Lumiret 2 does not check for updates.");
    // No system package carries this build: the answer says how a new
    // version comes instead.
    EXPECT_FALSE(seen->informative.contains("packages")) << seen->informative.toStdString();
    EXPECT_TRUE(seen->informative.contains("from its newer source")) << seen->informative.toStdString();
    // The log line is the only engine call, so asking for updates starts no work there.
    EXPECT_EQ(engine->calls(), std::vector<std::string>({"log Check for updates menu"}));
}

// Calls the two finish handlers directly with the engine's results, so no test or format has to
// run.
TEST_F(WindowTest, TestAndFormatResultsShowTheirBoxAndEndInState0)
{
    makeWindow();
    // One result and the box it should raise. With box false the icon and texts are not compared.
    struct Case {
        bool test;
        int status;
        quint64 badBlocks;
        std::string message;
        bool box;
        QMessageBox::Icon icon;
        QString text, informative;
    };
    // Status 0 gives a box after a test, for good or bad news, but none after a format. Bad blocks
    // are reported although the status is 0. Status -5 returns quietly in both, and -41 has the
    // same box in both. Otherwise the number appears in the text and the message, if there is one,
    // explains it.
    const Case cases[] = {
        {true, 0, 12, "", true, QMessageBox::Critical, "12 bad blocks found.",
         "The card is damaged and should be discarded."},
        {true, 0, 0, "", true, QMessageBox::Information, "No errors were detected with the card.", ""},
        {true, -41, 0, "", true, QMessageBox::Warning, "Unable to unmount the card.",
         "The card is in use by another program. Close other programs and then try again."},
        {true, 9, 0, "io", true, QMessageBox::Warning, "An error occurred while testing (9).", "io"},
        {true, -5, 0, "", false, QMessageBox::NoIcon, "", ""},
        {false, 7, 0, "m", true, QMessageBox::Warning, "An error occurred while formatting (7).", "m"},
        // Without the command's words, the engine's for the status.
        {false, -7, 0, "", true, QMessageBox::Warning, "An error occurred while formatting (-7).",
         "The card's device could not be opened. Formatting writes to the whole card: an administrator can format "
         "it, or give your user write access to the card's device."},
        {false, -41, 0, "", true, QMessageBox::Warning, "Unable to unmount the card.",
         "The card is in use by another program. Close other programs and then try again."},
        {false, 0, 0, "", false, QMessageBox::NoIcon, "", ""},
        {false, -5, 0, "", false, QMessageBox::NoIcon, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.test) + " " + std::to_string(c.status));
        // Enters the matching progress state first, so that state 0 and the stopped timer below
        // are the handler's doing.
        window->setState(c.test ? 6 : 5);
        auto seen = answerNextBox("OK");
        if (c.test)
            window->engineMediaTestDidFinish(c.status, c.message, c.badBlocks);
        else
            window->engineMediaPartitionAndFormatDidFinish(c.status, orvane::u8string(c.message));
        EXPECT_EQ(window->state, 0);
        EXPECT_FALSE(window->progressTimer.isActive());
        EXPECT_EQ(seen->shown, c.box);
        if (c.box) {
            EXPECT_EQ(seen->icon, c.icon);
            EXPECT_EQ(seen->text, c.text);
            EXPECT_EQ(seen->informative, c.informative);
        } else {
            // No box came, so the prepared answer is still waiting. Left alone, it could answer
            // the box of a later case.
            delete seen->answerer;
        }
    }
}

// The Debug menu must be absent at first, ignore a near miss of its hotkey and join once when the
// right keys come twice.
TEST_F(WindowTest, MenusHaveTheirItemsAndTheDebugMenuJoinsOnlyOnItsHotkey)
{
    makeWindow();
    QMenuBar* bar = window->menuBar;
    QStringList titles;
    for (QAction* a : bar->actions())
        titles << a->text();
    EXPECT_EQ(titles, QStringList({"File", "Window", "Help"}));
    EXPECT_EQ(window->refreshCardsAction->shortcut(), QKeySequence("Ctrl+R"));
    EXPECT_EQ(window->addCardFileAction->text(), ellipsis("Add Card File to Scan%1"));
    QStringList shortcuts;
    for (QAction* menu : bar->actions())
        for (QAction* a : menu->menu()->actions())
            if (!a->shortcut().isEmpty())
                shortcuts << a->shortcut().toString();
    // Listed in menu order from left to right. The whole list is compared, so a new shortcut has
    // to be added here too.
    EXPECT_EQ(shortcuts, QStringList({"Ctrl+R", "Ctrl+W", "Ctrl+,"}));

    // Alt on top of Shift and Ctrl makes another combination, and the menu bar must stay at three
    // entries.
    QKeyEvent altToo(QEvent::KeyPress, Qt::Key_D, Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    QApplication::sendEvent(window, &altToo);
    EXPECT_EQ(bar->actions().size(), 3);
    // Pressed twice: a second press must not add a second Debug menu.
    for (int i = 0; i < 2; ++i) {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_D, Qt::ShiftModifier | Qt::ControlModifier);
        QApplication::sendEvent(window, &key);
    }
    EXPECT_EQ(bar->actions().size(), 4);
    EXPECT_EQ(bar->actions().back()->text(), "Debug");

    // Shift+Z is a switch. The first press shows the detail bar, where isHidden() is false for i =
    // 0, and the second hides it again.
    for (int i = 0; i < 2; ++i) {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Z, Qt::ShiftModifier);
        QApplication::sendEvent(window, &key);
        EXPECT_EQ(ui->detailProgressBar->isHidden(), i == 1);
    }
    EXPECT_TRUE(ui->detailProgressLabel->isHidden());
}

// A file that the engine refuses as an image is offered once more as a device path, and the cards
// are reloaded afterwards.
TEST_F(WindowTest, AddCardFileFallsBackToADevicePath)
{
    makeWindow();
    const std::string file = dir / "notes.txt";
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the dialog looks for it.
    std::ofstream(file) << "not an image";
    engine->setStatus("addImageFile", 1);  // the engine refuses it as an image
    engine->clearCalls();
    answerNextDialog([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        // Qt's own dialog has child widgets the test can reach; a native one would have no line
        // edits to find.
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->selectFile(QString::fromStdString(file));
        for (QLineEdit* edit : dialog->findChildren<QLineEdit*>())
            edit->setText(QString::fromStdString(file));
        // Invoked by name because accept() is protected in QFileDialog.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    window->addFileToScanMenuAction();
    // The order matters: the device path is tried after the refusal, and the reload comes last so
    // that it can see what was added.
    EXPECT_EQ(engine->calls(), std::vector<std::string>({"log Add files menu", "addImageFile " + file,
                                                         "addDevicePath " + file, "reloadMedia"}));
}

// The file dialog lists every card file in the folder, one whose name is
// not UTF-8 (Latin-1) too, and such a name becomes a card like any other.
TEST_F(WindowTest, AddCardFileListsEveryNameInTheFolder)
{
    // Done before the window and the dialog handle any file name, since the lone byte E9 below is
    // not valid UTF-8 and has to survive the way through QString.
    orvane::installByteKeepingLocaleCodec();
    makeWindow();
    const std::string folder = dir / "cards";
    mkdir(folder.c_str(), 0700);
    // An accented e as the single Latin-1 byte, the same letter as a plain e with a combining
    // accent in UTF-8, and a name in plain ASCII.
    const std::vector<std::string> names = {"caf\xE9.img", "cafe\xCC\x81.img", "plain.img"};
    for (const std::string& name : names)
        std::ofstream(folder + "/" + name) << "card";
    std::vector<std::string> listed;
    engine->clearCalls();
    answerNextDialog([&](QWidget* modal) { listed = listAndChoose(modal, folder, 3, folder + "/caf\xE9.img"); });
    window->addFileToScanMenuAction();
    std::vector<std::string> want = names;
    // std::string compares bytes as unsigned values, so the name with the plain e (65) sorts
    // before the one with E9, and "plain.img" comes last.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);
    // The engine is given a text name that reaches the very same file.
    const std::vector<std::string> calls = engine->calls();
    ASSERT_EQ(calls.size(), 3u);
    const std::string prefix = "addImageFile ";
    ASSERT_EQ(calls[1].compare(0, prefix.size(), prefix), 0) << calls[1];
    const std::string given = calls[1].substr(prefix.size());
    // The raw name fails this check, so the engine must have been given another spelling. The two
    // stat() calls then show that it still leads to the chosen file.
    EXPECT_TRUE(orvane::u8string::is_valid_utf8(given)) << given;
    struct stat viaGiven{}, file{};
    ASSERT_EQ(stat(given.c_str(), &viaGiven), 0) << given;
    ASSERT_EQ(stat((folder + "/caf\xE9.img").c_str(), &file), 0);
    // Inode and device together identify a file, whatever name was used to reach it.
    EXPECT_EQ(viaGiven.st_ino, file.st_ino);
    EXPECT_EQ(viaGiven.st_dev, file.st_dev);
    EXPECT_EQ(calls, std::vector<std::string>({"log Add files menu", prefix + given, "reloadMedia"}));
}

// Runs through the smaller windows in turn on one main window. The parts share process-wide
// settings such as the URL handler, PATH and the main bundle, which are put back as the test goes
// on.
TEST_F(WindowTest, HelpPreferencesCloseAndAbout)
{
    makeWindow();
    // Acknowledgements: the resource's text in a modal dialog.
    QString credits;
    answerNextDialog([&](QWidget* modal) {
        // If the browser is missing, credits stays empty and the checks below fail, but the dialog
        // is closed in either case so that the call can return.
        auto* browser = modal->findChild<QTextBrowser*>("textBrowser");
        if (browser)
            credits = modal->windowTitle() + "|" + browser->toPlainText();
        modal->close();
    });
    window->showAcknowledgements();
    EXPECT_TRUE(credits.startsWith("Acknowledgements|"));
    EXPECT_TRUE(credits.contains("Qt 5"));

    // Help: the page and the icon in a private folder, for any language.
    UrlRecorder opener;
    // From here file URLs go to the recorder instead of a real browser. The handler must be
    // removed before opener goes out of scope.
    QDesktopServices::setUrlHandler("file", &opener, "open");
    for (const QString& language : {QString(), QString("xx")}) {
        window->language = language;
        window->showHelp();
    }
    ASSERT_EQ(opener.urls.size(), 2);
    const QFileInfo page(opener.urls[0].toLocalFile());
    // Both calls have to use one folder, not make a new one per call.
    EXPECT_EQ(page.absolutePath(), QFileInfo(opener.urls[1].toLocalFile()).absolutePath());
    EXPECT_EQ(page.fileName(), "help_en.htm");
    EXPECT_GT(page.size(), 0);
    struct stat st {};
    ASSERT_EQ(stat(page.absolutePath().toLocal8Bit().constData(), &st), 0);
    // Exactly 0700: the owner has full access, the group and others none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
    const QImage icon(page.absolutePath() + "/appIcon.png");
    EXPECT_EQ(icon.size(), QSize(128, 128));

    // A folder removed behind the program's back is made again.
    QDir(page.absolutePath()).removeRecursively();
    // The folder path was remembered from before, so this call has to notice that it no longer
    // exists.
    window->showHelp();
    QDesktopServices::unsetUrlHandler("file");
    ASSERT_EQ(opener.urls.size(), 3);
    EXPECT_TRUE(QFileInfo(opener.urls[2].toLocalFile()).isFile());

    // No browser and no program that opens a page: the page's place.
    {
        // Both variables are saved, then PATH points to an empty folder and BROWSER is removed, so
        // no program can be found by name.
        const QByteArray path = qgetenv("PATH");
        const QByteArray browser = qgetenv("BROWSER");
        lutest::TempDir nothing;
        qputenv("PATH", QByteArray::fromStdString(nothing.path()));
        qunsetenv("BROWSER");
        auto seen = answerNextBox("OK");
        window->showHelp();
        qputenv("PATH", path);
        // A null array means the variable was not set at all, and then it stays unset. An empty
        // but existing value would be put back.
        if (!browser.isNull())
            qputenv("BROWSER", browser);
        EXPECT_TRUE(seen->shown);
        EXPECT_EQ(seen->text, "No web browser could be started to show the help.");
        const QString prefix = "The help page is at ";
        ASSERT_TRUE(seen->informative.startsWith(prefix)) << seen->informative.toStdString();
        // Takes what follows the prefix and drops one character, the end of the sentence, so that
        // a bare path remains for QFileInfo.
        const QString page = seen->informative.mid(prefix.size()).chopped(1);
        EXPECT_TRUE(page.endsWith("/help_en.htm")) << page.toStdString();
        EXPECT_TRUE(QFileInfo(page).isFile());
    }

    // Preferences: ticked without a key; a click stores false.
    window->preferences();
    QCheckBox* box = window->prefsDialog.ui->generateThumbsCheckbox;
    EXPECT_TRUE(box->isChecked());
    box->click();
    // The default passed here is true, so false can come only from a value really stored by the
    // click.
    EXPECT_FALSE(QSettings().value("GenerateThumbnails", true).toBool());
    window->prefsDialog.close();

    // Closing is refused while the engine works.
    engine->setState(VH::EngineState::Scanning);
    // A QCloseEvent starts out accepted, so a refusal shows only if the window calls ignore() on
    // it. The second attempt uses a fresh event for the same reason.
    QCloseEvent refused;
    QApplication::sendEvent(window, &refused);
    EXPECT_FALSE(refused.isAccepted());
    engine->setState(VH::EngineState::Idle);
    QCloseEvent accepted;
    QApplication::sendEvent(window, &accepted);
    EXPECT_TRUE(accepted.isAccepted());

    // About: built once, with the bundle's versions.
    const char* binary = std::getenv("LUMIRET_BINARY_DIR");
    ASSERT_NE(binary, nullptr);
    auto previous = OV::Bundle::mainBundle();
    // The main bundle is shared by the whole process. It is swapped for both calls and restored
    // before the checks.
    OV::Bundle::setMainBundle(std::make_shared<OV::Bundle>(std::string(binary) + "/bin"));
    window->aboutMenuAction();
    OVAboutWindow* about = window->aboutWindow;
    // The second call must show the window of the first, as the pointer and the number of children
    // below confirm.
    window->aboutMenuAction();
    OV::Bundle::setMainBundle(previous);
    EXPECT_EQ(window->aboutWindow, about);
    EXPECT_EQ(window->findChildren<OVAboutWindow*>().size(), 1);
    EXPECT_EQ(about->form()->versionLabel->text(), "2.0.5 (2170.12.21) / 64-bit");
    EXPECT_EQ(about->form()->appNameLabel->text(), "Lumiret 2");
    about->close();
}

}  // namespace
}  // namespace lutest

#include "main_window_test.moc"
