#pragma once
// Shared set-up of the fuzz targets: one private scratch folder per
// process, inputs written there as files for the readers that open paths,
// media over such files, and the scanning engine started once over a
// private workspace. Nothing here logs: a fuzz run's output is libFuzzer's.

#include <cstddef>
#include <cstdint>
#include <string>

struct Media;
struct TfDir;

namespace fuzz {

// The process's scratch folder (made on first use, removed at exit).
const std::string& scratch();
// Writes the bytes to scratch()/name, replacing what was there; the path.
std::string write_input(const char* name, const uint8_t* data, size_t size);
// Removes everything below the folder, keeping the folder itself.
void empty_folder(const std::string& path);

// Starts the engine once: settings, workspace and file modules, console
// logging silenced.
void engine_init();
TfDir* workspace();

// A medium over a file as the driver opens a device path or raw image.
Media* open_medium(const std::string& path);
void close_medium(Media* md);

// Walks every folder of every file system the scans of the medium left,
// asking each node's details and reading the start of its files as
// browsing and recovery do, then deletes those scans. Bounded, so that a
// catalog a fuzz input blew up does not turn into a hang.
void walk_and_delete_scans(Media* md);

}  // namespace fuzz
