// The whole application on a real X server: the sample card image is added
// through the File menu, scanned, shown as thumbnails and recovered twice
// (two ticked pictures, then all of them), with the real engine and device
// helper. The steps run from a timer inside AppController::run's event loop
// with real mouse input, and a screenshot is taken of every state.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QGraphicsSimpleTextItem>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>
#include <QTreeView>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "app/about_window.h"
#include "app/app_controller.h"
#include "app/engine_callbacks.h"
#include "app/image_push_button.h"
#include "app/license_dialog.h"
#include "app/list_view.h"
#include "app/main_window.h"
#include "app/main_window_form.h"
#include "app/media_list.h"
#include "app/platform_glue.h"
#include "app/small_widgets.h"
#include "app/thumbs_view.h"
#include "test_support.h"
#include "window_support.h"

using namespace window_test;

namespace {

// Bound of every wait: a stuck window fails the test, a slow machine does not.
constexpr int kWaitMs = 120000;

const QString kEllipsis(QChar(0x2026));

// The screen the test's X server has, and so the largest window a user has.
const QSize kScreen(1280, 1024);
// The window's size when it first shows.
const QSize kFirstSize(697, 437);

// Every single-line text of top that shows: labels and the tool-bar
// captions must be at least as wide as their text (a clipped caption once
// read "Deselect Al"). Failures name the widget.
void expectTextsFit(QWidget* top, const QString& where)
{
    for (QLabel* label : top->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(top) || label->wordWrap() || label->text().isEmpty())
            continue;
        QString text = label->text();
        if (label->textFormat() == Qt::RichText ||
            (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text))) {
            QTextDocument document;
            document.setHtml(text);
            text = document.toPlainText();
        }
        for (const QString& line : text.split(QLatin1Char('\n')))
            EXPECT_LE(label->fontMetrics().horizontalAdvance(line), label->contentsRect().width())
                << where.toStdString() << ": label " << label->objectName().toStdString() << " \""
                << line.toStdString() << "\" is clipped";
    }
    QFont captionFont = QApplication::font();
    captionFont.setPointSize(11);
    const QFontMetrics caption(captionFont);
    for (ImagePushButton* button : top->findChildren<ImagePushButton*>()) {
        if (!button->isVisibleTo(top) || button->text().isEmpty())
            continue;
        EXPECT_LE(caption.horizontalAdvance(button->text()), button->width())
            << where.toStdString() << ": button \"" << button->text().toStdString() << "\" is clipped";
    }
}

// The tool bar and the header as laid out: every caption whole inside its
// button and the bar, Scan (the main button) in the middle between two
// groups of the same width, the header's logo and name in the middle.
void expectBarLayout(MainWindow* window, const QString& where)
{
    Ui::MainWindow* ui = window->ui;
    QWidget* bar = ui->toolbarWidget;
    const std::string at = where.toStdString();
    const int middle = window->width() / 2;
    for (ImagePushButton* button : bar->findChildren<ImagePushButton*>()) {
        if (!button->isVisibleTo(window) || button->text().isEmpty())
            continue;
        QSize text, icon, total;
        button->layoutSizes(&text, &icon, &total);
        const QRect content = OV::fitCentered(QRect(QPoint(0, 0), total), button->rect());
        QRect caption = OV::fitCentered(QRect(QPoint(0, 0), text), content);
        caption.moveBottom(content.bottom());
        EXPECT_TRUE(button->rect().contains(caption) &&
                    bar->rect().contains(QRect(button->mapTo(bar, caption.topLeft()), caption.size())))
            << at << ": the caption of \"" << button->text().toStdString() << "\" is cut off";
    }
    EXPECT_NEAR(ui->rightButton->mapTo(window, ui->rightButton->rect().center()).x(), middle, 3) << at;
    EXPECT_NEAR(ui->horizontalLayout_7->itemAt(0)->geometry().width(),
                ui->horizontalLayout_7->itemAt(2)->geometry().width(), 1)
        << at;
    const QImage header = ui->headerLabel->pixmap(Qt::ReturnByValue).toImage();
    int left = header.width(), right = -1;
    for (int y = 0; y < header.height(); ++y)
        for (int x = 0; x < header.width(); ++x)
            if (header.pixelColor(x, y).alpha() > 32) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    const QRect contents = ui->headerLabel->contentsRect();
    const int ink = contents.left() + (contents.width() - header.width()) / 2 + (left + right) / 2;
    EXPECT_NEAR(ui->headerLabel->mapTo(window, QPoint(ink, 0)).x(), middle, 3) << at << ": the header is off centre";
}

// No two tool-bar buttons show the same picture: a user tells them apart
// without reading.
void expectDistinctPictures(QWidget* top, const QString& where)
{
    std::vector<std::pair<QString, QImage>> seen;
    for (ImagePushButton* button : top->findChildren<ImagePushButton*>()) {
        if (button->icon().isNull())
            continue;
        const QImage picture = button->icon().pixmap(QSize(32, 32)).toImage();
        EXPECT_FALSE(picture.isNull());
        for (const auto& [other, image] : seen)
            EXPECT_NE(image, picture) << where.toStdString() << ": \"" << button->text().toStdString()
                                      << "\" shows the picture of \"" << other.toStdString() << "\"";
        seen.emplace_back(button->text(), picture);
    }
}

QString env(const char* name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

// One run of the application through the whole recovery.
class CardFlow {
public:
    CardFlow(bool thumbnails, QString screenshots) : thumbnails_(thumbnails), shots_(std::move(screenshots)) {}

    // Everything before the application starts: the card, its originals,
    // the settings the user would have.
    void prepare();
    // The steps, from inside the event loop; ends with "Exit" unless a
    // step failed.
    void steps();
    // After a failed step: stop what runs and leave the event loop.
    void bail();

private:
    void exit();
    void shot(const QString& name);
    void dialogs();
    int cardRows() const;
    QModelIndex cardIndex() const;
    void clickCell(int index);
    void recoverInto(const QString& folder);
    QString recoveryFolderName() const;
    QStringList rowTexts() const;
    QString markedText(int ticked) const;

    bool thumbnails_;
    QString shots_;
    lutest::TempDir work_;
    QString card_;
    QByteArray cardSha_;
    std::map<QByteArray, QString> originals_;  // digest -> name
    int n_ = -1;

    AppController* app_ = nullptr;
    MainWindow* window_ = nullptr;
    int reloads_ = 0;
    bool scanEnded_ = false;
    int stateAtScanEnd_ = -1;
    QString rightAtScanEnd_;
    int recoveringShots_ = 0;
    QString titleWhileRecovering_;
    bool recoveringShotWanted_ = false;

public:
    BoxWatch* boxes = nullptr;

private:
    // Grabs the box whose text starts with start while trigger runs, then
    // answers it with its Cancel (or only) button.
    void grabBox(const QString& start, const QString& name, const std::function<void()>& trigger);
    void questions();
};

void CardFlow::grabBox(const QString& start, const QString& name, const std::function<void()>& trigger)
{
    bool grabbed = false;
    boxes->expected = [&](QMessageBox* box) {
        if (!box->text().startsWith(start))
            return false;
        if (!grabbed) {
            grabbed = true;
            EXPECT_EQ(saveScreenshot(box, shots_ + QLatin1Char('/') + name), "");
            expectTextsFit(box, name);
        }
        QAbstractButton* cancel = box->button(QMessageBox::Cancel);
        if (cancel)
            cancel->click();
        else
            box->done(0);
        return true;
    };
    trigger();
    boxes->expected = nullptr;
    EXPECT_TRUE(grabbed) << name.toStdString() << ": no box";
}

// The card's three questions, each answered Cancel; the sample card is
// never formatted or tested.
void CardFlow::questions()
{
    Ui::MainWindow* ui = window_->ui;
    // A device event elsewhere may reload the card list, which drops the
    // selection: chosen again until the card's buttons are enabled.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (!ui->mediaTreeView->selectionModel()->hasSelection() &&
                app_->engine->state() == VH::EngineState::Idle)
                ui->mediaTreeView->selectionModel()->select(
                    cardIndex(), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            return ui->testButton->isEnabled();
        },
        kWaitMs));
    const QString name = QFileInfo(card_).fileName();
    grabBox(QStringLiteral("Format \"%1\"?").arg(name), QStringLiteral("14-format-question.png"),
            [&] { QTest::mouseClick(ui->leftButton, Qt::LeftButton); });
    grabBox(QStringLiteral("Secure format \"%1\"?").arg(name), QStringLiteral("15-secure-format-question.png"),
            [&] { QTest::mouseClick(ui->secureFormatButton, Qt::LeftButton); });
    grabBox(QStringLiteral("Test \"%1\"?").arg(name), QStringLiteral("16-test-question.png"),
            [&] { QTest::mouseClick(ui->testButton, Qt::LeftButton); });
    EXPECT_EQ(window_->state, MainWindow::ChooseCard);
    EXPECT_EQ(sha256OfFile(card_), cardSha_) << "a question's Cancel wrote to the card";
    ui->mediaTreeView->selectionModel()->clearSelection();
}

void CardFlow::prepare()
{
    card_ = QString::fromStdString(work_ / "card.img");
    const QString originals = QString::fromStdString(work_ / "originals");
    ASSERT_EQ(makeSampleCard(env("LUMIRET_SOURCE_DIR"), card_, originals), "");
    for (const QString& file : filesBelow(originals))
        originals_[sha256OfFile(file)] = QFileInfo(file).fileName();
    ASSERT_EQ(originals_.size(), 9u) << "nine distinct original pictures";
    cardSha_ = sha256OfFile(card_);

    QSettings settings(QStringLiteral("Orvane Engineering, Inc."), QStringLiteral("Lumiret 2"));
    settings.setValue(AppController::licenseSettingsKey(), QStringLiteral("2.0.5"));
    settings.setValue(QStringLiteral("GenerateThumbnails"), thumbnails_);
    settings.sync();
    ASSERT_EQ(settings.status(), QSettings::NoError);
    QDir().mkpath(shots_ + QStringLiteral("/minimum"));
    QDir().mkpath(shots_ + QStringLiteral("/first"));
}

// The state as it is, at the screen's size, at the window's first size and
// at its smallest; the second picture goes into "first", the third into
// "minimum". The texts must fit and the bar be laid out right in all three.
void CardFlow::shot(const QString& name)
{
    expectDistinctPictures(window_, name);
    const QSize minimum = window_->minimumSize().expandedTo(window_->minimumSizeHint());
    for (const auto& [size, folder] : {std::pair(kScreen, shots_), std::pair(kFirstSize, shots_ + "/first"),
                                       std::pair(minimum, shots_ + "/minimum")}) {
        window_->resize(size);
        EXPECT_EQ(saveScreenshot(window_, folder + QLatin1Char('/') + name), "") << name.toStdString();
        expectTextsFit(window_, folder + QLatin1Char('/') + name);
        expectBarLayout(window_, folder + QLatin1Char('/') + name);
    }
    window_->resize(kScreen);
}

// The About window, the licence and the acknowledgements: their texts fit
// or are wrapped by the dialog.
void CardFlow::dialogs()
{
    window_->aboutMenuAction();
    OVAboutWindow* about = window_->aboutWindow;
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return about->isVisible(); }, kWaitMs));
    EXPECT_EQ(saveScreenshot(about, shots_ + "/09-about.png"), "");
    expectTextsFit(about, "About");
    about->close();

    QFile licenseText(QStringLiteral(":OrvaneLicense.txt"));
    ASSERT_TRUE(licenseText.open(QIODevice::ReadOnly));
    OVLicenseDialog license(QString::fromUtf8(licenseText.readAll()));
    license.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return license.isVisible(); }, kWaitMs));
    EXPECT_EQ(saveScreenshot(&license, shots_ + "/10-license.png"), "");
    license.close();

    // The acknowledgements run modally: they are grabbed and closed from
    // inside their own loop.
    bool grabbed = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        auto* browser = modal ? modal->findChild<QTextBrowser*>() : nullptr;
        if (!browser || grabbed)
            return;
        grabbed = true;
        EXPECT_EQ(saveScreenshot(modal, shots_ + "/11-acknowledgements.png"), "");
        // Paragraphs, not lines wrapped by hand: the browser wraps them.
        EXPECT_GT(browser->document()->toPlainText().split('\n').first().size(), 100);
        modal->close();
    });
    poll.start(20);
    window_->showAcknowledgements();
    EXPECT_TRUE(grabbed) << "the acknowledgements never showed";

    // Help > Check for Updates...: this build never looks, and says so.
    QAction* updates = nullptr;
    for (QAction* menu : window_->menuBar->actions())
        if (menu->menu())
            for (QAction* item : menu->menu()->actions())
                if (item->text() == QStringLiteral("Check for Updates") + kEllipsis)
                    updates = item;
    ASSERT_NE(updates, nullptr);
    grabBox(QCoreApplication::applicationName() + QStringLiteral(" does not check for updates."),
            QStringLiteral("17-updates.png"), [&] { updates->trigger(); });
}

// Rows of the card list that stand for the card image (a card without a
// partition map is one row).
int CardFlow::cardRows() const
{
    MediaTreeModel* model = window_->mediaModel();
    int rows = 0;
    for (int r = 0; r < model->rowCount(); ++r) {
        const QModelIndex top = model->index(r, 0);
        MediaTreeNode* node = model->mediaNode(top);
        if (node && node->imagePath() == card_)
            ++rows;
        for (int c = 0; c < model->rowCount(top); ++c) {
            MediaTreeNode* child = model->mediaNode(model->index(c, 0, top));
            if (child && child->imagePath() == card_)
                ++rows;
        }
    }
    return rows;
}

QModelIndex CardFlow::cardIndex() const
{
    MediaTreeModel* model = window_->mediaModel();
    for (int r = 0; r < model->rowCount(); ++r) {
        const QModelIndex top = model->index(r, 0);
        MediaTreeNode* node = model->mediaNode(top);
        if (node && node->imagePath() == card_)
            return top;
    }
    return QModelIndex();
}

// A click in the middle of grid item index, where the user sees it.
void CardFlow::clickCell(int index)
{
    ThumbsView* grid = window_->ui->thumbsView;
    MyGraphicsPixmapItem* item = grid->items.at(static_cast<size_t>(index));
    grid->ensureVisible(item);
    const QPoint at = grid->mapFromScene(item->sceneBoundingRect().center());
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

QString CardFlow::recoveryFolderName() const
{
    QString name = QString::fromStdString(window_->currentScan->mediaName());
    for (QChar c : {QChar('.'), QChar(':'), QChar('/'), QChar('\\')})
        name.replace(c, QLatin1Char('_'));
    return QStringLiteral("Recovered Files from ") + name;
}

QStringList CardFlow::rowTexts() const
{
    QStringList out;
    for (QGraphicsSimpleTextItem* item : window_->listView->textItems)
        out << item->text();
    return out;
}

QString CardFlow::markedText(int ticked) const
{
    const QLocale locale = QLocale::system();
    if (ticked == 0)
        return QStringLiteral("0 of %1 images").arg(locale.toString(n_));
    return QStringLiteral("%1 of %2 images (").arg(locale.toString(ticked), locale.toString(n_));
}

// Presses Recover and picks folder in the dialog that asks for the destination.
void CardFlow::recoverInto(const QString& folder)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    DialogAnswer answer(folder);
    QTest::mouseClick(window_->ui->rightButton, Qt::LeftButton);
    ASSERT_TRUE(answer.answered) << "no folder dialog";
}

void CardFlow::steps()
{
    app_ = application;
    ASSERT_TRUE(QTest::qWaitFor([&] { return app_->mainWindow && app_->mainWindow->isVisible(); }, kWaitMs))
        << "the window never showed";
    window_ = app_->mainWindow;
    Ui::MainWindow* ui = window_->ui;
    window_->resize(kScreen);

    // Connected after the window's own connections, so each grab sees what
    // the window's slot has just made of the report.
    QObject::connect(app_->cardList, &MediaList::reloaded, window_, [this] { ++reloads_; });
    QObject::connect(app_->bridge, &QEngineCallbacks::engineMediaScanDidFinish, window_, [this](int) {
        if (scanEnded_)
            return;
        scanEnded_ = true;
        stateAtScanEnd_ = window_->state;
        rightAtScanEnd_ = window_->ui->rightButton->text();
        if (window_->state == MainWindow::MakingThumbnails)
            shot(QStringLiteral("03-thumbnails.png"));
    });
    QObject::connect(app_->bridge, &QEngineCallbacks::engineRecoverNodeDidFinish, window_,
                     [this](int, const OV::ustring&, bool) {
                         if (!recoveringShotWanted_ || window_->state != MainWindow::Recovering)
                             return;
                         recoveringShotWanted_ = false;
                         ++recoveringShots_;
                         titleWhileRecovering_ = window_->ui->topLabel->text();
                         shot(QStringLiteral("06-recovering.png"));
                     });

    // The first reload, posted by the window, leaves the card list idle.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return reloads_ > 0 && ui->topLabel->text() == QStringLiteral("Select a memory card:"); }, kWaitMs));

    std::vector<std::string> patterns = app_->engine->fileNamePatterns();
    ASSERT_TRUE(std::is_sorted(patterns.begin(), patterns.end()));
    std::string error;
    n_ = countFoundImages(QCoreApplication::applicationDirPath() + QStringLiteral("/lumiret-scan"), card_, patterns,
                          error);
    ASSERT_GT(n_, 0) << error;
    std::printf("The thorough scan finds %d images on the sample card.\n", n_);
    ASSERT_EQ(cardRows(), 0);

    // File > Add Card File to Scan...
    {
        const int before = reloads_;
        DialogAnswer answer(card_);
        ASSERT_EQ(window_->addCardFileAction->text(), QStringLiteral("Add Card File to Scan") + kEllipsis);
        window_->addCardFileAction->trigger();
        ASSERT_TRUE(answer.answered) << "no file dialog";
        ASSERT_TRUE(QTest::qWaitFor([&] { return reloads_ > before && cardRows() > 0; }, kWaitMs));
        EXPECT_EQ(cardRows(), 1) << "the card list gains exactly one row for the card";
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui->topLabel->text() == QStringLiteral("Select a memory card:"); }, kWaitMs));
    EXPECT_EQ(window_->state, MainWindow::ChooseCard);
    shot(QStringLiteral("01-cards.png"));

    // A click on the card's row enables the card's actions.
    {
        auto clickRow = [&] {
            const QModelIndex row = cardIndex();
            if (!row.isValid())
                return false;
            ui->mediaTreeView->scrollTo(row);
            QTest::mouseClick(ui->mediaTreeView->viewport(), Qt::LeftButton, Qt::NoModifier,
                              ui->mediaTreeView->visualRect(row).center());
            return true;
        };
        ASSERT_TRUE(clickRow());
        // A device event elsewhere on the machine reloads the card list,
        // which drops the selection: the user would click again.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                if (!ui->mediaTreeView->selectionModel()->hasSelection() &&
                    app_->engine->state() == VH::EngineState::Idle)
                    clickRow();
                return ui->rightButton->isEnabled();
            },
            kWaitMs))
            << "Scan stays disabled";
        MediaTreeNode* chosen = window_->selectedMediaNode();
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->imagePath(), card_);
        EXPECT_EQ(ui->rightButton->text(), QStringLiteral("Scan"));
        EXPECT_EQ(ui->leftButton->text(), QStringLiteral("Format"));
        EXPECT_TRUE(ui->leftButton->isEnabled());
        EXPECT_TRUE(ui->secureFormatButton->isEnabled());
        EXPECT_TRUE(ui->testButton->isEnabled());
        shot(QStringLiteral("01-card-chosen.png"));
    }

    // Scan: state 1 at once (a small card scans in a moment, so no waiting).
    QTest::mouseClick(ui->rightButton, Qt::LeftButton);
    EXPECT_EQ(window_->state, MainWindow::Scanning);
    EXPECT_EQ(ui->topLabel->text(), QStringLiteral("Scanning") + kEllipsis);
    EXPECT_EQ(ui->rightButton->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(ui->stepsStackedWidget->currentWidget(), ui->progressPage);
    shot(QStringLiteral("02-scanning.png"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return scanEnded_; }, kWaitMs)) << "the scan never ended";
    if (thumbnails_) {
        EXPECT_EQ(stateAtScanEnd_, MainWindow::MakingThumbnails);
        EXPECT_EQ(rightAtScanEnd_, QStringLiteral("Stop"));
    } else {
        EXPECT_EQ(stateAtScanEnd_, MainWindow::Results) << "without thumbnails the scan goes straight to the results";
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_->state == MainWindow::Results; }, kWaitMs));

    // The results: one grid item and one list row per found image.
    EXPECT_EQ(ui->topLabel->text(), QStringLiteral("Select images to recover:"));
    ASSERT_EQ(window_->ui->thumbsView->items.size(), static_cast<size_t>(n_));
    ASSERT_EQ(window_->listView->textItems.size(), static_cast<size_t>(n_));
    EXPECT_EQ(ui->markedLabel->text(), markedText(0));
    for (const QString& row : rowTexts()) {
        if (thumbnails_)
            EXPECT_TRUE(row.contains(QStringLiteral("Dimensions: 640 x 480")) ||
                        row.contains(QStringLiteral("Dimensions: 320 x 240")))
                << row.toStdString();
        else
            EXPECT_TRUE(row.contains(QStringLiteral("Dimensions: N/A"))) << row.toStdString();
    }
    const QString workspace = QString::fromStdString(app_->engine->copyWorkspace().str());
    EXPECT_EQ(filesBelow(workspace + QStringLiteral("/thumbs")), QStringList()) << "previews are deleted once decoded";
    shot(QStringLiteral("04-results.png"));

    // Two ticks: the count and its size, Recover enabled.
    clickCell(0);
    clickCell(1);
    EXPECT_TRUE(ui->markedLabel->text().startsWith(markedText(2))) << ui->markedLabel->text().toStdString();
    EXPECT_TRUE(ui->rightButton->isEnabled());
    EXPECT_EQ(ui->rightButton->text(), QStringLiteral("Recover"));
    shot(QStringLiteral("05-ticked.png"));

    // Recover the two into O1.
    const QString o1 = QString::fromStdString(work_ / "O1");
    recoveringShotWanted_ = true;
    recoverInto(o1);
    if (testing::Test::HasFatalFailure())
        return;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window_->state == MainWindow::Results && window_->ui->thumbsView->checkedCount == 0; }, kWaitMs));
    EXPECT_EQ(recoveringShots_, 1) << "no grab in the recovering state";
    EXPECT_EQ(titleWhileRecovering_, QStringLiteral("Recovering") + kEllipsis);
    EXPECT_EQ(ui->markedLabel->text(), markedText(0));
    shot(QStringLiteral("07-recovered.png"));

    const QString folderName = recoveryFolderName();
    EXPECT_EQ(QDir(o1).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{folderName});
    const QStringList twoFiles = filesBelow(o1 + QLatin1Char('/') + folderName);
    EXPECT_EQ(twoFiles.size(), 2) << twoFiles.join(QLatin1Char(' ')).toStdString();
    for (const QString& file : twoFiles)
        EXPECT_TRUE(originals_.count(sha256OfFile(file))) << file.toStdString() << " equals no original";

    // Select All, recover everything into O2: every original comes back,
    // the deleted ones too.
    QTest::mouseClick(ui->selectAllButton, Qt::LeftButton);
    EXPECT_TRUE(ui->markedLabel->text().startsWith(markedText(n_))) << ui->markedLabel->text().toStdString();
    const QString o2 = QString::fromStdString(work_ / "O2");
    recoverInto(o2);
    if (testing::Test::HasFatalFailure())
        return;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window_->state == MainWindow::Results && window_->ui->thumbsView->checkedCount == 0; }, kWaitMs));
    std::set<QByteArray> recovered;
    const QStringList all = filesBelow(o2 + QLatin1Char('/') + folderName);
    EXPECT_EQ(all.size(), n_);
    for (const QString& file : all)
        recovered.insert(sha256OfFile(file));
    for (const auto& [digest, name] : originals_)
        EXPECT_TRUE(recovered.count(digest)) << name.toStdString() << " has no byte-identical copy";

    EXPECT_EQ(sha256OfFile(card_), cardSha_) << "the card image was written to";

    // Done: back to the card list, with no selection left on it while its
    // buttons are disabled.
    QTest::mouseClick(ui->leftButton, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window_->state == MainWindow::ChooseCard && app_->engine->state() == VH::EngineState::Idle; },
        kWaitMs));
    EXPECT_FALSE(ui->rightButton->isEnabled());
    EXPECT_FALSE(ui->mediaTreeView->selectionModel()->hasSelection());
    EXPECT_FALSE(ui->mediaTreeView->currentIndex().isValid());
    shot(QStringLiteral("08-done.png"));

    // The look of the two device states, set directly: the sample card is
    // a file, and is never formatted or tested here.
    for (const auto& [state, name] : {std::pair(MainWindow::Formatting, "12-formatting.png"),
                                      std::pair(MainWindow::Testing, "13-testing.png")}) {
        window_->setState(state);
        EXPECT_EQ(ui->stepsStackedWidget->currentWidget(), ui->progressPage);
        shot(QString::fromLatin1(name));
        window_->resetProgress();
        window_->setState(MainWindow::ChooseCard);
    }

    questions();
    if (testing::Test::HasFatalFailure())
        return;
    dialogs();
    if (testing::Test::HasFatalFailure())
        return;

    exit();
}

// File > Exit.
void CardFlow::exit()
{
    QAction* exitAction = nullptr;
    for (QAction* menu : window_->menuBar->actions())
        if (menu->menu())
            for (QAction* item : menu->menu()->actions())
                if (item->text() == QStringLiteral("Exit"))
                    exitAction = item;
    ASSERT_NE(exitAction, nullptr);
    // The window refuses to close while the engine works, and a device
    // event may have started a reload of the card list just now.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (app_->engine->state() == VH::EngineState::Idle)
                exitAction->trigger();
            return !window_->isVisible();
        },
        kWaitMs))
        << "the window never closed";
}

void CardFlow::bail()
{
    if (app_ && app_->engine) {
        if (app_->engine->state() != VH::EngineState::Idle)
            app_->engine->abort();
        (void)QTest::qWaitFor([&] { return app_->engine->state() == VH::EngineState::Idle; }, kWaitMs);
    }
    QCoreApplication::exit(99);
}

void runFlow(bool thumbnails, const QString& screenshots)
{
    CardFlow flow(thumbnails, screenshots);
    flow.prepare();
    if (testing::Test::HasFatalFailure())
        return;

    BoxWatch boxes;
    flow.boxes = &boxes;
    QTimer::singleShot(0, [&] {
        flow.steps();
        if (testing::Test::HasFatalFailure())
            flow.bail();
    });
    const int status = application->run();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(boxes.texts, QStringList()) << "message boxes: " << boxes.texts.join(QStringLiteral(" | ")).toStdString();
}

QString screenshotFolder()
{
    const QString dir = env("LUMIRET_SCREENSHOTS");
    return dir.isEmpty() ? QDir::currentPath() : dir;
}

}  // namespace

TEST(Window, RecoversSampleCardWithThumbnails)
{
    runFlow(true, screenshotFolder());
}

// The same road with "GenerateThumbnails" off: no previews, the rows know no
// dimensions, and the recovered files are the same.
TEST(Window, RecoversSampleCardWithoutThumbnails)
{
    runFlow(false, screenshotFolder() + QStringLiteral("/without-thumbnails"));
}
