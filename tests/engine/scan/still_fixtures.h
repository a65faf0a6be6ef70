#pragma once
// Helpers of the still-image module tests: byte writers, a small TIFF
// writer for hand-made raw files, and the measure-and-name steps every
// module test repeats.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/scan/span_capture.h"
#include "tests/support/test_support.h"

struct FileModule;

namespace stilltest {

void put_u16(std::string& s, uint16_t v, bool big);
void put_u32(std::string& s, uint32_t v, bool big);
void set_u16(std::string& s, size_t at, uint16_t v, bool big);
void set_u32(std::string& s, size_t at, uint32_t v, bool big);

// One IFD entry: a value that fits in four bytes is stored inline, longer
// data goes behind the directory. kStripData as the value of an inline
// LONG entry stands for the offset of the strip data.
struct TiffEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;
    std::string data;  // out-of-line bytes, already in the file's order
};
constexpr uint32_t kStripData = 0xFFFFFFF0;

// Header, IFD0 at 8, the out-of-line values, then strip_bytes bytes of
// strip data. next is IFD0's next-IFD offset.
std::string make_tiff(bool big, const std::vector<TiffEntry>& entries, size_t strip_bytes, uint32_t next = 0);

struct Measured {
    int result = -99;
    std::vector<Span> spans;
};

// Places bytes at `at` in random filler of size bytes (at least the file and
// 64 KiB after it) and measures them with the module. Strong spans given in
// `later` are put into the look-ahead ring first, as if the scan had
// recorded them.
Measured measure_at(const lutest::TempDir& dir, FileModule* m, const std::string& bytes, int64_t at,
                    int64_t size = 0, const std::vector<int64_t>& later = {});

// The name the module gives a span in its folder, the folder's number set
// to first (the span is filed nowhere).
std::string name_of(FileModule* m, const Span& span, uint32_t first = 1);

// A thorough scan of an image made of random filler with the files placed
// at the given positions; the recorded start spans.
std::vector<Span> scan_spans(const lutest::TempDir& dir, const std::vector<std::pair<int64_t, std::string>>& files,
                             int64_t size);

// The file ImageMagick writes for the arguments (the last one names it).
std::string magick(const lutest::TempDir& dir, std::vector<std::string> args);

}  // namespace stilltest
