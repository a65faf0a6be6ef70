/*
 * Tests the crash reporter from finding report files to uploading them. A test points the state
 * and runtime folders at temporary ones, writes reports there, then drives a reporter through its
 * form's buttons and reads the outcome from the form and the settings. The list of handled reports
 * in the settings is what one reporter leaves for the next, so it decides what counts as new.
 * Uploads go to a local server with a certificate made for the run, and the archive is taken out
 * of the request and unpacked again. The last test lets a copy of this program crash and looks for
 * its report.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/crash_reporter.h"
#include "app/support_log_store.h"
#include "app_test_support.h"
#include "os/crash_handler.h"
#include "test_http_server.h"

extern char** environ;

namespace {

// The support host, with a port if need be and without a scheme or path.
const QString kHostKey = QStringLiteral("OVCrashReporter_Host");
// A JSON array with the path and date of each report already handled.
const QString kStateKey = QStringLiteral("OVCrashReporter_Reports");

// Paths of the PEM files, not their contents.
struct CertPair {
    QString cert, key;
};

// Makes a self-signed certificate for localhost with an unencrypted key, valid for two days. The
// name is also given as a subject alternative name, which is where TLS clients look for it.
// Certificates made here share that name, so whether one is accepted rests on trust alone. A
// failed openssl run is reported, but the paths are returned all the same.
CertPair make_cert(const std::string& dir, const std::string& name)
{
    std::string cert = dir + "/" + name + ".pem", key = dir + "/" + name + "-key.pem";
    std::string out;
    int rc = lutest::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                          "subjectAltName=DNS:localhost"},
                         &out);
    EXPECT_EQ(rc, 0) << out;
    return {QString::fromStdString(cert), QString::fromStdString(key)};
}

// Answers every message box that comes up, keeping its texts.
class BoxAnswerer {
public:
    // The timer also fires inside a message box's own event loop, so a box is answered while the
    // code that opened it waits. The timer is a member, so the polling ends with the object.
    BoxAnswerer()
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts.append(box->text() + " / " + box->informativeText());
                // Ends the box without pressing any of its buttons.
                box->done(0);
            }
        });
        timer_.start(10);
    }
    QStringList texts;

private:
    QTimer timer_;
};

// Finds a button by its whole label; null when the form has none, which tests use to show that
// "Send" is not offered.
QAbstractButton* button(OVCrashReporter& r, const QString& text)
{
    for (QAbstractButton* b : r.form()->buttonBox->buttons())
        if (b->text() == text)
            return b;
    return nullptr;
}

// The disposition and the archive are those of the last part; the count tells whether there was
// just one.
struct Upload {
    int parts = 0;
    QByteArray disposition;
    QByteArray zip;
};

// Takes a multipart body apart. It returns zero parts when the header names no boundary, and stops
// at the closing delimiter or at a part that is cut short.
Upload parse_upload(const TestHttpServer::Request& request)
{
    Upload up;
    QByteArray boundary;
    for (const QByteArray& line : request.head.split('\n'))
        if (line.toLower().startsWith("content-type:")) {
            // The header name is compared in lower case, but the boundary is cut from the line as
            // sent, because boundaries are case-sensitive. The 9 is the length of "boundary=".
            int at = line.indexOf("boundary=");
            boundary = line.mid(at + 9).trimmed();
            // The boundary may come in quotes, which are not part of it in the body.
            if (boundary.startsWith('"'))
                boundary = boundary.mid(1, boundary.size() - 2);
        }
    if (boundary.isEmpty())
        return up;
    QByteArray delimiter = "--" + boundary;
    int from = 0;
    for (;;) {
        int start = request.body.indexOf(delimiter, from);
        if (start < 0)
            break;
        start += delimiter.size();
        // Two more hyphens after the delimiter mark the end of the body.
        if (request.body.mid(start, 2) == "--")
            break;
        // The line break before a delimiter belongs to the delimiter, not to the data. Searching
        // for both together keeps two stray bytes off the end of the archive.
        int next = request.body.indexOf("\r\n" + delimiter, start);
        if (next < 0)
            break;
        // Skips the line break after the delimiter. With start at 40 and next at 100 the part is
        // the 58 bytes from 42 to 99.
        QByteArray part = request.body.mid(start + 2, next - start - 2);
        int headEnd = part.indexOf("\r\n\r\n");
        ++up.parts;
        for (const QByteArray& line : part.left(headEnd).split('\n'))
            if (line.toLower().startsWith("content-disposition:"))
                up.disposition = line.mid(20).trimmed();
        up.zip = part.mid(headEnd + 4);
        // Two bytes past next is where the delimiter itself begins, so the following search finds
        // it at once.
        from = next + 2;
    }
    return up;
}

class CrashReporterTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Static, so that the certificate files outlive this function and are there for the whole
        // suite, whose tests share the two pairs.
        static lutest::TempDir dir;
        trusted = make_cert(dir.path(), "trusted");
        untrusted = make_cert(dir.path(), "untrusted");
        // The trusted certificate joins the process-wide defaults, so the reporter's normal
        // verification accepts it without a setting of its own. The other certificate is
        // deliberately left out.
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.addCaCertificates(QSslCertificate::fromPath(trusted.cert));
        QSslConfiguration::setDefaultConfiguration(conf);
    }

    void SetUp() override { QSettings().clear(); }
    void TearDown() override { QSettings().clear(); }

    std::string addReport(const std::string& name, const std::string& text = "report")
    {
        std::string dir = os::crash_reports_dir();
        EXPECT_FALSE(dir.empty());
        lutest::write_file(dir + "/" + name, text);
        return dir + "/" + name;
    }

    // Presses "Send" and waits until the dialog has closed or an error box
    // was answered; returns every status text seen on the way.
    QStringList send(OVCrashReporter& r, BoxAnswerer& boxes)
    {
        // The answerer may hold texts from an earlier try, so only a box beyond this count ends
        // the wait.
        int before = boxes.texts.size();
        QStringList seen;
        button(r, "Send")->click();
        // Read straight after the click, before any event is processed, as the first status may be
        // gone by the first poll.
        seen << r.form()->statusLabel->text();
        bool done = QTest::qWaitFor(
            [&] {
                // Changes alone are kept. A status that comes and goes between two polls is not
                // seen here.
                QString s = r.form()->statusLabel->text();
                if (seen.last() != s)
                    seen << s;
                return !r.isVisible() || boxes.texts.size() > before;
            },
            30000);
        EXPECT_TRUE(done);
        return seen;
    }

    static CertPair trusted, untrusted;
    // Declared before the two environment guards: members are built in this order, so the paths
    // exist when the guards need them, and the variables are restored before the folder objects
    // are destroyed.
    lutest::TempDir state, runtime;
    apptest::ScopedEnv stateEnv{"XDG_STATE_HOME", state.path()};
    apptest::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", runtime.path()};
};

CertPair CrashReporterTest::trusted, CrashReporterTest::untrusted;

// File names alone, sorted because a folder is listed in no particular order. The sort is by
// bytes, so "LUMIRET" comes before "Lumiret".
std::vector<std::string> names_of(const std::vector<OVCrashReporter::Report>& reports)
{
    std::vector<std::string> names;
    for (const auto& r : reports)
        names.push_back(r.path.str().substr(r.path.str().rfind('/') + 1));
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST_F(CrashReporterTest, FinderTakesRecentCrashFilesNamingTheApplication)
{
    lutest::TempDir dir;
    // The first three match: the application's name may stand anywhere and, like the extension, in
    // any case. The others end in ".txt", lack the " 2", name another program or have no
    // extension.
    for (const char* name : {"Lumiret 2_a.crash", "X_lumiret 2_b.CRASH", "LUMIRET 2_c.Crash", "Lumiret 2_d.crash.txt",
                             "Lumiret_e.crash", "Other_f.crash", "Lumiret 2_g"})
        lutest::write_file(dir / name, "x");
    // A folder is left out even when its name fits.
    mkdir((dir / "Lumiret 2_dir.crash").c_str(), 0700);
    int64_t date = OVCrashReporter::reportDate(dir / "Lumiret 2_a.crash");
    ASSERT_GT(date, 0);
    const QString app = QStringLiteral("Lumiret 2");

    std::vector<std::string> want = {"LUMIRET 2_c.Crash", "Lumiret 2_a.crash", "X_lumiret 2_b.CRASH"};
    // A day, 86400 s, is still recent. The files are written one after another, so the others may
    // be dated slightly later than the first; that makes them younger, and they stay within the
    // limit.
    EXPECT_EQ(names_of(OVCrashReporter::findReports({dir.path()}, app, date + 86400)), want);
    EXPECT_EQ(names_of(OVCrashReporter::findReports({dir.path()}, app, date)), want);
    EXPECT_EQ(names_of(OVCrashReporter::findReports({dir.path()}, app, date - 100)), want);  // dated ahead
    // The 5 s allow for files dated a little after the first one, so that each of them is past the
    // limit.
    EXPECT_TRUE(OVCrashReporter::findReports({dir.path()}, app, date + 86401 + 5).empty());
    // Each file is dated on its own: offered exactly 86400 s later, not 86401.
    auto offered = [&](const OVCrashReporter::Report& r, int64_t now) {
        for (const auto& f : OVCrashReporter::findReports({dir.path()}, app, now))
            if (f.path.str() == r.path.str())
                return true;
        return false;
    };
    // Here each file is measured against its own date, which makes the limit exact whatever second
    // it was written in.
    for (const auto& r : OVCrashReporter::findReports({dir.path()}, app, date)) {
        EXPECT_TRUE(offered(r, r.date + 86400)) << r.path.str();
        EXPECT_FALSE(offered(r, r.date + 86401)) << r.path.str();
    }
    // A missing folder yields no reports and is not an error.
    EXPECT_TRUE(OVCrashReporter::findReports({dir / "none"}, app, date).empty());
}

TEST_F(CrashReporterTest, HandledReportsAreOfferedOnlyWithANewDate)
{
    std::string path = addReport("Lumiret 2_2026-01-01-000000_1.crash");
    int64_t date = OVCrashReporter::reportDate(path);
    auto state = [&](int64_t d) {
        return QStringLiteral("[{\"date\":%1,\"path\":\"%2\"}]").arg(d).arg(QString::fromStdString(path));
    };
    // The path and the date both have to match for a report to count as handled. With a stored
    // date one second older the same path is new again, as when a later crash wrote the file anew.
    QSettings().setValue(kStateKey, state(date));
    EXPECT_TRUE(OVCrashReporter().newReports().empty());
    QSettings().setValue(kStateKey, state(date - 1));
    OVCrashReporter r;
    ASSERT_EQ(r.newReports().size(), 1u);
    EXPECT_EQ(r.newReports()[0].path.str(), path);
    EXPECT_EQ(r.newReports()[0].date, date);
}

TEST_F(CrashReporterTest, IgnoreOrCloseMarksTheReportsHandled)
{
    // A backslash and a quote in the name must survive the round trip.
    std::string path = addReport("Lumiret 2_x\\\"y.crash");
    int64_t date = OVCrashReporter::reportDate(path);
    // Backslashes are doubled first; the other way round, those put before the quotes would be
    // doubled as well. The name's x\"y becomes x\\\"y in the JSON text.
    QString escaped = QString::fromStdString(path).replace("\\", "\\\\").replace("\"", "\\\"");
    const QString want = QStringLiteral("[{\"date\":%1,\"path\":\"%2\"}]").arg(date).arg(escaped);
    for (bool byClose : {false, true}) {
        // Forgets what the first round stored, so that the second way of closing also begins with
        // a new report.
        QSettings().remove(kStateKey);
        // With no host the form has just a "Close" button and there would be no "Ignore" to press.
        QSettings().setValue(kHostKey, QStringLiteral("support.example"));
        OVCrashReporter r;
        ASSERT_EQ(r.newReports().size(), 1u);
        r.setupForm();
        r.show();
        if (byClose)
            r.close();
        else
            button(r, "Ignore")->click();
        EXPECT_FALSE(r.isVisible());
        EXPECT_EQ(QSettings().value(kStateKey).toString(), want) << byClose;
        EXPECT_TRUE(OVCrashReporter().newReports().empty());
    }
}

// Without a support host nothing can be sent: no "Send", no fields to fill,
// the reports' folder named; closing still marks the reports handled.
TEST_F(CrashReporterTest, WithoutAHostOffersNoSendAndNamesTheFolder)
{
    addReport("Lumiret 2_x.crash");
    // No setting at all, a full address, which is refused, and a host with a port, which is taken.
    for (const QString& host : {QString(), QStringLiteral("https://support.example/"), QStringLiteral("localhost:1")}) {
        SCOPED_TRACE(host.toStdString());
        QSettings().clear();
        if (!host.isNull())
            QSettings().setValue(kHostKey, host);
        // The form is held to the same rule as the upload address: whatever that refuses must not
        // be offered for sending.
        const bool sends = OVCrashReporter::uploadUrl(host).isValid();
        OVCrashReporter r;
        ASSERT_EQ(r.newReports().size(), 1u);
        r.setupForm();
        r.show();
        QStringList texts;
        for (QAbstractButton* b : r.form()->buttonBox->buttons())
            texts << b->text();
        EXPECT_EQ(texts.contains("Send"), sends) << texts.join(",").toStdString();
        EXPECT_EQ(r.form()->emailLineEdit->isVisible(), sends);
        EXPECT_EQ(r.form()->commentsLineEdit->isVisible(), sends);
        const QString message = r.form()->msgLabel->text();
        EXPECT_EQ(message.contains(QString::fromStdString(os::crash_reports_dir())), !sends) << message.toStdString();
        EXPECT_EQ(message.contains("sends no crash reports"), !sends);
        if (!sends) {
            ASSERT_EQ(texts, QStringList{"Close"});
            // Every line of the message is within the dialog.
            EXPECT_GE(r.form()->msgLabel->height(), r.form()->msgLabel->heightForWidth(r.form()->msgLabel->width()));
            r.form()->buttonBox->buttons().first()->click();
            EXPECT_FALSE(r.isVisible());
            EXPECT_TRUE(OVCrashReporter().newReports().empty());
        }
    }
}

TEST_F(CrashReporterTest, BadStateIsIgnoredWholeAndLogged)
{
    addReport("Lumiret 2_x.crash");
    // Each bad state with the exact line expected in the log: a top level that is no array, an
    // element that is no object, a missing date, a date of the wrong type, and text that breaks
    // off.
    struct Case {
        QString stored;
        std::string log;
    } cases[] = {
        {"{\"a\":1}", "Can't parse JSON state: {\"a\":1} (Top level object must be an array.)"},
        {"[{\"date\":1,\"path\":\"p\"},5]", "Can't parse JSON state: [{\"date\":1,\"path\":\"p\"},5] (File must be an object.)"},
        {"[{\"path\":\"p\"}]", "Can't parse JSON state: [{\"path\":\"p\"}] (File path or date missing.)"},
        {"[{\"date\":\"1\",\"path\":\"p\"}]", "Can't parse JSON state: [{\"date\":\"1\",\"path\":\"p\"}] (unknown error)"},
        {"[{\"date\":1,", "Can't parse JSON state: [{\"date\":1, (syntax error at line 1 near: )"},
    };
    for (const auto& c : cases) {
        QSettings().setValue(kStateKey, c.stored);
        // Recording surrounds just the construction, which is when the state is read, so no other
        // line can get into the comparison.
        auto log = apptest::LogRecorder::install();
        OVCrashReporter r;
        apptest::LogRecorder::uninstall();
        EXPECT_EQ(log->lines, std::vector<std::string>{c.log});
        // A state that cannot be read counts as empty, so the report is offered rather than lost.
        EXPECT_EQ(r.newReports().size(), 1u) << c.log;
    }
    // One bad element discards the good ones before it.
    std::string path = addReport("Lumiret 2_y.crash");
    QSettings().setValue(kStateKey, QStringLiteral("[{\"date\":%1,\"path\":\"%2\"},{\"path\":\"q\"}]")
                                        .arg(OVCrashReporter::reportDate(path))
                                        .arg(QString::fromStdString(path)));
    auto log = apptest::LogRecorder::install();
    // Had the good first element been kept, the second report would count as handled and one would
    // be left; two show that the whole list was dropped.
    EXPECT_EQ(OVCrashReporter().newReports().size(), 2u);
    apptest::LogRecorder::uninstall();
}

TEST_F(CrashReporterTest, SendUploadsOneArchiveOverHttpsAndCloses)
{
    TestHttpServer server(trusted.cert, trusted.key);
    QSettings().setValue(kHostKey, QStringLiteral("localhost:%1").arg(server.serverPort()));
    std::string path = addReport("Lumiret 2_2026-01-01-000000_7.crash", "the crash report");
    OVCrashReporter r;
    ASSERT_EQ(r.newReports().size(), 1u);
    // Adds one known entry of three bytes. The count of three entries further down shows that
    // nothing else joins the report and the information file.
    r.collectHook = [](orvane::SupportLogStore& store) { store.addData("log", 3, orvane::u8string("ScanEngineLog.txt")); };
    QString statusAtRequest;
    // Taken at the moment the request arrives, because the polling in send() could miss a status
    // this short.
    server.onRequest = [&] { statusAtRequest = r.form()->statusLabel->text(); };
    r.setupForm();
    r.show();
    r.form()->commentsLineEdit->setText("c");
    r.form()->emailLineEdit->setText("e");
    BoxAnswerer boxes;
    QStringList seen = send(r, boxes);

    EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join("; ").toStdString();
    EXPECT_FALSE(r.isVisible());
    EXPECT_EQ(seen.first(), "Collecting...");
    EXPECT_EQ(statusAtRequest, "Sending...");
    EXPECT_TRUE(seen.contains("Thank you!")) << seen.join(", ").toStdString();
    EXPECT_EQ(QSettings().value("OVCrashReporter_Email").toString(), "e");

    ASSERT_EQ(server.requests.size(), 1);
    EXPECT_TRUE(server.requests[0].head.startsWith("POST /resources/supportlogs/api.php HTTP/1.1\r\n"));
    Upload up = parse_upload(server.requests[0]);
    EXPECT_EQ(up.parts, 1);
    // The digits in the file name are captured, as the information file has to carry the same
    // number as its date.
    QRegularExpression disposition("^form-data; name=\"file\"; filename=\"Lumiret-CrashReport-([0-9]+)\\.zip\"$");
    QRegularExpressionMatch m = disposition.match(QString::fromLatin1(up.disposition));
    ASSERT_TRUE(m.hasMatch()) << up.disposition.toStdString();
    std::string t = m.captured(1).toStdString();

    lutest::TempDir out;
    lutest::write_file(out / "up.zip", up.zip.toStdString());
    auto entries = apptest::zip_entries(out / "up.zip");
    ASSERT_EQ(entries.size(), 3u);
    // The order is checked too: the report first, then the information file, then the collected
    // log.
    EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"Lumiret 2_2026-01-01-000000_7.crash", "the crash report"}));
    EXPECT_EQ(entries[1].first, "Info.xml");
    EXPECT_EQ(entries[1].second, "<?xml version=\"1.0\"?>\n"
                                 "<info>\n"
                                 "    <isCrashReport>true</isCrashReport>\n"
                                 "    <comment>c</comment>\n"
                                 "    <email>e</email>\n"
                                 "    <date>" + t + "</date>\n"
                                 "    <product>Lumiret</product>\n"
                                 "    <version>2.0.5</version>\n"
                                 "    <build>2170.12.21</build>\n"
                                 "    <buildID>notarepo</buildID>\n"
                                 "</info>\n");
    EXPECT_EQ(entries[2], (std::pair<std::string, std::string>{"ScanEngineLog.txt", "log"}));

    // The archive is gone, the report handled.
    DIR* d = opendir(runtime.path().c_str());
    ASSERT_NE(d, nullptr);
    int zips = 0;
    while (dirent* e = readdir(d))
        zips += std::string(e->d_name).find(".zip") != std::string::npos;
    closedir(d);
    EXPECT_EQ(zips, 0);
    EXPECT_TRUE(OVCrashReporter().newReports().empty());
}

TEST_F(CrashReporterTest, FailedSendShowsTheErrorAndAllowsAnotherTry)
{
    // The answer has to be exactly "true" with status 200. A line end, capitals, an error status
    // with the right text, or no answer at all each count as a failure.
    struct Case {
        const char* what;
        QByteArray reply;
        bool drop;
    } cases[] = {
        {"line end", TestHttpServer::response(200, "true\n"), false},
        {"capitals", TestHttpServer::response(200, "TRUE"), false},
        {"server error", TestHttpServer::response(500, "true"), false},
        {"dropped", QByteArray(), true},
    };
    addReport("Lumiret 2_x.crash");
    for (const auto& c : cases) {
        TestHttpServer server(trusted.cert, trusted.key);
        server.reply = c.reply;
        server.drop = c.drop;
        QSettings().setValue(kHostKey, QStringLiteral("localhost:%1").arg(server.serverPort()));
        // The report is new in each round, because the handled state is removed at the end of the
        // one before.
        OVCrashReporter r;
        r.setupForm();
        r.show();
        r.form()->commentsLineEdit->setText("c");
        r.form()->emailLineEdit->setText("e");
        BoxAnswerer boxes;
        send(r, boxes);
        EXPECT_EQ(boxes.texts, QStringList{"An error occurred while sending. / Please try again."}) << c.what;
        EXPECT_TRUE(r.isVisible()) << c.what;
        // After a failure the buttons and both fields work again and the status is blank, so the
        // user can try again in the same dialog.
        EXPECT_TRUE(r.form()->buttonBox->isEnabled() && r.form()->commentsLineEdit->isEnabled() &&
                    r.form()->emailLineEdit->isEnabled())
            << c.what;
        EXPECT_EQ(r.form()->statusLabel->text(), "") << c.what;
        EXPECT_GE(server.requests.size(), 1) << c.what;

        // A second try makes a new archive; without comment and e-mail the
        // information file leaves both out.
        server.reply = TestHttpServer::response(200, "true");
        server.drop = false;
        // Counted anew, since the failed try may have made more than one request.
        int before = server.requests.size();
        r.form()->commentsLineEdit->clear();
        r.form()->emailLineEdit->clear();
        send(r, boxes);
        // Still the one box from the first try, so the second raised none.
        EXPECT_EQ(boxes.texts.size(), 1) << c.what;
        EXPECT_FALSE(r.isVisible()) << c.what;
        ASSERT_EQ(server.requests.size(), before + 1) << c.what;
        Upload up = parse_upload(server.requests.last());
        lutest::TempDir out;
        lutest::write_file(out / "up.zip", up.zip.toStdString());
        auto entries = apptest::zip_entries(out / "up.zip");
        ASSERT_EQ(entries.size(), 2u) << c.what;
        EXPECT_EQ(entries[1].second.find("<comment>"), std::string::npos);
        EXPECT_EQ(entries[1].second.find("<email>"), std::string::npos);
        EXPECT_NE(entries[1].second.find("<isCrashReport>true</isCrashReport>"), std::string::npos);
        // The successful send marked the report as handled; the next case needs it new.
        QSettings().remove(kStateKey);
    }
}

TEST_F(CrashReporterTest, SendsOnlyOverVerifiedHttpsToAHostName)
{
    addReport("Lumiret 2_x.crash");
    // A server with the trusted certificate, one given no certificate, which speaks plain HTTP,
    // and one whose certificate has the right name but no trust.
    TestHttpServer good(trusted.cert, trusted.key), plain({}, {}), stranger(untrusted.cert, untrusted.key);
    struct Case {
        QString host;
        TestHttpServer* server;
    } cases[] = {
        {"", &good},
        {QStringLiteral("http://localhost:%1").arg(good.serverPort()), &good},
        {QStringLiteral("localhost:%1/x").arg(good.serverPort()), &good},
        {QStringLiteral("user@localhost:%1").arg(good.serverPort()), &good},
        {QStringLiteral("localhost:%1").arg(plain.serverPort()), &plain},
        {QStringLiteral("localhost:%1").arg(stranger.serverPort()), &stranger},
    };
    for (const auto& c : cases) {
        QSettings().setValue(kHostKey, c.host);
        OVCrashReporter r;
        r.setupForm();
        r.show();
        if (OVCrashReporter::uploadUrl(c.host).isValid()) {
            BoxAnswerer boxes;
            send(r, boxes);
            EXPECT_EQ(boxes.texts.size(), 1) << c.host.toStdString();
        } else {
            // A host the reporter does not take is no host: nothing to press.
            EXPECT_EQ(button(r, "Send"), nullptr) << c.host.toStdString();
        }
        EXPECT_TRUE(r.isVisible());
        // Neither a complete request nor a piece of the form may have arrived; the raw bytes are
        // searched as well, since a request cut short would not be listed.
        EXPECT_TRUE(c.server->requests.isEmpty()) << c.host.toStdString();
        EXPECT_FALSE(c.server->received.contains("form-data")) << c.host.toStdString();
        r.close();
    }
    // A refused host does not lead to a single byte being sent, although four of the cases name or
    // imply this server.
    EXPECT_TRUE(good.received.isEmpty());
    EXPECT_FALSE(plain.received.isEmpty());  // the TLS hello reached it, nothing more
}

TEST_F(CrashReporterTest, UploadAddressTakesOnlyAHostAndPort)
{
    EXPECT_EQ(OVCrashReporter::uploadUrl("localhost:8443").toString(),
              "https://localhost:8443/resources/supportlogs/api.php");
    EXPECT_EQ(OVCrashReporter::uploadUrl("support.example.com").toString(),
              "https://support.example.com/resources/supportlogs/api.php");
    // Among these are ports just outside 1 to 65535, a colon with nothing before or after it, a
    // second colon, a leading hyphen and a trailing line end.
    for (const char* bad : {"", "https://x", "x/y", "x?y", "x#y", "a b", "u@x", "x:", ":80", "x:0", "x:65536", "x:1:2",
                            "-x", "x\n"})
        EXPECT_FALSE(OVCrashReporter::uploadUrl(bad).isValid()) << bad;
}

TEST_F(CrashReporterTest, ACrashedProgramsReportIsOfferedNextTime)
{
    // This test program, started with "--crash", installs the handler and
    // raises SIGSEGV.
    std::string self = "/proc/self/exe";
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--crash"), nullptr};
    pid_t pid;
    // The child gets this process's environment, with the temporary state folder set by the
    // fixture, so its report lands where the reporter below looks.
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The crash handler must not swallow the signal: after the report is written the program still
    // has to die of SIGSEGV, as its parent sees here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    OVCrashReporter r;
    ASSERT_EQ(r.newReports().size(), 1u);
    std::string name = r.newReports()[0].path.str();
    // A search from the end limited to position 0 is a test for a prefix: the report lies in the
    // reports' folder and begins with the application's name.
    EXPECT_EQ(name.rfind(os::crash_reports_dir() + "/Lumiret 2_", 0), 0u) << name;
    // The process number in the name ties the report to the child just started.
    EXPECT_NE(name.find("_" + std::to_string(pid) + ".crash"), std::string::npos) << name;
}
