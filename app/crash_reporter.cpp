/*
 * Finds recent crash reports, asks the user about them and uploads them over HTTPS. The
 * constructor loads the list of reports already dealt with and keeps only those not on it;
 * setupForm must then build the form before accept can do anything. Sending passes from accept to
 * collectReports on a worker thread, back to reportFinished on the dialog's thread, which posts,
 * and ends in replyFinished. A failure makes the form usable again for another try, while closing
 * through reject records the reports in the settings so that they are not offered again.
 */
#include "app/crash_reporter.h"

#define PICOJSON_USE_INT64
#include <picojson.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHttpMultiPart>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QAbstractButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <ctime>
#include <stdexcept>

#include "app/support_log_store.h"
#include "lumiret_version.h"
#include "os/crash_handler.h"
#include "utility/console_log.h"
#include "utility/path.h"

#ifndef LUMIRET_SUPPORT_HOST
#define LUMIRET_SUPPORT_HOST ""
#endif

namespace OV = orvane;

namespace {

const char kStateKey[] = "OVCrashReporter_Reports";
const char kEmailKey[] = "OVCrashReporter_Email";
const char kHostKey[] = "OVCrashReporter_Host";
const char kUploadPath[] = "/resources/supportlogs/api.php";

QString tr_(const char* text, const char* comment = nullptr)
{
    return QCoreApplication::translate("OVCrashReporter", text, comment);
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string ascii_lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string state_json(const std::vector<OVCrashReporter::Report>& reports)
{
    picojson::array list;
    for (const auto& r : reports) {
        picojson::object entry;  // a map: "date" comes before "path"
        entry["date"] = picojson::value(static_cast<int64_t>(r.date));
        entry["path"] = picojson::value(r.path.str());
        list.emplace_back(entry);
    }
    // picojson writes "/" as "\/"; the stored list keeps paths readable.
    // A "\/" in its output is always that escape: a backslash of the text
    // itself comes out doubled and a "/" never comes out bare.
    std::string text = picojson::value(list).serialize();
    // The search goes on behind the slash just uncovered. Text holding a backslash and then a
    // slash serializes as three backslashes and a slash; one is erased and the remaining pair must
    // stay. Starting again from the front would match the second of that pair and spoil the JSON.
    for (size_t at = text.find("\\/"); at != std::string::npos; at = text.find("\\/", at + 1))
        text.erase(at, 1);
    return text;
}

}  // namespace

// Builds the widgets, sets their texts and only then measures, since the fixed size at the end
// depends on the wrapped message. The layouts and widgets end up owned by the dialog, not by this
// struct.
void Ui::OVCrashReporter::setupUi(QDialog* dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("OVCrashReporter"));
    dialog->resize(400, 160);
    dialog->setMinimumSize(QSize(400, 0));
    horizontalLayout_2 = new QHBoxLayout(dialog);
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    msgLabel = new QLabel(dialog);
    msgLabel->setObjectName(QStringLiteral("msgLabel"));
    msgLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    msgLabel->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    msgLabel->setWordWrap(true);
    verticalLayout->addWidget(msgLabel);
    formLayout = new QFormLayout();
    formLayout->setObjectName(QStringLiteral("formLayout"));
    formLayout->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    commentsLineEdit = new QLineEdit(dialog);
    commentsLineEdit->setObjectName(QStringLiteral("commentsLineEdit"));
    formLayout->setWidget(0, QFormLayout::FieldRole, commentsLineEdit);
    commentsLabel = new QLabel(dialog);
    commentsLabel->setObjectName(QStringLiteral("commentsLabel"));
    formLayout->setWidget(0, QFormLayout::LabelRole, commentsLabel);
    emailLabel = new QLabel(dialog);
    emailLabel->setObjectName(QStringLiteral("emailLabel"));
    formLayout->setWidget(1, QFormLayout::LabelRole, emailLabel);
    emailLineEdit = new QLineEdit(dialog);
    emailLineEdit->setObjectName(QStringLiteral("emailLineEdit"));
    formLayout->setWidget(1, QFormLayout::FieldRole, emailLineEdit);
    verticalLayout->addLayout(formLayout);
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    statusLabel = new QLabel(dialog);
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    horizontalLayout->addWidget(statusLabel);
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    horizontalLayout->addWidget(buttonBox);
    verticalLayout->addLayout(horizontalLayout);
    horizontalLayout_2->addLayout(verticalLayout);

    retranslateUi(dialog);
    // The roles matter beyond the button order: showNoSending finds the button to remove by its
    // AcceptRole.
    buttonBox->addButton(tr_("Ignore", "crash report ignore button"), QDialogButtonBox::RejectRole);
    buttonBox->addButton(tr_("Send", "crash report send button"), QDialogButtonBox::AcceptRole);
    // QDialog's accept and reject are virtual, so these connections reach the overrides in
    // OVCrashReporter.
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    dialog->setWindowFlags(dialog->windowFlags() & ~Qt::WindowContextHelpButtonHint);
    dialog->adjustSize();
    dialog->setFixedSize(dialog->size());
}

void Ui::OVCrashReporter::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(tr_("Crash Reporter"));
    // APP is a placeholder that translations must keep in capitals; the case-sensitive match
    // leaves a lower-case "app" inside other words alone.
    msgLabel->setText(tr_("Sorry, APP has recently unexpectedly quit due to a crash. Please describe what it was "
                          "doing before it crashed. If further information is required, please provide an email "
                          "address.")
                          .replace(QStringLiteral("APP"), QCoreApplication::applicationName(), Qt::CaseSensitive));
    commentsLabel->setText(tr_("Comments"));
    emailLabel->setText(tr_("Email"));
    statusLabel->clear();
}

OVCrashReporter::OVCrashReporter()
    // The program's own name; the running file may carry another (a test's).
    : productName_(LUMIRET_APP_NAME)
{
    // Must come before the comparison below, which would otherwise take every report found for a
    // new one.
    restoreHandled();

    std::vector<std::string> dirs;
    std::string crashDir = os::crash_reports_dir();
    if (!crashDir.empty())
        dirs.push_back(crashDir);
    std::vector<Report> found = findReports(dirs, QCoreApplication::applicationName(), time(nullptr));
    for (const auto& r : found) {
        bool known = false;
        // A report is identified by path and date together: a new crash file written under an old
        // name has another date and is offered again.
        for (const auto& h : handled_)
            known = known || (h.path.str() == r.path.str() && h.date == r.date);
        if (!known)
            newReports_.push_back(r);
    }

    connect(&manager_, &QNetworkAccessManager::finished, this, &OVCrashReporter::replyFinished);
    connect(&watcher_, &QFutureWatcher<void>::finished, this, &OVCrashReporter::reportFinished);
}

OVCrashReporter::~OVCrashReporter()
{
    // The collection uses this object; it must be over before we go.
    watcher_.waitForFinished();
}

// Takes over the stored list as a whole or not at all. Entries gather in a local list, so one bad
// entry leaves handled_ as it was, and recent reports are then offered again instead of being
// lost.
void OVCrashReporter::restoreHandled()
{
    QByteArray stored = QSettings().value(kStateKey).toString().toUtf8();
    if (stored.isEmpty())
        return;
    std::string text = stored.toStdString();
    std::string message;
    std::vector<Report> list;
    try {
        picojson::value root;
        // parse returns its error text, which is empty on success; the checks below use the same
        // variable for their own messages.
        message = picojson::parse(root, text);
        if (message.empty() && !root.is<picojson::array>())
            message = "Top level object must be an array.";
        if (message.empty()) {
            for (const auto& v : root.get<picojson::array>()) {
                if (!v.is<picojson::object>()) {
                    message = "File must be an object.";
                    break;
                }
                const auto& obj = v.get<picojson::object>();
                if (!obj.count("path") || !obj.count("date")) {
                    message = "File path or date missing.";
                    break;
                }
                Report r;
                // get throws when the value has another type, for example a date stored as a
                // string; the handler below then drops the whole list.
                r.path = OV::u8string(obj.at("path").get<std::string>());
                r.date = obj.at("date").get<int64_t>();
                list.push_back(std::move(r));
            }
        }
    } catch (const std::exception&) {
        OV::log::print(1, "Can't parse JSON state: %s (unknown error)", text);
        return;
    }
    if (!message.empty()) {
        OV::log::print(1, "Can't parse JSON state: %s (%s)", text, message);
        return;
    }
    handled_ = std::move(list);
}

// Prefers the creation time, which later writes to the file do not change, and falls back to the
// modification time where the file system records no creation time; stx_mask tells which fields
// were really filled in. On failure it returns 0, which findReports treats as far too old.
int64_t OVCrashReporter::reportDate(const std::string& path)
{
    struct statx stx;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) != 0)
        return 0;
    if (stx.stx_mask & STATX_BTIME)
        return stx.stx_btime.tv_sec;
    if (stx.stx_mask & STATX_MTIME)
        return stx.stx_mtime.tv_sec;
    return 0;
}

// A report is a regular file directly in one of the folders, with the extension "crash", at most a
// day old and with the application's name in its file name. Both name checks ignore ASCII case. A
// folder that cannot be opened is skipped, and an empty appName matches every name.
std::vector<OVCrashReporter::Report> OVCrashReporter::findReports(const std::vector<std::string>& dirs,
                                                                  const QString& appName, int64_t now)
{
    std::vector<Report> found;
    std::string needle = ascii_lower(appName.toStdString());
    for (const auto& dir : dirs) {
        DIR* d = opendir(dir.c_str());
        if (!d)
            continue;
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string path = OV::path_join_std(dir, name);
            struct stat st;
            // lstat does not follow links, so a symbolic link is passed over even when it points
            // to a regular file.
            if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            // Only the text after the last dot counts: "a.crash.txt" has the extension "txt" and
            // is skipped.
            size_t dot = name.rfind('.');
            if (dot == std::string::npos || ascii_lower(name.substr(dot + 1)) != "crash")
                continue;
            int64_t date = reportDate(path);
            // A file exactly 86400 seconds old is kept and one of 86401 is dropped. A date in the
            // future gives a negative age and is kept.
            if (now - date > 86400)
                continue;
            if (ascii_lower(name).find(needle) == std::string::npos)
                continue;
            try {
                found.push_back(Report{OV::u8string(path), date});
            } catch (const std::exception&) {
                // A name that is not UTF-8 is no report of ours.
            }
        }
        closedir(d);
    }
    return found;
}

QUrl OVCrashReporter::uploadUrl(const QString& host)
{
    // Only a host name and an optional port are taken from the setting; the
    // scheme and the path are fixed, so the setting cannot turn the upload
    // into plain HTTP or send it elsewhere on the server.
    static const QRegularExpression form(
        QStringLiteral("\\A([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?)(:([0-9]{1,5}))?\\z"));
    // For "host:8443" group 1 is "host" and group 4 is "8443"; groups 2 and 3 are only there for
    // the optional parts. A user name, slash or space makes the match fail, and the invalid URL
    // returned then tells callers that nothing can be sent.
    QRegularExpressionMatch m = form.match(host);
    if (!m.hasMatch())
        return QUrl();
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(m.captured(1), QUrl::StrictMode);
    if (!m.captured(4).isEmpty()) {
        // The pattern admits up to five digits, so "0" and "70000" get this far and are refused
        // here.
        int port = m.captured(4).toInt();
        if (port < 1 || port > 65535)
            return QUrl();
        url.setPort(port);
    }
    url.setPath(QString::fromLatin1(kUploadPath));
    return url.isValid() ? url : QUrl();
}

QUrl OVCrashReporter::configuredUploadUrl()
{
    // The compiled-in host serves only when the setting is absent. A stored value that uploadUrl
    // refuses gives an invalid URL, with no return to the built-in one.
    return uploadUrl(QSettings().value(kHostKey, QStringLiteral(LUMIRET_SUPPORT_HOST)).toString());
}

void OVCrashReporter::setupForm()
{
    // The form is built once, and whether sending is possible is settled at that moment; later
    // calls only refill the email address from the settings.
    if (!form_) {
        form_ = std::make_unique<Ui::OVCrashReporter>();
        form_->setupUi(this);
        if (!configuredUploadUrl().isValid())
            showNoSending();
    }
    form_->emailLineEdit->setText(QSettings().value(kEmailKey).toString());
}

// A build without a support host cannot send: offering "Send" would only
// ever end in an error. The dialog says so instead, and where the reports
// are, so that the user can pass them on by hand.
void OVCrashReporter::showNoSending()
{
    Ui::OVCrashReporter& f = *form_;
    // buttons() returns a list of its own, so taking buttons out of the box does not disturb the
    // loop. removeButton gives the button up without deleting it, hence the delete.
    for (QAbstractButton* b : f.buttonBox->buttons())
        if (f.buttonBox->buttonRole(b) == QDialogButtonBox::AcceptRole) {
            f.buttonBox->removeButton(b);
            delete b;
        }
    // What remains is the reject button. Under its new text it still runs reject, so the reports
    // count as handled and the message does not come back for them.
    for (QAbstractButton* b : f.buttonBox->buttons())
        b->setText(tr_("Close", "crash report close button"));
    for (QWidget* w : {static_cast<QWidget*>(f.commentsLabel), static_cast<QWidget*>(f.commentsLineEdit),
                       static_cast<QWidget*>(f.emailLabel), static_cast<QWidget*>(f.emailLineEdit)})
        w->hide();
    const std::string dir = os::crash_reports_dir();
    const QString where = dir.empty() ? tr_("the folder \"Lumiret/crashes\" of your state folder (~/.local/state)")
                                      : QString::fromStdString(dir);
    // A folder name may contain characters such as "<" or "&"; as plain text they appear
    // literally.
    f.msgLabel->setTextFormat(Qt::PlainText);
    // APP is replaced before the folder is filled in, so a path that happens to contain "APP" is
    // shown unchanged.
    f.msgLabel->setText(tr_("Sorry, APP has recently unexpectedly quit due to a crash. This build of APP sends no "
                            "crash reports; they are kept in this folder:\n%1")
                            .replace(QStringLiteral("APP"), QCoreApplication::applicationName(), Qt::CaseSensitive)
                            .arg(where));
    f.msgLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // setupUi fixed the size for the full form; these limits must be opened first, or adjustSize
    // could not change the height.
    setMinimumSize(QSize(400, 0));
    setMaximumSize(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    // The fields just hidden still count in the layouts' kept sizes.
    f.formLayout->invalidate();
    f.verticalLayout->invalidate();
    layout()->activate();
    adjustSize();
    // The message wraps: as tall as its lines need at the width it has.
    const int height = heightForWidth(width());
    setFixedSize(width(), height > 0 ? height : this->height());
}

// Starts the sending and returns at once. QDialog::accept is not called, so the dialog stays open
// to show the progress, and the disabled buttons keep a second collection from starting meanwhile.
void OVCrashReporter::accept()
{
    if (!form_)
        return;
    // Saved before anything is sent, so the address is remembered even if the upload fails.
    QSettings().setValue(kEmailKey, form_->emailLineEdit->text());
    form_->statusLabel->setText(tr_("Collecting...", "crash report collecting status"));
    form_->buttonBox->setEnabled(false);
    form_->commentsLineEdit->setEnabled(false);
    form_->emailLineEdit->setEnabled(false);
    // The worker thread must not touch widgets, so the texts are copied into members before it
    // starts.
    comment_ = OV::u8string(form_->commentsLineEdit->text().toStdString());
    email_ = OV::u8string(form_->emailLineEdit->text().toStdString());
    for (const auto& r : newReports_)
        collection_.insert(r.path);
    watcher_.setFuture(QtConcurrent::run(this, &OVCrashReporter::collectReports));
}

// Runs on a pool thread. It packs the reports and an Info.xml into a store, reads the finished
// file into memory and leaves the request body in body_ for reportFinished. It uses only members
// that accept filled beforehand and must not touch the form.
void OVCrashReporter::collectReports()
{
    std::unique_ptr<OV::SupportLogStore> store = OV::SupportLogStore::create(productName_.str(), collection_.empty());
    for (const auto& path : collection_)
        store->addFile(path, OV::u8string());

    tinyxml2::XMLPrinter printer(nullptr, false);
    printer.PushHeader(false, true);
    printer.OpenElement("info");
    // PushText escapes markup characters, so a comment such as "a < b" cannot break the XML.
    auto element = [&](const char* name, const std::string& text) {
        printer.OpenElement(name);
        printer.PushText(text.c_str());
        printer.CloseElement();
    };
    element("isCrashReport", collection_.empty() ? "false" : "true");
    if (!comment_.empty())
        element("comment", comment_.str());
    if (!email_.empty())
        element("email", email_.str());
    element("date", std::to_string(static_cast<long long>(store->creationTime())));
    element("product", productName_.str());
    element("version", LUMIRET_VERSION);
    element("build", LUMIRET_BUILD);
    element("buildID", "notarepo");
    printer.CloseElement();
    // CStrSize counts the terminating zero, which does not belong in the file.
    store->addData(printer.CStr(), printer.CStrSize() - 1, OV::u8string("Info.xml"));

    // Called on the worker thread, while the store is still open for additions.
    if (collectHook)
        collectHook(*store);

    // The path has to be copied out while the store exists; its file is opened only after the
    // store is released.
    QString path = QString::fromStdString(store->path().str());
    store.reset();

    auto body = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
    QHttpPart part;
    // Only the bare file name goes into the header, not the local folder.
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"file\"; filename=\"%1\"").arg(QFileInfo(path).fileName()));
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        part.setBody(file.readAll());
    file.close();
    // The part holds the bytes themselves, so the file can go before the upload begins.
    QFile::remove(path);
    body->append(part);
    // Made here, used by the network manager on the dialog's thread.
    body->moveToThread(thread());
    body_ = std::move(body);
}

// Reached through the watcher on the dialog's thread once the collection has ended, so body_ is
// complete and widgets may be used again.
void OVCrashReporter::reportFinished()
{
    form_->statusLabel->setText(tr_("Sending...", "crash report sending status"));
    QUrl url = configuredUploadUrl();
    if (!url.isValid() || !body_) {
        sendFailed();
        return;
    }
    QNetworkRequest request(url);
    // A redirect is not followed: its 3xx status falls outside the range replyFinished accepts,
    // and the sending counts as failed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // post does not take ownership of the body and reads from it during the transfer, so body_
    // must live until replyFinished.
    manager_.post(request, body_.get());
}

void OVCrashReporter::replyFinished(QNetworkReply* reply)
{
    // The reply is still emitting its signal here, so it may only be deleted later, from the event
    // loop.
    reply->deleteLater();
    body_.reset();
    QByteArray bytes = reply->readAll();
    // The text stops at the first zero byte, if there is one. The comparison below is exact, so
    // "true" followed by a line break does not count as success.
    QString text = QString::fromLatin1(bytes.constData(), static_cast<int>(qstrnlen(bytes.constData(), bytes.size())));
    // Without an HTTP answer the attribute is empty and converts to 0, which fails the range
    // check.
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The word alone is not enough: a failed request's error page may hold it.
    if (text == QLatin1String("true") && reply->error() == QNetworkReply::NoError && status >= 200 && status < 300) {
        form_->statusLabel->setText(tr_("Thank you!", "crash report success status"));
        // Leaves the thanks readable for 1.5 seconds. Closing goes through reject because that is
        // where the reports are recorded; with this as context, the timer does nothing once the
        // dialog is gone.
        QTimer::singleShot(1500, this, [this] { reject(); });
        return;
    }
    sendFailed();
}

void OVCrashReporter::sendFailed()
{
    // reportFinished can arrive here with a body that was never posted. The typed texts stay in
    // their fields and nothing is marked as handled, so pressing Send again repeats the whole
    // collection.
    body_.reset();
    form_->buttonBox->setEnabled(true);
    form_->commentsLineEdit->setEnabled(true);
    form_->emailLineEdit->setEnabled(true);
    form_->statusLabel->clear();
    QMessageBox box(this);
    box.setIcon(QMessageBox::Warning);
    box.setText(tr_("An error occurred while sending.", "crash report error"));
    box.setInformativeText(tr_("Please try again.", "crash report error"));
    box.exec();
}

// The way out for ignoring, for closing the window and for a successful upload alike: in each case
// the reports shown are added to the handled list.
void OVCrashReporter::reject()
{
    for (const auto& r : newReports_) {
        bool known = false;
        for (const auto& h : handled_)
            known = known || (h.path.str() == r.path.str() && h.date == r.date);
        // Closing during the thank-you pause runs this twice; record once.
        if (!known)
            handled_.push_back(r);
    }
    // Stored as one JSON string, the form restoreHandled reads at the next start.
    QSettings().setValue(kStateKey, QString::fromStdString(state_json(handled_)));
    QDialog::reject();
}
