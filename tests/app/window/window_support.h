#pragma once
// Helpers of the window's end-to-end test: the sample card and its original
// pictures, digests, the command-line driver's count of found images (the
// oracle the window's counts are held against), screenshots and the answers
// to the window's file dialogs.

#include <QByteArray>
#include <QMessageBox>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <map>
#include <string>
#include <vector>

class AppController;
class QWidget;

namespace window_test {

// The application object that main made; the test calls its run.
extern AppController* application;

// SHA-256 of a file's bytes; empty when it cannot be read.
QByteArray sha256OfFile(const QString& path);

// Every regular file below folder, at any depth.
QStringList filesBelow(const QString& folder);

// Answers every message box that turns up while it lives, keeping its text:
// the flow expects none, and an unanswered box would stop it for good. A box
// the flow asks for goes to expected first: when it answers true, the box is
// the flow's (expected closes it) and its text is not kept.
class BoxWatch : public QObject {
    Q_OBJECT
public:
    BoxWatch();

    QStringList texts;
    // The details of the boxes that have them, in order.
    QStringList details;
    std::function<bool(QMessageBox*)> expected;

private:
    QTimer timer_;
};

// The licence agreed to and thumbnails switched off, as a returning user
// has them.
void prepareSettings();

// Adds path through File > Add Card File to Scan..., selects its row and
// presses Scan; false (with a failure) when a step never happens.
bool scanCard(AppController* app, const QString& path);

// Waits for the window, scans path and waits for its results (state 3);
// false (with a failure) when a step never happens.
bool showResultsOf(AppController* app, const QString& path);

// Makes the sample card with scripts/make-sample-card, keeping the nine
// original pictures in originals; the error text, empty on success.
std::string makeSampleCard(const QString& sourceDir, const QString& image, const QString& originals);

// How many files the thorough scan finds whose lower-cased suffix is one of
// the engine's file-name patterns (sorted, as the engine gives them): the
// lines of "lumiret-scan --kind thorough --list image". -1 on failure, with
// the reason in error.
int countFoundImages(const QString& scanTool, const QString& image, const std::vector<std::string>& patterns,
                     std::string& error);

// Writes the widget's own rendering as a PNG and reads it back: it must load,
// have the widget's size and not be one flat colour. The error text, empty
// when the picture is sound.
std::string saveScreenshot(QWidget* widget, const QString& path);

// Answers the next modal file dialog of the application: selects path and
// accepts it.
class DialogAnswer : public QObject {
    Q_OBJECT
public:
    explicit DialogAnswer(const QString& path);

    bool answered = false;

private:
    void poll();

    QString path_;
    QTimer timer_;
};

}  // namespace window_test
