/*
 * The tests feed the system information code small made-up proc and sys trees, so the expected
 * figures do not depend on the machine running them. A shared builder lays down the least a
 * two-core machine needs; tests then add files on top or point at folders that do not exist to
 * reach the fallbacks. The last test covers the log header, which depends on the main bundle being
 * set beforehand.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "helpers/installer/application.h"
#include "helpers/installer/embedded_plists.h"
#include "helpers/installer/system_information.h"
#include "platform/foundation/bundle.h"
#include <cstring>
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Makes the parent folders first, because a stream does not. The stream is a temporary, so the
// text is flushed and closed before the function returns and can be read at once.
void put(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Two processors of two cores each; no DMI, cpuinfo or cpufreq.
fs::path twoCoreTree(const fs::path& root, const std::string& uptime)
{
    put(root / "proc/uptime", uptime + " 100.00\n");
    put(root / "proc/meminfo", "MemTotal:       16318028 kB\nSwapTotal:       2097148 kB\nSwapFree:        1048574 kB\n");
    put(root / "proc/vmstat", "nr_free_pages 1000\nnr_active_anon 10\nnr_active_file 20\npgfault 77\npswpin 3\n");
    put(root / "sys/devices/system/cpu/possible", "0-1\n");
    // Fewer processors online than possible, so the active count (1) can be told from the
    // available count (2).
    put(root / "sys/devices/system/cpu/online", "0\n");
    for (int cpu = 0; cpu < 2; ++cpu) {
        put(root / ("sys/devices/system/cpu/cpu" + std::to_string(cpu)) / "topology/physical_package_id", "0\n");
        // Both processors share package 0 but differ in core id, which makes them two physical
        // cores and not two threads of one.
        put(root / ("sys/devices/system/cpu/cpu" + std::to_string(cpu)) / "topology/core_id", std::to_string(cpu) + "\n");
    }
    return root;
}

TEST(SystemInformation, UptimeTexts)
{
    // A single odd minute is dropped after an hour (3660 s reads as "1 hour"). From one day on,
    // the rest is hours and padded minutes: 26 h 3 min gives "1 day, 2:03". Zero and negative
    // times both mean unknown.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {30, "1 minute since last restart"},
        {3600 + 60, "1 hour since last restart"},
        {3600 + 300, "1 hour, 5 minutes since last restart"},
        {26 * 3600 + 180, "1 day, 2:03 since last restart"},
        {3 * 86400 + 7 * 3600 + 9 * 60, "3 days, 7:09 since last restart"},
        {5 * 3600 + 600, "5 hours, 10 minutes since last restart"},
        {600, "10 minutes since last restart"},
        {0, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto& [s, text] : cases)
        EXPECT_EQ(OV::SystemInformation::uptimeText(s), text) << s;
}

TEST(SystemInformation, FixtureTree)
{
    lutest::TempDir dir;
    fs::path root = twoCoreTree(fs::path(dir.path()), "94980.49");  // 26 h 23 min
    OV::SystemInformation info((root / "proc").string(), (root / "sys").string());
    EXPECT_EQ(info.physicalMemory(), 16318028ull * 1024);
    EXPECT_EQ(info.physicalCPUCount(), 2u);
    EXPECT_EQ(info.availableCPUCount(), 2u);
    EXPECT_EQ(info.activeCPUCount(), 1u);
    EXPECT_FALSE(info.machineModelName().has_value());
    EXPECT_EQ(info.machineDescription(), "Macintosh");
    // The leading space is the one that would follow the clock rate, which this tree lacks.
    // Threads go unmentioned because they equal the cores.
    EXPECT_EQ(info.cpuDescription(), " Intel 64-bit, 2 cores");
    EXPECT_EQ(info.secondsSinceLastRestart(), 94980);
    EXPECT_EQ(info.lastRestartDescription(), "1 day, 2:23 since last restart");
    auto stats = info.memoryStatistics();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->size(), 29u);
    // The page size is taken from the result, not assumed to be 4096. Page amounts are scaled by
    // it, as in active = (10 + 20) pages, while faults and swap-ins stay plain counts.
    const uint64_t pg = stats->at("pagesz");
    EXPECT_EQ(stats->at("free"), 1000 * pg);
    EXPECT_EQ(stats->at("active"), 30 * pg);
    EXPECT_EQ(stats->at("faults"), 77u);
    EXPECT_EQ(stats->at("swapin"), 3u);
    // A counter that vmstat does not list is still present in the result, as zero.
    EXPECT_EQ(stats->at("cow-faults"), 0u);
    EXPECT_EQ(stats->at("vm-total"), 2097148ull * 1024);
    EXPECT_EQ(stats->at("vm-used"), (2097148ull - 1048574ull) * 1024);
}

TEST(SystemInformation, ProfileAndFallbacks)
{
    lutest::TempDir dir;
    fs::path root = twoCoreTree(fs::path(dir.path()), "10");
    put(root / "sys/class/dmi/id/product_name", "ThinkPad X1\n");
    put(root / "proc/cpuinfo", "processor\t: 0\nmodel name\t: Fancy CPU 9000\n");
    // Only cpu0 and cpu1 have topology files, so the core count stays 2 while the possible range
    // raises the threads to 4.
    put(root / "sys/devices/system/cpu/possible", "0-3\n");  // two threads per core
    // cpufreq counts in kHz: 2400000 becomes 2400000000 Hz, shown as 2.40 GHz.
    put(root / "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "2400000\n");
    OV::SystemInformation info((root / "proc").string(), (root / "sys").string());
    EXPECT_EQ(info.machineModelName().value_or(""), "ThinkPad X1");
    EXPECT_EQ(info.machineDescription(), "ThinkPad X1");
    EXPECT_EQ(info.clockRate(), 2400000000ull);
    EXPECT_EQ(info.cpuDescription(), "2.40 GHz Fancy CPU 9000, 2 cores, 4 threads");

    // With no files to read, memory falls back to 512 MiB and the cores to one, which the
    // description leaves out. The uptime becomes -1, the value that uptimeText turns into
    // "Unknown".
    OV::SystemInformation empty(dir / "none", dir / "none");
    EXPECT_EQ(empty.physicalMemory(), 536870912ull);
    EXPECT_EQ(empty.physicalCPUCount(), 1u);
    EXPECT_EQ(empty.cpuDescription(), " Intel 64-bit");
    EXPECT_EQ(empty.secondsSinceLastRestart(), -1);
    EXPECT_FALSE(empty.memoryStatistics().has_value());
}

TEST(SystemInformation, LogHeaderFromTheEmbeddedInfo)
{
    const char* info = OV::installer::infoPlistText();
    // The header text is built from the main bundle, so this has to come before the call below.
    OV::Bundle::setMainBundle(std::make_shared<OV::Bundle>("/tmp", OV::PropertyList::parse(info, std::strlen(info))));
    EXPECT_EQ(OV::Application::logHeaderText(), "**** com.orvanelabs.LUInstaller v2.0.5 build 2170.12.21 [notarepo] ****");
}

}  // namespace
