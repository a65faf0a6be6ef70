#pragma once
// MainWindow: the application's single window. The card list, the scan,
// format and test controls, the result views (tree, thumbnail grid, list),
// the progress page, the menus and the toolbar. It is a small state machine
// (State); every change goes through setState, and updateUI recomputes what
// is enabled from the current facts.
//
// The window is split over two sources: main_window.cpp holds the frame,
// the states, the menus and the card actions; main_window_results.cpp holds
// the scan results, the thumbnail run, the work queue and the recovery.

#include <QMainWindow>
#include <QPixmap>
#include <QString>
#include <QTimer>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/crash_reporter.h"
#include "app/engine_callbacks.h"
#include "app/platform_glue.h"
#include "app/prefs_dialog.h"
#include "app/thumber.h"
#include "engine/service/engine.h"
#include "utility/held_path.h"

class AppController;
class ImagePushButton;
class ListView;
class MediaTreeModel;
class MediaTreeNode;
class NodeTreeModel;
class NodeTreeNode;
class OVAboutWindow;
class QAction;
class QCloseEvent;
class QKeyEvent;
class QLabel;
class QMenu;
class QMenuBar;
class QSlider;

namespace Ui {
struct MainWindow;
}

// One image of the shown results: the result-tree node (owned by the tree
// model; the entry is dropped whenever the model's root is replaced) and the
// entry's position in imageItems, which is also its grid item and list row.
struct ImageItem {
    NodeTreeNode* node = nullptr;
    quint32 index = 0;
};

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    enum State {
        ChooseCard = 0,
        Scanning = 1,
        MakingThumbnails = 2,
        Results = 3,
        Recovering = 4,
        Formatting = 5,
        Testing = 6,
    };

    MainWindow(AppController* controller, std::shared_ptr<VH::Engine> engine, const QString& language);
    ~MainWindow() override;

    // States and status texts.
    void setState(int s);
    void startProgress();
    void resetProgress();
    // With cardGone, a recovery in flight is left because its card went:
    // its late report tells the user how the run ended.
    void clearResults(NodeTreeNode* root, bool cardGone = false);
    std::vector<int> checkedIndexes() const;
    MediaTreeNode* selectedMediaNode() const;

    // Card actions and menus.
    void confirmFormat(bool secure);
    void createMenus();
    void showAboutWindow();
    QWidget* makeCaptionGroup(const QString& caption, QWidget* control);

    // Scan results, thumbnail run, work queue and recovery
    // (main_window_results.cpp).
    void reloadScanResults();
    // Whether the newest scan's card is no longer attached.
    bool scanCardGone();
    void collectImageItems(NodeTreeNode* node, const std::vector<std::string>& extensions);
    // cause: the engine's words for the failure, shown under the message.
    void showNothingFound(int status, const QString& cause = QString());
    // A completed scan that could not read every block: cause says how many.
    void showUnreadableBlocks(const QString& cause);
    // A failed scan of a card the user may not read.
    void showUnreadable(const QString& path);
    void startThumbnails(bool generate, int width, int height);
    void addImageItem(NodeTreeNode* node, const QPixmap& pixmap);
    void setItemPreview(int index, const QPixmap& pixmap, const ImageInfo& info);
    void makePlaceholderPixmap(QPixmap& target, const QString& caption);
    void previewFinished(const QPixmap& pixmap, const ImageInfo& info);
    void startRecovery();
    void recoverNextNode();
    // The front file of a recovery is done with, made or not: the bar
    // counts it and the next one is asked for.
    void recoverNextAfterFront();
    void nodeFinished(const QString& path);
    // A file a recovery run did not make whole, and why.
    struct RecoveryFailure {
        QString name;
        int status = 0;
        QString cause;
        bool partial = false;  // made, with the parts that could be read
        // Not made, and no other Recover can make it: the file lies past the
        // card's end, or a newer file took its place.
        bool noRetry = false;
    };
    // What a recovery run has done so far: the images it made (to untick),
    // the files it did not make whole, and what stopped it (0 for nothing).
    struct RecoveryRun {
        std::vector<quint32> recovered;
        std::vector<RecoveryFailure> failures;
        int stopStatus = 0;
        QString stopCause;
    };
    // Ends the running recovery: unticks exactly what it made, goes back to
    // the results and shows what it could not make.
    void finishRecovery();
    // The one box at the end of a recovery that did not make everything:
    // the status first, then the cause and counts, the files in the details.
    void showRecoveryEnd(const RecoveryRun& ended);
    void untick(const std::vector<quint32>& indexes);
    // Empties workQueue; the answers still owed for the run it held become
    // stale. beginRun asks for the front entry once no stale engine report
    // is owed any more. cardGone as for clearResults.
    void abandonQueue(bool cardGone = false);
    void beginRun();

    // The models behind the card list and the result tree.
    MediaTreeModel* mediaModel() const;
    NodeTreeModel* nodeModel() const;

    // Fields, in declaration order.
    Ui::MainWindow* ui;
    AppController* appController;
    std::shared_ptr<VH::Engine> engine;
    std::shared_ptr<VH::Scan> currentScan;
    Thumber thumber;
    std::vector<ImageItem> imageItems;
    std::deque<ImageItem> workQueue;
    OV::ustring destinationPath;
    // Card files and destination folders whose names the engine can't take
    // as text, held open for it: a card file for as long as it is in the
    // card list (the window's life), a destination until no recovery can
    // still write into it.
    OV::HeldPaths heldCardFiles;
    OV::HeldPaths heldDestinations;
    int state = ChooseCard;
    QTimer progressTimer;
    ProgressStatus progressStatus;
    OVCrashReporter crashReporter;
    QPixmap noPreviewPixmap;
    QPixmap loadingPixmap;
    QMenuBar* menuBar = nullptr;
    QMenu* debugMenu = nullptr;
    QAction* thumbsAction = nullptr;
    QAction* treeAction = nullptr;
    QAction* listAction = nullptr;
    QAction* smallThumbsAction = nullptr;
    QAction* mediumThumbsAction = nullptr;
    QAction* largeThumbsAction = nullptr;
    QWidget* zoomGroup = nullptr;
    QSlider* zoomSlider = nullptr;
    QWidget* viewGroup = nullptr;
    ImagePushButton* listButton = nullptr;
    ImagePushButton* gridButton = nullptr;
    QAction* addCardFileAction = nullptr;
    QAction* refreshCardsAction = nullptr;
    OVAboutWindow* aboutWindow = nullptr;
    PrefsDialog prefsDialog;
    QSUUpdater updater;
    QString language;
    ListView* listView = nullptr;
    bool stopThumbnails = false;
    // What the window has handed out and not had back: the engine's report
    // of the node in flight and the Thumber's decode of a preview. Answers
    // owed to a run that was left (cancelled, or replaced by a new one) are
    // dropped when they come; since a report names no node, a new run asks
    // the engine for nothing until they have come (runWaiting).
    bool nodeInFlight = false;
    bool decodeInFlight = false;
    // A report owed to a run that was left: the image of the recovery it
    // belongs to (-1 for a preview) in the results of that generation, and,
    // when the run was left because its card went, that file's name.
    struct StaleReport {
        int index = -1;
        quint64 generation = 0;
        QString lostName;
    };
    std::deque<StaleReport> staleReports;
    bool runWaiting = false;
    // Every decode carries its own number, the newest one given out: only
    // the decode in flight is taken, and a late one of a run that was left
    // is dropped whenever it comes.
    quintptr decodeRun = 0;
    // Counts the result sets shown; a stale report touches only its own.
    quint64 resultsGeneration = 0;
    // The running recovery, and the one whose card went while its node was
    // in flight (told when that node's report comes).
    RecoveryRun run;
    RecoveryRun lostRun;
    // A look at the engine's activity is due (the card list waits for it).
    bool idleCheckPending = false;
    // The card list's "No cards found." label, made on the first reload.
    QLabel* noCardsLabel = nullptr;

    // The window's slots are public so that tests and the menus reach them
    // by member pointer.
public slots:
    void engineMediaListWillReload();
    void engineMediaListDidReload();
    void engineMediaTestDidFinish(int status, const std::string& errorMessage, qulonglong numBadBlocks);
    void engineMediaScanDidFinish(int status);
    void engineRecoverNodeDidFinish(int status, const OV::ustring& path, bool isPreview);
    void engineMediaPartitionAndFormatDidFinish(int status, const OV::ustring& errorMessage);
    void engineScansDidChange();
    void on_leftButton_clicked();
    void on_rightButton_clicked();
    void processedFile(const QPixmap& pixmap, const ImageInfo& info, void* ctx);
    void updateUI();
    void thumbsSelectionChanged();
    void listSelectionChanged();
    void on_selectAllButton_clicked();
    void on_deselectAllButton_clicked();
    void progressUpdate();
    void mediaItemDoubleClicked();
    void on_secureFormatButton_clicked();
    void closeMenuAction();
    void aboutMenuAction();
    void refreshDrivesMenuAction();
    void addFileToScanMenuAction();
    void viewAsThumbsAction();
    void viewAsTreeAction();
    void viewAsListAction();
    void checkForUpdatesAction();
    void quitAction();
    void showAcknowledgements();
    void preferences();
    void showHelp();
    void on_testButton_clicked();
    void viewThumbsSmall();
    void viewThumbsMedium();
    void viewThumbsLarge();
    void zoomValueChanged(int newValue);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};
