#pragma once
// The engine's log front-end: one process-wide "ScanEngineLog.txt" handle,
// printf-style lines by severity, per-thread context words that prefix the
// lines of a command, and the path of the log and its generations. Every
// call does nothing while no log is open; writes are serialised by a mutex.

#include <string>

enum { LOG_LEVEL_ERROR = 1, LOG_LEVEL_WARNING = 2, LOG_LEVEL_INFO = 3, LOG_LEVEL_USER = 4 };

// Closes the open log, opens path with rotation and header, sets level 4
// and logs the process's user and group ids. Called while no other thread
// logs. False when the file cannot be opened (no log is open then).
bool log_open(const char* path);
void log_close();

void log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One line with the text as it is.
void log_text(int level, const char* text);

// Context words of the calling thread; NULL pushes an empty word.
void log_push_context(const char* word);
void log_pop_context();

// Log file n: 0 the current file, n >= 1 the rotated generation n - 1.
// Empty when no log was ever opened.
void log_file_path(std::string& out, int n);
