#pragma once
// Shared set-up of the scan tests: the scanning engine started once per
// test program over a private workspace, media over image files, and the
// span records a scan leaves behind.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/scan/span_capture.h"

struct FileModule;
struct Media;
struct ScanContext;
struct TfDir;

namespace scantest {

// Starts the engine once (settings and workspace in a private folder).
void init();
TfDir* workspace();

// A listed medium over a file: whole range, 512-byte blocks, not retained.
Media* open_image(const std::string& path);
void close_image(Media* md);

std::vector<Span> read_spans(const std::string& path);
std::string cbr_folder(const ScanContext* scx);

// Everything the engine logged since the last call.
std::string take_log();

// Random bytes that hold no byte 0xFF or 0x89, so no module starts in them.
std::string filler(size_t size, uint32_t seed);

// A thorough-scan context over an image file, ready for a module's measure
// to be called directly as reconstruction calls it; what measures write
// goes to a spans file of its own.
class MeasureRig {
public:
    explicit MeasureRig(const std::string& image);
    ~MeasureRig();
    MeasureRig(const MeasureRig&) = delete;
    MeasureRig& operator=(const MeasureRig&) = delete;

    // The module's measure of a span starting at start.
    int measure(FileModule* m, int64_t start);
    std::vector<Span> written();
    Media* media() const { return md_; }
    CbrFileSystem* cbr() const;

private:
    Media* md_ = nullptr;
    ScanContext* scx_ = nullptr;
    std::string spans_;
};

// Runs ImageMagick's convert with the arguments; true on success.
bool convert(const std::vector<std::string>& args);

}  // namespace scantest
