/*
 * Runs the card recovery window from one state number: choosing a card, scanning, picking among
 * the found images, recovering, formatting and testing. setState() switches page, captions and
 * visible buttons and ends in updateUI(), which works out from the state, the engine and the ticks
 * what can be used. Clicks start or abort engine work; the engine reports back through queued
 * signals, and a finished test or format returns to the card list. Ticks are held twice, by the
 * thumbnail grid and by the list, under the same indexes as imageItems, and a change in one view
 * is copied to the other. A timer polls the engine for progress during a scan, format or test,
 * while a recovery moves the bar itself.
 */
#include "app/main_window.h"

#include <QAction>
#include <QCheckBox>
#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QSlider>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/about_window.h"
#include "app/app_controller.h"
#include "app/app_resources.h"
#include "app/image_push_button.h"
#include "app/list_view.h"
#include "app/main_window_form.h"
#include "app/media_list.h"
#include "app/node_tree_model.h"
#include "app/small_widgets.h"
#include "app/thumbs_view.h"
#include "app/zoom_widget.h"
#include "engine/service/failure_text.h"
#include "platform/foundation/bundle.h"
#include "app/support_log_store.h"

namespace {

// Goes into the captions through %1, so the source strings given to tr() stay plain ASCII.
const QChar kEllipsis(0x2026);

// %1 takes the fill of the filled part, so the frame and the gradient can be changed apart.
const char kProgressBarStyle[] =
    "QProgressBar { border: 1px solid gray; background: rgba(255,255,255,127); } QProgressBar::chunk { "
    "background: %1; }";
const char kProgressChunk[] =
    "qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 rgb(59,178,0), stop: 0.2 rgb(59,178,0), stop: 1 "
    "rgb(32,93,0))";

std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

// A question's box is as wide as its first line, which is short ("Test
// \"CARD\"?"): the explanation under it then wrapped into five narrow
// lines. The explanation's label gets room for it in at most three: every
// line but the last is filled to within a word of the width, so half the
// text plus its longest word leaves no more than two full lines before the
// last.
void widenForInformativeText(QMessageBox& box)
{
    const QString text = box.informativeText();
    // QMessageBox gives no access to the label of its informative text, so it is looked up among
    // the children by its text. setInformativeText() must therefore have been called before; if no
    // label matches, the box keeps its own width.
    for (QLabel* label : box.findChildren<QLabel*>()) {
        if (label->text() != text)
            continue;
        const QFontMetrics metrics(label->font());
        int longestWord = 0;
        for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            longestWord = std::max(longestWord, metrics.horizontalAdvance(word));
        // A text 900 pixels wide with a longest word of 80 and an average character of 7 gives 450
        // + 80 + 7 = 537.
        const int width = metrics.horizontalAdvance(text) / 2 + longestWord + metrics.averageCharWidth();
        // The limit keeps a long text from stretching the box across the screen: 1200 pixels of
        // text would ask for 687 and get 600.
        label->setMinimumWidth(std::min(width, 600));
        return;
    }
}

// The acknowledgements window: the licences of the libraries the program
// uses, with a Close button.
class CreditsDialog : public QDialog {
public:
    explicit CreditsDialog(QWidget* parent) : QDialog(parent)
    {
        if (objectName().isEmpty())
            setObjectName(QStringLiteral("CreditsDialog"));
        setWindowModality(Qt::WindowModal);
        resize(443, 403);
        auto* verticalLayout = new QVBoxLayout(this);
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
        textBrowser = new QTextBrowser(this);
        textBrowser->setObjectName(QStringLiteral("textBrowser"));
        textBrowser->setAttribute(Qt::WA_MacSmallSize);
        verticalLayout->addWidget(textBrowser);
        auto* buttonBox = new QDialogButtonBox(this);
        buttonBox->setObjectName(QStringLiteral("buttonBox"));
        buttonBox->setAttribute(Qt::WA_MacSmallSize);
        buttonBox->setOrientation(Qt::Horizontal);
        buttonBox->setStandardButtons(QDialogButtonBox::Close);
        verticalLayout->addWidget(buttonBox);
        connect(buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
        // Close has the reject role, so a click on it arrives as rejected(), not accepted().
        connect(buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    }

    // Owned by the dialog as its child; public so that showAcknowledgements() can fill it.
    QTextBrowser* textBrowser;
};

}  // namespace

// The order matters: the form first, then the models and connections, then the toolbar's own
// widgets, then the menus. setState() touches all of these, so it can run only after them, and the
// first card list is asked for at the very end.
MainWindow::MainWindow(AppController* controller, std::shared_ptr<VH::Engine> engine_, const QString& language_)
    : QMainWindow(nullptr),
      ui(new Ui::MainWindow),
      appController(controller),
      engine(std::move(engine_)),
      language(language_)
{
    initAppResources();
    // progressUpdate() reads a negative overall as "not known" and shows a busy bar, so no made-up
    // percentage appears before the engine gives a figure.
    progressStatus.overall = -1.0;
    progressStatus.frame_fraction = -1.0;
    // The dialog is a value member and goes with the window object. Without a parent, no other
    // widget tries to delete it, and it stays a window of its own.
    prefsDialog.setParent(nullptr);
    listView = nullptr;
    stopThumbnails = false;

    ui->setupUi(this);
    setWindowTitle(QCoreApplication::applicationName());

    // The engine calls back on its own threads: the bridge's signals arrive
    // here queued.
    QEngineCallbacks* bridge = appController->bridge;
    connect(bridge, &QEngineCallbacks::engineMediaListWillReload, this, &MainWindow::engineMediaListWillReload);
    connect(bridge, &QEngineCallbacks::engineMediaListDidReload, this, &MainWindow::engineMediaListDidReload);
    connect(bridge, &QEngineCallbacks::engineMediaTestDidFinish, this, &MainWindow::engineMediaTestDidFinish);
    connect(bridge, &QEngineCallbacks::engineMediaScanDidFinish, this, &MainWindow::engineMediaScanDidFinish);
    connect(bridge, &QEngineCallbacks::engineRecoverNodeDidFinish, this, &MainWindow::engineRecoverNodeDidFinish);
    connect(bridge, &QEngineCallbacks::engineMediaPartitionAndFormatDidFinish, this,
            &MainWindow::engineMediaPartitionAndFormatDidFinish);
    connect(bridge, &QEngineCallbacks::engineScansDidChange, this, &MainWindow::engineScansDidChange);

    ui->detailProgressBar->hide();
    ui->detailProgressLabel->hide();

    // The card list: a card and its partitions, nothing deeper.
    auto* mediaModel = new MediaTreeModel(appController->cardList, 32, {0, 1}, MediaTreeModel::FlatPresentation,
                                          {tr("Name"), tr("Size")});
    // A view does not take over its model, so this one and the result tree's are deleted in the
    // destructor.
    ui->mediaTreeView->setModel(mediaModel);
    ui->mediaTreeView->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    ui->mediaTreeView->header()->resizeSection(1, 150);
    // setModel() gives the view a new selection model, so this connection has to come after it;
    // made earlier, it would listen to the wrong object.
    connect(ui->mediaTreeView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &MainWindow::updateUI);
    ui->mediaTreeView->setAttribute(Qt::WA_MacShowFocusRect, false);
    connect(ui->mediaTreeView, &DeselectableTreeView::doubleClicked, this, &MainWindow::mediaItemDoubleClicked);

    // The result tree: name and size (the date column is not shown).
    auto* nodeModel = new NodeTreeModel(engine, {{NodeTreeColumn::Name, tr("Name")}, {NodeTreeColumn::Size, tr("Size")}});
    ui->nodesTreeView->setModel(nodeModel);
    ui->nodesTreeView->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    ui->nodesTreeView->header()->resizeSection(1, 100);
    connect(ui->nodesTreeView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &MainWindow::updateUI);
    ui->nodesTreeView->setAttribute(Qt::WA_MacShowFocusRect, false);

    connect(&thumber, &Thumber::processedFile, this, &MainWindow::processedFile);
    connect(ui->thumbsView, &ThumbsView::selectionChanged, this, &MainWindow::thumbsSelectionChanged);
    ui->thumbsView->cellSize = thumber.size;
    ui->thumbsView->layoutItems();
    connect(&progressTimer, &QTimer::timeout, this, &MainWindow::progressUpdate);

    // Result page 2: the list view.
    auto* listPage = new QWidget();
    // Appended behind the tree (page 0) and the grid (page 1), so it becomes page 2. The view
    // actions and updateUI() use these numbers directly: another page put in before it would shift
    // them.
    ui->resultsStackedWidget->addWidget(listPage);
    listView = new ListView();
    listView->setFrameStyle(0);
    connect(listView, &ListView::selectionChanged, this, &MainWindow::listSelectionChanged);
    // cellSize starts as -1 by -1, so it has to be set before the rows are laid out.
    listView->cellSize = thumber.size;
    listView->layoutRows();
    auto* listBox = new QVBoxLayout(listPage);
    listBox->setContentsMargins(0, 0, 0, 0);
    // Adding the list to the layout makes it a child of listPage, which deletes it from then on.
    listBox->addWidget(listView);

    ui->headerLabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    ui->headerLabel->setStyleSheet(QStringLiteral("background: url(':headerBackground.png') repeat-xy bottom left;"));
    ui->topLine->setStyleSheet(QStringLiteral("background-color: white;"));
    ui->topLabelWidget->setStyleSheet(QStringLiteral(
        "background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 rgb(75,75,75), stop: 0.15 "
        "rgb(47,142,0), stop: 1 rgb(47,142,0));"));
    // A style sheet without a selector also applies to the children. Without a transparent fill of
    // its own, the label would draw the strip's gradient once more, squeezed into its own height.
    ui->topLabel->setStyleSheet(QStringLiteral("color: white; background-color: rgba(0,0,0,0);"));
    ui->markedLabel->setStyleSheet(ui->topLabel->styleSheet());
    ui->toolbarWidget->setStyleSheet(QStringLiteral(
        "background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 rgb(220,220,220), stop: 1 "
        "rgb(190,190,190));"));
    ui->botLine->setStyleSheet(QStringLiteral("background-color: white;"));
    ui->mediaPage->setStyleSheet(
        QStringLiteral("background: url(':headerBackgroundLight.png') repeat-xy bottom left;"));
    ui->progressPage->setStyleSheet(QStringLiteral("background: url(':headerBackground.png') repeat-xy bottom left;"));
    const QString barStyle = QString::fromLatin1(kProgressBarStyle).arg(QLatin1String(kProgressChunk));
    ui->progressBar->setStyleSheet(barStyle);
    ui->detailProgressBar->setStyleSheet(barStyle);
    // The progress page is as dark as the header: its texts are light (a
    // style sheet, as the page's own would override a palette).
    ui->progressLabel->setStyleSheet(QStringLiteral("color: rgb(235,235,235);"));
    ui->detailProgressLabel->setStyleSheet(ui->progressLabel->styleSheet());

    // The ticked-images count sits in the title strip, right of the title.
    ui->horizontalLayout_7->removeWidget(ui->markedLabel);
    // Moved before the toolbar row is emptied below, since the label no longer belongs to that
    // row.
    ui->markedLabel->setParent(ui->topLabelWidget);
    ui->verticalLayout->addWidget(ui->markedLabel);
    ui->verticalLayout->setAlignment(ui->markedLabel, Qt::AlignRight | Qt::AlignVCenter);
    ui->markedLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ui->markedLabel->setStyleSheet(ui->topLabel->styleSheet());

    // The zoom control.
    auto* zoomWidget = new LUZoomWidget();
    auto* zoomBox = new QHBoxLayout(zoomWidget);
    zoomBox->setSpacing(2);
    zoomWidget->setContentsMargins(0, 0, 0, 0);
    zoomBox->setContentsMargins(0, 0, 0, 0);
    zoomWidget->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    zoomBox->addSpacing(6);
    zoomSlider = new QSlider(Qt::Horizontal);
    zoomSlider->setRange(0, 2);
    // Set before valueChanged is connected, so the start value does not run zoomValueChanged()
    // while the window is half built. The middle position goes with Medium, the size ticked at
    // first in the menu.
    zoomSlider->setValue(1);
    zoomSlider->setFixedSize(60, 30);
    zoomSlider->setStyleSheet(QStringLiteral(
        "QSlider {background: none;}QSlider::groove:horizontal {background: rgba(160,160,160,0);height: "
        "2px;}QSlider::handle:horizontal {width: 26px;background-image: url(:sliderKnob.png);background-repeat: "
        "no-repeat;background-position: top;margin-top: -8px;margin-bottom: -14px;}"));
    connect(zoomSlider, &QSlider::valueChanged, this, &MainWindow::zoomValueChanged);
    zoomBox->addWidget(zoomSlider);
    zoomBox->addSpacing(10);
    zoomGroup = makeCaptionGroup(tr("Zoom"), zoomWidget);
    zoomGroup->hide();

    // The view buttons: grid first, although the list button is made first.
    auto* viewButtons = new QWidget();
    auto* viewBox = new QHBoxLayout(viewButtons);
    viewBox->setSpacing(4);
    viewBox->setContentsMargins(0, 0, 0, 0);
    viewButtons->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    listButton = new ImagePushButton();
    listButton->setFlat(true);
    setButtonImage(listButton, QStringLiteral("list.png"));
    gridButton = new ImagePushButton();
    gridButton->setFlat(true);
    setButtonImage(gridButton, QStringLiteral("grid.png"));
    connect(listButton, &QPushButton::clicked, this, &MainWindow::viewAsListAction);
    connect(gridButton, &QPushButton::clicked, this, &MainWindow::viewAsThumbsAction);
    viewBox->addWidget(gridButton);
    viewBox->addWidget(listButton);
    viewGroup = makeCaptionGroup(tr("View"), viewButtons);
    viewGroup->hide();

    // The toolbar: a left group, the main button in the middle, a right group
    // of the same stretch.
    auto makeGroup = [] {
        auto* group = new QWidget();
        auto* box = new QHBoxLayout(group);
        box->setSpacing(0);
        box->setContentsMargins(0, 0, 0, 0);
        // Keeps the toolbar's inherited gradient from starting anew inside the group.
        group->setStyleSheet(QStringLiteral("background: none;"));
        group->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        return group;
    };
    QWidget* leftGroup = makeGroup();
    QWidget* rightGroup = makeGroup();
    // Maximum stops the main button at its size hint, so spare width goes to the two groups beside
    // it.
    ui->rightButton->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    ui->line->hide();
    // Only the layout items go: the spacers and the inner box with its
    // (hidden) line; the buttons are placed again below.
    while (QLayoutItem* item = ui->horizontalLayout_7->takeAt(0))
        delete item;
    // The casts give the braces one element type. The order here is the order on screen from left
    // to right, and addWidget() makes each button a child of the group.
    for (QWidget* w : {static_cast<QWidget*>(ui->leftButton), static_cast<QWidget*>(ui->secureFormatButton),
                       static_cast<QWidget*>(ui->selectAllButton), static_cast<QWidget*>(ui->deselectAllButton)})
        leftGroup->layout()->addWidget(w);
    for (QWidget* w : {static_cast<QWidget*>(ui->testButton), zoomGroup, viewGroup})
        rightGroup->layout()->addWidget(w);
    // The same stretch on both sides is what keeps the main button in the
    // middle: without it each group grew from its own width.
    ui->horizontalLayout_7->addWidget(leftGroup, 1);
    ui->horizontalLayout_7->addWidget(ui->rightButton);
    ui->horizontalLayout_7->addWidget(rightGroup, 1);
    // Each group keeps its buttons together at its outer end instead of
    // spreading them over its half of the bar, as far apart as the bar's
    // own items: side by side without space the captions ran together.
    leftGroup->layout()->setAlignment(Qt::AlignLeft);
    rightGroup->layout()->setAlignment(Qt::AlignRight);
    leftGroup->layout()->setSpacing(ui->horizontalLayout_7->spacing());
    rightGroup->layout()->setSpacing(ui->horizontalLayout_7->spacing());

    ui->testButton->setToolTip(tr("Test will check the card for physical block errors."));

    const QPixmap header = ui->headerLabel->pixmap() ? *ui->headerLabel->pixmap() : QPixmap();
    // The window is never narrower than two header pictures: one 300 pixels wide asks for 600.
    // Without a picture the width is 0 and the minimum stays as it was.
    if (minimumWidth() < 2 * header.width())
        setMinimumWidth(2 * header.width());

    setButtonImage(ui->secureFormatButton, QStringLiteral("secureformat.png"));
    setButtonImage(ui->selectAllButton, QStringLiteral("selectall.png"));
    setButtonImage(ui->deselectAllButton, QStringLiteral("deselectall.png"));
    setButtonImage(ui->testButton, QStringLiteral("test.png"));

    QFont markedFont = ui->markedLabel->font();
    markedFont.setPointSize(11);
    ui->markedLabel->setFont(markedFont);

    updater.updater->checkForUpdatesInBackground();

    // Has to come before setState(), which enables and disables the actions made here; they would
    // be uninitialised pointers otherwise.
    createMenus();
    setState(ChooseCard);

    // Set before the report form runs below, so that what is collected there can include the
    // engine's two log files.
    crashReporter.collectHook = [this](OV::SupportLogStore& store) {
        store.addFile(engine->logFilePath(0), OV::u8string());
        store.addFile(engine->logFilePath(1), OV::u8string());
    };
    if (!crashReporter.newReports().empty()) {
        crashReporter.setupForm();
        crashReporter.exec();
    }

    // Comes last because its reports use the connections, models and actions set up above. The
    // first card list comes from this call.
    engine->reloadMedia();
}

MainWindow::~MainWindow()
{
    // Both models go while ui still exists, since the views are reached through it; that is why ui
    // is deleted last.
    delete ui->mediaTreeView->model();
    delete ui->nodesTreeView->model();
    // The bar is also a child of the window. Deleting it here takes it out of the window's
    // children, so it is not deleted a second time by the base class.
    delete menuBar;
    delete ui;
}

// The cast is not checked: it holds only while the view keeps the model that the constructor gave
// it.
MediaTreeModel* MainWindow::mediaModel() const
{
    return static_cast<MediaTreeModel*>(ui->mediaTreeView->model());
}

// Bound to the same condition as mediaModel(): the view must keep the constructor's NodeTreeModel.
NodeTreeModel* MainWindow::nodeModel() const
{
    return static_cast<NodeTreeModel*>(ui->nodesTreeView->model());
}

// Sets the control above its caption, with a stretch above and below to centre the pair. The
// control becomes a child of the returned group; the group itself has no parent until the caller
// puts it into a layout.
QWidget* MainWindow::makeCaptionGroup(const QString& caption, QWidget* control)
{
    auto* group = new QWidget();
    auto* box = new QVBoxLayout(group);
    box->setSpacing(2);
    group->setContentsMargins(0, 0, 0, 0);
    box->setContentsMargins(0, 0, 0, 0);
    group->setStyleSheet(QStringLiteral("background: none;"));
    group->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    // One height for the controls keeps the captions of neighbouring groups on one line.
    control->setFixedHeight(29);
    auto* label = new QLabel(caption);
    QFont font = QApplication::font();
    font.setPointSize(11);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    box->addStretch();
    box->addWidget(control);
    box->addWidget(label);
    box->addStretch();
    return group;
}

// ---------------------------------------------------------------- states

void MainWindow::setState(int s)
{
    // Stored before anything else, because updateUI() reads it, and not just at the end: clearing
    // the card selection below can already call updateUI() through selectionChanged.
    state = s;
    ui->secureFormatButton->setVisible(s == ChooseCard);
    ui->testButton->setVisible(s == ChooseCard);
    // One button has two jobs: Format on the card page and Done over the results.
    // on_leftButton_clicked() tells them apart by the state, as here.
    ui->leftButton->setVisible(s == ChooseCard || s == MakingThumbnails || s == Results);
    const bool results = s == MakingThumbnails || s == Results;
    ui->selectAllButton->setVisible(results);
    ui->deselectAllButton->setVisible(results);
    // Only ChooseCard sets a tip for this button again; without this line, Done would still show
    // Format's warning.
    ui->leftButton->setToolTip(QString());
    for (QAction* action : {thumbsAction, treeAction, listAction})
        action->setEnabled(results);
    // The thumbnail size can be changed only once the thumbnails are finished, while the view may
    // be switched during the work. updateUI() applies the same rule to the zoom slider.
    for (QAction* action : {smallThumbsAction, mediumThumbsAction, largeThumbsAction})
        action->setEnabled(s == Results);
    zoomGroup->setVisible(results);
    viewGroup->setVisible(results);

    auto setButton = [](ImagePushButton* button, const char* picture, const QString& text) {
        setButtonImage(button, QString::fromLatin1(picture));
        button->setText(text);
        // A new caption can need another width; this makes the toolbar ask for the size hint
        // again.
        button->updateGeometry();
    };
    switch (s) {
    case ChooseCard:
        ui->mediaTreeView->clearSelection();
        // The current row keeps a focus frame of its own: left behind, it
        // looks like a half-drawn selection beside disabled buttons.
        ui->mediaTreeView->selectionModel()->clearCurrentIndex();
        // Going back to the cards drops the results: the tree gets a null root, and the grid, the
        // list and imageItems are emptied together.
        clearResults(nullptr);
        // Pages of this stack: 0 is the card list, 1 the results, 2 the progress. progressUpdate()
        // relies on 2.
        ui->stepsStackedWidget->setCurrentIndex(0);
        ui->topLabel->setText(tr("Select a memory card:"));
        setButton(ui->leftButton, "format.png", tr("Format"));
        ui->leftButton->setToolTip(tr("Format will delete all data from the card but it may still be recoverable"));
        // A tool tip that is already there (a translation's) is kept.
        if (ui->secureFormatButton->toolTip().isEmpty())
            ui->secureFormatButton->setToolTip(
                tr("Secure Format will permanently delete data to ensure it cannot be recovered."));
        setButton(ui->rightButton, "scan.png", tr("Scan"));
        break;
    case Scanning:
        ui->stepsStackedWidget->setCurrentIndex(2);
        startProgress();
        ui->topLabel->setText(tr("Scanning%1").arg(kEllipsis));
        setButton(ui->rightButton, "cancel.png", tr("Cancel"));
        break;
    case MakingThumbnails:
        ui->stepsStackedWidget->setCurrentIndex(1);
        ui->topLabel->setText(tr("Select images to recover:"));
        setButton(ui->leftButton, "goback.png", tr("Done"));
        setButton(ui->rightButton, "cancel.png", tr("Stop"));
        break;
    case Results:
        ui->stepsStackedWidget->setCurrentIndex(1);
        ui->topLabel->setText(tr("Select images to recover:"));
        setButton(ui->leftButton, "goback.png", tr("Done"));
        setButton(ui->rightButton, "recover.png", tr("Recover"));
        break;
    case Recovering:
        // The recovery drives the bar itself; no poll.
        ui->progressLabel->setText(QString());
        ui->stepsStackedWidget->setCurrentIndex(2);
        ui->topLabel->setText(tr("Recovering%1").arg(kEllipsis));
        setButton(ui->rightButton, "cancel.png", tr("Cancel"));
        break;
    case Formatting:
        // The timer may start before the page is switched: its first tick comes through the event
        // loop, after this function has finished.
        startProgress();
        ui->stepsStackedWidget->setCurrentIndex(2);
        ui->topLabel->setText(tr("Formatting%1").arg(kEllipsis));
        setButton(ui->rightButton, "cancel.png", tr("Cancel"));
        break;
    case Testing:
        startProgress();
        ui->stepsStackedWidget->setCurrentIndex(2);
        ui->topLabel->setText(tr("Testing%1").arg(kEllipsis));
        setButton(ui->rightButton, "cancel.png", tr("Cancel"));
        break;
    default:
        break;
    }
    updateUI();
}

// Derives what is enabled, and the count label, afresh from the state, the engine and the grid, so
// it can be called after any change without knowing what changed. It uses the menu actions, so
// createMenus() must have run.
void MainWindow::updateUI()
{
    const bool engineIdle = engine->state() == VH::EngineState::Idle;
    // The engine may be idle while thumbnails are made, so that state is ruled out separately; the
    // card list stays locked until it ends.
    const bool canAct = engineIdle && state != MakingThumbnails;
    const bool cardSelected = ui->mediaTreeView->selectionModel() && ui->mediaTreeView->selectionModel()->hasSelection();
    // No scan and a scan whose card has been taken out count the same: Recover stays disabled
    // whatever is ticked.
    const bool scanUsable = currentScan && currentScan->isMediaAttached();
    // The grid's count decides. Code that changes ticks in the list must bring them into the grid
    // before calling this function.
    const int ticked = ui->thumbsView->checkedCount;
    const int total = static_cast<int>(ui->thumbsView->items.size());
    const bool results = state == MakingThumbnails || state == Results;

    // The button of the view on show is the disabled one. With the tree (page 0) on show, both can
    // be pressed.
    listButton->setEnabled(results && ui->resultsStackedWidget->currentIndex() != 2);
    gridButton->setEnabled(results && ui->resultsStackedWidget->currentIndex() != 1);

    switch (state) {
    case ChooseCard:
        for (ImagePushButton* b : {ui->rightButton, ui->leftButton, ui->secureFormatButton, ui->testButton})
            b->setEnabled(canAct && cardSelected);
        ui->topLabel->setText(engine->state() != VH::EngineState::ReloadingMedia ? tr("Select a memory card:")
                                                                                 : tr("Loading cards%1").arg(kEllipsis));
        // A command that was cancelled or left behind (a scan, a recovery,
        // the tree information) may end without a report the window hears:
        // look again shortly, so the card list is usable as soon as the
        // engine is.
        if (!engineIdle && !idleCheckPending) {
            // Allows one waiting check at a time; otherwise each call made while the engine is
            // busy would start a timer chain of its own. While the engine stays busy, the check
            // starts the next one through updateUI(), so this is a poll every 100 ms that ends by
            // itself.
            idleCheckPending = true;
            QTimer::singleShot(100, this, [this] {
                idleCheckPending = false;
                // The user may have moved on within the 100 ms; the other states do not need this
                // check.
                if (state == ChooseCard)
                    updateUI();
            });
        }
        break;
    case Scanning:
    case Recovering:
    case Testing:
        ui->rightButton->setEnabled(true);
        break;
    case MakingThumbnails:
        // Stop works once: the click sets stopThumbnails and comes back here, and the button then
        // stays disabled for the rest of this state.
        ui->rightButton->setEnabled(!stopThumbnails);
        // Done would clear the results through setState(ChooseCard) while thumbnails are still
        // being made for them.
        ui->leftButton->setEnabled(false);
        ui->selectAllButton->setEnabled(false);
        ui->deselectAllButton->setEnabled(false);
        break;
    case Results:
        ui->rightButton->setEnabled(scanUsable && ticked != 0);
        ui->leftButton->setEnabled(scanUsable);
        // With no images at all, ticked and total are both 0, and both buttons are disabled.
        ui->selectAllButton->setEnabled(ticked != total);
        ui->deselectAllButton->setEnabled(ticked != 0);
        break;
    case Formatting:
        // Only the starting value: while the format runs, progressUpdate() sets the button from
        // engine->canAbort() at each tick, so it becomes usable when the engine can stop.
        ui->rightButton->setEnabled(false);
        break;
    default:
        break;
    }
    ui->mediaTreeView->setEnabled(canAct);
    addCardFileAction->setEnabled(state == ChooseCard);
    refreshCardsAction->setEnabled(state == ChooseCard);

    if (results) {
        const QLocale locale = QLocale::system();
        if (ticked == 0) {
            ui->markedLabel->setText(tr("0 of %1 images").arg(locale.toString(total)));
        } else {
            qint64 bytes = 0;
            for (int index : checkedIndexes()) {
                // A tick with no entry or no node behind it adds no bytes, but it is still counted
                // in the number shown.
                if (index >= 0 && static_cast<size_t>(index) < imageItems.size()) {
                    NodeTreeNode* node = imageItems[static_cast<size_t>(index)].node;
                    if (node && node->node)
                        bytes += static_cast<qint64>(node->node->dataSize());
                }
            }
            // ticked is passed twice: to tr() as the number that selects the plural form, and to
            // arg() as text in the system's number format.
            ui->markedLabel->setText(tr("%1 of %2 images (%3)", nullptr, ticked)
                                         .arg(locale.toString(ticked), locale.toString(total), sizeText(bytes)));
        }
    } else {
        ui->markedLabel->setText(QString());
    }
    zoomSlider->setEnabled(state == Results);
}

// Empties the bar and begins to poll the engine ten times a second. Each start needs a
// resetProgress() when the work ends or is cancelled, as that is what stops the timer.
void MainWindow::startProgress()
{
    ui->progressLabel->setText(QString());
    ui->progressBar->setValue(0);
    progressTimer.start(100);
}

// Called before setState() leaves the progress page. A timer still running behind another page
// would run into the warning in progressUpdate().
void MainWindow::resetProgress()
{
    progressTimer.stop();
    ui->progressBar->setValue(0);
    ui->detailProgressBar->setValue(0);
    ui->progressLabel->setText(QString());
    ui->detailProgressLabel->setText(QString());
}

// Replaces the results with those under root; null leaves nothing. The queue is abandoned before
// the entries go, and cardGone is simply passed on to it.
void MainWindow::clearResults(NodeTreeNode* root, bool cardGone)
{
    // Done while the old nodes still exist, since the selection points at rows that the new root
    // replaces.
    ui->nodesTreeView->clearSelection();
    abandonQueue(cardGone);
    // Changes with each clearing, so a number remembered from earlier results no longer matches.
    ++resultsGeneration;
    // imageItems, the grid and the list share one index, so they are emptied together; one left
    // filled would pair ticks with the wrong images.
    imageItems.clear();
    ui->thumbsView->clear();
    listView->clear();
    nodeModel()->setRoot(root);
}

// Reads the grid's ticks, not the list's. The results can be used as indexes into imageItems.
std::vector<int> MainWindow::checkedIndexes() const
{
    std::vector<int> indexes;
    for (unsigned index : ui->thumbsView->checkedIndexes())
        indexes.push_back(static_cast<int>(index));
    return indexes;
}

// Returns null unless exactly one row is selected; the callers take null as nothing to do. The
// node belongs to the model, so it should not be kept across a reload of the cards.
MediaTreeNode* MainWindow::selectedMediaNode() const
{
    QItemSelectionModel* selection = ui->mediaTreeView->selectionModel();
    if (!selection)
        return nullptr;
    const QModelIndexList rows = selection->selectedRows(0);
    if (rows.size() != 1)
        return nullptr;
    return mediaModel()->mediaNode(rows.first());
}

void MainWindow::progressUpdate()
{
    // Page 2 is the progress page. A tick behind another page changes nothing, and the static flag
    // limits the warning to one for the whole run.
    if (ui->stepsStackedWidget->currentIndex() != 2) {
        static bool warned = false;
        if (!warned) {
            warned = true;
            qWarning("Updating progress while invisible!");
        }
        return;
    }
    engine->progress(progressStatus);
    QProgressBar* bar = ui->progressBar;
    // A range of 0 to 0 makes QProgressBar show its busy animation.
    if (progressStatus.overall < 0) {
        bar->setRange(0, 0);
    } else {
        // Two steps for each pixel make the bar move smoothly: at a width of 300 the maximum is
        // 600, and an overall of 0.25 gives 150. Worked out at each tick, so it follows a resized
        // window.
        const int maximum = 2 * bar->width();
        bar->setRange(0, maximum);
        bar->setValue(static_cast<int>(maximum * progressStatus.overall));
    }
    bar->repaint();
    ui->progressLabel->setText(QString::fromUtf8(progressStatus.status_text.c_str()));
    ui->detailProgressLabel->setText(QString::fromUtf8(progressStatus.frame_text.c_str()));
    QProgressBar* detail = ui->detailProgressBar;
    const int detailMaximum = 2 * detail->width();
    detail->setMaximum(detailMaximum);
    // A fraction of -1 gives a value below the minimum. QProgressBar ignores values out of range,
    // so the bar then stays where it was.
    detail->setValue(static_cast<int>(detailMaximum * progressStatus.frame_fraction));
    // Overrides what updateUI() set for this button, as only the engine knows whether the present
    // step can be stopped.
    ui->rightButton->setEnabled(engine->canAbort());
}

// ---------------------------------------------------------------- engine results

void MainWindow::engineMediaListWillReload()
{
    // On the card page this changes the title to "Loading cards" while the engine is in
    // ReloadingMedia.
    updateUI();
}

void MainWindow::engineMediaListDidReload()
{
    const auto disks = engine->disks();
    // Made at the first report and kept in the page's layout. From then on the label and the card
    // tree take turns: just one of them is visible, depending on whether there are disks.
    if (!noCardsLabel) {
        noCardsLabel = new QLabel(tr("No cards found."));
        noCardsLabel->setAlignment(Qt::AlignCenter);
        QFont font = noCardsLabel->font();
        font.setPointSizeF(font.pointSizeF() + 6);
        noCardsLabel->setFont(font);
        noCardsLabel->setStyleSheet(QStringLiteral("color: rgb(160,160,160); background: none"));
        ui->mediaPage->layout()->addWidget(noCardsLabel);
    }
    ui->mediaTreeView->setVisible(!disks.empty());
    noCardsLabel->setVisible(disks.empty());
    // The cards are read again before the scan results are looked at, and updateUI() comes last
    // because the reload can change the selection that it tests.
    mediaModel()->reload();
    reloadScanResults();
    updateUI();
}

void MainWindow::engineMediaTestDidFinish(int status, const std::string& errorMessage, qulonglong numBadBlocks)
{
    resetProgress();
    setState(ChooseCard);
    // Status -5 returns to the card list without a message, and -41 has a text of its own. Other
    // values except 0 are shown as a number, with the engine's message if there is one. The bad
    // blocks count only with status 0.
    if (status == -5)
        return;
    QMessageBox box(this);
    box.setWindowModality(Qt::WindowModal);
    if (status == -41) {
        box.setIcon(QMessageBox::Warning);
        box.setText(tr("Unable to unmount the card."));
        box.setInformativeText(tr("The card is in use by another program. Close other programs and then try again."));
    } else if (status != 0) {
        box.setIcon(QMessageBox::Warning);
        box.setText(tr("An error occurred while testing (%1).").arg(status));
        if (!errorMessage.empty())
            box.setInformativeText(QString::fromStdString(errorMessage));
    } else if (numBadBlocks > 0) {
        box.setIcon(QMessageBox::Critical);
        box.setText(tr("%1 bad blocks found.").arg(numBadBlocks));
        box.setInformativeText(tr("The card is damaged and should be discarded."));
    } else {
        box.setIcon(QMessageBox::Information);
        box.setText(tr("No errors were detected with the card."));
    }
    // exec() runs an event loop of its own, so other engine reports can arrive while the box is
    // open. They find the window already back in ChooseCard.
    box.exec();
}

void MainWindow::engineMediaPartitionAndFormatDidFinish(int status, const OV::ustring& errorMessage)
{
    resetProgress();
    setState(ChooseCard);
    // As after a test, -5 is passed over in silence. A finished format has no message either: the
    // return to the card list is the only sign of it.
    if (status != 0 && status != -5) {
        QMessageBox box(this);
        box.setWindowModality(Qt::WindowModal);
        box.setIcon(QMessageBox::Warning);
        if (status == -41) {
            box.setText(tr("Unable to unmount the card."));
            box.setInformativeText(
                tr("The card is in use by another program. Close other programs and then try again."));
        } else {
            box.setText(tr("An error occurred while formatting (%1).").arg(status));
            // The command's own words, else the engine's for the status.
            const std::string cause = errorMessage.empty()
                                          ? VH::failureText(VH::FailedWork::Format, status, 0, -1)
                                          : errorMessage.str();
            if (!cause.empty())
                box.setInformativeText(QString::fromUtf8(cause.c_str()));
        }
        box.exec();
    }
    // The box may have been open for a while, and the engine's state can have changed in the
    // meantime.
    updateUI();
}

// ---------------------------------------------------------------- card actions

void MainWindow::on_leftButton_clicked()
{
    if (state == ChooseCard) {
        confirmFormat(false);
        return;
    }
    engine->log("Done");
    // Both views go back to the top; their scroll bars would otherwise keep a position from
    // results that are about to be cleared.
    ui->thumbsView->verticalScrollBar()->setValue(ui->thumbsView->verticalScrollBar()->minimum());
    listView->verticalScrollBar()->setValue(listView->verticalScrollBar()->minimum());
    setState(ChooseCard);
}

// Start, cancel, stop or recover, depending on the state alone. The captions are set in
// setState(), so a change to one switch needs the same change in the other.
void MainWindow::on_rightButton_clicked()
{
    switch (state) {
    case ChooseCard: {
        MediaTreeNode* card = selectedMediaNode();
        std::shared_ptr<VH::Disk> disk = card ? card->disk() : nullptr;
        if (!disk)
            return;
        engine->log("Start Scan on " + disk->name());
        // The old scans go before the new one starts, so the results to come belong to this card
        // only.
        engine->deleteAllScans();
        setState(Scanning);
        engine->thoroughScan(*disk);
        break;
    }
    case Scanning:
    case Formatting:
    case Testing:
        engine->log(state == Scanning ? "Cancel Scan" : state == Formatting ? "Cancel Format" : "Cancel Test");
        // The window does not wait for the engine to stop: it shows the cards at once, and
        // updateUI() keeps them locked, looking again every 100 ms, until the engine is idle.
        engine->abort();
        resetProgress();
        setState(ChooseCard);
        break;
    case MakingThumbnails:
        engine->log("Stop generating thumbs");
        // Only a request: the state stays MakingThumbnails here, and updateUI() disables the
        // button so that it cannot be repeated.
        stopThumbnails = true;
        updateUI();
        break;
    case Results:
        startRecovery();
        break;
    case Recovering:
        engine->log("Cancel Recover");
        engine->abort();
        // The entries not recovered yet go: a later Recover must start from
        // the new ticks only, into its own folder. The aborted node's report
        // is still to come, and unticks its file if it was made after all.
        abandonQueue();
        // Files already recovered lose their ticks, so those still ticked are the ones left to do.
        // This has to come before run is reset, which empties the list it reads.
        untick(run.recovered);
        run = RecoveryRun();
        setState(Results);
        break;
    default:
        break;
    }
}

// Asks for the file system and starts the format. Both toolbar buttons lead here: they differ in
// the texts and in the secure flag handed to the engine.
void MainWindow::confirmFormat(bool secure)
{
    MediaTreeNode* card = selectedMediaNode();
    // From here on only the disk is used, not the node. box.exec() runs an event loop in which a
    // reload can rebuild the card list, and the shared pointer keeps the disk alive through that.
    std::shared_ptr<VH::Disk> disk = card ? card->disk() : nullptr;
    if (!disk)
        return;
    const QString name = QString::fromUtf8(disk->name().c_str());
    QMessageBox box(this);
    box.setWindowModality(Qt::WindowModal);
    box.setIcon(QMessageBox::Warning);
    if (secure) {
        box.setText(tr("Secure format \"%1\"?").arg(name));
        box.setInformativeText(tr("This will permanently destroy all data on the card.", "secure format info"));
    } else {
        box.setText(tr("Format \"%1\"?").arg(name));
        box.setInformativeText(tr("This will destroy all files on the card.", "format info"));
    }
    widenForInformativeText(box);
    const std::string kind = secure ? "secure format" : "format";
    engine->log("Confirm " + kind + " " + disk->name());
    // Both format buttons have the accept role, so the answer can be told only by comparing
    // pointers, not by the result of exec().
    QPushButton* fat32 = box.addButton(secure ? tr("Secure Format FAT32") : tr("Format FAT32"), QMessageBox::AcceptRole);
    QPushButton* exfat = box.addButton(secure ? tr("Secure Format exFAT") : tr("Format exFAT"), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    // Cancel and closing the box both end here, since neither yields one of the two format
    // buttons. Nothing has been touched up to this point.
    if (clicked != fat32 && clicked != exfat) {
        engine->log("Do not " + kind + " " + disk->name());
        return;
    }
    const bool isFat32 = clicked == fat32;
    engine->log("Start " + kind + " " + disk->name() + " to " + (isFat32 ? "FAT32" : "exFAT"));
    const std::string label = utf8(tr("Untitled", "format volume label"));
    // The file system is passed as a number: 2 for the FAT32 button, 4 for exFAT.
    engine->partitionAndFormat(*disk, true, isFat32 ? 2 : 4, label, secure);
    // The work is already running, but its finish report is queued and can be delivered only after
    // this function has returned. It therefore cannot be overtaken by this change of state.
    setState(Formatting);
}

void MainWindow::on_secureFormatButton_clicked()
{
    confirmFormat(true);
}

void MainWindow::on_testButton_clicked()
{
    engine->log("Confirm Test");
    MediaTreeNode* card = selectedMediaNode();
    // Held for the same reason as in confirmFormat(): the card list may be rebuilt while the
    // question is open.
    std::shared_ptr<VH::Disk> disk = card ? card->disk() : nullptr;
    if (!disk)
        return;
    QMessageBox box(this);
    box.setWindowModality(Qt::WindowModal);
    box.setIcon(QMessageBox::Warning);
    box.setText(tr("Test \"%1\"?").arg(QString::fromUtf8(disk->name().c_str())));
    box.setInformativeText(
        tr("This may destroy data on the card, depending on the condition of the card.", "test format info"));
    widenForInformativeText(box);
    QPushButton* test = box.addButton(tr("Test"), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.exec();
    if (box.clickedButton() != test) {
        engine->log("Do not start Test");
        return;
    }
    engine->log("Start Test");
    engine->testMedia(*disk);
    setState(Testing);
}

void MainWindow::mediaItemDoubleClicked()
{
    engine->log("Double-clicked media");
    // Going through the button ties a double click to the same conditions as the Scan button: it
    // does nothing while the engine is busy.
    if (ui->rightButton->isEnabled())
        ui->rightButton->click();
}

// ---------------------------------------------------------------- ticks

void MainWindow::thumbsSelectionChanged()
{
    // Copies the grid's ticks into the list; listSelectionChanged() is the way back. The list's
    // bits are given the grid's length, with row i standing for item i.
    const auto& items = ui->thumbsView->items;
    listView->checkedBits.assign(items.size(), false);
    int count = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        listView->checkedBits[i] = items[i]->checked;
        count += items[i]->checked ? 1 : 0;
    }
    listView->checkedCount = count;
    // Silent, because the signal would run listSelectionChanged(), which would copy the same ticks
    // straight back.
    listView->updateRowColors(true);
    updateUI();
}

void MainWindow::listSelectionChanged()
{
    auto& items = ui->thumbsView->items;
    for (size_t i = 0; i < items.size(); ++i) {
        // An item without a bit in the list counts as unticked, so a shorter list cannot cause a
        // read past its end.
        items[i]->checked = i < listView->checkedBits.size() && listView->checkedBits[i];
        items[i]->update();
    }
    // The flags were written directly, so the grid's count is out of date until now, and
    // updateUI() reads that count.
    ui->thumbsView->recount();
    updateUI();
}

namespace {

// Sets the flags and counts of both views directly instead of ticking item by item, which spares a
// round of signals for each image.
void tickAll(ThumbsView* thumbs, ListView* list, bool on)
{
    for (MyGraphicsPixmapItem* item : thumbs->items) {
        item->checked = on;
        item->update();
    }
    thumbs->checkedCount = on ? static_cast<int>(thumbs->items.size()) : 0;
    list->checkedBits.assign(list->checkedBits.size(), on);
    list->checkedCount = on ? static_cast<int>(list->checkedBits.size()) : 0;
    // Not silent: the signal runs listSelectionChanged(), which writes the list's ticks into the
    // grid again. That changes nothing as long as both hold the same number of entries. With 10
    // grid items and 8 rows, items 8 and 9 would lose the tick just given.
    list->updateRowColors(false);
}

}  // namespace

void MainWindow::on_selectAllButton_clicked()
{
    engine->log("Select all");
    tickAll(ui->thumbsView, listView, true);
    updateUI();
}

void MainWindow::on_deselectAllButton_clicked()
{
    engine->log("Deselect all");
    tickAll(ui->thumbsView, listView, false);
    updateUI();
}

// ---------------------------------------------------------------- menus

void MainWindow::createMenus()
{
    const QString appName = QCoreApplication::applicationName();
    menuBar = new QMenuBar(nullptr);
    // On Linux a menu bar without a parent is never shown: the window
    // carries it.
    setMenuBar(menuBar);

    auto* fileMenu = new QMenu(tr("File"), menuBar);
    addCardFileAction = fileMenu->addAction(tr("Add Card File to Scan%1").arg(kEllipsis), this,
                                            &MainWindow::addFileToScanMenuAction);
    fileMenu->addSeparator();
    refreshCardsAction = fileMenu->addAction(tr("Refresh Cards List"), this, &MainWindow::refreshDrivesMenuAction);
    refreshCardsAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    fileMenu->addAction(tr("Exit"), this, &MainWindow::quitAction);

    // Filled now although the bar gets the menu only through the hotkey in keyPressEvent():
    // setState() and the view actions use its entries from the start.
    debugMenu = new QMenu(QStringLiteral("Debug"), menuBar);
    auto addCheckable = [this](const QString& text, int key, void (MainWindow::*slot)(), bool checked) {
        QAction* action = debugMenu->addAction(text, this, slot);
        action->setShortcut(QKeySequence(static_cast<int>(Qt::CTRL) | key));
        // The entries are independent ticks, not a group in which one excludes the others. A click
        // toggles only its own entry, so the view actions have to set all three themselves.
        action->setCheckable(true);
        action->setChecked(checked);
        return action;
    };
    thumbsAction = addCheckable(QStringLiteral("View as Thumbnails"), Qt::Key_1, &MainWindow::viewAsThumbsAction, true);
    treeAction = addCheckable(QStringLiteral("View as Tree"), Qt::Key_2, &MainWindow::viewAsTreeAction, false);
    listAction = addCheckable(QStringLiteral("View as List"), Qt::Key_3, &MainWindow::viewAsListAction, false);
    debugMenu->addSeparator();
    smallThumbsAction = addCheckable(QStringLiteral("Small Thumbnails"), Qt::Key_4, &MainWindow::viewThumbsSmall, false);
    mediumThumbsAction =
        addCheckable(QStringLiteral("Medium Thumbnails"), Qt::Key_5, &MainWindow::viewThumbsMedium, true);
    largeThumbsAction = addCheckable(QStringLiteral("Large Thumbnails"), Qt::Key_6, &MainWindow::viewThumbsLarge, false);

    auto* helpMenu = new QMenu(tr("Help"), menuBar);
    helpMenu->addAction(tr("%1 Help").arg(appName), this, &MainWindow::showHelp);
    helpMenu->addAction(tr("Acknowledgements%1").arg(kEllipsis), this, &MainWindow::showAcknowledgements);
    helpMenu->addSeparator();
    // On macOS this role moves the entry into the application menu; on other systems it stays
    // under Help.
    helpMenu->addAction(tr("About %1").arg(appName), this, &MainWindow::aboutMenuAction)
        ->setMenuRole(QAction::ApplicationSpecificRole);
    helpMenu->addAction(tr("Check for Updates%1").arg(kEllipsis), this, &MainWindow::checkForUpdatesAction)
        ->setMenuRole(QAction::ApplicationSpecificRole);
    QAction* prefs = helpMenu->addAction(tr("Preferences%1").arg(kEllipsis), this, &MainWindow::preferences);
    prefs->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    prefs->setMenuRole(QAction::ApplicationSpecificRole);

    auto* windowMenu = new QMenu(tr("Window"), menuBar);
    QAction* close = windowMenu->addAction(tr("Close"), this, &MainWindow::closeMenuAction);
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));

    // The bar owns the menus, also the debug menu it shows only after the
    // hotkey.
    menuBar->addMenu(fileMenu);
    QAction* help = menuBar->addMenu(helpMenu);
    // Put in before Help, so that Help stays behind Window. The debug menu is appended later and
    // so ends up after Help.
    menuBar->insertMenu(help, windowMenu);
}

void MainWindow::addFileToScanMenuAction()
{
    engine->log("Add files menu");
    QFileDialog dialog(this, tr("Choose a file to scan."));
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Qt's own dialog matches every name against its "*" filter as a
    // pattern, which a name that is not UTF-8 (its stray bytes kept as
    // lone surrogates) never matches: without a filter every file shows.
    auto showEveryName = [&dialog] {
        // A dialog drawn by the system may have no such model; there is then nothing to change.
        if (auto* model = dialog.findChild<QFileSystemModel*>())
            model->setNameFilters({});
    };
    showEveryName();
    connect(&dialog, &QFileDialog::filterSelected, &dialog, showEveryName);
    // Runs once exec() has its event loop going, after what the dialog sets up while it opens.
    // With the dialog as context object, the call is dropped if the dialog is already gone.
    QTimer::singleShot(0, &dialog, showEveryName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString file = dialog.selectedFiles().constFirst();
    // The file by its bytes, as it is named (text in another Unicode form,
    // or no text at all); the engine reaches one that is not composed text
    // through a descriptor held open while the window lists its cards.
    const QByteArray bytes = QFile::encodeName(QDir::toNativeSeparators(file));
    const std::string path = heldCardFiles.file(bytes.toStdString());
    if (path.empty()) {
        // errno still belongs to the failed open only while no other call has come between; keep
        // further work out of this branch before this line.
        engine->log(std::string("Add files: can't open the file: ") + strerror(errno));
        return;
    }
    // A path not accepted as an image file is handed over as a device instead. Either way, the
    // reload below is what brings it into the card list.
    if (!engine->addImageFile(path))
        engine->addDevicePath(path);
    engine->reloadMedia();
}

void MainWindow::refreshDrivesMenuAction()
{
    engine->log("Refresh menu");
    engine->reloadMedia();
}

void MainWindow::quitAction()
{
    engine->log("Quit menu");
    // Each window is asked to close, and closeEvent() refuses while the engine is working, so Exit
    // has no effect on the main window then.
    QApplication::closeAllWindows();
}

void MainWindow::closeMenuAction()
{
    engine->log("Close menu");
    // Closes whichever window is active, which can be the about window or the preferences. It is
    // null when the program has no active window.
    if (QWidget* active = QApplication::activeWindow())
        active->window()->close();
}

void MainWindow::viewAsThumbsAction()
{
    engine->log("View as thumbs");
    // The click has already toggled its own entry. Choosing the view that is already on show would
    // clear its tick, so it is set again here. setChecked() does not trigger the action, so the
    // slot is not called twice.
    thumbsAction->setChecked(true);
    treeAction->setChecked(false);
    listAction->setChecked(false);
    ui->resultsStackedWidget->setCurrentIndex(1);
    updateUI();
}

void MainWindow::viewAsTreeAction()
{
    engine->log("View as tree");
    thumbsAction->setChecked(false);
    treeAction->setChecked(true);
    listAction->setChecked(false);
    ui->resultsStackedWidget->setCurrentIndex(0);
    updateUI();
}

void MainWindow::viewAsListAction()
{
    engine->log("View as list");
    thumbsAction->setChecked(false);
    treeAction->setChecked(false);
    listAction->setChecked(true);
    ui->resultsStackedWidget->setCurrentIndex(2);
    updateUI();
}

void MainWindow::checkForUpdatesAction()
{
    engine->log("Check for updates menu");
    updater.updater->checkForUpdates();
    // A check the user asked for always answers; this build's never looks,
    // so the answer says where new versions come from.
    QMessageBox box(this);
    box.setWindowModality(Qt::WindowModal);
    box.setIcon(QMessageBox::Information);
    box.setText(tr("%1 does not check for updates.").arg(QCoreApplication::applicationName()));
    box.setInformativeText(
        tr("This copy was built from its source and installed from the build folder: a new version is built and "
           "installed the same way, from its newer source."));
    widenForInformativeText(box);
    box.exec();
}

void MainWindow::showAcknowledgements()
{
    engine->log("Show acknowledgements menu");
    CreditsDialog dialog(this);
    QFile file(QStringLiteral(":acknowledgements.txt"));
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        // The text ends at the first zero byte, or at the end of the data if there is none.
        // Latin-1 turns each byte into one character, so no byte can fail to decode. If the
        // resource cannot be opened, the window appears empty.
        dialog.textBrowser->setText(QString::fromLatin1(bytes.constData(), static_cast<int>(qstrnlen(bytes.constData(), static_cast<uint>(bytes.size())))));
    }
    dialog.setWindowTitle(tr("Acknowledgements"));
    dialog.exec();
}

void MainWindow::preferences()
{
    engine->log("Show preferences menu");
    // Read from the settings at each opening, so the box shows the stored value and not a change
    // that was left unsaved; with nothing stored, it is ticked.
    prefsDialog.ui->generateThumbsCheckbox->setChecked(
        QSettings().value(QStringLiteral("GenerateThumbnails"), true).toBool());
    // show() returns at once. The dialog outlives this function because it is a member of the
    // window.
    prefsDialog.show();
}

void MainWindow::showHelp()
{
    engine->log("Show help menu");
    // With the language "de" this looks for help_de.htm among the resources and falls back to the
    // English page if there is none.
    QString name = QStringLiteral("help_%1.htm").arg(language);
    if (!QFile::exists(QStringLiteral(":") + name))
        name = QStringLiteral("help_en.htm");
    qDebug().noquote() << "htmlFilename" << name;

    // A folder of our own (0700, made fresh): fixed names in the shared
    // temporary folder could be links planted to overwrite a user's file.
    // It lasts while the program runs (the browser reads it after this
    // returns) and goes with the program.
    static std::unique_ptr<QTemporaryDir> folder;
    // The folder may have been removed while the program was running, for example by a cleaner of
    // temporary files. It is then made anew, as the page could not be written otherwise.
    if (!folder || !folder->isValid() || !QFileInfo(folder->path()).isDir())
        folder = std::make_unique<QTemporaryDir>();
    qint64 written = -1;
    if (folder->isValid()) {
        QFile source(QStringLiteral(":") + name);
        QFile target(folder->filePath(name));
        if (source.open(QIODevice::ReadOnly) && target.open(QIODevice::WriteOnly | QIODevice::Truncate))
            written = target.write(source.readAll());
        // Closed before the browser is started, so that buffered data is on disk when the page is
        // read.
        target.close();
        // Laid beside the page under a fixed name, so the page can refer to it. Whether it was
        // saved does not affect the help itself.
        QPixmap(QStringLiteral(":appIcon.png"))
            .scaled(128, 128, Qt::KeepAspectRatio, Qt::SmoothTransformation)
            .save(folder->filePath(QStringLiteral("appIcon.png")));
    }
    // Still -1 if the folder or one of the files could not be opened. Writing 0 bytes counts as a
    // failure too, as an empty page would be no help.
    if (written <= 0) {
        QApplication::beep();
        return;
    }
    const QString page = folder->filePath(name);
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(page)))
        return;
    // No browser, nor any program that opens a web page: the user gets the
    // page's place instead of nothing.
    engine->log("No browser for the help");
    QMessageBox box(this);
    box.setIcon(QMessageBox::Information);
    box.setWindowModality(Qt::WindowModal);
    box.setText(tr("No web browser could be started to show the help."));
    box.setInformativeText(tr("The help page is at %1.").arg(QDir::toNativeSeparators(page)));
    box.exec();
}

void MainWindow::aboutMenuAction()
{
    showAboutWindow();
}

void MainWindow::showAboutWindow()
{
    engine->log("About menu");
    // Built at the first call and then only shown again. The main window is its parent and deletes
    // it.
    if (!aboutWindow) {
        aboutWindow = new OVAboutWindow(this, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                                  Qt::WindowCloseButtonHint);
        Ui::OVAboutWindow* form = aboutWindow->form();
        auto fix = [this, form] {
            // A label's new text or font invalidates only the dialog's own
            // layout; the inner one would answer with the size it had
            // before, and the copyright line came out cut short.
            form->verticalLayout->invalidate();
            form->horizontalLayout->invalidate();
            // The size is fixed, so the window does not grow with its labels by itself; that is
            // why fix() is called again after the texts and fonts change.
            aboutWindow->setFixedSize(aboutWindow->sizeHint());
            aboutWindow->adjustSize();
        };
        form->appNameLabel->setText(QCoreApplication::applicationName());
        QFont nameFont = form->appNameLabel->font();
        nameFont.setPointSize(24);
        form->appNameLabel->setFont(nameFont);
        fix();
        aboutWindow->topColor = Qt::black;
        aboutWindow->bottomColor = QColor(153, 153, 153);
        // The background runs from black to grey, where the usual dark text would be hard to read,
        // so the labels are all made white.
        for (QLabel* label : aboutWindow->findChildren<QLabel*>()) {
            QPalette palette = label->palette();
            palette.setColor(QPalette::All, QPalette::WindowText, Qt::white);
            label->setPalette(palette);
        }
        aboutWindow->setLogo(QApplication::windowIcon().pixmap(256, 256));
        aboutWindow->setLogo(QPixmap(QStringLiteral(":appIcon.png")));
        const auto bundle = OV::Bundle::mainBundle();
        // A version that the bundle does not give leaves its place empty: with 2.0 and no build,
        // the label reads "2.0 () / 64-bit".
        const QString version = QString::fromStdString(bundle->marketingVersionString().value_or(std::string()));
        const QString build = QString::fromStdString(bundle->versionString().value_or(std::string()));
        form->versionLabel->setText(QStringLiteral("%1 (%2) / 64-bit").arg(version, build));
        QFont versionFont = form->versionLabel->font();
        versionFont.setPointSize(14);
        form->versionLabel->setFont(versionFont);
        fix();
        form->copyrightLabel->setText(tr("Copyright &copy; 2004-2170 Orvane Engineering, Inc."));
        QFont copyrightFont = form->copyrightLabel->font();
        copyrightFont.setPointSize(11);
        form->copyrightLabel->setFont(copyrightFont);
        fix();
    }
    aboutWindow->show();
}

// ---------------------------------------------------------------- keys and closing

void MainWindow::keyPressEvent(QKeyEvent* event)
{
    QMainWindow::keyPressEvent(event);
    // The keypad bit is taken out because the modifiers are compared for equality below; with it
    // set, the same keys would not match.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (event->key() == Qt::Key_D && modifiers == (Qt::ShiftModifier | Qt::ControlModifier)) {
        engine->log("Hotkey show debug menu");
        // Pressing the hotkey again must not add the menu a second time.
        if (!menuBar->actions().contains(debugMenu->menuAction()))
            menuBar->addMenu(debugMenu);
    } else if (event->key() == Qt::Key_Z && modifiers == Qt::ShiftModifier) {
        engine->log("Hotkey toggle detail progress");
        // isHidden() looks at the widget's own flag. isVisible() would also be false while the
        // progress page is not on show, so on another page the toggle could only switch the
        // details on, never off.
        ui->detailProgressBar->setVisible(ui->detailProgressBar->isHidden());
        ui->detailProgressLabel->setVisible(ui->detailProgressLabel->isHidden());
    }
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Decided by the engine alone, not by the window's state: the window closes in any state once
    // the engine is idle, and a refused close leaves the running work untouched.
    if (engine->state() == VH::EngineState::Idle)
        event->accept();
    else
        event->ignore();
}
