#pragma once
// Translation of the procedural core's plain C strings (log texts, file
// system titles, category folders such as "Images/JPEG") through the
// localised-string table, as C strings the caller may keep.

// The translation of text as a copy that lives until the process ends, one
// copy per distinct translation; a string that tr_cstr returned comes back
// as it is (compared by address).
// Thread-safe; never fails (after an exception the input comes back).
const char* tr_cstr(const char* text);

// The path with each "/"-separated component translated on its own. The
// result lives in one shared buffer of 1024 bytes that the next call, from
// any thread, overwrites; a result that does not fit is cut to 1023 bytes
// and error 550 is recorded.
const char* tr_path(const char* path);
