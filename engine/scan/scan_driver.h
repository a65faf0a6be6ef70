#pragma once
// The scan driver: runs one quick, deleted-files or thorough scan of one
// medium in a scan context and leaves the context archived in its slot (or
// deleted after a user abort). The thorough scan reads every block through
// the read-ahead reader, offers it to the file modules and reconstructs
// found files from the recorded spans afterwards.

#include <cstdint>

struct ScanContext;
struct TfDir;

// The status of a scan that ran to its end but could not read some blocks
// of the medium (they were scanned as zeros): what it found is kept.
enum { SCAN_UNREADABLE_BLOCKS = -36 };

int start_scan_for_media(uint32_t media_id, int32_t kind, TfDir* workspace);
int start_scan(ScanContext* scx);
int start_scan_finish(int status, ScanContext* scx);
// Runs every file system's post-scan step in list order; the first
// non-zero result, else 0.
int scx_post_scan(ScanContext* scx);
