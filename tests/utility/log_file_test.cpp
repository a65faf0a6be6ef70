/*
 * Tests the log file functions from naming and rotation through line layout to the header text.
 * Several tests open a log in a temporary directory, write messages through the handle, close it
 * and then read the file back as lines; the layout tests instead call ovlog_compose_line with
 * fixed times and zones, since real clocks give no exact text. A fresh log starts with a date
 * line, and log_lines keeps that one and drops later ones, which makes the line counts stable
 * across a change of hour.
 */
#include <gtest/gtest.h>

#include "test_support.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lumiret_version.h"
#include "utility/log_file.h"

namespace fs = std::filesystem;

using lutest::TempDir;

namespace {

std::string slurp(const std::string& p)
{
    return lutest::read_file(p);
}

void put(const std::string& p, const std::string& content)
{
    // The stream is a temporary, so it is flushed and closed by the end of this statement and the
    // next call sees the whole file.
    std::ofstream(p, std::ios::binary) << content;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The minutes are zero because the line names the hour. The zone offset has three or four digits,
// as in +000, -330 and +530; a zone ten hours or more away needs the fourth.
const std::regex kDateLine(R"(\d{4}-\d\d-\d\d \d\d:00:00 [+-]\d{3,4})");
const std::regex kStamp(R"(:\d\d:\d\d\.[0-9 ]{3}: )");

// The lines of a log written in real time: a date line after the first is
// dropped, since the local hour may change while a test writes.
std::vector<std::string> log_lines(const std::string& p)
{
    std::vector<std::string> out;
    for (auto& l : lines_of(slurp(p)))
        if (out.empty() || !std::regex_match(l, kDateLine))
            out.push_back(l);
    return out;
}

// Sets TZ for the scope of one test and restores it afterwards.
class ZoneScope {
public:
    // TZ belongs to the whole process and tzset makes the C library read it again, so both are
    // needed on entry and on exit.
    explicit ZoneScope(const char* zone)
    {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        // Copied at once, because the pointer from getenv may not survive the setenv below.
        if (had_)
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace

TEST(LogFile, RotatedPathNames)
{
    struct Case {
        std::string path;
        int n;
        std::string want;
    };
    // The number goes before the last dot of the file name itself: "a.tar.gz" with 1 becomes
    // "a.tar1.gz". Dots in folder names do not count, so "/w.d/plain" gets its number at the end,
    // and a negative number leaves the path as it is.
    const Case cases[] = {
        {"/w/ScanEngineLog.txt", 0, "/w/ScanEngineLog0.txt"},
        {"/w/ScanEngineLog.txt", 4, "/w/ScanEngineLog4.txt"},
        {"/w/ScanEngineLog.txt", -1, "/w/ScanEngineLog.txt"},
        {"/w/log", 3, "/w/log3"},
        {"/w/.txt", 0, "/w/0.txt"},
        {"/w.d/a.tar.gz", 1, "/w.d/a.tar1.gz"},
        {"/w.d/plain", 2, "/w.d/plain2"},
        {"rel.log", 0, "rel0.log"},
        {"/top.log", 1, "/top1.log"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ovlog_rotated_path(c.path, c.n), c.want) << c.path << " " << c.n;
}

TEST(LogFile, OpeningWithRotationShiftsEveryGeneration)
{
    TempDir t;
    const std::string log = t / "ScanEngineLog.txt";
    put(log, "current\n");
    for (int i = 0; i <= 4; ++i)
        put(t / ("ScanEngineLog" + std::to_string(i) + ".txt"), "gen" + std::to_string(i) + "\n");

    ovlog_handle* h = ovlog_open(log.c_str(), OVLOG_WRITE_HEADER | OVLOG_ROTATE);
    ASSERT_NE(h, nullptr);
    // A level change is itself logged, tagged with the new level, which gives the third line
    // expected below.
    ovlog_setlevel(h, 4);
    ovlog_close(h);

    // Each file moved up by one: the live log became 0, old 0 became 1, and so on, while old 4 was
    // dropped instead of becoming 5.
    EXPECT_EQ(slurp(t / "ScanEngineLog0.txt"), "current\n");
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(slurp(t / ("ScanEngineLog" + std::to_string(i) + ".txt")), "gen" + std::to_string(i - 1) + "\n");
    EXPECT_FALSE(fs::exists(t / "ScanEngineLog5.txt"));

    auto lines = log_lines(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], kDateLine)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(:\d\d:\d\d\.[0-9 ]{3}: \*\*\*\* )" LUMIRET_VERSION
                                                      R"( - .* Version .* \(Build .*\) \(.+\) \*\*\*\*)")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(:\d\d:\d\d\.[0-9 ]{3}: \[U\] log level changed)")))
        << lines[2];
}

TEST(LogFile, ByteOrderMarkOnlyForNewFiles)
{
    TempDir t;
    const std::string log = t / "app.log";
    const std::string bom = "\xEF\xBB\xBF";

    put(log, "old line\n");
    ovlog_handle* h = ovlog_open(log.c_str(), OVLOG_UTF8_BOM);
    ASSERT_NE(h, nullptr);
    ovlog_msg(h, 3, "appended");
    ovlog_close(h);
    std::string text = slurp(log);
    // rfind with position 0 can match at the very start alone, which makes it a starts-with test.
    // The old text still comes first, so no mark was put in front of it.
    EXPECT_EQ(text.rfind("old line\n", 0), 0u) << text;
    EXPECT_NE(text.find("[I] appended\n"), std::string::npos);

    // Rotation moves the old file to app0.log, so the log is new again and the mark is due.
    h = ovlog_open(log.c_str(), OVLOG_UTF8_BOM | OVLOG_ROTATE);
    ASSERT_NE(h, nullptr);
    ovlog_msg(h, 3, "fresh");
    ovlog_close(h);
    EXPECT_EQ(slurp(t / "app0.log"), text);
    text = slurp(log);
    EXPECT_EQ(text.rfind(bom, 0), 0u);
    EXPECT_NE(text.find("[I] fresh\n"), std::string::npos);

    // Without the flag a new file has no mark; the header flag alone writes
    // the header and nothing else.
    const std::string other = t / "other.log";
    h = ovlog_open(other.c_str(), OVLOG_WRITE_HEADER);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(h->header.empty());
    ovlog_close(h);
    text = slurp(other);
    EXPECT_NE(text.rfind(bom, 0), 0u);
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("****"), std::string::npos);
}

TEST(LogFile, ComposedLinesWithDateLinesPerHourAndZone)
{
    struct Case {
        const char* zone;
        time_t when;
        long usec;
        std::string dateLine;
        std::string stamp;
    };
    // 2024-03-01 12:34:56 UTC
    const time_t t0 = 1709296496;
    // Microseconds are cut to milliseconds, not rounded: 45999 gives 45. Zones with half hours
    // shift the minutes too, so 12:34:56 UTC is 18:04:56 in Kolkata, and the stamp starts
    // ":04:56".
    const Case cases[] = {
        {"UTC", t0, 7000, "2024-03-01 12:00:00 +000\n", ":34:56.7  : "},
        {"Asia/Kolkata", t0, 123456, "2024-03-01 18:00:00 +530\n", ":04:56.123: "},
        {"Europe/Berlin", t0, 45999, "2024-03-01 13:00:00 +100\n", ":34:56.45 : "},
        {"America/St_Johns", t0, 0, "2024-03-01 09:00:00 -330\n", ":04:56.0  : "},
    };
    for (const auto& c : cases) {
        ZoneScope zone(c.zone);
        // -1 matches no hour, so the first line gets a date line; the function then stores the
        // current hour here for the next call.
        int64_t key = -1;
        struct timeval tv {c.when, c.usec};
        EXPECT_EQ(ovlog_compose_line(key, 2, tv, "hello"), c.dateLine + c.stamp + "[W] hello\n") << c.zone;
        // Same hour: no date line; the next hour: one.
        tv.tv_sec += 60;
        EXPECT_EQ(ovlog_compose_line(key, 5, tv, "x\n").find("00:00"), std::string::npos) << c.zone;
        tv.tv_sec += 3600;
        EXPECT_TRUE(std::regex_search(ovlog_compose_line(key, 3, tv, "y"), kDateLine)) << c.zone;
    }
}

TEST(LogFile, DateLineWhenOnlyTheOffsetChanges)
{
    ZoneScope zone("America/New_York");
    // 2021-11-07: 01:30 EDT and, an hour later, 01:30 EST.
    const time_t edt = 1636263000;
    int64_t key = -1;
    // Both times read 2021-11-07 01:30 locally, so the hour alone cannot tell them apart; the
    // offset, -400 against -500, has to count in the key.
    std::string first = ovlog_compose_line(key, 3, timeval{edt, 0}, "a");
    std::string second = ovlog_compose_line(key, 3, timeval{edt + 3600, 0}, "b");
    EXPECT_EQ(first.substr(0, first.find('\n')), "2021-11-07 01:00:00 -400");
    EXPECT_EQ(second.substr(0, second.find('\n')), "2021-11-07 01:00:00 -500");
}

TEST(LogFile, LevelsTagsAndMessageEdges)
{
    TempDir t;
    const std::string log = t / "levels.log";
    ovlog_handle* h = ovlog_open(log.c_str(), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->level, 4);
    ovlog_msg(h, 5, "hidden at 4");
    ovlog_msg(h, 16, "hidden trace");
    ovlog_msg(h, 1, "ends with newline\n");
    // An empty message leaves no line behind.
    ovlog_msg(h, 1, "%s", "");
    // Levels outside the range are ignored and leave no line either, so the file shows one level
    // change, the one to 10.
    ovlog_setlevel(h, 17);
    ovlog_setlevel(h, -3);
    EXPECT_EQ(h->level, 4);
    ovlog_setlevel(h, 10);
    ovlog_msg(h, 5, "untagged");
    ovlog_msg(h, 10, "verbose");
    ovlog_msg(h, 15, "hidden debug");
    ovlog_msg(h, OVLOG_LEVEL_ALWAYS, "always");
    ovlog_close(h);

    auto lines = log_lines(log);
    ASSERT_EQ(lines.size(), 6u) << slurp(log);
    EXPECT_TRUE(std::regex_match(lines[0], kDateLine));
    const std::string want[] = {"[E] ends with newline", "[V] log level changed", "untagged", "[V] verbose",
                                "always"};
    for (size_t i = 0; i < 5; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[i + 1], m, kStamp)) << lines[i + 1];
        EXPECT_EQ(m.position(0), 0);
        EXPECT_EQ(m.suffix().str(), want[i]);
    }

    const std::pair<int, std::string> tags[] = {{-1, ""},     {0, "[C]"},  {1, "[E]"},  {2, "[W]"},  {3, "[I]"},
                                                {4, "[U]"},   {5, ""},     {9, ""},     {10, "[V]"}, {14, ""},
                                                {15, "[D]"},  {16, "[T]"}, {17, "[T]"}};
    for (const auto& [level, tag] : tags)
        EXPECT_EQ(ovlog_level_tag(level), tag) << level;
}

TEST(LogFile, ContextPrefixesBelongToTheirThread)
{
    TempDir t;
    const std::string log = t / "ctx.log";
    ovlog_handle* h = ovlog_open(log.c_str(), 0);
    ASSERT_NE(h, nullptr);
    ovlog_push_context(h, "A");
    ovlog_push_context(h, "B");
    ovlog_msg(h, 3, "two");
    std::thread([h] { ovlog_msg(h, 3, "other thread"); }).join();
    ovlog_pop_context(h);
    ovlog_msg(h, 3, "one");
    ovlog_pop_context(h);
    ovlog_pop_context(h);  // nothing left: no effect
    ovlog_msg(h, 3, "none");

    // Two threads with their own words, serialised as a shared handle must
    // be: no line ever carries the other thread's word.
    std::mutex m;
    // The mutex covers just the writes. Push and pop stay outside it, since each thread changes
    // its own contexts.
    auto worker = [&](const std::string& word) {
        ovlog_push_context(h, word.c_str());
        for (int i = 0; i < 200; ++i) {
            std::lock_guard<std::mutex> lock(m);
            ovlog_msg(h, 3, "from %s", word.c_str());
        }
        ovlog_pop_context(h);
    };
    std::thread a(worker, "T1"), b(worker, "T2");
    a.join();
    b.join();
    ovlog_close(h);

    auto lines = log_lines(log);
    ASSERT_EQ(lines.size(), 5u + 400u);
    // The colons inside the stamp are followed by digits, so the first ": " is the one that ends
    // it.
    auto body = [&](size_t i) { return lines[i].substr(lines[i].find(": ") + 2); };
    EXPECT_EQ(body(1), "[I] A B two");
    EXPECT_EQ(body(2), "[I] other thread");
    EXPECT_EQ(body(3), "[I] A one");
    EXPECT_EQ(body(4), "[I] none");
    int t1 = 0, t2 = 0;
    for (size_t i = 5; i < lines.size(); ++i) {
        std::string b = body(i);
        if (b == "[I] T1 from T1")
            ++t1;
        else if (b == "[I] T2 from T2")
            ++t2;
        else
            ADD_FAILURE() << "mixed line: " << lines[i];
    }
    EXPECT_EQ(t1, 200);
    EXPECT_EQ(t2, 200);
}

TEST(LogFile, ContextsOfAClosedHandleNeverReachALaterOne)
{
    TempDir t;
    ovlog_handle* first = ovlog_open((t / "first.log").c_str(), 0);
    ASSERT_NE(first, nullptr);
    std::promise<void> pushed, reopened;
    std::promise<ovlog_handle*> next;
    // The worker has to outlive the first handle: it pushes, waits while the main thread closes
    // and reopens, and then logs to the second. If the new handle got the old one's address,
    // contexts matched by address alone would bring "stale" back.
    std::thread worker([&] {
        ovlog_push_context(first, "stale");
        pushed.set_value();
        ovlog_handle* second = next.get_future().get();
        ovlog_msg(second, 3, "clean");
    });
    pushed.get_future().wait();
    ovlog_close(first);
    ovlog_handle* second = ovlog_open((t / "second.log").c_str(), 0);
    ASSERT_NE(second, nullptr);
    next.set_value(second);
    worker.join();
    ovlog_close(second);
    auto lines = log_lines(t / "second.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(lines[1].find(": ") + 2), "[I] clean");
}

TEST(LogFile, RefusesLinksAndSpecialFiles)
{
    TempDir t;
    const std::string target = t / "precious";
    put(target, "keep me\n");

    const std::string link = t / "link.log";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(ovlog_open(link.c_str(), OVLOG_UTF8_BOM), nullptr);

    // Rotation moves the link itself, never the file it names.
    ovlog_handle* h = ovlog_open(link.c_str(), OVLOG_ROTATE);
    EXPECT_NE(h, nullptr);
    ovlog_close(h);
    EXPECT_TRUE(fs::is_symlink(t / "link0.log"));
    EXPECT_EQ(slurp(target), "keep me\n");

    const std::string fifo = t / "fifo.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing with no reader waits in a plain open, so a blocking open would
    // hang the test here.
    EXPECT_EQ(ovlog_open(fifo.c_str(), 0), nullptr);  // must not block

    fs::create_directory(t / "dir.log");
    EXPECT_EQ(ovlog_open((t / "dir.log").c_str(), 0), nullptr);
    EXPECT_EQ(ovlog_open((t / "missing/x.log").c_str(), OVLOG_ROTATE), nullptr);
    EXPECT_EQ(ovlog_open("bad\xFF.log", 0), nullptr);
    EXPECT_FALSE(fs::exists("bad\xFF.log"));
    ovlog_close(nullptr);

    // Another owner's file under the log's name is neither written nor
    // taken over.
    if (geteuid() == 0) {
        // Giving a file away needs root, so this part is skipped for other users. Root passes
        // permission checks, so the refusal has to come from comparing owners.
        const std::string theirs = t / "theirs.log";
        put(theirs, "their own\n");
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        errno = 0;
        EXPECT_EQ(ovlog_open(theirs.c_str(), OVLOG_WRITE_HEADER), nullptr);
        EXPECT_EQ(errno, EPERM);
        struct stat st {};
        ASSERT_EQ(stat(theirs.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(slurp(theirs), "their own\n");
    }
}

TEST(LogFile, HeaderFromSystemFacts)
{
    TempDir t;
    // Quotes of both kinds, an escaped quote and a comment are in here, and PRETTY_NAME comes
    // first so that taking it for NAME would show.
    put(t / "os-release", "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                          "NAME=\"Debian \\\"GNU\\\"/Linux\"\nVERSION_ID='12'\nID=debian\n");
    ovlog_system_facts f = ovlog_read_system_facts((t / "os-release").c_str());
    EXPECT_EQ(f.name, "Debian \"GNU\"/Linux");
    EXPECT_EQ(f.version, "12");
    EXPECT_FALSE(f.machine.empty());
    EXPECT_FALSE(f.build.empty());

    EXPECT_EQ(ovlog_read_system_facts((t / "absent").c_str()).name, "Linux");

    ovlog_system_facts fixed{"Debian GNU/Linux", "12", "6.1.0-18-amd64", "x86_64"};
    EXPECT_EQ(ovlog_header_text("1.2.3", fixed),
              "**** 1.2.3 - Debian GNU/Linux Version 12 (Build 6.1.0-18-amd64) (x86_64) ****");
    // An empty version takes its " - " separator with it.
    EXPECT_EQ(ovlog_header_text("", fixed), "**** Debian GNU/Linux Version 12 (Build 6.1.0-18-amd64) (x86_64) ****");
}
