#pragma once
// OV::SupportLogStore: the ZIP archive in which the crash reporter collects
// what it sends to the support service (crash reports, an information file,
// the engine's logs). Made in the user's private temporary folder, filled
// entry by entry, finished when destroyed; it never deletes its file.
// Failures are written to the console log, not returned.

#include <ctime>
#include <memory>
#include <string>

#include "utility/u8string.h"

namespace orvane {

class SupportLogStore {
public:
    // A new archive "<name>-SupportInfo-<time>.zip" (or "-CrashReport-" when
    // supportInfo is false) in the user's temporary folder. A file already
    // there under that name is replaced, a link or anything else that is not
    // a regular file is not: the archive then stays unmade.
    static std::unique_ptr<SupportLogStore> create(const std::string& name, bool supportInfo);

    ~SupportLogStore();
    SupportLogStore(const SupportLogStore&) = delete;
    SupportLogStore& operator=(const SupportLogStore&) = delete;

    // Adds the file under entryName (empty: the file's last path component),
    // read in 4096-byte chunks. A file that cannot be read still leaves an
    // empty entry of its name.
    void addFile(const u8string& path, const u8string& entryName);
    void addData(const void* bytes, int length, const u8string& entryName);

    time_t creationTime() const { return creationTime_; }
    const u8string& path() const { return path_; }

private:
    SupportLogStore() = default;

    time_t creationTime_ = 0;
    u8string path_;
    void* archive_ = nullptr;
};

}  // namespace orvane
