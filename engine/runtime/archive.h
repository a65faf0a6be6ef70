#pragma once
// The keyed archive ("arch" files): how the engine keeps a scan's state on
// disk. A flat run of named, typed items grouped by nested named blocks that
// a block table at the end of the file describes. A writer writes front to
// back in one pass; a reader loads the whole file into memory, enters blocks
// by name and takes items by name, each once, in the order written.

#include <cstdint>

struct DArray;
struct File;
struct TfDir;

enum {
    ARCHIVE_HEADER_SIZE = 8,
    ARCHIVE_BLOCK_SIZE = 48,  // one block-table entry on disk
    ARCHIVE_TRAILER_SIZE = 24,
    ARCHIVE_FORMAT = 0x1133,
    ARCHIVE_MAX_LENGTH = 0x800000,  // longest name or value an item may have
    ARCHIVE_BLOCK_NAME = 16,        // with its NUL
};

constexpr uint32_t ARCHIVE_TRAILER_MAGIC = 0xACB1ACB1u;

// One block-table entry, in the order the blocks were begun.
struct ArchiveBlock {
    int32_t flags;  // as the writer gave them; not read back
    int16_t depth;  // 1 at top level; -1 once a reader has left the block
    int16_t entered;  // reader: the block was entered already
    char name[ARCHIVE_BLOCK_NAME];
    int32_t first;  // items written before the block began
    int32_t end;    // items written when it ended (exclusive)
};

// One item of a reader, in file order.
struct ArchiveItem {
    char* name;  // owned
    char type;   // 'c' 'h' 'l' 'f' 'q' 'd' 's' 'b'
    uint8_t handed_out;
    int16_t depth;   // depth of the innermost block holding it; 0 outside
    int32_t length;  // of 's' and 'b' data, else 0
    union {
        int64_t i;
        double d;
        uint8_t* data;  // 's' and 'b', owned
    } value;
};

struct Archive {
    int32_t mode;  // 0 writer, else reader
    File* file;    // the reader's is closed once everything is loaded
    // Receives the name, string or bytes a getter returns (count = bytes, a
    // NUL always follows them); valid until the next call on the archive.
    DArray* scratch;
    DArray* open_blocks;  // int16 indices into table; innermost on top
    DArray* items;        // reader: ArchiveItem in file order
    int32_t cursor;       // reader: index after the last item a sequential lookup found
    DArray* table;        // ArchiveBlock; none for a reader without a valid trailer
    int32_t item_count;
    int16_t depth;  // blocks open now
    int32_t version;  // content version, kept by the archive's users
    int64_t table_offset;
};

// mode 0 creates (or empties) the file and writes its header; any other
// mode loads it whole. None on any failure.
Archive* archive_new(const TfDir* dir, const char* name, int mode);
// NULL-safe; a writer appends its block table and trailer first.
void archive_free(Archive** archive);

// 0, -15 on a reader, -3 when a write fails (the archive is unusable then),
// -12 for a missing archive or name, -1 for a value longer than
// ARCHIVE_MAX_LENGTH (no reader could load it).
int archive_put_char(Archive* a, const char* name, int value);
int archive_put_int(Archive* a, const char* name, int32_t value);
int archive_put_int64(Archive* a, const char* name, int64_t value);
int archive_put_string(Archive* a, const char* name, const char* value);  // NULL is written as ""
int archive_put_bytes(Archive* a, const char* name, const void* data, int32_t length);

// Begins (writer) or enters (reader) a block; a reader enters the blocks of
// one name in the order written, each once (-1 when none is left). Names
// are compared as stored: cut to 15 characters.
int archive_start_block(Archive* a, const char* name, int32_t flags);
// Ends the innermost open block, which must bear this name (-15 otherwise).
int archive_end_block(Archive* a, const char* name);

// Getters: 0; -1 when no item of that name is left in the current block or
// the value does not fit (the converted value is stored all the same);
// -15 on a writer.
int archive_get_char(Archive* a, const char* name, char* out);
int archive_get_int(Archive* a, const char* name, int32_t* out);
int archive_get_int64(Archive* a, const char* name, int64_t* out);
// The stored bytes (a string with its NUL) in a->scratch.
int archive_get_string(Archive* a, const char* name);
int archive_get_bytes(Archive* a, const char* name);
// Copies min(length, stored) bytes and zero-fills the rest of dest.
int unarchive_bytes_copy(Archive* a, const char* name, void* dest, int32_t length);
// The name of the item at the read cursor in a->scratch; -1 when none.
int archive_peek_name(Archive* a);

// An "fp" block describing a File ("fp_exist", "mode", "io_type", "pos",
// "name"); the name is stored relative to folder when the file lies in it.
int _archive_fp(Archive* a, File* f, const char* folder);
// Reads an "fp" block and reopens the file inside folder, at its position,
// without emptying it. Only a name relative to the folder without "..", and
// only the modes and file types the engine uses, are reopened; anything
// else gives no file and -1, as does a failed open.
int unarchive_fp(Archive* a, File** out, const char* folder);
