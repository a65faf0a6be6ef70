/*
 * Stores a file system's nodes and extents in an SQLite database and answers queries about them,
 * partly from tables held in memory. A handle is closed, writing or reading, and changing mode
 * goes through catdb_close. Writing runs inside one long transaction that is committed at close.
 * Reading opens the file read-only and fills the size, folder and children tables from a hashed
 * cache file, or rebuilds them from the rows when that cache is unusable. Functions that need a
 * mode mostly switch to it themselves, so a read call in the middle of writing commits and closes
 * first.
 */
#include "engine/scan/catalog.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/file.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/children_cache.h"
#include "engine/scan/selection.h"
#include "utility/byte_stream.h"
#include "utility/msgpack.h"
#include "utility/sql_builder.h"

namespace OV = orvane;

namespace {

// The three names are resolved in the file system's own folder, fs->dir.
constexpr const char* kDbName = "cat.db";
constexpr const char* kCacheName = "db-cache";
constexpr const char* kChildrenName = "children_cache";
constexpr int kPathBytes = 1025;
// Part of the table's layout: the column names, the bind positions and the reader's column numbers
// all follow from it, so a database made with another value would not match.
constexpr int kExtentsPerRow = 8;

// 64-bit FNV-1a: each byte is mixed in by XOR before the multiplication, which wraps modulo 2^64.
// The order of the two steps matters, since another order would reject cache files already
// written.
uint64_t fnv1a(const uint8_t* p, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// path must have room for kPathBytes. The empty text serves as the failure mark, as it remains
// both without a folder and when get_file_path has nothing to join.
bool db_path(const CatDb* cat, char* path)
{
    path[0] = 0;
    FileSystem* fs = cat->state->fs;
    if (fs && fs->dir)
        get_file_path(fs->dir, kDbName, path, kPathBytes);
    if (!path[0]) {
        log_error("%s: Couldn't get db path", "catdb_get_path_");
        return false;
    }
    return true;
}

// Prepares a kept statement on first use.
int prepare_once(CatDb* cat, int slot, const char* sql, const char* op)
{
    // When the slot is filled, sql is ignored, so a slot must be used with one statement text
    // only. Statements belong to the connection; catdb_close empties the slots before the next one
    // opens.
    sqlite3_stmt** s = &cat->state->statements[slot];
    if (*s)
        return 0;
    int rc = sqlite3_prepare_v2(cat->db, sql, -1, s, nullptr);
    if (rc != SQLITE_OK) {
        *s = nullptr;
        return catdb_log_error(cat, op, __LINE__, rc);
    }
    return 0;
}

// A failure whose cause is the storage (full, I/O, not openable): its
// system error goes to the error list and the sticky write-failure flag is
// set. False for any other failure.
bool note_storage_failure(CatDb* cat, int code)
{
    int err = 0;
    // The low byte is the primary result code and the higher bits give detail: SQLITE_IOERR_WRITE
    // is 778, and 778 & 0xff = 10, which is SQLITE_IOERR.
    switch (code & 0xff) {
    case SQLITE_FULL: err = ENOSPC; break;
    case SQLITE_IOERR: err = EIO; break;
    case SQLITE_CANTOPEN: err = EACCES; break;
    case SQLITE_NOLFS: err = EFBIG; break;
    default: return false;
    }
    // The system's own error says more than SQLite's class of it.
    if (cat && cat->db && sqlite3_system_errno(cat->db) != 0)
        err = sqlite3_system_errno(cat->db);
    file_note_write_failure(err);
    return true;
}

// A long statement gives way to a user abort.
int abort_handler(void*)
{
    // A non-zero result makes SQLite stop the statement with SQLITE_INTERRUPT. That code is not
    // among the storage failures, so an abort is reported as -40 and not as -3.
    return progress_aborted() ? 1 : 0;
}

int begin_transaction(CatDb* cat)
{
    const char* op = "catdb_begin_transaction_";
    if (prepare_once(cat, CATDB_STMT_BEGIN, "BEGIN TRANSACTION;", op) != 0)
        return -40;
    sqlite3_stmt* s = cat->state->statements[CATDB_STMT_BEGIN];
    int result = 0;
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE)
        result = catdb_log_error(cat, op, __LINE__, rc);
    // sqlite3_reset returns the failed step's error once more, so it is reported only when the
    // step itself went well.
    rc = sqlite3_reset(s);
    if (rc != SQLITE_OK && result == 0)
        return catdb_log_error(cat, op, __LINE__, rc);
    // catdb_close commits only when this flag is set.
    if (result == 0)
        cat->state->in_transaction = true;
    return result;
}

// Commits. Everything written since the transaction began reaches the
// file only here, so a failure loses rows: -3 when the storage refused them.
int end_transaction(CatDb* cat)
{
    // Uses catdb_write_error where begin_transaction uses catdb_log_error, because a commit is
    // where a full or failing disk shows up. The in_transaction flag is left for catdb_close to
    // clear.
    const char* op = "catdb_end_transaction_";
    if (prepare_once(cat, CATDB_STMT_END, "END TRANSACTION;", op) != 0)
        return -40;
    sqlite3_stmt* s = cat->state->statements[CATDB_STMT_END];
    int result = 0;
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE)
        result = catdb_write_error(cat, op, __LINE__, rc);
    rc = sqlite3_reset(s);
    if (rc != SQLITE_OK && result == 0)
        result = catdb_write_error(cat, op, __LINE__, rc);
    return result;
}

int open_for_writing(CatDb* cat)
{
    CatDbState* st = cat->state;
    // Makes the call cheap to repeat: the writing functions call it each time and stay in the same
    // transaction.
    if (st->mode == CATDB_WRITE)
        return 0;
    catdb_close(cat);
    char path[kPathBytes];
    if (!db_path(cat, path))
        return -3;
    int rc = sqlite3_open_v2(path, &cat->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails. It holds the error text,
        // so it is logged first, and it must still be closed.
        catdb_write_error(cat, "catdb_open_for_writing_", __LINE__, rc);
        sqlite3_close(cat->db);
        cat->db = nullptr;
        return -3;
    }
    // Set before the hook runs: a hook that calls one of the writing functions would otherwise
    // come back here and close the connection it is using.
    st->mode = CATDB_WRITE;
    if (cat->create_hook) {
        int r = cat->create_hook(cat, st->fs);
        if (r != 0)
            return r;
    }
    // Comes after the hook, so what the hook does lies outside the long transaction.
    int r = begin_transaction(cat);
    if (r != 0)
        return r;
    // SQLite calls the handler about every 50 virtual machine instructions. Only this connection
    // gets it; open_for_reading installs none.
    sqlite3_progress_handler(cat->db, 50, abort_handler, nullptr);
    return 0;
}

// An empty file counts as success with nothing in out. fread returns 0 both at the end and on an
// error, so ferror decides which it was.
bool read_whole(const OV::u8string& path, std::vector<uint8_t>& out)
{
    out.clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        out.insert(out.end(), chunk, chunk + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Leaves the selection alone: that has its own mutex, and its users reset it under that lock.
void drop_tables(CatDbState* st)
{
    childrencache_free(&st->children);
    st->sizes.clear();
    st->sizes.shrink_to_fit();
    st->folders = OV::BitArray();
    for (int64_t& t : st->totals)
        t = 0;
    st->node_count = 0;
}

// Loads "db-cache" (and "children_cache"); 0, or why it cannot be used.
int read_cache(CatDb* cat)
{
    // Needs fs and its folder, which a successful db_path has already shown to exist. The file
    // holds 8 hash bytes, then the file, folder and byte totals, the sizes and the folder bits;
    // the children are in a file of their own. Everything is parsed into locals first, so a
    // rejected cache leaves the state as it was.
    const char* op = "catdb_read_cache_";
    CatDbState* st = cat->state;
    std::vector<uint8_t> bytes;
    if (!read_whole(tf_file_path_u8(st->fs->dir, kCacheName), bytes) || bytes.empty())
        return -23;
    // 8 bytes of hash and at least one of payload.
    if (bytes.size() < 9)
        return -12;
    uint64_t stored = 0;
    // The hash is stored lowest byte first, so it is put together from byte 7 down to byte 0,
    // independent of the machine's byte order.
    for (int i = 7; i >= 0; --i)
        stored = stored << 8 | bytes[static_cast<size_t>(i)];
    if (stored != fnv1a(bytes.data() + 8, bytes.size() - 8)) {
        log_error("%s: Invalid hash", op);
        return -12;
    }
    OV::Buffer payload(bytes.data() + 8, bytes.size() - 8);
    auto stream = std::make_shared<OV::ByteStreamBuffer>(&payload, 1);
    OV::MsgPack reader(stream);
    int64_t files = 0, folders = 0, total = 0;
    if (!reader.getInt64(&files) || !reader.getInt64(&folders) || !reader.getInt64(&total))
        return -12;
    // Counts and tables must agree, so that every id below the node count
    // has its size and bit.
    if (files < 0 || folders < 0 || files > INT64_MAX / 16 - folders)
        return -12;
    // Ids index the tables directly and start above slot 0, hence the extra one: 3 files and 2
    // folders give 6 slots, for ids 0 to 5. The limit tested before keeps this sum from
    // overflowing.
    const int64_t count = files + folders + 1;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    if (!reader.getData(&data, &length) || length % 8 != 0 || static_cast<int64_t>(length / 8) != count)
        return -12;
    std::vector<int64_t> sizes(length / 8);
    for (size_t i = 0; i < sizes.size(); ++i) {
        uint64_t v = 0;
        for (int b = 7; b >= 0; --b)
            v = v << 8 | data[i * 8 + static_cast<size_t>(b)];
        sizes[i] = static_cast<int64_t>(v);
    }
    ChildrenCache* children = nullptr;
    if (childrencache_read(&children, st->fs->dir, kChildrenName) != 0) {
        childrencache_free(&children);
        return -12;
    }
    // One bit per slot, rounded up to bytes: 6 slots need 1 byte and 9 need 2. From here on each
    // failure must also release the children just read.
    if (!reader.getData(&data, &length) || static_cast<int64_t>(length) * 8 < count) {
        childrencache_free(&children);
        return -12;
    }
    // No check can fail after this point, so the old tables are dropped and the new ones put in
    // together.
    drop_tables(st);
    st->totals[CATDB_TOTAL_FILES] = files;
    st->totals[CATDB_TOTAL_FOLDERS] = folders;
    st->totals[CATDB_TOTAL_BYTES] = total;
    st->node_count = count;
    st->sizes = std::move(sizes);
    // Ownership passes to the state; drop_tables releases it.
    st->children = children;
    st->folders = OV::BitArray(data, length);
    return 0;
}

int write_cache(CatDb* cat)
{
    const char* op = "catdb_write_cache_";
    CatDbState* st = cat->state;
    OV::Buffer payload;
    auto stream = std::make_shared<OV::ByteStreamBuffer>(&payload, 4);
    OV::MsgPack writer(stream);
    // Each size becomes 8 bytes, lowest first, to match read_cache: 258 is 0x102 and is stored as
    // 02 01 followed by six zero bytes.
    std::vector<uint8_t> le(st->sizes.size() * 8);
    for (size_t i = 0; i < st->sizes.size(); ++i)
        for (int b = 0; b < 8; ++b)
            le[i * 8 + static_cast<size_t>(b)] = static_cast<uint8_t>(static_cast<uint64_t>(st->sizes[i]) >> (8 * b));
    // The order of these values is the file format, and read_cache takes them in the same order.
    // The folder bits follow once the children file has been written.
    if (!writer.addInt64(st->totals[CATDB_TOTAL_FILES]) || !writer.addInt64(st->totals[CATDB_TOTAL_FOLDERS]) ||
        !writer.addInt64(st->totals[CATDB_TOTAL_BYTES]) || !writer.addData(le.data(), le.size())) {
        log_error("%s: error", op);
        return -1;
    }
    int r = childrencache_write(st->children, st->fs->dir, kChildrenName);
    if (r != 0) {
        log_error("%s: error", op);
        return r;
    }
    size_t bits_length = 0;
    const uint8_t* bits = st->folders.bytes(&bits_length);
    if (!writer.addData(bits, bits_length)) {
        log_error("%s: error", op);
        return -1;
    }
    uint8_t hash[8];
    // Taken after the last value was added, as the hash covers the whole payload. It also makes a
    // half-written file unusable to read_cache, which leads to a rebuild.
    const uint64_t h = fnv1a(payload.data(), payload.length());
    for (int b = 0; b < 8; ++b)
        hash[b] = static_cast<uint8_t>(h >> (8 * b));
    OV::u8string path = tf_file_path_u8(st->fs->dir, kCacheName);
    FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "wb");
    int result = 0;
    if (!f) {
        log_error("%s: Can't open file", op);
        result = -3;
    } else if (fwrite(hash, 1, sizeof hash, f) != sizeof hash) {
        log_error("%s: Can't write hash", op);
        result = -3;
    } else if (fwrite(payload.data(), 1, payload.length(), f) != payload.length()) {
        log_error("%s: Can't write buffer", op);
        result = -3;
    }
    // Buffered bytes may reach the disk only in fclose, so its result counts as a write result. It
    // stands before the test of result so that the file is closed after a failed write too.
    if (f && fclose(f) != 0 && result == 0) {
        log_error("%s: Can't write buffer", op);
        result = -3;
    }
    if (result != 0)
        log_error("%s: error", op);
    return result;
}

// Rebuilds the in-memory tables from the database and saves them.
int regenerate_cache(CatDb* cat)
{
    // Needs an open connection. The node count comes from the two counts, and the tables are sized
    // from it before the rows are read.
    const char* op = "catdb_regenerate_cache_";
    CatDbState* st = cat->state;
    drop_tables(st);
    int64_t folders = 0, files = 0, bytes = 0;
    catdb_get_int64_for_sql_(cat, "SELECT COUNT(*) FROM nodes WHERE is_dir == 1", &folders);
    catdb_get_int64_for_sql_(cat, "SELECT COUNT(*) FROM nodes WHERE is_dir == 0", &files);
    // SUM over no rows is NULL, which reads as 0. A query that fails leaves its variable at the 0
    // it started with.
    catdb_get_int64_for_sql_(cat, "SELECT SUM(size) FROM nodes", &bytes);
    st->totals[CATDB_TOTAL_FILES] = files;
    st->totals[CATDB_TOTAL_FOLDERS] = folders;
    st->totals[CATDB_TOTAL_BYTES] = bytes;
    st->node_count = files + folders + 1;
    // Sized by the folders, since the cache is keyed by parent.
    hash_init(&st->children, folders);
    st->folders = OV::BitArray(static_cast<size_t>(st->node_count));
    st->sizes.assign(static_cast<size_t>(st->node_count), 0);

    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(cat->db, "SELECT id, pid, is_dir, size FROM nodes;", -1, &s, nullptr);
    if (rc != SQLITE_OK) {
        catdb_log_error(cat, op, __LINE__, rc);
    } else {
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            const int64_t id = sqlite3_column_int64(s, 0);
            const int64_t pid = sqlite3_column_int64(s, 1);  // NULL reads as 0
            const int is_dir = sqlite3_column_int(s, 2);
            const int64_t size = sqlite3_column_int64(s, 3);
            // Guards the two indexed tables against ids outside the counted range. A folder gets
            // its bit and keeps size 0; a file gets its size and keeps a clear bit.
            if (id >= 0 && id < st->node_count) {
                if (is_dir)
                    st->folders.set(static_cast<uint64_t>(id), true);
                else
                    st->sizes[static_cast<size_t>(id)] = size;
            }
            if (st->children)
                childrencache_add(st->children, pid, id);
        }
        if (rc != SQLITE_DONE)
            catdb_log_error(cat, op, __LINE__, rc);
        // The statement is needed once per rebuild, so it has no slot. Left unfinalized, it would
        // make sqlite3_close refuse to close.
        sqlite3_finalize(s);
    }
    return write_cache(cat);
}

int open_for_reading(CatDb* cat)
{
    CatDbState* st = cat->state;
    if (st->mode == CATDB_READ)
        return 0;
    // Rows whose commit failed are not in the file: reading it would show
    // fewer files as if that were all.
    if (int r = catdb_close(cat); r != 0)
        return r;
    char path[kPathBytes];
    // A read-only open creates nothing, so a catalog that was never written ends here with -1.
    if (!db_path(cat, path) || !path_exists(path))
        return -1;
    int rc = sqlite3_open_v2(path, &cat->db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        catdb_log_error(cat, "catdb_open_for_reading_", __LINE__, rc);
        sqlite3_close(cat->db);
        cat->db = nullptr;
        return -34;
    }
    // Set before the tables are loaded: ensure_read looks at the mode to tell an unsaved cache
    // from a database that did not open.
    st->mode = CATDB_READ;
    int result = 0;
    if (read_cache(cat) != 0)
        result = regenerate_cache(cat);
    if (catdb_read_selection_(cat) != 0) {
        // With no stored selection to load, the vector and the counters start afresh together, so
        // that no counts from an earlier selection remain. The lock is needed because the
        // selection is shared.
        std::lock_guard<std::mutex> lock(st->selection_mutex);
        st->selection = OV::TriboolVector(static_cast<size_t>(st->node_count));
        FileSystem* fs = st->fs;
        fs->root_selection = 0;
        for (uint64_t& c : fs->selected)
            c = 0;
    }
    // Comes last, when the selection it works from is in place; catdb_close stops it before
    // dropping the tables.
    catdb_start_selection_writer(cat);
    return result;
}

// Opens for reading; a rebuilt cache that could not be saved still leaves
// the catalog usable, so only a catalog that did not open is a failure.
int ensure_read(CatDb* cat)
{
    int r = open_for_reading(cat);
    return cat->state->mode == CATDB_READ ? 0 : r;
}

// Column names cannot be bound as parameters and go into the SQL text itself, so only ASCII
// letters, digits and "_" pass, with no digit in front: "fs_id" and "size2" pass, "2size" and "a
// b" do not.
bool plain_name(const char* column)
{
    if (!column || !*column)
        return false;
    for (const char* p = column; *p; ++p) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (p != column && c >= '0' && c <= '9');
        if (!ok)
            return false;
    }
    return true;
}

// Leaves the statement in the open transaction, so its effect reaches the file at the commit in
// catdb_close. Every failure to open becomes -40, including a storage failure.
int exec_writing(CatDb* cat, const char* sql)
{
    if (!cat || !cat->state || open_for_writing(cat) != 0)
        return -40;
    return catdb_exec(cat, sql);
}

// format must take the column twice as %s: "size" gives "CREATE INDEX IF NOT EXISTS size_indx on
// nodes (size);".
int index_statement(CatDb* cat, const char* format, const char* column)
{
    if (!plain_name(column)) {
        log_error("%s: bad column name", "catdb_index");
        return -40;
    }
    char sql[200];
    int n = snprintf(sql, sizeof sql, format, column, column);
    // snprintf returns the full length it wanted, so a value of 200 or more means the text was
    // cut; such a statement is not run.
    if (n < 0 || static_cast<size_t>(n) >= sizeof sql)
        return -40;
    return exec_writing(cat, sql);
}

}  // namespace

// ---- life ---------------------------------------------------------------------------

int catdb_init(CatDb* cat, FileSystem* fs)
{
    // Opens nothing; the first catdb_open or a function that needs a mode does. Hooks are cleared
    // here and so must be set afterwards. Use it on a new or freed handle, since an existing state
    // would not be released.
    if (!cat || !fs)
        return -12;
    cat->db = nullptr;
    cat->create_hook = nullptr;
    cat->close_hook = nullptr;
    cat->state = new (std::nothrow) CatDbState;
    if (!cat->state)
        return -10;
    cat->state->fs = fs;
    return 0;
}

void catdb_free(CatDb* cat)
{
    if (!cat || !cat->state)
        return;
    // The commit result is not passed on, so a caller that must know whether its rows were stored
    // calls catdb_close first. With the state cleared, a second call does nothing.
    catdb_close(cat);
    delete cat->state;
    cat->state = nullptr;
}

// Asking for the mode the handle already has costs nothing. -12 stands for a handle without state,
// -15 for an unknown mode.
int catdb_open(CatDb* cat, int mode)
{
    if (!cat || !cat->state)
        return -12;
    if (mode == CATDB_READ)
        return open_for_reading(cat);
    if (mode == CATDB_WRITE)
        return open_for_writing(cat);
    return -15;
}

int catdb_open_write(CatDb* cat)
{
    return catdb_open(cat, CATDB_WRITE);
}

int catdb_close(CatDb* cat)
{
    if (!cat || !cat->state)
        return 0;
    CatDbState* st = cat->state;
    // Runs first, while the transaction is still open, so rows it writes are committed as well. It
    // is also called on a handle that is already closed, as both open functions close first, and
    // must then cope with a null db.
    if (cat->close_hook)
        cat->close_hook(cat, st->fs);
    // Only the commit decides the return value; later errors are just logged.
    int result = 0;
    if (st->in_transaction && cat->db)
        result = end_transaction(cat);
    st->in_transaction = false;
    catdb_stop_selection_writer(cat);
    drop_tables(st);
    {
        std::lock_guard<std::mutex> lock(st->selection_mutex);
        st->selection = OV::TriboolVector(0);
    }
    // Must follow the commit, whose statement is in one of these slots, and precede sqlite3_close,
    // which answers SQLITE_BUSY while statements remain.
    for (sqlite3_stmt*& s : st->statements)
        catdb_finalize_statement(cat, &s);
    if (cat->db) {
        int rc = sqlite3_close(cat->db);
        if (rc != SQLITE_OK) {
            catdb_log_error(cat, "catdb_close", __LINE__, rc);
            sqlite3_close_v2(cat->db);  // let go once its last statement is done
        }
        cat->db = nullptr;
    }
    st->mode = CATDB_CLOSED;
    return result;
}

// ---- SQL ------------------------------------------------------------------------------

int catdb_log_error(CatDb* cat, const char* op, int line, int code)
{
    // The connection's message describes its latest call, so this must run before anything else
    // uses the connection. The fixed -40 lets callers log and return in one statement.
    const char* message = cat && cat->db ? sqlite3_errmsg(cat->db) : sqlite3_errstr(code);
    log_error("%s[%d]: %s (%d)", op, line, message, code);
    return -40;
}

// For statements that write: -3 tells the caller that the storage failed, -40 that something else
// did. Reads use catdb_log_error alone.
int catdb_write_error(CatDb* cat, const char* op, int line, int code)
{
    catdb_log_error(cat, op, line, code);
    return note_storage_failure(cat, code) ? -3 : -40;
}

void catdb_finalize_statement(CatDb* cat, sqlite3_stmt** slot)
{
    if (!slot || !*slot)
        return;
    // The code returned is that of the statement's last failed run; the statement is released
    // either way. The slot is then cleared so that prepare_once prepares it anew.
    int rc = sqlite3_finalize(*slot);
    *slot = nullptr;
    if (rc != SQLITE_OK)
        catdb_log_error(cat, "catdb_finalize_statement", __LINE__, rc);
}

// Works on the connection as it stands and opens none; exec_writing is the variant that does.
int catdb_exec(CatDb* cat, const char* sql)
{
    if (!cat || !cat->db || !sql)
        return -40;
    char* message = nullptr;
    int rc = sqlite3_exec(cat->db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        log_error("%s[%d]: %s (%d)", "catdb_exec", __LINE__, message ? message : sqlite3_errstr(rc), rc);
        // The text was allocated by SQLite and must go back through sqlite3_free, which accepts
        // null.
        sqlite3_free(message);
        return note_storage_failure(cat, rc) ? -3 : -40;
    }
    return 0;
}

// Takes the first column of the first row. out is written only when there is a row, and
// regenerate_cache relies on that for its zero defaults. No row at all is -40, but a NULL value
// counts as 0.
int catdb_get_int64_for_sql_(CatDb* cat, const char* sql, int64_t* out)
{
    const char* op = "catdb_get_int64_for_sql_";
    if (!cat || !cat->db || !sql || !out)
        return -12;
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(cat->db, sql, -1, &s, nullptr);
    if (rc != SQLITE_OK)
        return catdb_log_error(cat, op, __LINE__, rc);
    int result = 0;
    rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        *out = sqlite3_column_int64(s, 0);
    else if (rc == SQLITE_DONE)
        result = -40;
    else
        result = catdb_log_error(cat, op, __LINE__, rc);
    sqlite3_finalize(s);
    return result;
}

// Asks the database and not the cached count, in whichever mode is open; a closed catalog gives
// -1.
int64_t catdb_count_nodes(CatDb* cat)
{
    int64_t n = 0;
    return catdb_get_int64_for_sql_(cat, "SELECT COUNT(*) FROM nodes;", &n) == 0 ? n : -1;
}

// ---- writing -------------------------------------------------------------------------------

int catdb_create_extents_table(CatDb* cat)
{
    // Each row holds up to eight start and length pairs, and num orders the rows of one id and
    // which. The database must already be open for writing.
    OV::SQLTable table;
    table.reset("extents", true);
    table.addIntegerColumn("id", 0, false);
    table.addIntegerColumn("num", 0, false);
    table.addIntegerColumn("which", 0, false);
    for (int i = 0; i < kExtentsPerRow; ++i) {
        const std::string start = "start_" + std::to_string(i);
        const std::string len = "len_" + std::to_string(i);
        table.addIntegerColumn(start.c_str(), 0, false);
        table.addIntegerColumn(len.c_str(), 0, false);
    }
    return catdb_exec(cat, table.createStatement().c_str());
}

int catdb_add_extents(CatDb* cat, int64_t id, int which, const std::vector<Extent>& extents)
{
    const char* op = "catdb_add_extents";
    if (!cat || !cat->state)
        return -12;
    if (open_for_writing(cat) != 0)
        return -40;
    OV::SQLInsert insert;
    insert.reset("extents");
    insert.addColumn("id");
    insert.addColumn("num");
    insert.addColumn("which");
    for (int i = 0; i < kExtentsPerRow; ++i) {
        insert.addColumn(("start_" + std::to_string(i)).c_str());
        insert.addColumn(("len_" + std::to_string(i)).c_str());
    }
    // The columns above were added in the order of the bind positions: 1 to 3 for id, num and
    // which, then 4 to 19 for the pairs.
    if (prepare_once(cat, CATDB_STMT_EXTENTS_INSERT, insert.statement().c_str(), op) != 0)
        return -40;
    sqlite3_stmt* s = cat->state->statements[CATDB_STMT_EXTENTS_INSERT];
    int result = 0;
    // Rounds up: 10 extents give (10 + 7) / 8 = 2 rows, the first with extents 0 to 7 and the
    // second with 8 and 9. An empty list writes no row.
    const size_t rows = (extents.size() + kExtentsPerRow - 1) / kExtentsPerRow;
    for (size_t r = 0; r < rows; ++r) {
        int rc = sqlite3_bind_int64(s, 1, id);
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_int64(s, 2, static_cast<int64_t>(r));
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_int(s, 3, which);
        for (size_t k = 0; k < kExtentsPerRow && rc == SQLITE_OK; ++k) {
            const size_t i = r * kExtentsPerRow + k;
            // The remaining pairs stay unbound and are stored as NULL, which marks the end for
            // catdb_get_extents.
            if (i >= extents.size())
                break;
            // Pair k = 1 goes to positions 6 and 7.
            rc = sqlite3_bind_int64(s, 4 + 2 * static_cast<int>(k), extents[i].start);
            if (rc == SQLITE_OK)
                rc = sqlite3_bind_int64(s, 5 + 2 * static_cast<int>(k), extents[i].length);
        }
        if (rc != SQLITE_OK) {
            result = catdb_log_error(cat, op, __LINE__, rc);
        } else if ((rc = sqlite3_step(s)) != SQLITE_DONE) {
            result = catdb_write_error(cat, op, __LINE__, rc);
        }
        if ((rc = sqlite3_reset(s)) != SQLITE_OK && result == 0)
            return catdb_log_error(cat, op, __LINE__, rc);
        // A reset keeps the bound values. Without this, a last row of 2 extents would also store
        // pairs 2 to 7 of the row before.
        if ((rc = sqlite3_clear_bindings(s)) != SQLITE_OK)
            return catdb_log_error(cat, op, __LINE__, rc);
    }
    return result;
}

// Appends to out and does not clear it. If the catalog is open for writing, the switch to reading
// commits first, so extents just added are found.
int catdb_get_extents(CatDb* cat, int64_t id, int which, std::vector<Extent>& out)
{
    const char* op = "catdb_get_extents";
    if (!cat || !cat->state)
        return -12;
    int r = ensure_read(cat);
    if (r != 0)
        return r;
    OV::SQLSelect select;
    // Start and length alternate, so pair k is read from result columns 2k and 2k + 1.
    for (int i = 0; i < kExtentsPerRow; ++i) {
        select.addColumn(("start_" + std::to_string(i)).c_str());
        select.addColumn(("len_" + std::to_string(i)).c_str());
    }
    select.setTable("extents");
    char where[64];
    snprintf(where, sizeof where, "%s = ? AND %s = ?", "id", "which");
    select.setWhere(where);
    select.setOrderBy("num", OV::SQLSelect::Ascending);
    if (prepare_once(cat, CATDB_STMT_EXTENTS_QUERY, select.statement().c_str(), op) != 0)
        return -40;
    sqlite3_stmt* s = cat->state->statements[CATDB_STMT_EXTENTS_QUERY];
    int rc = sqlite3_bind_int64(s, 1, id);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int(s, 2, which);
    int result = 0;
    if (rc != SQLITE_OK) {
        result = catdb_log_error(cat, op, __LINE__, rc);
    } else {
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            for (int k = 0; k < kExtentsPerRow; ++k) {
                // Ends this row only; stepping goes on to the next.
                if (sqlite3_column_type(s, 2 * k) == SQLITE_NULL)
                    break;
                out.push_back(Extent{sqlite3_column_int64(s, 2 * k), sqlite3_column_int64(s, 2 * k + 1)});
            }
        }
        if (rc != SQLITE_DONE)
            result = catdb_log_error(cat, op, __LINE__, rc);
    }
    // Ends the read and frees the kept statement for new values on the next call.
    rc = sqlite3_reset(s);
    if (rc != SQLITE_OK && result == 0)
        result = catdb_log_error(cat, op, __LINE__, rc);
    return result;
}

int catdb_create_index(CatDb* cat, const char* column)
{
    return index_statement(cat, "CREATE INDEX IF NOT EXISTS %s_indx on nodes (%s);", column);
}

int catdb_drop_index(CatDb* cat, const char* column)
{
    if (!plain_name(column)) {
        log_error("%s: bad column name", "catdb_drop_index");
        return -40;
    }
    char sql[200];
    // The name must be formed as in catdb_create_index: "size" belongs to size_indx. With IF
    // EXISTS, dropping an absent index succeeds.
    int n = snprintf(sql, sizeof sql, "DROP INDEX IF EXISTS %s_indx;", column);
    if (n < 0 || static_cast<size_t>(n) >= sizeof sql)
        return -40;
    return exec_writing(cat, sql);
}

// In the inner query the alias "parent" stands for the child rows: those whose pid is the id of
// the folder being updated are counted. Folders that are no row's pid keep the value they have.
// Run it after catdb_fix_pids, as it depends on final pids.
int catdb_fix_num_children(CatDb* cat)
{
    return exec_writing(cat,
                        "UPDATE nodes SET num_children = (SELECT COUNT(*) FROM nodes AS parent WHERE parent.pid = "
                        "nodes.id) WHERE id IN (SELECT DISTINCT pid FROM nodes) AND (is_dir == 1);");
}

// Turns the file system's own parent numbers into row ids: a row with fs_pid 5 gets the id of the
// row whose fs_id is 5. Without such a row pid becomes NULL, which regenerate_cache reads as 0.
// The lookup is made for each row, so an index on fs_id shortens it greatly.
int catdb_fix_pids(CatDb* cat)
{
    return exec_writing(cat, "UPDATE nodes SET pid = (SELECT id FROM nodes AS parent WHERE parent.fs_id = nodes.fs_pid);");
}

size_t catdb_utf8_cut(const char* text, size_t length, size_t max)
{
    if (length <= max)
        return length;
    // text[cut] is the first byte left out, and exists because length exceeds max. For the bytes
    // 61 C3 A9 and max 2 it is A9, a continuation byte, so the cut moves back to 1 and the pair C3
    // A9 is dropped whole.
    size_t cut = max;
    // Back over at most three continuation bytes to the sequence's lead.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80; ++i)
        --cut;
    if ((static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80)
        cut = max;  // not UTF-8 here anyway: cut at the byte limit
    return cut;
}

size_t catdb_clean_name(const char* name, size_t length, char* out, size_t size)
{
    // Two bytes are the least that hold the fallback name "_" and its NUL.
    if (!out || size < 2)
        return 0;
    if (!name)
        length = 0;
    const size_t max = std::min<size_t>(CATDB_NAME_MAX, size - 1);
    // Byte by byte: a byte that starts no valid UTF-8 sequence becomes "_"
    // (a name from a header or a damaged entry can hold anything), so the
    // result is always UTF-8; a sequence that does not fit is left out.
    size_t n = 0;
    for (size_t i = 0; i < length && n < max;) {
        const auto c = static_cast<uint8_t>(name[i]);
        size_t len = 1;
        uint32_t cp = c;
        if (c >= 0x80) {
            // The lead byte gives the length. C0 and C1 could begin only overlong forms and F5
            // upward lies past U+10FFFF, so they get 0, as does a stray continuation byte.
            len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
            bool ok = len > 0 && i + len <= length;
            if (ok) {
                // Keeps the lead's payload bits, to which each further byte adds six: E2 82 AC
                // gives 2, then 0x82, then 0x20AC.
                cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
                for (size_t k = 1; k < len && ok; ++k) {
                    const auto b = static_cast<uint8_t>(name[i + k]);
                    ok = (b & 0xC0) == 0x80;
                    cp = (cp << 6) | (b & 0x3F);
                }
            }
            // Overlong forms, surrogates and code points past U+10FFFF.
            ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
                 !(cp >= 0xD800 && cp <= 0xDFFF);
            // Only one byte is used up, so reading resumes at the very next one. The overlong form
            // E0 80 AF would decode to "/" and becomes "___", one for each byte.
            if (!ok) {
                out[n++] = '_';
                ++i;
                continue;
            }
            if (n + len > max)
                break;
            memcpy(out + n, name + i, len);
            n += len;
            i += len;
            continue;
        }
        // "/" would split the name into path parts. A NUL inside the given length falls under the
        // control characters, so out contains none before its end and strcmp below sees the whole
        // name.
        out[n++] = (c == '/' || c < 0x20 || c == 0x7F) ? '_' : static_cast<char>(c);
        ++i;
    }
    out[n] = 0;
    // These names would mean no file, the folder itself or its parent when used in a path.
    if (n == 0 || strcmp(out, ".") == 0 || strcmp(out, "..") == 0) {
        out[0] = '_';
        out[1] = 0;
        n = 1;
    }
    return n;
}

// ---- reading --------------------------------------------------------------------------------

bool catdb_is_root(const CatDb* cat, int64_t id)
{
    // Needs no open database, as the root's id comes from the file system.
    return id == CATDB_ROOT_ALIAS || (cat && cat->state && cat->state->fs && id == cat->state->fs->id_root);
}

// The bits are loaded only while the catalog is open for reading. Apart from the alias, which is
// answered first, cat and its state must exist.
bool catdb_is_folder(const CatDb* cat, int64_t id)
{
    if (id == CATDB_ROOT_ALIAS)
        return true;
    bool bit = false;
    return id >= 0 && cat->state->folders.get(static_cast<uint64_t>(id), &bit) && bit;
}

// 0 also stands for a folder, an id outside the table and a catalog not open for reading, when the
// table is empty. cat and its state must exist.
int64_t catdb_file_size(const CatDb* cat, int64_t id)
{
    const auto& sizes = cat->state->sizes;
    return id >= 0 && static_cast<uint64_t>(id) < sizes.size() ? sizes[static_cast<size_t>(id)] : 0;
}

int32_t catdb_node_count(CatDb* cat)
{
    if (!cat || !cat->state)
        return 0;
    // A cache that could not be rewritten still leaves the catalog open.
    if (catdb_open(cat, CATDB_READ) != 0 && cat->state->mode != CATDB_READ)
        return 0;
    // This is the number of id slots, one more than files and folders together, so valid ids lie
    // below it. A count that does not fit in 32 bits gives 0 instead of a cut value.
    const int64_t n = cat->state->node_count;
    return n > 0 && n <= INT32_MAX ? static_cast<int32_t>(n) : 0;
}

int64_t catdb_get_children_keynums(CatDb* cat, int64_t id, uint64_t** out)
{
    if (out)
        *out = nullptr;
    if (!cat || !cat->state || !cat->state->fs)
        return -12;
    CatDbState* st = cat->state;
    FileSystem* fs = st->fs;
    // Cleared before anything can fail below, so a failed call leaves no tallies of an earlier
    // folder.
    fs->work[0] = fs->work[1] = fs->work[2] = 0;
    int r = ensure_read(cat);
    if (r != 0)
        return r;
    if (id == CATDB_ROOT_ALIAS)
        id = fs->id_root;
    ChildrenArray children;
    // A folder unknown to the children cache is logged and then treated as having no children, not
    // as an error.
    if (!st->children || childrencache_get(st->children, id, &children, 1) != 0) {
        log_error("%s: Can't get children for keynum %llx", "catdb_get_children_keynums",
                  static_cast<unsigned long long>(id));
        return 0;
    }
    for (uint32_t i = 0; i < children.count; ++i) {
        int s = 0;
        // Counts the children by selection state in fs->work, a side effect that the next call
        // overwrites.
        if (catdb_get_selection(cat, children.ids[i], &s) == 0 && s >= 0 && s <= 2)
            ++fs->work[s];
    }
    // The array passes to the caller, who releases it with free. Without children it stays null,
    // and a caller that wants only the count and the tallies may pass no out.
    if (out && children.count > 0) {
        auto* ids = static_cast<uint64_t*>(malloc(children.count * sizeof(uint64_t)));
        if (!ids)
            return -10;
        for (uint32_t i = 0; i < children.count; ++i)
            ids[i] = static_cast<uint64_t>(children.ids[i]);
        *out = ids;
    }
    return children.count;
}

int catdb_children_node_infos(CatDb* cat, int64_t id, DArray* out)
{
    if (!cat || !cat->state || !out)
        return -12;
    int r = ensure_read(cat);
    if (r != 0)
        return r;
    uint64_t* ids = nullptr;
    int64_t n = catdb_get_children_keynums(cat, id, &ids);
    if (n < 0)
        return static_cast<int>(n);
    // An empty array takes the element size from here; one that has elements must already hold
    // NodeInfo items, as the new ones are appended.
    if (out->count == 0)
        out->elem_size = sizeof(NodeInfo);
    for (int64_t i = 0; i < n; ++i) {
        NodeInfo info{};
        // A child whose information cannot be read is left out, so the array may grow by fewer
        // than n and the call still gives 0.
        if (fs_node_info(cat->state->fs, ids[i], &info, NODE_INFO_ALL) == 0)
            darray_append(out, &info, 1);
    }
    free(ids);
    return 0;
}

// Reads the stored num_children column, which catdb_fix_num_children fills, and does not count
// rows. out is written only when the row is found.
int catdb_get_num_children(CatDb* cat, int64_t id, uint32_t* out)
{
    const char* op = "catdb_get_num_children";
    if (!cat || !cat->state || !out || !cat->state->fs)
        return -15;
    if (id == CATDB_ROOT_ALIAS)
        id = cat->state->fs->id_root;
    // Rejected before the catalog is opened, so such an id does not cause a change of mode.
    if (id < cat->state->fs->id_root)
        return -12;
    int r = ensure_read(cat);
    if (r != 0)
        return r;
    if (prepare_once(cat, CATDB_STMT_NUM_CHILDREN, "SELECT num_children FROM nodes WHERE id = ? LIMIT 1;", op) != 0)
        return -40;
    sqlite3_stmt* s = cat->state->statements[CATDB_STMT_NUM_CHILDREN];
    int result = 0;
    int rc = sqlite3_bind_int64(s, 1, id);
    if (rc != SQLITE_OK) {
        result = catdb_log_error(cat, op, __LINE__, rc);
    } else {
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            *out = static_cast<uint32_t>(sqlite3_column_int(s, 0));
        } else if (rc == SQLITE_DONE) {
            log_error("%s: kn %llx not found", op, static_cast<unsigned long long>(id));
            result = -12;
        } else {
            result = catdb_log_error(cat, op, __LINE__, rc);
        }
    }
    // Stepping stops at the first row, so the reset is what ends the read and readies the
    // statement for the next id.
    rc = sqlite3_reset(s);
    if (rc != SQLITE_OK && result == 0)
        result = catdb_log_error(cat, op, __LINE__, rc);
    return result;
}
