#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <tuple>
#include <vector>

#include "engine/media/slow_read.h"
#include "engine/runtime/file.h"
#include "engine/runtime/props.h"
#include "engine/runtime/settings.h"
#include "test_support.h"

namespace {

using Report = std::tuple<std::string, int64_t, uint32_t>;

// The engine owns one SlowRead for its whole life, and observers are never
// removed; the tests share one the same way.
struct Fixture {
    lutest::TempDir dir;
    std::vector<Report> reports;
    VH::SlowRead slow;

    Fixture()
    {
        props_free_all();
        prefs_set_dir(dir.path().c_str());
        prefs_load();
        slow.init([this](const std::string& p, int64_t off, uint32_t ms) { reports.emplace_back(p, off, ms); });
    }
};

Fixture& fixture()
{
    static Fixture* f = new Fixture;  // outlives every test: observers keep pointing at it
    f->reports.clear();
    return *f;
}

}  // namespace

TEST(SlowRead, FiltersFirstReadsAndWaitsForDistinctPlaces)
{
    Fixture& f = fixture();
    ASSERT_TRUE(f.slow.enabled());
    ASSERT_EQ(f.slow.suppressCount(), 3u);

    f.slow.report("/dev/sdz", 0, 4000);  // a slow first read: the device waking up
    f.slow.report("/dev/sdz", 100, 3500);
    f.slow.report("/dev/sdz", 100, 3500);  // the same place again
    f.slow.report("/dev/sdz", 200, 3500);
    EXPECT_TRUE(f.reports.empty());
    f.slow.report("/dev/sdz", 300, 3600);  // third distinct place
    f.slow.report("/dev/sdz", 100, 3700);  // from now on every slow read
    f.slow.report("/dev/sdz", 0, 5000);    // offset 0 counts from 5 s
    EXPECT_EQ(f.reports, (std::vector<Report>{{"/dev/sdz", 300, 3600}, {"/dev/sdz", 100, 3700}, {"/dev/sdz", 0, 5000}}));

    // Another device collects its own places; empty paths and zero times are ignored.
    f.reports.clear();
    f.slow.report("/dev/sdy", 100, 3500);
    f.slow.report("", 1, 9000);
    f.slow.report("/dev/sdy", 2, 0);
    EXPECT_TRUE(f.reports.empty());
}

TEST(SlowRead, PreferencesTakeEffectThroughPrefsChanged)
{
    Fixture& f = fixture();
    ASSERT_EQ(prop_set_int_by_path("Drive Failure Detection", "slow_detection_enabled", 0), 0);
    EXPECT_FALSE(f.slow.enabled());
    for (int i = 1; i <= 5; ++i)
        f.slow.report("/dev/sdx", i * 512, 9000);
    EXPECT_TRUE(f.reports.empty());

    ASSERT_EQ(prop_set_int_by_path("Drive Failure Detection", "slow_detection_enabled", 1), 0);
    ASSERT_EQ(prop_set_int_by_path("Drive Failure Detection", "slow_read_suppress_count", 1), 0);
    EXPECT_EQ(f.slow.suppressCount(), 3u);  // read once, at start-up

    // The threshold reaches the file layer at once: reads from a FIFO whose
    // writer pauses between bytes are slow under a 10 ms threshold. Each
    // pause begins only once the reader has taken the byte before, and is
    // long beside a busy machine's scheduling, so no read finds its byte
    // already waiting.
    ASSERT_EQ(prop_set_int_by_path("Drive Failure Detection", "slow_duration_ms", 10), 0);
    const std::string fifo = f.dir / "slow";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        for (int i = 0; i < 6; ++i) {
            int waiting = 1;
            for (int tries = 0; tries < 10000 && ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0; ++tries)
                usleep(1000);
            usleep(150000);
            (void)!write(fd, "x", 1);
        }
        close(fd);
    });
    File* file = file_open(fifo.c_str(), "r", 2);
    ASSERT_NE(file, nullptr);
    char c;
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(file_read(file, &c, 1), 1);
    file_free(&file);
    writer.join();
    // Position 0 is a first read; 1 and 2 are collected; 3 on are reported.
    ASSERT_EQ(f.reports.size(), 3u);
    EXPECT_EQ(std::get<0>(f.reports[0]), fifo);
    EXPECT_EQ(std::get<1>(f.reports[0]), 3);
    EXPECT_GE(std::get<2>(f.reports[0]), 10u);
    ASSERT_EQ(prop_set_int_by_path("Drive Failure Detection", "slow_duration_ms", 3000), 0);
}
