// The scan results, the thumbnail run, the work queue and the recovery.
//
// The window never hands the engine a batch: workQueue is a FIFO of image
// entries whose front is the one node the engine (or, for a preview, the
// Thumber) is working on; the next node is asked for only once the front's
// result has been handled. State 2 fills it with previews into the
// workspace's "thumbs" folder, state 4 with the ticked images for the
// user's folder.
#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QSettings>
#include <QTreeView>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "app/list_view.h"
#include "app/main_window_form.h"
#include "app/media_list.h"
#include "app/node_tree_model.h"
#include "app/platform_glue.h"
#include "app/thumbs_view.h"
#include "engine/service/failure_text.h"
#include "utility/path.h"

namespace {

constexpr qint64 kDefaultThumbnailMaxSize = 52428800;
// The status of a scan that completed with blocks it could not read.
constexpr int kUnreadableBlocks = -36;

// Whether path names something below folder. Only such a path may reach the
// Thumber, which deletes the file once decoded.
bool isBelow(const QString& path, const QString& folder)
{
    if (path.isEmpty() || folder.isEmpty())
        return false;
    const QString base = QDir::cleanPath(folder) + QLatin1Char('/');
    const QString clean = QDir::cleanPath(path);
    return clean.size() > base.size() && clean.startsWith(base);
}

// A new run at the size unless it is the one in use (widths decide); the
// size actions then tick the size shown. Choosing the ticked action again
// makes Qt untick it, so it is ticked again here.
void setThumbnailSize(MainWindow& window, int width, int height, QAction* chosen)
{
    if (window.thumber.size.width() != width)
        window.startThumbnails(true, width, height);
    for (QAction* action : {window.smallThumbsAction, window.mediumThumbsAction, window.largeThumbsAction})
        action->setChecked(action == chosen);
}

// Whether the user may not read the card at path: the engine could then
// make no medium of it, which is no empty card.
bool readingIsRefused(const std::string& path)
{
    if (path.empty())
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EACCES || errno == EPERM;
}

QString fromUtf8(const OV::ustring& text)
{
    return QString::fromUtf8(text.c_str(), static_cast<int>(text.str().size()));
}

// What a recovery whose card went is told, whatever its copy met.
QString cardGoneCause()
{
    return QString::fromStdString(VH::failureText(VH::FailedWork::Recovery, -30, 0, -1));
}

}  // namespace

// ---------------------------------------------------------------- results

void MainWindow::engineMediaScanDidFinish(int status)
{
    resetProgress();
    MediaTreeNode* card = selectedMediaNode();
    const QString cardName = card ? card->name() : QString();
    // The card went with the scan: its device may be let go only once the
    // scan has closed it (the scan then reads on to its end), or its scan
    // may end as stopped although the user asked for nothing (the user's
    // Cancel leaves this state at once). Either way the user is told why.
    if ((status == 0 || status == kUnreadableBlocks || (status == -5 && state == Scanning)) && scanCardGone())
        status = -30;
    // A scan that completed although some blocks could not be read keeps
    // what it found: its results are shown, and the user is told once that
    // files touching those blocks may be damaged.
    QString unreadable;
    if (status == kUnreadableBlocks) {
        unreadable = fromUtf8(engine->lastFailureText());
        if (unreadable.isEmpty())
            unreadable = QString::fromStdString(VH::failureText(VH::FailedWork::Scan, status, 0, -1));
        status = 0;
    }

    if (status == -5) {
        setState(ChooseCard);
    } else if (status != 0) {
        OV::postUserNotification(tr("Scan Failed"), cardName);
        const std::string path = card && card->disk() ? card->disk()->devicePath() : std::string();
        if (readingIsRefused(path))
            showUnreadable(QString::fromStdString(path));
        else if (status == -30)
            showNothingFound(status, QString::fromStdString(VH::failureText(VH::FailedWork::Scan, status, 0, -1)));
        else
            showNothingFound(status, fromUtf8(engine->lastFailureText()));
    } else {
        OV::postUserNotification(tr("Scan Completed"), cardName);
        reloadScanResults();
        const std::vector<std::string> extensions = engine->fileNamePatterns();
        const bool generate = QSettings().value(QStringLiteral("GenerateThumbnails"), true).toBool();
        collectImageItems(static_cast<NodeTreeNode*>(nodeModel()->rootNode()), extensions);
        if (imageItems.empty())
            showNothingFound(-1, unreadable);
        else
            startThumbnails(generate, thumber.size.width(), thumber.size.height());
        if (!unreadable.isEmpty() && !imageItems.empty())
            showUnreadableBlocks(unreadable);
    }
    updateUI();
}

void MainWindow::showUnreadableBlocks(const QString& cause)
{
    QMessageBox box(this);
    box.setIcon(QMessageBox::Warning);
    box.setWindowModality(Qt::WindowModal);
    box.setText(tr("Parts of the card could not be read."));
    box.setInformativeText(cause);
    box.exec();
}

bool MainWindow::scanCardGone()
{
    const std::vector<std::shared_ptr<VH::Scan>> scans = engine->copyScans();
    return !scans.empty() && scans.front() && !scans.front()->isMediaAttached();
}

void MainWindow::engineScansDidChange()
{
    reloadScanResults();
    updateUI();
}

void MainWindow::reloadScanResults()
{
    const std::vector<std::shared_ptr<VH::Scan>> scans = engine->copyScans();
    // The same scan, still on an attached card: keep the tree, the ticks and
    // any run in progress.
    if (currentScan && currentScan->isMediaAttached()) {
        for (const auto& scan : scans)
            if (scan && scan->isMediaAttached() && *scan == *currentScan)
                return;
    }
    currentScan = scans.empty() ? nullptr : scans.front();
    if (currentScan && currentScan->isMediaAttached()) {
        auto* root = new NodeTreeNode(nullptr, nullptr);
        for (const auto& child : engine->scanChildren(*currentScan))
            root->appendChild(new NodeTreeNode(root, child));
        std::stable_sort(root->children.begin(), root->children.end(), [](TreeNode* a, TreeNode* b) {
            return QString::localeAwareCompare(static_cast<NodeTreeNode*>(a)->name,
                                               static_cast<NodeTreeNode*>(b)->name) < 0;
        });
        clearResults(root);
        nodeModel()->setScan(currentScan);
        nodeModel()->loadAll(root);
        return;
    }
    // A recovery whose card went: its node's report is still to come, and
    // tells the user what became of the run.
    const bool lost = state == Recovering && nodeInFlight && !workQueue.empty();
    if (lost) {
        lostRun = run;
        run = RecoveryRun();
    }
    clearResults(nullptr, lost);
    currentScan.reset();
    // Without a usable scan there is nothing to show, make or recover: a run
    // in progress ends here too, or its queue would stay dead.
    if (state == MakingThumbnails || state == Results || state == Recovering)
        setState(ChooseCard);
}

void MainWindow::collectImageItems(NodeTreeNode* node, const std::vector<std::string>& extensions)
{
    if (!node)
        return;
    const int count = node->childCount();
    for (int i = 0; i < count; ++i) {
        NodeTreeNode* child =
            static_cast<size_t>(i) < node->children.size() ? static_cast<NodeTreeNode*>(node->children[i]) : nullptr;
        collectImageItems(child, extensions);
    }
    if (!node->node || node->node->isDirectory())
        return;
    const std::string suffix = QFileInfo(node->name).suffix().toLower().toUtf8().toStdString();
    if (suffix.empty())
        return;
    // The patterns are sorted by bytes, as std::string compares.
    if (std::binary_search(extensions.begin(), extensions.end(), suffix))
        imageItems.push_back({node, static_cast<quint32>(imageItems.size())});
}

void MainWindow::showNothingFound(int status, const QString& cause)
{
    setState(ChooseCard);
    QMessageBox box(this);
    box.setIcon(QMessageBox::Information);
    box.setWindowModality(Qt::WindowModal);
    const QString app = QCoreApplication::applicationName();
    if (status == -1)
        box.setText(tr("%1 was unable to find any files.").arg(app));
    else
        box.setText(tr("%1 was unable to find any files (error %2).").arg(app, QString::number(status)));
    if (!cause.isEmpty())
        box.setInformativeText(cause);
    box.exec();
}

void MainWindow::showUnreadable(const QString& path)
{
    setState(ChooseCard);
    QMessageBox box(this);
    box.setIcon(QMessageBox::Warning);
    box.setWindowModality(Qt::WindowModal);
    box.setText(tr("%1 could not read the card: permission denied.").arg(QCoreApplication::applicationName()));
    box.setInformativeText(tr("Your user may not read %1. Ask an administrator for access to it.").arg(path));
    box.exec();
}

// ---------------------------------------------------------------- thumbnails

void MainWindow::startThumbnails(bool generate, int width, int height)
{
    // Anything still queued belongs to an earlier run, never to this one.
    abandonQueue();
    thumber.setSize(width, height);
    noPreviewPixmap = QPixmap();
    loadingPixmap = QPixmap();
    ui->thumbsView->clear();
    listView->clear();
    updateUI();
    ui->thumbsView->cellSize = QSize(width, height);
    ui->thumbsView->layoutItems();
    listView->cellSize = QSize(width, height);
    listView->layoutRows();
    if (noPreviewPixmap.isNull())
        makePlaceholderPixmap(noPreviewPixmap, tr("No Preview Available"));
    if (loadingPixmap.isNull())
        makePlaceholderPixmap(loadingPixmap, tr("Loading Preview"));

    const qint64 maxSize =
        QSettings().value(QStringLiteral("ThumbnailMaxSize"), kDefaultThumbnailMaxSize).toLongLong();
    for (const ImageItem& item : imageItems) {
        addImageItem(item.node, noPreviewPixmap);
        if (!generate)
            continue;
        const qint64 size = item.node->node ? static_cast<qint64>(item.node->node->dataSize()) : 0;
        if (size <= maxSize && thumber.canDecode(item.node->name)) {
            setItemPreview(static_cast<int>(item.index), loadingPixmap, ImageInfo());
            workQueue.push_back(item);
        }
    }
    if (generate) {
        setState(MakingThumbnails);
        destinationPath = OV::path_join(engine->copyWorkspace(), OV::ustring("thumbs"));
    }
    stopThumbnails = false;
    beginRun();
}

void MainWindow::addImageItem(NodeTreeNode* node, const QPixmap& pixmap)
{
    ui->thumbsView->appendItem(pixmap);
    ListItemInfo info;
    info.fileName = node->name;
    info.size = node->node ? static_cast<qint64>(node->node->dataSize()) : 0;
    listView->appendRow(pixmap, info);
}

void MainWindow::setItemPreview(int index, const QPixmap& pixmap, const ImageInfo& info)
{
    ui->thumbsView->setItemPixmap(index, pixmap);
    listView->setRowPreview(index, pixmap, info);
}

void MainWindow::makePlaceholderPixmap(QPixmap& target, const QString& caption)
{
    const int w = thumber.size.width();
    const int h = thumber.size.height();
    QPixmap pixmap(w, h);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    if (painter.isActive()) {
        const QRect frame(0, 0, w - 1, h - 1);
        painter.fillRect(frame, QColor(220, 220, 220));
        QPen pen(QColor(140, 140, 140));
        pen.setCosmetic(true);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(frame);

        // The largest size from 8 to 29 points whose caption fits the width;
        // the search ends at the first size that does not.
        const int flags = Qt::AlignHCenter | Qt::AlignVCenter;
        QFont font = QApplication::font();
        QRect textRect;
        for (int points = 8; points <= 29; ++points) {
            QFont candidate = font;
            candidate.setPointSize(points);
            painter.setFont(candidate);
            const QRect measured = painter.boundingRect(frame, flags, caption);
            if (measured.width() > w - 1)
                break;
            font = candidate;
            textRect = measured;
        }
        painter.setFont(font);
        painter.setPen(QColor(80, 80, 80));
        painter.drawText(textRect, flags, caption);
        painter.end();
    }
    target = pixmap;
}

void MainWindow::processedFile(const QPixmap& pixmap, const ImageInfo& info, void* ctx)
{
    // A decode of a run that was left, finishing after a newer one began.
    if (!decodeInFlight || reinterpret_cast<quintptr>(ctx) != decodeRun)
        return;
    decodeInFlight = false;
    previewFinished(pixmap, info);
}

void MainWindow::previewFinished(const QPixmap& pixmap, const ImageInfo& info)
{
    // A result for an entry that has gone with its results.
    if (workQueue.empty())
        return;
    const int index = static_cast<int>(workQueue.front().index);
    if (pixmap.isNull())
        setItemPreview(index, noPreviewPixmap, ImageInfo());
    else
        setItemPreview(index, pixmap, info);
    workQueue.pop_front();
    recoverNextNode();
}

void MainWindow::viewThumbsSmall()
{
    setThumbnailSize(*this, 90, 67, smallThumbsAction);
}

void MainWindow::viewThumbsMedium()
{
    setThumbnailSize(*this, 180, 135, mediumThumbsAction);
}

void MainWindow::viewThumbsLarge()
{
    setThumbnailSize(*this, 360, 270, largeThumbsAction);
}

void MainWindow::zoomValueChanged(int newValue)
{
    switch (newValue) {
    case 0:
        viewThumbsSmall();
        break;
    case 1:
        viewThumbsMedium();
        break;
    case 2:
        viewThumbsLarge();
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- work queue

void MainWindow::startRecovery()
{
    engine->log("Recover...");
    const QString folder = QFileDialog::getExistingDirectory(
        this, tr("Select a destination folder for recovered files."), QString(), QFileDialog::ShowDirsOnly);
    if (folder.isEmpty()) {
        engine->log("Cancel Recover");
        return;
    }
    // The dialog ran its own event loop: the card may have gone meanwhile,
    // taking the results (and the window) with it.
    if (state != Results || !currentScan || !currentScan->isMediaAttached()) {
        engine->log("Cancel Recover");
        if (!currentScan || !currentScan->isMediaAttached()) {
            RecoveryRun gone;
            gone.stopStatus = -30;
            gone.stopCause = cardGoneCause();
            showRecoveryEnd(gone);
        }
        return;
    }
    QString card = QString::fromStdString(currentScan->mediaName());
    for (QChar c : {QChar('.'), QChar(':'), QChar('/'), QChar('\\')})
        card.replace(c, QChar('_'));
    const QString folderName = tr("Recovered Files from %1").arg(card);
    // The chosen folder by its bytes, as the file system names it; only the
    // folder made here is this program's own name. The engine reaches a
    // folder whose name is not composed text through its descriptor, held
    // until no recovery can still write there: the previous runs' go once
    // none of them has a file in flight.
    if (!nodeInFlight && staleReports.empty())
        heldDestinations.clear();
    const QByteArray chosen = QFile::encodeName(QDir::toNativeSeparators(folder));
    const std::string destination = heldDestinations.folder(chosen.toStdString());
    if (destination.empty()) {
        const int err = errno;
        engine->log("Cancel Recover");
        QMessageBox box(this);
        box.setWindowModality(Qt::WindowModal);
        box.setIcon(QMessageBox::Warning);
        box.setText(tr("The folder could not be opened: %1").arg(QString::fromLocal8Bit(strerror(err))));
        box.exec();
        return;
    }
    destinationPath = OV::path_join(OV::ustring(destination), OV::ustring(folderName.toStdString()));

    // Only the images ticked now go into this folder, whatever an earlier
    // run may have left queued.
    abandonQueue();
    for (int index : checkedIndexes())
        if (index >= 0 && static_cast<size_t>(index) < imageItems.size())
            workQueue.push_back(imageItems[static_cast<size_t>(index)]);
    ui->progressBar->setValue(0);
    ui->progressBar->setMaximum(static_cast<int>(workQueue.size()));
    run = RecoveryRun();

    engine->log("Recover to \"" + destinationPath.str() + "\"");
    setState(Recovering);
    beginRun();
}

void MainWindow::abandonQueue(bool cardGone)
{
    // The report still owed for the node in flight: a recovery's says
    // whether its file was made after all, which its tick must tell.
    if (nodeInFlight) {
        const bool recovery = state == Recovering && !workQueue.empty();
        staleReports.push_back({recovery ? static_cast<int>(workQueue.front().index) : -1, resultsGeneration,
                                recovery && cardGone ? workQueue.front().node->name : QString()});
        nodeInFlight = false;
    }
    workQueue.clear();
    runWaiting = false;
    decodeInFlight = false;
}

void MainWindow::beginRun()
{
    if (!workQueue.empty() && !staleReports.empty()) {
        engine->log("Waiting for the report of the cancelled node");
        runWaiting = true;
        return;
    }
    recoverNextNode();
}

void MainWindow::recoverNextNode()
{
    // After Stop the rest of the queue gets the no-preview picture without
    // asking the engine. A loop, not a call per entry: thousands of queued
    // images must not each add a stack frame.
    while (!workQueue.empty() && state == MakingThumbnails && stopThumbnails) {
        setItemPreview(static_cast<int>(workQueue.front().index), noPreviewPixmap, ImageInfo());
        workQueue.pop_front();
    }

    if (!workQueue.empty()) {
        NodeTreeNode* node = workQueue.front().node;
        if (state == Recovering)
            ui->progressLabel->setText(tr("Recovering \"%1\"").arg(node->name));
        nodeInFlight = true;
        engine->recoverNode(*node->node, destinationPath, state == MakingThumbnails);
        return;
    }

    if (state == Recovering) {
        finishRecovery();
        return;
    }
    setState(Results);
}

void MainWindow::recoverNextAfterFront()
{
    ui->progressBar->setValue(ui->progressBar->value() + 1);
    workQueue.pop_front();
    recoverNextNode();
}

void MainWindow::finishRecovery()
{
    // Exactly the files made are unticked; a file that failed, and any the
    // run did not reach, stays ticked for the next Recover.
    untick(run.recovered);
    RecoveryRun ended = run;
    run = RecoveryRun();
    setState(Results);
    if (!ended.failures.empty() || ended.stopStatus != 0)
        showRecoveryEnd(ended);
}

void MainWindow::engineRecoverNodeDidFinish(int status, const OV::ustring& path, bool)
{
    // Whatever the report, the engine has just become idle: the card list
    // may be usable again.
    struct UpdateAfter {
        MainWindow* w;
        ~UpdateAfter() { w->updateUI(); }
    } updateAfter{this};

    // The report of a node whose run was left: the engine reports in the
    // order it was asked, so it comes before any of a newer run, which may
    // now begin.
    if (!staleReports.empty()) {
        const StaleReport stale = staleReports.front();
        staleReports.pop_front();
        // A file made although its run was cancelled is recovered: its tick
        // goes, or the next Recover would copy it again.
        if ((status == 0 || status == -34) && stale.index >= 0 && stale.generation == resultsGeneration)
            untick({static_cast<quint32>(stale.index)});
        // The recovery whose card went meanwhile still says how it ended.
        if (!stale.lostName.isEmpty()) {
            RecoveryRun lost = lostRun;
            lostRun = RecoveryRun();
            // Whatever the copy met once its card had gone (an unreadable or
            // a short card), the cause is the card's removal.
            lost.stopStatus = -30;
            lost.stopCause = cardGoneCause();
            if (status != 0 && status != -5)
                lost.failures.push_back({stale.lostName, -30, lost.stopCause, status == -34});
            showRecoveryEnd(lost);
        }
        if (staleReports.empty() && runWaiting) {
            runWaiting = false;
            recoverNextNode();
        }
        return;
    }
    nodeInFlight = false;
    // The window's state, not the report's preview flag, decides.
    if (state == MakingThumbnails) {
        nodeFinished(fromUtf8(path));
        return;
    }
    // Only a running recovery waits for a report; any other window has left
    // it behind.
    if (state != Recovering || workQueue.empty())
        return;
    const ImageItem item = workQueue.front();
    if (status == -5) {
        // Aborted, but not by this window's Cancel: the run ends as if it had.
        workQueue.clear();
        finishRecovery();
        return;
    }
    // A copy that failed because its card went (a read error, a short card,
    // no medium) is told as the card's removal, which ends the run.
    if (status != 0 && scanCardGone())
        status = -30;
    // A deleted file a newer file overwrote: nothing of it was kept.
    const bool overwritten = status == -34 && engine->lastFailureCause() == VH::kCauseOverwritten;
    if (status == 0 || (status == -34 && !overwritten)) {
        run.recovered.push_back(item.index);
        // Kept with the parts that could be read: recovered, and listed.
        if (status == -34)
            run.failures.push_back({item.node->name, status, fromUtf8(engine->lastFailureText()), true});
        nodeFinished(fromUtf8(path));
        return;
    }
    const QString cause = status == -30 ? cardGoneCause() : fromUtf8(engine->lastFailureText());
    run.failures.push_back({item.node->name, status, cause, false});
    if (VH::failureEndsRecovery(status)) {
        // The destination or the card failed: the next file would fail the
        // same way, so the run ends here.
        run.stopStatus = status;
        run.stopCause = run.failures.back().cause;
        workQueue.clear();
        finishRecovery();
        return;
    }
    // This file's own trouble: the others are still worth having.
    recoverNextAfterFront();
}

void MainWindow::showRecoveryEnd(const RecoveryRun& ended)
{
    // Every run that did not recover all it was asked to is told on the
    // desktop too, whether it stopped or only some files failed.
    OV::postUserNotification(tr("Recover Failed"), QString());
    QMessageBox box(this);
    box.setWindowModality(Qt::WindowModal);
    // The status told: what stopped the run, else the first file not
    // recovered, else the first recovered only in part.
    int status = ended.stopStatus;
    for (const RecoveryFailure& f : ended.failures)
        if (status == 0 && !f.partial)
            status = f.status;
    if (status == 0)
        status = ended.failures.empty() ? -1 : ended.failures.front().status;
    box.setText(tr("Not all files were recovered due to an error (%1).").arg(status));

    int notRecovered = 0;
    int partial = 0;
    QStringList details;
    for (const RecoveryFailure& f : ended.failures) {
        (f.partial ? partial : notRecovered) += 1;
        if (f.partial)
            details << (f.cause.isEmpty() ? tr("\"%1\" was not recovered whole.").arg(f.name)
                                          : tr("\"%1\" was not recovered whole: %2").arg(f.name, f.cause));
        else
            details << (f.cause.isEmpty() ? tr("\"%1\" was not recovered.").arg(f.name)
                                          : tr("\"%1\" was not recovered: %2").arg(f.name, f.cause));
    }
    QStringList lines;
    if (ended.failures.size() == 1) {
        lines << details.front();
    } else {
        if (ended.stopStatus != 0 && !ended.stopCause.isEmpty())
            lines << ended.stopCause;
        if (notRecovered > 0)
            lines << (notRecovered == 1 ? tr("1 file could not be recovered.")
                                        : tr("%1 files could not be recovered.").arg(notRecovered));
        if (partial > 0)
            lines << (partial == 1 ? tr("1 file could be recovered only in part.")
                                   : tr("%1 files could be recovered only in part.").arg(partial));
    }
    if (notRecovered > 0 && state == Results)
        lines << tr("The files not recovered are still ticked: Recover takes them.");
    box.setInformativeText(lines.join(QLatin1Char('\n')));
    if (details.size() > 1)
        box.setDetailedText(details.join(QLatin1Char('\n')));
    box.exec();
}

// Unticks the images at indexes, leaving every other tick as it is.
void MainWindow::untick(const std::vector<quint32>& indexes)
{
    if (indexes.empty())
        return;
    std::vector<bool> bits = listView->checkedBits;
    for (quint32 index : indexes)
        if (index < bits.size())
            bits[index] = false;
    listView->checkedBits = bits;
    // Repaints the rows; the list's selectionChanged mirrors the ticks into
    // the grid and runs updateUI.
    listView->updateRowColors(false);
}

void MainWindow::nodeFinished(const QString& path)
{
    // A report whose entry has gone with its results.
    if (workQueue.empty())
        return;
    if (state == Recovering) {
        recoverNextAfterFront();
    } else if (state == MakingThumbnails) {
        // The Thumber deletes what it decodes: only a preview in the
        // workspace's folder goes there. Anything else (a late report of a
        // recovery into the user's folder) counts as a failed preview.
        if (isBelow(path, fromUtf8(destinationPath)) && QFile::exists(path)) {
            decodeInFlight = true;
            thumber.processFile(path, reinterpret_cast<void*>(++decodeRun));
        }
        else
            previewFinished(QPixmap(), ImageInfo());
    }
}
