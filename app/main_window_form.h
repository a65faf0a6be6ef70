/*
 * Gathers raw pointers to the main window's widgets, layouts and spacers in one plain struct. All
 * start null, so a member may be used only once it has been set. The struct has no destructor and
 * deletes nothing itself.
 */
#pragma once
// The main window's form: its widget tree with the object names the window's
// code and its by-name slot connections rely on.

class DeselectableTreeView;
// Forward declarations suffice while only pointers are held; code that calls a member's methods
// needs that class's full header.
class ImagePushButton;
class QFrame;
class QHBoxLayout;
class QLabel;
class QMainWindow;
class QProgressBar;
class QSpacerItem;
class QStackedWidget;
class QTreeView;
class QVBoxLayout;
class QWidget;
class ThumbsView;

namespace Ui {
struct MainWindow {
    QWidget* centralWidget = nullptr;
    QVBoxLayout* verticalLayout_3 = nullptr;
    QLabel* headerLabel = nullptr;
    QFrame* topLabelWidget = nullptr;
    // Lays out horizontally, whatever its name suggests.
    QHBoxLayout* verticalLayout = nullptr;
    QLabel* topLabel = nullptr;
    QFrame* topLine = nullptr;
    QStackedWidget* stepsStackedWidget = nullptr;
    QWidget* mediaPage = nullptr;
    QVBoxLayout* verticalLayout_4 = nullptr;
    DeselectableTreeView* mediaTreeView = nullptr;
    QWidget* resultsPage = nullptr;
    QVBoxLayout* verticalLayout_5 = nullptr;
    QStackedWidget* resultsStackedWidget = nullptr;
    QWidget* listPage = nullptr;
    QVBoxLayout* verticalLayout_8 = nullptr;
    QTreeView* nodesTreeView = nullptr;
    QWidget* thumbsPage = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    // Filled in step with the list view's rows, so one image index addresses both; changing the
    // order of only one would misplace previews.
    ThumbsView* thumbsView = nullptr;
    QWidget* progressPage = nullptr;
    QVBoxLayout* verticalLayout_6 = nullptr;
    QSpacerItem* verticalSpacer = nullptr;
    // In a recovery the maximum is the number of queued images, and a file that fails without
    // ending the run still adds one.
    QProgressBar* progressBar = nullptr;
    // recoverNextNode names the front entry here before asking the engine for it, but not for
    // previews.
    QLabel* progressLabel = nullptr;
    QProgressBar* detailProgressBar = nullptr;
    QLabel* detailProgressLabel = nullptr;
    QSpacerItem* verticalSpacer_2 = nullptr;
    QFrame* botLine = nullptr;
    QWidget* toolbarWidget = nullptr;
    QHBoxLayout* horizontalLayout_7 = nullptr;
    ImagePushButton* leftButton = nullptr;
    ImagePushButton* secureFormatButton = nullptr;
    ImagePushButton* testButton = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QFrame* line = nullptr;
    ImagePushButton* selectAllButton = nullptr;
    ImagePushButton* deselectAllButton = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QLabel* markedLabel = nullptr;
    QSpacerItem* horizontalSpacer_2 = nullptr;
    ImagePushButton* rightButton = nullptr;

    void setupUi(QMainWindow* window);
    void retranslateUi(QMainWindow* window);
};
}  // namespace Ui
