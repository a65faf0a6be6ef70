// The scan results, the thumbnail run, the work queue and the recovery.
#include "app/main_window.h"

void MainWindow::reloadScanResults() {}

void MainWindow::collectImageItems(NodeTreeNode*, const std::vector<std::string>&) {}

void MainWindow::showNothingFound(int) {}

void MainWindow::startThumbnails(bool, int, int) {}

void MainWindow::addImageItem(NodeTreeNode*, const QPixmap&) {}

void MainWindow::setItemPreview(int, const QPixmap&, const ImageInfo&) {}

void MainWindow::makePlaceholderPixmap(QPixmap&, const QString&) {}

void MainWindow::previewFinished(const QPixmap&, const ImageInfo&) {}

void MainWindow::startRecovery() {}

void MainWindow::recoverNextNode() {}

void MainWindow::nodeFinished(const QString&) {}

void MainWindow::engineMediaScanDidFinish(int) {}

void MainWindow::engineRecoverNodeDidFinish(int, const OV::ustring&, bool) {}

void MainWindow::engineScansDidChange() {}

void MainWindow::processedFile(const QPixmap&, const ImageInfo&, void*) {}

void MainWindow::viewThumbsSmall() {}

void MainWindow::viewThumbsMedium() {}

void MainWindow::viewThumbsLarge() {}

void MainWindow::zoomValueChanged(int) {}
