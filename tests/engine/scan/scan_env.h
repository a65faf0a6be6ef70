#pragma once
// Shared set-up of the scan tests: the scanning engine started once per
// test program over a private workspace, media over image files, and the
// span records a scan leaves behind.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/scan/span_capture.h"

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

}  // namespace scantest
