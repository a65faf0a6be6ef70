/*
 * Reads facts about the machine from text files under a proc and a sys root and turns them into
 * numbers and short English texts. Small parsers cut the files into keyed numbers and CPU lists,
 * from which the getters pick their values. Memory size, CPU counts, model name and profile are
 * stored under one mutex once read, while the online CPUs, uptime, memory statistics and clock
 * rate are read anew on each call. A file that cannot be read counts as empty text, and each
 * getter has its own answer for that.
 */
#include "helpers/installer/system_information.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

#include "utility/localized_strings.h"

namespace orvane {

namespace {

std::string trimmed(std::string s)
{
    // The cast matters: isspace is undefined for negative values, which plain char gives for bytes
    // above 127 on many platforms.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    return s.substr(i);
}

// "0-3,6,8-9" -> the listed numbers.
std::set<unsigned> cpuList(const std::string& text)
{
    // A set, so a CPU listed twice counts once.
    std::set<unsigned> out;
    std::stringstream ss(trimmed(text));
    std::string part;
    while (std::getline(ss, part, ',')) {
        if (part.empty())
            continue;
        unsigned a = 0, b = 0;
        // Two numbers make a range; a lone "6" matches only the first and falls to the second
        // scan.
        if (std::sscanf(part.c_str(), "%u-%u", &a, &b) == 2) {
            // A reversed range such as "5-3" adds nothing. The cap of 65536 numbers bounds a
            // broken range and also ends the loop when b is the largest unsigned value, which i
            // could never pass.
            for (unsigned i = a; i <= b && i - a < 65536; ++i)
                out.insert(i);
        } else if (std::sscanf(part.c_str(), "%u", &a) == 1) {
            out.insert(a);
        }
    }
    return out;
}

// "Key:   1234 kB" lines -> key -> number.
std::map<std::string, uint64_t> keyedNumbers(const std::string& text, char separator)
{
    std::map<std::string, uint64_t> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) {
        size_t at = line.find(separator);
        if (at == std::string::npos)
            continue;
        // From "MemTotal:   16384 kB" come the key "MemTotal" and the number 16384. The unit is
        // dropped, so callers must scale the value themselves. A line without a number is skipped,
        // and a repeated key keeps its last value.
        std::string key = trimmed(line.substr(0, at));
        unsigned long long v = 0;
        if (std::sscanf(line.c_str() + at + 1, "%llu", &v) == 1)
            out[key] = v;
    }
    return out;
}

std::string localized(const char* key)
{
    return localized_string(key).str();
}

}  // namespace

SystemInformation::SystemInformation(std::string procRoot, std::string sysRoot)
    : proc_(std::move(procRoot)), sys_(std::move(sysRoot))
{
    long ps = ::sysconf(_SC_PAGESIZE);
    pageSize_ = ps > 0 ? static_cast<uint64_t>(ps) : 4096;
}

SystemInformation& SystemInformation::systemInformation()
{
    // Never deleted, so it stays usable while other static objects are destroyed at exit. The
    // calls here do the first file reads up front, and later callers find the stored values.
    static SystemInformation* shared = [] {
        auto* s = new SystemInformation();
        s->physicalMemory();
        s->physicalCPUCount();
        s->availableCPUCount();
        s->machineModelName();
        return s;
    }();
    return *shared;
}

std::string SystemInformation::readFile(const std::string& path) const
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    // Read to the end as a stream, because files under /proc report a size of 0.
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

uint64_t SystemInformation::physicalMemory()
{
    std::lock_guard lock(mutex_);
    // 0 means not read yet. The file counts in kB, so 16384000 becomes 16777216000 bytes. Without
    // a usable MemTotal, 512 MiB is assumed, and that value is stored as well.
    if (memory_ == 0) {
        auto m = keyedNumbers(readFile(proc_ + "/meminfo"), ':');
        auto it = m.find("MemTotal");
        memory_ = it != m.end() && it->second > 0 ? it->second * 1024 : 536870912ull;
    }
    return memory_;
}

uint32_t SystemInformation::physicalCPUCount()
{
    std::lock_guard lock(mutex_);
    if (physical_ == 0) {
        const std::string base = sys_ + "/devices/system/cpu/";
        // Threads of one core share both ids, so distinct pairs count cores: four CPUs in package
        // 0 with core ids 0, 1, 0, 1 give 2. The package is needed because core ids repeat from
        // one package to the next.
        std::set<std::pair<std::string, std::string>> cores;
        for (unsigned cpu : cpuList(readFile(base + "possible"))) {
            const std::string topo = base + "cpu" + std::to_string(cpu) + "/topology/";
            std::string package = trimmed(readFile(topo + "physical_package_id"));
            std::string core = trimmed(readFile(topo + "core_id"));
            // A CPU that is possible but not present or online may have no topology files; it is
            // left out.
            if (core.empty())
                continue;
            cores.insert({package, core});
        }
        physical_ = cores.empty() ? 1 : static_cast<uint32_t>(cores.size());
    }
    return physical_;
}

uint32_t SystemInformation::availableCPUCount()
{
    std::lock_guard lock(mutex_);
    if (available_ == 0) {
        // Counts logical CPUs that could be brought online, not just those running now, and gives
        // at least 1.
        size_t n = cpuList(readFile(sys_ + "/devices/system/cpu/possible")).size();
        available_ = n ? static_cast<uint32_t>(n) : 1;
    }
    return available_;
}

uint32_t SystemInformation::activeCPUCount()
{
    // Not stored, since CPUs can go on and off while the program runs.
    size_t n = cpuList(readFile(sys_ + "/devices/system/cpu/online")).size();
    return n ? static_cast<uint32_t>(n) : 1;
}

std::optional<std::string> SystemInformation::machineModelName()
{
    std::lock_guard lock(mutex_);
    if (!model_) {
        // An empty name is not stored, so the next call reads the file again; a long one is cut to
        // 4095 bytes.
        std::string name = trimmed(readFile(sys_ + "/class/dmi/id/product_name"));
        if (!name.empty())
            model_ = name.substr(0, 4095);
    }
    return model_;
}

int64_t SystemInformation::secondsSinceLastRestart()
{
    std::string text = readFile(proc_ + "/uptime");
    double up = 0;
    // -1 stands for an unreadable uptime, and uptimeText turns it into "Unknown". Otherwise the
    // first number is rounded to the nearest second, so 12.5 gives 13.
    if (std::sscanf(text.c_str(), "%lf", &up) != 1 || !std::isfinite(up) || up < 0)
        return -1;
    return static_cast<int64_t>(std::llround(up));
}

std::optional<std::map<std::string, uint64_t>> SystemInformation::memoryStatistics()
{
    const std::string vmText = readFile(proc_ + "/vmstat");
    // Only an empty vmstat gives no result; without meminfo the swap figures are just 0.
    if (vmText.empty())
        return std::nullopt;
    auto vm = keyedNumbers(vmText, ' ');
    auto mem = keyedNumbers(readFile(proc_ + "/meminfo"), ':');
    // Counters differ between kernels, so an absent one reads as 0.
    auto v = [&](const char* k) -> uint64_t {
        auto it = vm.find(k);
        return it == vm.end() ? 0 : it->second;
    };
    auto m = [&](const char* k) -> uint64_t {
        auto it = mem.find(k);
        return it == mem.end() ? 0 : it->second * 1024;
    };
    const uint64_t pg = pageSize_;
    std::map<std::string, uint64_t> s;
    // The amounts from here to "wired" are in bytes: 1000 free pages of 4096 bytes give 4096000.
    // The counters after them, "file-backed" and "anonymous" included, stay as the kernel gives
    // them.
    s["pagesz"] = pg;
    s["free"] = v("nr_free_pages") * pg;
    s["active"] = (v("nr_active_anon") + v("nr_active_file")) * pg;
    s["inactive"] = (v("nr_inactive_anon") + v("nr_inactive_file")) * pg;
    s["wired"] = v("nr_unevictable") * pg;
    // Fixed at 0, like the other zeros below; the key is still present, so a reader finds the same
    // keys every time.
    s["zero-fill"] = 0;
    s["reactivated"] = v("pgactivate");
    s["pagein"] = v("pgpgin");
    s["pageout"] = v("pgpgout");
    s["faults"] = v("pgfault");
    s["cow-faults"] = 0;
    s["cache-look"] = 0;
    s["cache-hit"] = 0;
    s["purged"] = 0;
    s["purgeable"] = 0;
    s["speculative"] = 0;
    s["decompressed"] = 0;
    s["compressed"] = 0;
    s["swapin"] = v("pswpin");
    s["swapout"] = v("pswpout");
    s["c-store-compressed"] = 0;
    s["c-store-uncompressed"] = 0;
    s["throttled"] = 0;
    s["file-backed"] = v("nr_file_pages");
    s["anonymous"] = v("nr_anon_pages");
    const uint64_t swapTotal = m("SwapTotal"), swapFree = m("SwapFree");
    s["vm-total"] = swapTotal;
    // Guards the unsigned subtraction, which would wrap to a huge number if the free amount were
    // larger.
    s["vm-used"] = swapTotal >= swapFree ? swapTotal - swapFree : 0;
    s["vm-pagesz"] = pg;
    s["vm-encrypt"] = 0;
    return s;
}

uint64_t SystemInformation::clockRate()
{
    unsigned long long khz = 0;
    std::string text = readFile(sys_ + "/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    if (std::sscanf(text.c_str(), "%llu", &khz) != 1)
        return 0;
    // The file gives kHz: 3600000 becomes 3600000000 Hz. Systems without frequency scaling have no
    // such file and get 0.
    return khz * 1000;
}

std::map<std::string, std::string> SystemInformation::systemProfile()
{
    {
        std::lock_guard lock(mutex_);
        if (profile_)
            return *profile_;
    }
    // The files are read without the lock. Two threads may both get here, but only the first
    // result is stored below and both return that one.
    std::string machine = trimmed(readFile(sys_ + "/class/dmi/id/product_name"));
    std::string cpuType;
    {
        std::stringstream ss(readFile(proc_ + "/cpuinfo"));
        std::string line;
        while (std::getline(ss, line)) {
            if (line.rfind("model name", 0) == 0) {
                size_t at = line.find(':');
                if (at != std::string::npos)
                    cpuType = trimmed(line.substr(at + 1));
                // The first "model name" line is enough, as cpuinfo repeats it for each CPU.
                break;
            }
        }
    }
    std::string speed;
    if (uint64_t hz = clockRate()) {
        char buf[32];
        // 3600000000 Hz gives "3.60 GHz"; with a rate of 0 the speed stays empty.
        std::snprintf(buf, sizeof buf, "%.2f GHz", static_cast<double>(hz) / 1e9);
        speed = buf;
    }
    std::map<std::string, std::string> profile;
    profile["machine_name"] = machine.empty() ? localized("Macintosh") : machine;
    profile["cpu_type"] = cpuType.empty() ? "Intel 64-bit" : cpuType;
    profile["current_processor_speed"] = speed;
    std::lock_guard lock(mutex_);
    if (!profile_)
        profile_ = profile;
    return *profile_;
}

std::string SystemInformation::machineDescription()
{
    return systemProfile()["machine_name"];
}

std::string SystemInformation::cpuDescription()
{
    auto profile = systemProfile();
    const std::string head = profile["current_processor_speed"] + " " + profile["cpu_type"];
    // More logical CPUs than cores means cores run several threads: 4 and 8 give ", 4 cores, 8
    // threads", while 4 and 4 give ", 4 cores". A single core is not mentioned.
    const uint32_t physical = physicalCPUCount(), available = availableCPUCount();
    if (physical < 2)
        return head;
    if (available > physical)
        return head + ", " + std::to_string(physical) + " cores, " + std::to_string(available) + " threads";
    return head + ", " + std::to_string(physical) + " cores";
}

std::string SystemInformation::uptimeText(int64_t s)
{
    if (s < 1)
        return localized("Unknown");
    // 93784 seconds are 1 day and 7384 seconds, which leave 2 hours and 184 seconds, so 3 minutes:
    // "1 day, 2:03 since last restart".
    const unsigned days = static_cast<unsigned>(s / 86400);
    const int64_t r = s % 86400;
    const unsigned hours = static_cast<unsigned>(r / 3600);
    const int64_t q = r % 3600;
    const unsigned minutes = static_cast<unsigned>(q / 60);
    char buf[96];
    // Below a day, minutes are named only from two full ones on, hence the test for more than 119
    // seconds. 3700 seconds leave 100 after the hour and give "1 hour", 3720 give "1 hour, 2
    // minutes", and anything under two minutes in all gives "1 minute".
    if (days == 1)
        std::snprintf(buf, sizeof buf, "1 day, %u:%02u", hours, minutes);
    else if (days > 1)
        std::snprintf(buf, sizeof buf, "%u days, %u:%02u", days, hours, minutes);
    else if (r < 3600)
        q > 119 ? std::snprintf(buf, sizeof buf, "%u minutes", minutes) : std::snprintf(buf, sizeof buf, "1 minute");
    else if (r < 7200)
        q > 119 ? std::snprintf(buf, sizeof buf, "1 hour, %u minutes", minutes) : std::snprintf(buf, sizeof buf, "1 hour");
    else
        q > 119 ? std::snprintf(buf, sizeof buf, "%u hours, %u minutes", hours, minutes)
                : std::snprintf(buf, sizeof buf, "%u hours", hours);
    return std::string(buf) + " since last restart";
}

std::string SystemInformation::lastRestartDescription()
{
    return uptimeText(secondsSinceLastRestart());
}

}  // namespace orvane
