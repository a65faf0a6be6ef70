#pragma once
// OVCrashReporter: the dialog that offers, once per crash, to send the
// application's recent crash reports with the engine's logs to the support
// service. Built at start-up; its owner shows it only when new reports were
// found. Nothing leaves the machine unless the user presses "Send"; either
// way the offered reports are remembered as handled and never offered again.

#include <QDialog>
#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "utility/u8string.h"

class QBoxLayout;
class QDialogButtonBox;
class QFormLayout;
class QHBoxLayout;
class QHttpMultiPart;
class QLabel;
class QLineEdit;
class QNetworkReply;
class QVBoxLayout;

namespace orvane {
class SupportLogStore;
}

namespace Ui {
// The reporter's form; the dialog owns the widgets.
struct OVCrashReporter {
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* msgLabel = nullptr;
    QFormLayout* formLayout = nullptr;
    QLineEdit* commentsLineEdit = nullptr;
    QLabel* commentsLabel = nullptr;
    QLabel* emailLabel = nullptr;
    QLineEdit* emailLineEdit = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QLabel* statusLabel = nullptr;
    QDialogButtonBox* buttonBox = nullptr;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};
}  // namespace Ui

class OVCrashReporter : public QDialog {
    Q_OBJECT

public:
    // A crash report: its full path and its date (seconds since 1970).
    struct Report {
        orvane::u8string path;
        int64_t date = 0;
    };

    // Restores the handled reports from the settings and looks for new ones
    // in the user's crash folder.
    OVCrashReporter();
    ~OVCrashReporter() override;

    // Called on the collecting thread with the archive after the reports and
    // the information file are in it; may be empty.
    std::function<void(orvane::SupportLogStore&)> collectHook;

    const std::vector<Report>& newReports() const { return newReports_; }

    // Builds the form and shows the e-mail address entered last time.
    void setupForm();
    Ui::OVCrashReporter* form() const { return form_.get(); }

    // A report's date: its birth time where the file system keeps one, else
    // its modification time; 0 when it cannot be read.
    static int64_t reportDate(const std::string& path);
    // The crash reports in dirs (in that order, entries in directory order)
    // whose extension is "crash" and whose name holds appName, both in any
    // letter case, dated at most 86400 s before now.
    static std::vector<Report> findReports(const std::vector<std::string>& dirs, const QString& appName, int64_t now);
    // The upload address for a support host "name" or "name:port"; an
    // invalid QUrl for anything else (a scheme, a path, user info, blanks).
    static QUrl uploadUrl(const QString& host);
    // The upload address of the support host the settings or the build
    // name; invalid when there is none, and then nothing can be sent.
    static QUrl configuredUploadUrl();

private slots:
    void accept() override;
    void reject() override;
    void replyFinished(QNetworkReply* reply);
    void reportFinished();

private:
    struct PathLess {
        bool operator()(const orvane::u8string& a, const orvane::u8string& b) const { return a.str() < b.str(); }
    };

    void restoreHandled();
    void collectReports();
    void sendFailed();
    void showNoSending();

    std::unique_ptr<Ui::OVCrashReporter> form_;
    orvane::u8string email_;
    orvane::u8string comment_;
    std::set<orvane::u8string, PathLess> collection_;
    orvane::u8string productName_;
    // Written only by the collecting thread, read after it has ended.
    std::unique_ptr<QHttpMultiPart> body_;
    QNetworkAccessManager manager_;
    QFutureWatcher<void> watcher_;
    std::vector<Report> handled_;
    std::vector<Report> newReports_;
};
