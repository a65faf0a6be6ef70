#pragma once
// A main window over the scripted engine, for the window's tests. The test
// program's application object is an AppController; the fixture gives it
// the bridge and the card list a started program would have, and builds a
// fresh window per test with its own settings folder.
#include <QApplication>
#include <gtest/gtest.h>
#include <QMessageBox>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "app/app_controller.h"
#include "app/engine_callbacks.h"
#include "app/main_window.h"
#include "app/main_window_form.h"
#include "app/media_list.h"
#include "scripted_engine.h"
#include "test_support.h"

namespace lutest {

// A card the scripted engine lists.
std::shared_ptr<VH::Disk> makeCard(const std::string& name, uint64_t size = 1ull << 30);

class MainWindowFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the window (its constructor posts the first media reload).
    void makeWindow();
    // Lists the cards and waits until the window has shown them.
    void listCards(std::vector<std::shared_ptr<VH::Disk>> disks);
    // Selects the card list's row (-1 clears the selection).
    void selectCard(int row);
    // Processes events until the scripted engine has run everything posted
    // and its reports have been delivered.
    void settle();
    // Runs fn once the next modal dialog is up, handing it the dialog; the
    // caller then triggers what opens it.
    QTimer* answerNextDialog(std::function<void(QWidget*)> fn);
    // Clicks the message box's button with that text (or its standard
    // Cancel for "Cancel"); returns the box's texts for checks.
    struct BoxSeen {
        QString text, informative;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        bool shown = false;
        QTimer* answerer = nullptr;  // delete it when no box is expected to come
    };
    std::shared_ptr<BoxSeen> answerNextBox(const QString& button);
    // Shows folder in a file dialog and answers the names it lists there,
    // by their bytes and sorted, once it lists count of them (or after 10 s);
    // then types name into its name field, as a person picks it, and accepts.
    static std::vector<std::string> listAndChoose(QWidget* dialog, const std::string& folder, int count,
                                                  const std::string& name);

    TempDir dir;
    QByteArray oldConfig;
    std::shared_ptr<ScriptedEngine> engine;
    QEngineCallbacks* bridge = nullptr;
    MediaList* cardList = nullptr;
    MainWindow* window = nullptr;
    Ui::MainWindow* ui = nullptr;
};

}  // namespace lutest
