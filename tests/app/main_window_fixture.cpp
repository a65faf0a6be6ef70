/*
 * Builds and tears down the surroundings a main window test runs in, and drives the window from
 * outside. Setup wires engine, callback bridge and card list together and hands the last two to
 * the application object; the window comes later, from a separate call that must precede any use
 * of the widgets. Engine work and its reports reach the window through the event loop, so helpers
 * that trigger them settle before returning. Modal dialogs are answered by a polling timer armed
 * before the dialog opens.
 */
#include "main_window_fixture.h"

#include <QAbstractButton>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <algorithm>
#include <QItemSelectionModel>
#include <QSettings>
#include <QTest>
#include <sys/stat.h>

#include "app/small_widgets.h"

namespace lutest {

std::shared_ptr<VH::Disk> makeCard(const std::string& name, uint64_t size)
{
    auto d = std::make_shared<VH::Disk>();
    d->setName(name);
    d->setSize(size);
    d->setBusType(1);
    return d;
}

void MainWindowFixture::SetUp()
{
    // Kept so that teardown can put the caller's value back.
    oldConfig = qgetenv("XDG_CONFIG_HOME");
    const std::string config = dir / "config";
    mkdir(config.c_str(), 0700);
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config));
    // Qt reads the settings folder once per process: start clean.
    QSettings().clear();
    engine = std::make_shared<ScriptedEngine>();
    bridge = new QEngineCallbacks();
    engine->setCallbacks(bridge);
    cardList = new MediaList(engine, bridge);
    auto* app = static_cast<AppController*>(qApp);
    app->bridge = bridge;
    app->cardList = cardList;
}

void MainWindowFixture::TearDown()
{
    // Reports still queued must not reach a window that is gone.
    engine->setReportQueued(false);
    engine->waitIdle();
    QCoreApplication::processEvents();
    // A test that never built the window leaves this null, which delete accepts. The window goes
    // before the card list and the bridge it was built over.
    delete window;
    delete cardList;
    // Detached before the bridge is deleted, so the engine holds no pointer to a dead object.
    engine->setCallbacks(nullptr);
    delete bridge;
    auto* app = static_cast<AppController*>(qApp);
    app->bridge = nullptr;
    app->cardList = nullptr;
    engine.reset();
    QSettings().clear();
    qputenv("XDG_CONFIG_HOME", oldConfig);
}

void MainWindowFixture::makeWindow()
{
    window = new MainWindow(static_cast<AppController*>(qApp), engine, QString());
    ui = window->ui;
    settle();
}

void MainWindowFixture::settle()
{
    // One pass is not enough: a report delivered here can make the window post new engine work,
    // whose own report then needs another round. Three rounds cover such short chains.
    for (int i = 0; i < 3; ++i) {
        engine->waitIdle();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

void MainWindowFixture::listCards(std::vector<std::shared_ptr<VH::Disk>> disks)
{
    engine->setDisks(std::move(disks));
    engine->reloadMedia();
    settle();
}

void MainWindowFixture::selectCard(int row)
{
    QItemSelectionModel* selection = ui->mediaTreeView->selectionModel();
    if (row < 0) {
        selection->clearSelection();
        return;
    }
    const QModelIndex index = ui->mediaTreeView->model()->index(row, 0);
    // Rows widens the column 0 index to the whole row, and ClearAndSelect drops the earlier
    // selection.
    selection->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// A modal dialog blocks its opener in a nested event loop, where this timer still fires, every 10
// ms until a modal widget is active. The timer deletes itself once it has fired, so the returned
// pointer is only good for cancelling before that.
QTimer* MainWindowFixture::answerNextDialog(std::function<void(QWidget*)> fn)
{
    auto* timer = new QTimer();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, fn] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        // Stopped before fn runs, since fn may spin the event loop and would otherwise be entered
        // again.
        timer->stop();
        timer->deleteLater();
        fn(modal);
    });
    timer->start();
    return timer;
}

std::vector<std::string> MainWindowFixture::listAndChoose(QWidget* modal, const std::string& folder, int count,
                                                         const std::string& name)
{
    std::vector<std::string> listed;
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    auto* model = dialog ? dialog->findChild<QFileSystemModel*>() : nullptr;
    if (!model) {
        ADD_FAILURE() << "no file dialog";
        if (modal)
            modal->close();
        return listed;
    }
    dialog->setDirectory(QString::fromStdString(folder));
    const QModelIndex root = model->index(QString::fromStdString(folder));
    // The model reads the folder in the background. A timeout records a failure but carries on, so
    // the dialog is still accepted and its opener returns.
    EXPECT_TRUE(QTest::qWaitFor([&] { return model->rowCount(root) == count; }, 10000));
    for (int r = 0; r < model->rowCount(root); ++r)
        listed.push_back(QFile::encodeName(model->fileName(model->index(r, 0, root))).toStdString());
    std::sort(listed.begin(), listed.end());
    const QString chosen = QFile::decodeName(QByteArray::fromStdString(name));
    dialog->selectFile(chosen);
    for (QLineEdit* edit : dialog->findChildren<QLineEdit*>())
        edit->setText(chosen);
    // Called by name because QFileDialog declares accept as protected.
    QMetaObject::invokeMethod(dialog, "accept");
    return listed;
}

std::shared_ptr<MainWindowFixture::BoxSeen> MainWindowFixture::answerNextBox(const QString& button)
{
    // Shared with the timer's lambda: the caller gets it while still empty and reads it after the
    // box has closed.
    auto seen = std::make_shared<BoxSeen>();
    seen->answerer = answerNextDialog([seen, button](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box) {
            modal->close();
            return;
        }
        seen->shown = true;
        seen->text = box->text();
        seen->informative = box->informativeText();
        seen->icon = box->icon();
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == button || (button == QLatin1String("Cancel") && box->standardButton(b) == QMessageBox::Cancel)) {
                b->click();
                return;
            }
        }
        // No button matched: close the box anyway, or its nested loop would keep the test waiting.
        if (!box->buttons().isEmpty())
            box->buttons().first()->click();
        else
            box->close();
    });
    return seen;
}

}  // namespace lutest
