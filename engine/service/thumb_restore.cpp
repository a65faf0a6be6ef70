#include "engine/service/thumb_restore.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "engine/service/disk_claimer.h"
#include "engine/service/disk_tool.h"
#include "engine/service/keelstart.h"
#include "utility/console_log.h"
#include "utility/path.h"
#include "utility/process.h"
#include "utility/text.h"

namespace orvane {

namespace {

const char* const kAsr = "/usr/sbin/asr";

// Fields between tabs, empty ones kept.
std::vector<std::string> tab_fields(const std::string& line)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return out;
        start = tab + 1;
    }
}

bool decimal(const std::string& text, long long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

bool fail(std::shared_ptr<Error>* error, const std::string& message)
{
    set_error(error, makeImagerError(message));
    return false;
}

}  // namespace

bool AsrProgressParser::operator()(const char* bytes, size_t count)
{
    if (bytes && count)
        buffer_.append(bytes, count);
    std::string line;
    while (take_line(buffer_, line))
        handleLine(line);
    return true;
}

void AsrProgressParser::handleLine(const std::string& line)
{
    const std::vector<std::string> fields = tab_fields(line);
    if (fields.size() == 2 && fields[0] == "XSTA" && fields[1] == "verify") {
        ++pass_;
        return;
    }
    if (fields.size() != 4 || fields[0] != "PINF")
        return;
    long long done = 0, total = 0;
    // A line whose numbers do not read says nothing about progress.
    if (!decimal(fields[1], done) || !decimal(fields[2], total))
        return;
    const double fraction = total >= 1 ? static_cast<double>(done) / static_cast<double>(total) : -1.0;
    if (total >= 1 && fraction >= 0)
        last_ = (static_cast<double>(pass_) / passes_ + fraction / passes_) * scale_;
    else
        last_ = -1.0;
    progress_(last_);
}

bool ConfigureTQThumb(const ImagerProgressFunction& progress, const u8string& imagePath, const std::string& diskPath,
                      DiskClaimer& claimer, std::shared_ptr<Error>* error)
{
    if (!claimer.isClaimed())
        return fail(error, "Disk not claimed.");
    progress(-1.0);
    log::print(6, "***** Partitioning *****");
    std::string output;
    if (runDiskTool({"partitionDisk", path_last_component_std(diskPath), "1", "GPT", "JHFS+", "Untitled", "R"},
                    output) != 0)
        return fail(error, "diskutil partitionDisk failed.");

    log::print(6, "***** Restoring *****");
    AsrProgressParser parser(progress);
    const int status = Process::run(kAsr,
                                    {"restore", "-s", imagePath.str(), "-t", partitionDevicePath(diskPath, 2),
                                     "--erase", "--noprompt", "--puppetstrings"},
                                    [&parser](const char* bytes, size_t count) { return parser(bytes, count); });
    if (status != 0)
        return fail(error, "asr restore failed.");
    return true;
}

}  // namespace orvane
