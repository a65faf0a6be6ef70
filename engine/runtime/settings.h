#pragma once
// The engine's preferences: one process-wide store of settings.ini in the
// workspace (a section per property-node path, a key per property), loaded
// once, changed by typed setters and saved as a whole; batches hold saving
// back while many values change. Every call takes the store's mutex.

#include <cstddef>
#include <cstdint>

// The file becomes <workspace>/settings.ini; nothing is read.
void prefs_set_dir(const char* workspace);
// Replaces the store with the file's contents; a file that opens but cannot
// be read leaves the store empty, one that does not open leaves it alone.
void prefs_load();
// Writes the whole store (nothing inside a batch); failures are logged.
void prefs_save();
void prefs_batch_begin();
// Ends a batch; the end of the outermost one saves when anything was set.
void prefs_batch_end();
// Drops every section except "Global"; nothing is written.
void prefs_reset();

void prefs_set_string(const char* section, const char* key, const char* text);
void prefs_set_int(const char* section, const char* key, int64_t value);    // "%lld"
void prefs_set_float(const char* section, const char* key, double value);   // "%.4f"
// 0 with the value cut to size - 1 bytes; -1 with the buffer zero-filled
// when there is no such value.
int prefs_get_string(const char* section, const char* key, char* buffer, size_t size);
// 0 with the value's leading decimal digits converted ("5.0000" gives 5);
// -1, leaving *value alone, when there is no such value.
int prefs_get_int(const char* section, const char* key, int64_t* value);
