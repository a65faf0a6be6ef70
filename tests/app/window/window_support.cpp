#include "window_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTreeView>
#include <QWidget>
#include <algorithm>
#include <sys/stat.h>

#include "app/app_controller.h"
#include "app/image_push_button.h"
#include "app/main_window.h"
#include "app/main_window_form.h"
#include "app/media_list.h"
#include "app/small_widgets.h"

namespace window_test {

AppController* application = nullptr;

namespace {

constexpr int kPollMs = 20;
// The driver's thorough scan of a 64 MiB card takes seconds; the bound is
// for a stuck program, never a speed check.
constexpr int kToolWaitMs = 300000;
// Bound of a wait on the window: a stuck window fails, a slow machine not.
constexpr int kWaitMs = 120000;

std::string text(const QString& s)
{
    return s.toUtf8().toStdString();
}

}  // namespace

void prepareSettings()
{
    QSettings settings(QStringLiteral("Orvane Engineering, Inc."), QStringLiteral("Lumiret 2"));
    settings.setValue(AppController::licenseSettingsKey(), QStringLiteral("2.0.5"));
    settings.setValue(QStringLiteral("GenerateThumbnails"), false);
    settings.sync();
}

namespace {

bool sameFile(const QString& a, const QString& b)
{
    struct stat sa{}, sb{};
    return stat(QFile::encodeName(a).constData(), &sa) == 0 && stat(QFile::encodeName(b).constData(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool scanCard(AppController* app, const QString& path)
{
    MainWindow* window = app->mainWindow;
    if (!QTest::qWaitFor([&] { return app->engine->state() == VH::EngineState::Idle; }, kWaitMs))
        return false;
    DialogAnswer answer(path);
    window->addCardFileAction->trigger();
    EXPECT_TRUE(answer.answered) << "no file dialog";
    auto selectCard = [&] {
        MediaTreeModel* model = window->mediaModel();
        for (int r = 0; r < model->rowCount(); ++r) {
            const QModelIndex row = model->index(r, 0);
            // The engine may reach a card file by another name (one held
            // open for it when the file's own is not composed text): the
            // row is the one that names the very same file.
            if (model->mediaNode(row) && sameFile(model->mediaNode(row)->imagePath(), path)) {
                if (app->engine->state() == VH::EngineState::Idle && !window->ui->rightButton->isEnabled())
                    window->ui->mediaTreeView->setCurrentIndex(row);
                return window->ui->rightButton->isEnabled();
            }
        }
        return false;
    };
    if (!QTest::qWaitFor(selectCard, kWaitMs)) {
        ADD_FAILURE() << "the card never became scannable";
        return false;
    }
    QTest::mouseClick(window->ui->rightButton, Qt::LeftButton);
    return true;
}

bool showResultsOf(AppController* app, const QString& path)
{
    if (!QTest::qWaitFor([&] { return app->mainWindow && app->mainWindow->isVisible(); }, kWaitMs)) {
        ADD_FAILURE() << "the window never showed";
        return false;
    }
    if (!scanCard(app, path))
        return false;
    if (!QTest::qWaitFor([&] { return app->mainWindow->state == MainWindow::Results; }, kWaitMs)) {
        ADD_FAILURE() << "the scan never showed results";
        return false;
    }
    return true;
}

QByteArray sha256OfFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QByteArray();
    return hash.result().toHex();
}

QStringList filesBelow(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    out.sort();
    return out;
}

std::string makeSampleCard(const QString& sourceDir, const QString& image, const QString& originals)
{
    if (sourceDir.isEmpty())
        return "LUMIRET_SOURCE_DIR is not set: the sample-card script cannot be found";
    QProcess maker;
    maker.setProcessChannelMode(QProcess::MergedChannels);
    maker.start(sourceDir + QStringLiteral("/scripts/make-sample-card"), {image, originals});
    if (!maker.waitForFinished(kToolWaitMs) || maker.exitStatus() != QProcess::NormalExit || maker.exitCode() != 0)
        return "make-sample-card failed: " + maker.readAll().toStdString();
    return std::string();
}

int countFoundImages(const QString& scanTool, const QString& image, const std::vector<std::string>& patterns,
                     std::string& error)
{
    QProcess scan;
    scan.start(scanTool, {QStringLiteral("--kind"), QStringLiteral("thorough"), QStringLiteral("--list"), image});
    const bool ended = scan.waitForFinished(kToolWaitMs) && scan.exitStatus() == QProcess::NormalExit;
    const QByteArray said = scan.readAllStandardError();
    // A scan that completed with unreadable blocks still lists all it found.
    const bool listed = ended && (scan.exitCode() == 0 || (scan.exitCode() == 1 && said.contains("(status -36)")));
    if (!listed) {
        error = "lumiret-scan --list failed (" + std::to_string(scan.exitCode()) + "): " + said.toStdString();
        return -1;
    }
    int count = 0;
    const QList<QByteArray> lines = scan.readAllStandardOutput().split('\n');
    for (const QByteArray& line : lines) {
        if (line.isEmpty())
            continue;
        // path, a tab, the size (and a deleted mark): only the path counts.
        const QString path = QString::fromUtf8(line.left(line.indexOf('\t')));
        const std::string suffix = QFileInfo(path).suffix().toLower().toUtf8().toStdString();
        if (std::binary_search(patterns.begin(), patterns.end(), suffix))
            ++count;
    }
    return count;
}

std::string saveScreenshot(QWidget* widget, const QString& path)
{
    // A text or picture change posts a new layout; lay out first, as the
    // screen would before it shows the change. Only layout requests are
    // delivered here, so the state being grabbed stays as it is.
    for (int pass = 0; pass < 4; ++pass)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QPixmap shot = widget->grab();
    if (!shot.save(path, "PNG"))
        return "cannot write " + text(path);
    QImage image(path);
    if (image.isNull())
        return text(path) + " does not load";
    const QSize expected = widget->size() * widget->devicePixelRatioF();
    if (image.size() != expected)
        return text(path) + " is " + std::to_string(image.width()) + " x " + std::to_string(image.height()) +
               ", the window " + std::to_string(expected.width()) + " x " + std::to_string(expected.height());
    image = image.convertToFormat(QImage::Format_ARGB32);
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (row[x] != first)
                return std::string();
    }
    return text(path) + " is one flat colour";
}

BoxWatch::BoxWatch()
{
    timer_.setInterval(kPollMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        if (expected && expected(box))
            return;
        QString all = box->text();
        if (!box->informativeText().isEmpty())
            all += QStringLiteral(" / ") + box->informativeText();
        texts << all;
        if (!box->detailedText().isEmpty())
            details << box->detailedText();
        box->done(0);
    });
    timer_.start();
}

DialogAnswer::DialogAnswer(const QString& path) : path_(path)
{
    timer_.setInterval(kPollMs);
    connect(&timer_, &QTimer::timeout, this, &DialogAnswer::poll);
    timer_.start();
}

void DialogAnswer::poll()
{
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (answered || !dialog || !dialog->isVisible())
        return;
    const QFileInfo target(path_);
    // A folder is chosen from inside its parent, the way a person picks it:
    // its name typed into the name field. selectFile() leaves that field
    // alone once it has the keyboard focus, which the window manager hands
    // it whenever it likes, and the dialog would then answer the parent.
    dialog->setDirectory(target.absolutePath());
    dialog->selectFile(target.absoluteFilePath());
    if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        name->setText(target.fileName());
    answered = true;
    timer_.stop();
    QMetaObject::invokeMethod(dialog, "accept");
}

}  // namespace window_test
