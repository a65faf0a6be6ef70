/*
 * Builds the main window's widget tree in code: a header picture, a caption, a stack of pages and
 * a toolbar, laid out from top to bottom between thin grey lines. setupUi creates the widgets and
 * stores their pointers in the form's fields, so it has to run before anything uses those fields.
 * It then calls retranslateUi for the visible texts and lets Qt connect the window's slots by
 * object name. The widgets end up under the window in Qt's parent tree and are deleted with it, so
 * the fields only borrow them.
 */
#include "app/main_window_form.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QMetaObject>
#include <QPixmap>
#include <QProgressBar>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/image_push_button.h"
#include "app/small_widgets.h"
#include "app/thumbs_view.h"

namespace {

// The line is the frame's own background, not a drawn frame: minimum and maximum height are both
// 1, which fixes the height, while 16777215 is Qt's largest widget size and leaves the width free
// to follow the window.
QFrame* makeRule(QWidget* parent, const char* name)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setMinimumSize(QSize(0, 1));
    frame->setMaximumSize(QSize(16777215, 1));
    frame->setFrameShape(QFrame::NoFrame);
    frame->setLineWidth(0);
    frame->setStyleSheet(QStringLiteral("background-color: rgb(200,200,200);"));
    return frame;
}

// The button starts disabled, so it can't be clicked before the window has worked out which
// actions its state allows; updateUI does that. The name matters beyond lookup, since setupUi's
// last step matches slots against it.
ImagePushButton* makeButton(QWidget* parent, const char* name)
{
    auto* button = new ImagePushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setEnabled(false);
    button->setFlat(true);
    button->setIconSize(QSize(32, 32));
    return button;
}

// Constructing the layout on the widget installs it as that widget's layout, and a widget takes
// only one, so call this once per widget. The margin applies to all four sides.
QVBoxLayout* makeBox(QWidget* on, const char* name, int spacing, int margin)
{
    auto* box = new QVBoxLayout(on);
    box->setObjectName(QString::fromLatin1(name));
    box->setSpacing(spacing);
    box->setContentsMargins(margin, margin, margin, margin);
    return box;
}

}  // namespace

void Ui::MainWindow::setupUi(QMainWindow* window)
{
    // A name the caller has already set is kept.
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    // This is only the starting size; the user and the layouts can still change it.
    window->resize(697, 437);
    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    verticalLayout_3 = makeBox(centralWidget, "verticalLayout_3", 0, 0);

    headerLabel = new QLabel(centralWidget);
    headerLabel->setObjectName(QStringLiteral("headerLabel"));
    // Ignored takes the picture's width out of the layout's reckoning. Without it the window could
    // not be made narrower than the picture; with it, the left-aligned picture is cut off at the
    // right instead.
    headerLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    headerLabel->setPixmap(QPixmap(QStringLiteral(":/header.png")));
    headerLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    verticalLayout_3->addWidget(headerLabel);

    topLabelWidget = new QFrame(centralWidget);
    topLabelWidget->setObjectName(QStringLiteral("topLabelWidget"));
    // Despite its name this layout is horizontal.
    verticalLayout = new QHBoxLayout(topLabelWidget);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(10, 6, 10, 6);
    topLabel = new QLabel(topLabelWidget);
    topLabel->setObjectName(QStringLiteral("topLabel"));
    verticalLayout->addWidget(topLabel);
    verticalLayout_3->addWidget(topLabelWidget);

    topLine = makeRule(centralWidget, "topLine");
    verticalLayout_3->addWidget(topLine);

    // Pages are numbered in the order they are added: card list 0, results 1, progress 2. Code
    // that switches pages by index depends on this order.
    stepsStackedWidget = new QStackedWidget(centralWidget);
    stepsStackedWidget->setObjectName(QStringLiteral("stepsStackedWidget"));

    // The page is made without a parent; addWidget below hands it to the stack, which then owns
    // it.
    mediaPage = new QWidget();
    mediaPage->setObjectName(QStringLiteral("mediaPage"));
    verticalLayout_4 = makeBox(mediaPage, "verticalLayout_4", 0, 0);
    mediaTreeView = new DeselectableTreeView(mediaPage);
    mediaTreeView->setObjectName(QStringLiteral("mediaTreeView"));
    mediaTreeView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    mediaTreeView->setFrameShape(QFrame::NoFrame);
    mediaTreeView->setLineWidth(0);
    // With no branch marks and no expanding, the tree view looks and behaves like a flat list.
    mediaTreeView->setRootIsDecorated(false);
    // The view measures one row and uses that height for the rest, which is fast but needs rows of
    // equal height.
    mediaTreeView->setUniformRowHeights(true);
    mediaTreeView->setItemsExpandable(false);
    mediaTreeView->header()->setVisible(false);
    mediaTreeView->header()->setHighlightSections(true);
    mediaTreeView->header()->setStretchLastSection(false);
    verticalLayout_4->addWidget(mediaTreeView);
    stepsStackedWidget->addWidget(mediaPage);

    resultsPage = new QWidget();
    resultsPage->setObjectName(QStringLiteral("resultsPage"));
    verticalLayout_5 = makeBox(resultsPage, "verticalLayout_5", 0, 0);
    // A second stack inside the results page, with its own numbering: the tree is 0 and the
    // thumbnails are 1.
    resultsStackedWidget = new QStackedWidget(resultsPage);
    resultsStackedWidget->setObjectName(QStringLiteral("resultsStackedWidget"));
    resultsStackedWidget->setFrameShape(QFrame::NoFrame);
    resultsStackedWidget->setLineWidth(0);
    listPage = new QWidget();
    listPage->setObjectName(QStringLiteral("listPage"));
    verticalLayout_8 = makeBox(listPage, "verticalLayout_8", 0, 0);
    nodesTreeView = new QTreeView(listPage);
    nodesTreeView->setObjectName(QStringLiteral("nodesTreeView"));
    nodesTreeView->setFrameShape(QFrame::Box);
    nodesTreeView->setUniformRowHeights(true);
    nodesTreeView->header()->setStretchLastSection(false);
    verticalLayout_8->addWidget(nodesTreeView);
    resultsStackedWidget->addWidget(listPage);
    thumbsPage = new QWidget();
    thumbsPage->setObjectName(QStringLiteral("thumbsPage"));
    verticalLayout_2 = makeBox(thumbsPage, "verticalLayout_2", 0, 0);
    thumbsView = new ThumbsView(thumbsPage);
    thumbsView->setObjectName(QStringLiteral("thumbsView"));
    thumbsView->setFrameShape(QFrame::NoFrame);
    thumbsView->setLineWidth(0);
    verticalLayout_2->addWidget(thumbsView);
    resultsStackedWidget->addWidget(thumbsPage);
    verticalLayout_5->addWidget(resultsStackedWidget);
    stepsStackedWidget->addWidget(resultsPage);

    progressPage = new QWidget();
    progressPage->setObjectName(QStringLiteral("progressPage"));
    // The rule has no selector, so it also reaches the bars and labels inside the page.
    progressPage->setStyleSheet(QStringLiteral("background-color: white;"));
    verticalLayout_6 = makeBox(progressPage, "verticalLayout_6", 6, 11);
    // This spacer and its twin at the bottom share the spare height, which keeps the bars and
    // labels vertically centred.
    verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout_6->addItem(verticalSpacer);
    progressBar = new QProgressBar(progressPage);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    // The bar counts in thousandths, so a value of 375 fills 37.5% of it.
    progressBar->setRange(0, 1000);
    progressBar->setValue(0);
    progressBar->setTextVisible(false);
    progressBar->setFormat(QString());
    verticalLayout_6->addWidget(progressBar);
    progressLabel = new QLabel(progressPage);
    progressLabel->setObjectName(QStringLiteral("progressLabel"));
    verticalLayout_6->addWidget(progressLabel);
    detailProgressBar = new QProgressBar(progressPage);
    detailProgressBar->setObjectName(QStringLiteral("detailProgressBar"));
    // The minimum stays at its default of 0, so this bar has the same 0 to 1000 scale as the one
    // above.
    detailProgressBar->setMaximum(1000);
    detailProgressBar->setValue(0);
    detailProgressBar->setTextVisible(false);
    detailProgressBar->setFormat(QString());
    verticalLayout_6->addWidget(detailProgressBar);
    detailProgressLabel = new QLabel(progressPage);
    detailProgressLabel->setObjectName(QStringLiteral("detailProgressLabel"));
    verticalLayout_6->addWidget(detailProgressLabel);
    verticalSpacer_2 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout_6->addItem(verticalSpacer_2);
    stepsStackedWidget->addWidget(progressPage);
    verticalLayout_3->addWidget(stepsStackedWidget);

    botLine = makeRule(centralWidget, "botLine");
    verticalLayout_3->addWidget(botLine);

    toolbarWidget = new QWidget(centralWidget);
    toolbarWidget->setObjectName(QStringLiteral("toolbarWidget"));
    horizontalLayout_7 = new QHBoxLayout(toolbarWidget);
    horizontalLayout_7->setObjectName(QStringLiteral("horizontalLayout_7"));
    horizontalLayout_7->setSpacing(10);
    horizontalLayout_7->setContentsMargins(8, 6, 8, 6);
    leftButton = makeButton(toolbarWidget, "leftButton");
    horizontalLayout_7->addWidget(leftButton);
    secureFormatButton = makeButton(toolbarWidget, "secureFormatButton");
    secureFormatButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    horizontalLayout_7->addWidget(secureFormatButton);
    testButton = makeButton(toolbarWidget, "testButton");
    horizontalLayout_7->addWidget(testButton);
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    // The -1 keeps the default top and bottom margins, which are 0 for a nested layout. The side
    // margins add to the row's spacing of 10, so the line stands 14 pixels from the buttons on
    // either side.
    horizontalLayout->setContentsMargins(4, -1, 4, -1);
    line = new QFrame(toolbarWidget);
    line->setObjectName(QStringLiteral("line"));
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QStringLiteral("color: rgb(200,200,200);"));
    horizontalLayout->addWidget(line);
    // The row takes ownership of the nested layout here; the line itself already belongs to the
    // toolbar.
    horizontalLayout_7->addLayout(horizontalLayout);
    selectAllButton = makeButton(toolbarWidget, "selectAllButton");
    horizontalLayout_7->addWidget(selectAllButton);
    deselectAllButton = makeButton(toolbarWidget, "deselectAllButton");
    horizontalLayout_7->addWidget(deselectAllButton);
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_7->addItem(horizontalSpacer);
    markedLabel = new QLabel(toolbarWidget);
    markedLabel->setObjectName(QStringLiteral("markedLabel"));
    markedLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    markedLabel->setStyleSheet(QStringLiteral("color: #969696;"));
    // Plain text shows characters such as < and & as they are, instead of letting Qt guess that
    // the text is markup.
    markedLabel->setTextFormat(Qt::PlainText);
    markedLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    horizontalLayout_7->addWidget(markedLabel);
    horizontalSpacer_2 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_7->addItem(horizontalSpacer_2);
    rightButton = makeButton(toolbarWidget, "rightButton");
    rightButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    horizontalLayout_7->addWidget(rightButton);
    verticalLayout_3->addWidget(toolbarWidget);

    window->setCentralWidget(centralWidget);
    stepsStackedWidget->setCurrentIndex(0);
    // A stack shows its first page by default, so this call is what makes the thumbnails, not the
    // tree, the starting results view.
    resultsStackedWidget->setCurrentIndex(1);
    retranslateUi(window);
    // Connects slots named on_<object name>_<signal>, such as on_leftButton_clicked, to the child
    // of that name. The children must exist and be named by now. Renaming one side alone still
    // compiles, but the button then does nothing.
    QMetaObject::connectSlotsByName(window);
}

// Can be called again after a language change, but it puts back these starting texts, so any
// button or caption text set since is overwritten. The context and the English text together are
// the lookup key: changing either loses the translation until the catalogues follow, and the
// English is shown.
void Ui::MainWindow::retranslateUi(QMainWindow*)
{
    topLabel->setText(QCoreApplication::translate("MainWindow", "Select a memory card:"));
    leftButton->setText(QCoreApplication::translate("MainWindow", "Format"));
    secureFormatButton->setText(QCoreApplication::translate("MainWindow", "Secure Format"));
    testButton->setText(QCoreApplication::translate("MainWindow", "Test"));
    selectAllButton->setText(QCoreApplication::translate("MainWindow", "Select All"));
    deselectAllButton->setText(QCoreApplication::translate("MainWindow", "Deselect All"));
    rightButton->setText(QCoreApplication::translate("MainWindow", "Scan"));
}
