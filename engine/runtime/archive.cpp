/*
 * Keeps named values in one file: a header, then the items in the order they were put, then a
 * table of blocks and a trailer. A writer (mode 0) sends each item to the file at once but holds
 * the block table in memory until archive_free writes it. A reader (another mode) loads the items
 * and the table on opening, closes the file, and answers the getters from memory. Blocks nest and
 * must be ended innermost first; when a table was loaded, a getter looks in the innermost open
 * block. Strings, bytes and peeked names are left in the archive's scratch buffer, where the next
 * such call overwrites them.
 */
#include "engine/runtime/archive.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/file.h"
#include "engine/runtime/tfdir.h"

namespace {

// The last two bytes are the format number, low byte first: 33 11 reads back as 0x1133.
// open_reader compares them apart from the six before, so that a foreign file and another format
// fail with different messages.
const uint8_t kHeader[ARCHIVE_HEADER_SIZE] = {'a', 'r', 'c', 'h', 1, 0, 0x33, 0x11};

// The number is a constant handed in by the caller, so a message keeps its number when code moves;
// some failures of one function share a number.
void fail_line(const char* function, int line)
{
    log_error("%s: error on line %d", function, line);
}

// Writes the low byte first whatever the host's byte order: 0x1133 in two bytes becomes 33 11.
// Bytes of value above the given width are dropped.
void put_le(uint8_t* at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The inverse of put_le. The result is zero-extended, so callers cast it to a signed type of the
// stored width to get the sign back: FF FF gives 65535, and -1 once cast to int16_t.
uint64_t get_le(const uint8_t* at, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | at[i];
    return v;
}

ArchiveBlock* block_at(const Archive* a, int32_t index)
{
    return static_cast<ArchiveBlock*>(darray_at(a->table, index));
}

ArchiveItem* item_at(const Archive* a, int32_t index)
{
    return static_cast<ArchiveItem*>(darray_at(a->items, index));
}

// Block names are stored cut to 15 characters; both sides compare that way
// so that a longer name still finds its block.
bool block_name_equal(const ArchiveBlock* b, const char* name)
{
    return strncmp(b->name, name, ARCHIVE_BLOCK_NAME - 1) == 0;
}

// Reads the innermost open block without removing it; false, with index untouched, when no block
// is open.
bool top_block(const Archive* a, int32_t* index)
{
    if (!a->open_blocks || a->open_blocks->count == 0)
        return false;
    int16_t top;
    // The stack holds int16_t entries, so the value is copied at that width and then widened.
    memcpy(&top, darray_at(a->open_blocks, a->open_blocks->count - 1), sizeof top);
    *index = top;
    return true;
}

// Lowers the count and keeps the storage for the next push; does nothing on an empty stack.
void pop_block(Archive* a)
{
    if (a->open_blocks && a->open_blocks->count > 0)
        a->open_blocks->count--;
}

// The scratch buffer holding n bytes (copied from data, or zeros), with a
// NUL after them.
int set_scratch(Archive* a, const void* data, int32_t n)
{
    // Cleared first so that a failed reserve does not leave the previous value's length standing.
    a->scratch->count = 0;
    // Added in 64 bits, since n + 1 would overflow for the largest int32_t.
    if (darray_reserve(a->scratch, static_cast<int64_t>(n) + 1, false) != 0)
        return -10;
    if (n > 0)
        memcpy(a->scratch->data, data, static_cast<size_t>(n));
    // This NUL is not counted. A stored string brings its own as well: "abc" arrives with n = 4,
    // and a fifth byte is set here.
    a->scratch->data[n] = 0;
    a->scratch->count = n;
    return 0;
}

// The type letter is what tells a data pointer from a number in value, so it has to be right
// before an item gets here. Items whose reading broke off halfway pass through here too.
void free_items(DArray* items)
{
    if (!items)
        return;
    for (int32_t i = 0; i < items->count; ++i) {
        ArchiveItem* it = static_cast<ArchiveItem*>(darray_at(items, i));
        free(it->name);
        if (it->type == 's' || it->type == 'b')
            free(it->value.data);
    }
    darray_free(items);
}

// Also used on half-built archives, where file, items or table may still be null. It writes
// nothing: the block table and trailer are archive_free's work.
void release(Archive* a)
{
    if (!a)
        return;
    file_free(&a->file);
    darray_free(a->scratch);
    darray_free(a->open_blocks);
    free_items(a->items);
    darray_free(a->table);
    free(a);
}

// calloc starts the counters, the cursor and the depth at 0 and the pointers at null, which
// release and the checks for a missing table depend on.
Archive* allocate(int mode)
{
    Archive* a = static_cast<Archive*>(calloc(1, sizeof(Archive)));
    if (!a)
        return nullptr;
    a->mode = mode;
    a->scratch = darray_new(0, 0);
    a->open_blocks = darray_new(0, 0);
    if (!a->scratch || !a->open_blocks) {
        release(a);
        return nullptr;
    }
    // The stack stores table indices as int16_t; archive_start_block keeps indices within that
    // range.
    a->open_blocks->elem_size = sizeof(int16_t);
    return a;
}

// --- writing -------------------------------------------------------------

int write_bytes(Archive* a, const void* data, int32_t n)
{
    // An empty byte item has no data after its length, so nothing is asked of the file layer.
    if (n == 0)
        return 0;
    return file_write_full(a->file, data, n) == 0 ? 0 : -3;
}

// The codes are shared by the whole interface: -12 for a bad argument, -15 for a call that does
// not fit the mode or block state. Putters ask this before writing, so that a refused call leaves
// the file unchanged.
int check_put(Archive* a, const char* name)
{
    if (!a || !name)
        return -12;
    if (a->mode != 0)
        return -15;
    return 0;
}

// Marker, name length, name and type letter.
int write_head(Archive* a, const char* name, char type)
{
    // The length counts the NUL, which is stored too: "pos" goes out as 'n', 04 00 00 00, 'p' 'o'
    // 's' 00, and then the type letter.
    size_t len = strlen(name) + 1;
    if (len > ARCHIVE_MAX_LENGTH)
        return -1;
    uint8_t head[5] = {'n'};
    put_le(head + 1, len, 4);
    int r = write_bytes(a, head, sizeof head);
    if (r == 0)
        r = write_bytes(a, name, static_cast<int32_t>(len));
    if (r != 0)
        return r;
    // item_count is also the index the next item will get; blocks take their first and end from
    // it.
    a->item_count++;
    return write_bytes(a, &type, 1);
}

// Callers pass the value as unsigned, so the low bytes carry the two's complement form: the int -2
// is stored as FE FF FF FF.
int put_fixed(Archive* a, const char* name, char type, uint64_t value, int bytes)
{
    if (int r = check_put(a, name))
        return r;
    if (int r = write_head(a, name, type))
        return r;
    uint8_t v[8];
    put_le(v, value, bytes);
    return write_bytes(a, v, bytes);
}

// The lengths are checked before the head is written, because a head without its value would make
// the rest of the file unreadable. Null data is accepted when length is 0 and gives an empty item.
int put_data(Archive* a, const char* name, char type, const void* data, int32_t length)
{
    if (int r = check_put(a, name))
        return r;
    if (length < 0 || (!data && length > 0))
        return -12;
    if (length > ARCHIVE_MAX_LENGTH)
        return -1;
    if (int r = write_head(a, name, type))
        return r;
    uint8_t n[4];
    put_le(n, static_cast<uint32_t>(length), 4);
    int r = write_bytes(a, n, sizeof n);
    return r ? r : write_bytes(a, data, length);
}

void encode_block(const ArchiveBlock* b, uint8_t* out)
{
    // The gaps between the fields and the byte after the name are never set below, so they are
    // zeroed here. The reader takes the fields from the same positions, so both sides must change
    // together.
    memset(out, 0, ARCHIVE_BLOCK_SIZE);
    memcpy(out, "blk0", 4);
    put_le(out + 8, static_cast<uint32_t>(b->flags), 4);
    put_le(out + 12, static_cast<uint16_t>(b->depth), 2);
    memcpy(out + 16, b->name, ARCHIVE_BLOCK_NAME - 1);
    put_le(out + 32, static_cast<uint32_t>(b->first), 4);
    put_le(out + 36, static_cast<uint32_t>(b->end), 4);
}

void finish_writer(Archive* a)
{
    // Taken before the first entry goes out: this is where the items end and the table begins.
    int64_t table_at = file_tell(a->file);
    int32_t count = a->table ? a->table->count : 0;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t entry[ARCHIVE_BLOCK_SIZE];
        encode_block(block_at(a, i), entry);
        if (write_bytes(a, entry, sizeof entry) != 0) {
            fail_line("archive_free", 266);
            break;
        }
    }
    // The magic stands at both ends of the trailer, and the reader wants both. With no blocks the
    // trailer is still written, with a count of 0 and the table position equal to its own start.
    uint8_t trailer[ARCHIVE_TRAILER_SIZE] = {0};
    put_le(trailer, ARCHIVE_TRAILER_MAGIC, 4);
    put_le(trailer + 4, static_cast<uint32_t>(count), 4);
    put_le(trailer + 8, static_cast<uint64_t>(table_at), 8);
    put_le(trailer + 20, ARCHIVE_TRAILER_MAGIC, 4);
    if (write_bytes(a, trailer, sizeof trailer) != 0)
        fail_line("archive_free", 270);
}

// Opening with "wb" empties an existing file, and the header goes out at once. The table is
// created even if no block is ever started, so archive_start_block can push to it without a check.
Archive* open_writer(const char* path)
{
    Archive* a = allocate(0);
    if (!a) {
        fail_line("archive_new", 140);
        return nullptr;
    }
    a->file = file_open(path, "wb", FILE_TYPE_STDIO);
    if (!a->file) {
        fail_line("archive_new", 185);
        release(a);
        return nullptr;
    }
    if (write_bytes(a, kHeader, sizeof kHeader) != 0) {
        fail_line("archive_new", 197);
        release(a);
        return nullptr;
    }
    a->table = darray_new(0, 0);
    if (!a->table) {
        fail_line("archive_new", 205);
        release(a);
        return nullptr;
    }
    a->table->elem_size = sizeof(ArchiveBlock);
    return a;
}

// --- reading -------------------------------------------------------------

// Loads the block table when the file ends with a valid trailer; a file
// without one is read without blocks.
void maybe_load_block_table(Archive* a, int64_t size)
{
    // Even an empty archive closed by archive_free is longer than this, having a header before its
    // trailer. Returning here, as on the other failures below, leaves the table null, and
    // open_reader then takes the whole file as items.
    if (size <= ARCHIVE_TRAILER_SIZE) {
        fail_line("maybe_load_block_table", 83);
        return;
    }
    uint8_t trailer[ARCHIVE_TRAILER_SIZE];
    if (file_seek(a->file, size - ARCHIVE_TRAILER_SIZE) != 0 ||
        file_read_full(a->file, trailer, sizeof trailer) != 0) {
        fail_line("maybe_load_block_table", 88);
        return;
    }
    // Not logged, since a file without a trailer is an accepted form.
    if (get_le(trailer, 4) != ARCHIVE_TRAILER_MAGIC || get_le(trailer + 20, 4) != ARCHIVE_TRAILER_MAGIC)
        return;
    int32_t count = static_cast<int32_t>(get_le(trailer + 4, 4));
    int64_t table_at = static_cast<int64_t>(get_le(trailer + 8, 8));
    // A table that starts inside the header cannot be one.
    if (count < 0 || table_at < ARCHIVE_HEADER_SIZE || table_at > size - ARCHIVE_TRAILER_SIZE) {
        fail_line("maybe_load_block_table", 101);
        return;
    }
    // The entries must fill the space up to the trailer exactly: with a count of 2, two entries
    // after table_at must end on the trailer's first byte. This also ties count to the file's real
    // size before the loop uses it; the product is formed in 64 bits so it cannot wrap.
    if (table_at + static_cast<int64_t>(ARCHIVE_BLOCK_SIZE) * count != size - ARCHIVE_TRAILER_SIZE) {
        fail_line("maybe_load_block_table", 105);
        return;
    }
    // Built apart from the archive and attached when complete, because a non-null a->table
    // switches the getters and block calls to working by blocks.
    DArray* table = darray_new(0, 0);
    if (!table) {
        fail_line("maybe_load_block_table", 119);
        return;
    }
    table->elem_size = sizeof(ArchiveBlock);
    bool ok = file_seek(a->file, table_at) == 0;
    for (int32_t i = 0; ok && i < count; ++i) {
        uint8_t entry[ARCHIVE_BLOCK_SIZE];
        ArchiveBlock* b = ok && file_read_full(a->file, entry, sizeof entry) == 0
                              ? static_cast<ArchiveBlock*>(darray_push(table, nullptr))
                              : nullptr;
        if (!b) {
            ok = false;
            break;
        }
        b->flags = static_cast<int32_t>(get_le(entry + 8, 4));
        b->depth = static_cast<int16_t>(get_le(entry + 12, 2));
        // A stored name fills up to 15 bytes without a terminator, so one is added.
        memcpy(b->name, entry + 16, ARCHIVE_BLOCK_NAME - 1);
        b->name[ARCHIVE_BLOCK_NAME - 1] = 0;
        b->first = static_cast<int32_t>(get_le(entry + 32, 4));
        b->end = static_cast<int32_t>(get_le(entry + 36, 4));
    }
    if (!ok) {
        fail_line("maybe_load_block_table", 119);
        darray_free(table);
        return;
    }
    a->table = table;
    a->table_offset = table_at;
}

// Reads the items between the header and limit. Every length is checked
// against what is left before anything is allocated.
class ItemReader {
public:
    // pos_ is a count kept alongside the file's own position, so the file must stand at the end of
    // the header when reading starts; load_items seeks there first.
    ItemReader(File* f, int64_t limit) : f_(f), pos_(ARCHIVE_HEADER_SIZE), limit_(limit) {}

    bool at_end() const { return pos_ >= limit_; }

    // The limit keeps an item from running into the block table even though the file has more
    // bytes. A failed read does not move pos_, and the caller gives up on the file.
    bool read(void* dst, int64_t n)
    {
        if (n > limit_ - pos_ || file_read_full(f_, dst, static_cast<int32_t>(n)) != 0)
            return false;
        pos_ += n;
        return true;
    }

    // A name or data length: within the item limit and what is left.
    bool length(int32_t* out)
    {
        uint8_t b[4];
        if (!read(b, 4))
            return false;
        // A length with its top bit set turns negative and is refused: FF FF FF FF becomes -1.
        int32_t n = static_cast<int32_t>(get_le(b, 4));
        if (n < 0 || n > ARCHIVE_MAX_LENGTH || n > limit_ - pos_)
            return false;
        *out = n;
        return true;
    }

    // A NUL-terminated copy of the next n bytes.
    uint8_t* block(int32_t n)
    {
        // The caller owns the buffer. The extra byte lets names be used as C strings even when the
        // file left out their NUL.
        uint8_t* p = static_cast<uint8_t*>(malloc(static_cast<size_t>(n) + 1));
        if (!p)
            return nullptr;
        if (!read(p, n)) {
            free(p);
            return nullptr;
        }
        p[n] = 0;
        return p;
    }

private:
    File* f_;
    int64_t pos_;
    int64_t limit_;
};

// Fills an item that must come in zeroed: on failure it stays in the list, and free_items frees
// whatever name and data it holds.
bool read_item(ItemReader& in, ArchiveItem* it)
{
    uint8_t marker;
    int32_t len;
    if (!in.read(&marker, 1) || marker != 'n' || !in.length(&len))
        return false;
    it->name = reinterpret_cast<char*>(in.block(len));
    char type;
    if (!it->name || !in.read(&type, 1))
        return false;
    // Set before the value is read, so that free_items knows about data read below.
    it->type = type;
    uint8_t v[8];
    switch (type) {
    case 'c':
        if (!in.read(v, 1))
            return false;
        // The cast brings the sign back: C8, which archive_put_char writes for 200, is held as
        // -56.
        it->value.i = static_cast<int8_t>(v[0]);
        return true;
    case 'h':
        if (!in.read(v, 2))
            return false;
        it->value.i = static_cast<int16_t>(get_le(v, 2));
        return true;
    case 'l':
        if (!in.read(v, 4))
            return false;
        it->value.i = static_cast<int32_t>(get_le(v, 4));
        return true;
    case 'q':
        if (!in.read(v, 8))
            return false;
        it->value.i = static_cast<int64_t>(get_le(v, 8));
        return true;
    case 'f': {
        if (!in.read(v, 4))
            return false;
        uint32_t bits = static_cast<uint32_t>(get_le(v, 4));
        float f;
        // The bytes are the float's bit pattern, so they are copied, not converted; the value is
        // then widened to double.
        memcpy(&f, &bits, sizeof f);
        it->value.d = f;
        return true;
    }
    case 'd': {
        if (!in.read(v, 8))
            return false;
        uint64_t bits = get_le(v, 8);
        memcpy(&it->value.d, &bits, sizeof it->value.d);
        return true;
    }
    case 's':
    case 'b':
        if (!in.length(&it->length))
            return false;
        it->value.data = in.block(it->length);
        return it->value.data != nullptr;
    default:
        // The letter is not one of ours: nothing of it may be freed as data.
        it->type = 0;
        return false;
    }
}

// Reads items until limit is reached exactly; one that is cut off or malformed fails the whole
// load. Each is pushed before it is filled, so release can also free a partly read one.
bool load_items(Archive* a, int64_t limit)
{
    a->items = darray_new(0, 0);
    if (!a->items)
        return false;
    a->items->elem_size = sizeof(ArchiveItem);
    if (file_seek(a->file, ARCHIVE_HEADER_SIZE) != 0)
        return false;
    ItemReader in(a->file, limit);
    while (!in.at_end()) {
        if (a->items->count == INT32_MAX)
            return false;
        ArchiveItem* it = static_cast<ArchiveItem*>(darray_push(a->items, nullptr));
        if (!it || !read_item(in, it))
            return false;
    }
    a->item_count = a->items->count;
    return true;
}

// Each item gets the depth of the innermost block holding it.
void assign_depths(Archive* a)
{
    if (!a->table)
        return;
    for (int32_t b = 0; b < a->table->count; ++b) {
        const ArchiveBlock* blk = block_at(a, b);
        // Keeps the index below within the loaded items; the pass stops at the first block that
        // reaches beyond them.
        if (blk->end > a->item_count)
            break;
        for (int32_t i = blk->first < 0 ? 0 : blk->first; i < blk->end; ++i) {
            ArchiveItem* it = item_at(a, i);
            // The deepest block wins, whatever the table's order. With a depth 1 block over items
            // 0 to 9 and a depth 2 block with first 3 and end 5, items 3 and 4 get 2 and the
            // others 1.
            if (blk->depth > it->depth)
                it->depth = blk->depth;
        }
    }
}

Archive* open_reader(const char* path, int mode)
{
    Archive* a = allocate(mode);
    if (!a) {
        fail_line("archive_new", 140);
        return nullptr;
    }
    if (!path_exists(path)) {
        fail_line("archive_new", 151);
        release(a);
        return nullptr;
    }
    uint8_t header[ARCHIVE_HEADER_SIZE];
    a->file = file_open(path, "rb", FILE_TYPE_STDIO);
    if (!a->file || file_read_full(a->file, header, sizeof header) != 0) {
        fail_line("archive_new", 156);
        release(a);
        return nullptr;
    }
    if (memcmp(header, kHeader, 6) != 0) {
        fail_line("archive_new", 160);
        release(a);
        return nullptr;
    }
    if (get_le(header + 6, 2) != ARCHIVE_FORMAT) {
        fail_line("archive_new", 166);
        release(a);
        return nullptr;
    }
    int64_t size = file_size(a->file);
    if (size < ARCHIVE_HEADER_SIZE) {
        fail_line("archive_new", 156);
        release(a);
        return nullptr;
    }
    // The table comes first because its position is where the items stop; without one they run to
    // the end of the file.
    maybe_load_block_table(a, size);
    if (!load_items(a, a->table ? a->table_offset : size)) {
        fail_line("archive_new", 177);
        release(a);
        return nullptr;
    }
    assign_depths(a);
    // Everything is in memory now, so a reader does not keep the file open.
    file_free(&a->file);
    return a;
}

// The next item of that name for a getter, marked handed out; none when
// there is none left.
ArchiveItem* current_block(Archive* a, const char* name)
{
    if (!a->items)
        return nullptr;
    // Without a table the search only moves forward. With items a, b, c, asking for b puts the
    // cursor on c, and a can no longer be found. A name that is not found leaves the cursor where
    // it was.
    if (!a->table) {
        for (int32_t i = a->cursor; i < a->items->count; ++i) {
            ArchiveItem* it = item_at(a, i);
            if (strcmp(it->name, name) == 0) {
                it->handed_out = 1;
                a->cursor = i + 1;
                return it;
            }
        }
        return nullptr;
    }
    int32_t index;
    // With a table, an item is reached through its block, so with none open nothing is found.
    if (!top_block(a, &index))
        return nullptr;
    if (index < 0 || index >= a->table->count) {
        fail_line("current_block", 1372);
        return nullptr;
    }
    const ArchiveBlock* blk = block_at(a, index);
    int32_t end = blk->end < a->items->count ? blk->end : a->items->count;
    for (int32_t i = blk->first < 0 ? 0 : blk->first; i < end; ++i) {
        ArchiveItem* it = item_at(a, i);
        // Names may be asked for in any order within a block, and equal names come out in stored
        // order, each once. Comparing depths leaves out items of blocks nested in this one.
        if (!it->handed_out && it->depth == blk->depth && strcmp(it->name, name) == 0) {
            it->handed_out = 1;
            return it;
        }
    }
    return nullptr;
}

// Common entry of the getters: 0 and the item, or the answer to give.
int find(Archive* a, const char* name, ArchiveItem** it)
{
    // Sets the item pointer only once the checks pass. An item found here counts as used even if
    // the getter then rejects its type or range.
    if (!a || !name)
        return -12;
    if (a->mode == 0)
        return -15;
    *it = current_block(a, name);
    return *it ? 0 : -1;
}

bool is_integer(char type)
{
    return type == 'c' || type == 'h' || type == 'l' || type == 'q';
}

bool has_data(const ArchiveItem* it)
{
    return (it->type == 's' || it->type == 'b') && it->value.data;
}

}  // namespace

// Mode 0 creates the file and any other value reads it. The path built from dir and name is freed
// here on each way out.
Archive* archive_new(const TfDir* dir, const char* name, int mode)
{
    if (!dir || !name)
        return nullptr;
    char* path = tf_file_path(dir, name);
    if (!path || !*path) {
        free(path);
        return nullptr;
    }
    Archive* a = mode == 0 ? open_writer(path) : open_reader(path, mode);
    free(path);
    return a;
}

void archive_free(Archive** ref)
{
    if (!ref)
        return;
    // The caller's pointer is cleared before the archive is torn down. For a writer this call is
    // needed to complete the file, as the block table and trailer are written here and nowhere
    // else.
    Archive* a = *ref;
    *ref = nullptr;
    if (!a)
        return;
    if (a->mode == 0 && a->file)
        finish_writer(a);
    release(a);
}

int archive_put_char(Archive* a, const char* name, int value)
{
    // Keeps the low eight bits: 200 is stored as C8 and -1 as FF.
    return put_fixed(a, name, 'c', static_cast<uint8_t>(value), 1);
}

int archive_put_int(Archive* a, const char* name, int32_t value)
{
    return put_fixed(a, name, 'l', static_cast<uint32_t>(value), 4);
}

int archive_put_int64(Archive* a, const char* name, int64_t value)
{
    return put_fixed(a, name, 'q', static_cast<uint64_t>(value), 8);
}

int archive_put_string(Archive* a, const char* name, const char* value)
{
    if (!value)
        value = "";
    // The NUL is stored and counted, so "rb" has length 3 and an empty or null string length 1.
    size_t len = strlen(value) + 1;
    if (len > ARCHIVE_MAX_LENGTH) {
        // A text over the limit is turned away before its length is narrowed to int32_t, but bad
        // arguments and a wrong mode are still reported first, as by the other putters.
        int r = check_put(a, name);
        return r ? r : -1;
    }
    return put_data(a, name, 's', value, static_cast<int32_t>(len));
}

int archive_put_bytes(Archive* a, const char* name, const void* data, int32_t length)
{
    return put_data(a, name, 'b', data, length);
}

// Writing adds a block to the table and makes it the innermost. Reading enters a block already in
// the table, or merely counts the level when there is no table. The flags are stored when writing
// and ignored when reading.
int archive_start_block(Archive* a, const char* name, int32_t flags)
{
    if (!a || !name)
        return -12;
    if (a->depth == INT16_MAX)
        return -15;
    if (a->mode == 0) {
        // The new block's index is the present count and must fit in int16_t: a count of 32767
        // still passes, 32768 does not.
        if (a->table->count > INT16_MAX)
            return -15;
        ArchiveBlock* b = static_cast<ArchiveBlock*>(darray_push(a->table, nullptr));
        if (!b)
            return -10;
        int16_t index = static_cast<int16_t>(a->table->count - 1);
        if (!darray_push(a->open_blocks, &index)) {
            // Takes the new block back, so that the table holds no block that was never opened.
            a->table->count--;
            return -10;
        }
        b->flags = flags;
        strncpy(b->name, name, ARCHIVE_BLOCK_NAME - 1);
        // Both ends are item counts and end is exclusive: a block started at count 3 and ended at
        // count 5 holds items 3 and 4, and an empty one has first equal to end.
        b->first = a->item_count;
        b->depth = static_cast<int16_t>(a->depth + 1);
        a->depth++;
        return 0;
    }
    if (!a->table) {
        a->depth++;
        return 0;
    }
    // Searching from the start of the table for a block not yet entered makes blocks of one name
    // come out in the order they were written.
    for (int32_t i = 0; i < a->table->count && i <= INT16_MAX; ++i) {
        ArchiveBlock* b = block_at(a, i);
        if (!b->entered && block_name_equal(b, name)) {
            int16_t index = static_cast<int16_t>(i);
            if (!darray_push(a->open_blocks, &index))
                return -10;
            // Marked after the push, so a failed push leaves the block free to be entered.
            b->entered = 1;
            a->depth++;
            return 0;
        }
    }
    fail_line("archive_start_block", 1342);
    return -1;
}

// The name must be that of the innermost open block, compared as far as stored names go. Without a
// table there are no names to compare, and just the level is counted.
int archive_end_block(Archive* a, const char* name)
{
    if (!a || !name)
        return -12;
    if (a->depth <= 0) {
        fail_line("archive_end_block", 1404);
        return -15;
    }
    if (a->mode != 0 && !a->table) {
        a->depth--;
        return 0;
    }
    int32_t index;
    bool have = top_block(a, &index) && index >= 0 && index < a->table->count;
    // The level is closed before the checks, so a wrong name gives an error but still ends the
    // innermost block.
    a->depth--;
    pop_block(a);
    if (!have) {
        fail_line("archive_end_block", 1416);
        return -15;
    }
    ArchiveBlock* b = block_at(a, index);
    if (!block_name_equal(b, name)) {
        fail_line("archive_end_block", 1420);
        return -15;
    }
    // A written block gets its exclusive end. A read one gets depth -1, which no item has, so
    // nothing more can be found through it.
    if (a->mode == 0)
        b->end = a->item_count;
    else
        b->depth = -1;
    return 0;
}

int archive_get_char(Archive* a, const char* name, char* out)
{
    ArchiveItem* it;
    if (int r = find(a, name, &it))
        return r;
    if (!is_integer(it->type))
        return -1;
    // The shortened value is delivered even when the range check below answers -1.
    if (out)
        *out = static_cast<char>(it->value.i);
    // The range covers signed and unsigned chars alike: an item holding 200 gives the byte C8 and
    // 0, while 300 gives 44 and -1.
    return (it->value.i < -128 || it->value.i > 255) ? -1 : 0;
}

int archive_get_int(Archive* a, const char* name, int32_t* out)
{
    ArchiveItem* it;
    if (int r = find(a, name, &it))
        return r;
    if (!is_integer(it->type))
        return -1;
    if (out)
        *out = static_cast<int32_t>(it->value.i);
    // Accepts the signed and the unsigned 32-bit range: 4294967295 is delivered as -1 with result
    // 0, and 4294967296 as 0 with result -1.
    return (it->value.i < INT32_MIN || it->value.i > static_cast<int64_t>(UINT32_MAX)) ? -1 : 0;
}

int archive_get_int64(Archive* a, const char* name, int64_t* out)
{
    ArchiveItem* it;
    if (int r = find(a, name, &it))
        return r;
    if (!is_integer(it->type))
        return -1;
    if (out)
        *out = it->value.i;
    return 0;
}

// Text and bytes are read alike; the NUL that set_scratch adds makes either usable as a C string.
int archive_get_string(Archive* a, const char* name)
{
    return archive_get_bytes(a, name);
}

int archive_get_bytes(Archive* a, const char* name)
{
    ArchiveItem* it;
    // Emptied before the search, so a failed call leaves an empty text in the buffer, not the
    // previous answer.
    if (a && a->scratch)
        set_scratch(a, nullptr, 0);
    if (int r = find(a, name, &it))
        return r;
    // An item of a number type also answers 0, with the buffer left empty.
    return has_data(it) ? set_scratch(a, it->value.data, it->length) : 0;
}

// Copies straight to the caller and leaves the scratch buffer alone. A length that differs from
// the stored one is logged, not refused: 6 stored bytes asked for as 8 give the 6 and two zeros,
// while asking for 4 cuts them.
int unarchive_bytes_copy(Archive* a, const char* name, void* dest, int32_t length)
{
    if (length < 0 || (!dest && length > 0))
        return -12;
    ArchiveItem* it;
    if (int r = find(a, name, &it))
        return r;
    int32_t stored = has_data(it) ? it->length : 0;
    int32_t n = stored < length ? stored : length;
    if (n > 0)
        memcpy(dest, it->value.data, static_cast<size_t>(n));
    if (length > n)
        memset(static_cast<uint8_t*>(dest) + n, 0, static_cast<size_t>(length - n));
    if (stored != length)
        log_info("%s: count=%d n=%d", "unarchive_bytes_copy", length, stored);
    return 0;
}

// Puts the name of the item at the cursor in the scratch buffer, without moving the cursor or
// marking the item as used. At the end of the items it answers -1 with the buffer empty.
int archive_peek_name(Archive* a)
{
    if (!a)
        return -12;
    if (a->mode == 0)
        return -15;
    set_scratch(a, nullptr, 0);
    if (!a->items || a->cursor >= a->items->count)
        return -1;
    const char* name = item_at(a, a->cursor)->name;
    return set_scratch(a, name, static_cast<int32_t>(strlen(name)) + 1) == 0 ? 0 : -1;
}

namespace {

// Stored names are relative to the folder given to the reader; nothing that
// could leave that folder is reopened.
bool confined_name(const char* name)
{
    if (!*name || name[0] == '/')
        return false;
    for (const char* p = name; *p;) {
        const char* slash = strchr(p, '/');
        size_t len = slash ? static_cast<size_t>(slash - p) : strlen(p);
        // Whole path parts are compared, so "a/../b" is refused while "a..b" passes.
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return false;
        if (!slash)
            break;
        p = slash + 1;
    }
    return true;
}

// The modes the file layer knows: r R w W a, then at most one 'b' and one
// '+'; and its file types, with or without the no-cache flag.
bool known_mode(const char* mode)
{
    // The empty mode is tested first because strchr also finds the terminating NUL and would
    // accept it.
    if (!mode[0] || !strchr("rRwWa", mode[0]))
        return false;
    // Each flag may appear once, in either order: "rb+" and "r+b" pass, "rbb" does not.
    bool b = false, plus = false;
    for (const char* p = mode + 1; *p; ++p) {
        if (*p == 'b' && !b)
            b = true;
        else if (*p == '+' && !plus)
            plus = true;
        else
            return false;
    }
    return true;
}

bool known_type(int32_t type)
{
    int base = type & ~FILE_NOCACHE;
    return base >= FILE_TYPE_FD && base <= FILE_TYPE_GZIP;
}

// 0, the getters' code (an archive error, *archive_error set), or -1 for a
// file that is refused or cannot be reopened.
int read_fp(Archive* a, File** out, const char* folder, bool* archive_error)
{
    *archive_error = true;
    // The items are asked for in the order _archive_fp puts them, which a file without a block
    // table requires, since its cursor only moves forward.
    char exists = 0;
    if (int r = archive_get_char(a, "fp_exist", &exists))
        return r;
    // A null file was archived: success, with the caller's pointer still null.
    if (!exists) {
        *archive_error = false;
        return 0;
    }
    char mode[8] = {0};
    int32_t type = 0;
    int64_t pos = 0;
    if (int r = archive_get_string(a, "mode"))
        return r;
    // Copied out at once because the next string getter reuses the scratch buffer. At most seven
    // characters are taken, so the last byte of mode stays NUL.
    strncpy(mode, reinterpret_cast<const char*>(a->scratch->data), sizeof mode - 1);
    if (int r = archive_get_int(a, "io_type", &type))
        return r;
    if (int r = archive_get_int64(a, "pos", &pos))
        return r;
    if (int r = archive_get_string(a, "name"))
        return r;
    *archive_error = false;
    // The archive has given all it was asked for; failures from here on concern the file and log
    // their own message or none.
    std::string name(reinterpret_cast<const char*>(a->scratch->data));
    if (!folder || !confined_name(name.c_str()) || !known_mode(mode) || !known_type(type) || pos < 0) {
        log_error("%s: refusing archived file '%s' mode '%s' type %d", "unarchive_fp", name.c_str(), mode, type);
        return -1;
    }
    std::string path = std::string(folder) + "/" + name;
    if (path.size() > 1023) {
        log_error("%s: archived path too long: %s", "unarchive_fp", path.c_str());
        return -1;
    }
    // Reopening for writing must keep what the file holds.
    if (mode[0] == 'w')
        mode[0] = 'W';
    File* f = file_open(path.c_str(), mode, type);
    if (!f)
        return -1;
    if (file_seek(f, pos) != 0) {
        log_error("%s: cannot position %s at %lld", "unarchive_fp", path.c_str(), static_cast<long long>(pos));
        file_free(&f);
        return -1;
    }
    *out = f;
    return 0;
}

}  // namespace

// Stores enough to reopen a file: its mode, type, position and name, in a block of their own. A
// null f is stored as fp_exist 0 with nothing after it.
int _archive_fp(Archive* a, File* f, const char* folder)
{
    int r = archive_start_block(a, "fp", 1);
    if (r != 0) {
        log_error("%s: archive error for %d", "_archive_fp", r);
        return r;
    }
    r = archive_put_char(a, "fp_exist", f ? 1 : 0);
    if (r == 0 && f) {
        const char* path = f->name ? f->name : "";
        const char* stored = path;
        if (folder && *folder) {
            size_t n = strlen(folder);
            bool slash_in_folder = folder[n - 1] == '/';
            // The match must end at a path separator. With folder "/data", "/data/x/log" is stored
            // as "x/log", but "/database/y" stays whole because a 'b' follows the prefix. A name
            // left absolute is refused by unarchive_fp.
            if (strncmp(path, folder, n) == 0 && (slash_in_folder || path[n] == '/'))
                stored = path + n + (slash_in_folder ? 0 : 1);
        }
        r = archive_put_string(a, "mode", f->mode);
        if (r == 0)
            r = archive_put_int(a, "io_type", f->io_type);
        if (r == 0)
            r = archive_put_int64(a, "pos", file_tell(f));
        if (r == 0)
            r = archive_put_string(a, "name", stored);
    }
    if (r != 0)
        log_error("%s: archive error for %d", "_archive_fp", r);
    // Ended even when a put failed, so the caller's own blocks stay properly nested; the earlier
    // error is the one returned.
    int e = archive_end_block(a, "fp");
    return r ? r : e;
}

int unarchive_fp(Archive* a, File** out, const char* folder)
{
    if (!out)
        return -12;
    *out = nullptr;
    // Cleared above before anything can fail, so a caller that ignores the result finds null, not
    // an old pointer.
    int r = archive_start_block(a, "fp", 1);
    if (r != 0) {
        log_error("%s: archive error for %d", "unarchive_fp", r);
        return r;
    }
    bool archive_error = false;
    r = read_fp(a, out, folder, &archive_error);
    if (r != 0 && archive_error)
        log_error("%s: archive error for %d", "unarchive_fp", r);
    int e = archive_end_block(a, "fp");
    // The block's end can fail after the file was opened; the file is then closed, so that an
    // error never comes with an open file.
    if (r == 0 && e != 0)
        file_free(out);
    return r ? r : e;
}
