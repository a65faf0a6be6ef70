#pragma once
// Shared set-up of the movie and audio module tests: fixtures made by
// ffmpeg at test time, a file placed between random bytes in an image, a
// module's measure and naming run as reconstruction runs them, and damaged
// copies of a fixture measured to check the module survives them.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/scan/span_capture.h"
#include "tests/support/test_support.h"

struct FileModule;

namespace avtest {

// Runs ffmpeg quietly with the arguments and the output path; the bytes
// written, or empty when it failed.
std::string ffmpeg(const lutest::TempDir& dir, const std::string& name, const std::vector<std::string>& args);

// Common inputs: one second of a small test picture, one second of tone.
std::vector<std::string> video_input(double seconds = 1.0);
std::vector<std::string> audio_input(double seconds = 1.0);

// An image of random bytes with each file placed at its offset; written to
// dir/card.img, whose path is returned.
std::string write_image(const lutest::TempDir& dir, size_t size, const std::vector<std::pair<int64_t, std::string>>& files,
                        uint32_t seed = 7);

struct Measured {
    int result = -99;
    std::vector<Span> spans;        // written by the measure
    std::vector<std::string> names;  // "Folder/name" of each written span
    int64_t fence = 0;
};

// The module's measure of a span at start, then its naming of each span
// it wrote, as reconstruction runs them (with a names file of its own).
Measured measure(FileModule* m, const std::string& image, int64_t start, uint32_t type_index = 0);

// The spans a thorough scan of the image records.
std::vector<Span> scan_spans(const std::string& image);
// A file a whole thorough scan found and filed: "Movies/MPEG/name", where
// it starts and how long it is.
struct Found {
    std::string path;
    int64_t start = 0;
    int64_t size = 0;
};
// Every file a whole thorough scan (with reconstruction) of the image files.
std::vector<Found> scan_files(const std::string& image);
// The found file that starts at start, or none.
const Found* found_at(const std::vector<Found>& files, int64_t start);

// The first span of that module starting at start, or none.
const Span* span_at(const std::vector<Span>& spans, uint32_t module, int64_t start);

// Measures a truncated copy and bit-flipped copies of the file at a block
// boundary between random bytes; the test is that this ends at all, with
// any span written lying inside the image.
void survive_damage(FileModule* m, const lutest::TempDir& dir, const std::string& file, uint32_t seed = 1);

// The module's start test on bytes (padded with zeros to at least 4 KiB).
int start_test(FileModule* m, const std::string& bytes, const lutest::TempDir& dir);

}  // namespace avtest
