#pragma once
// A small file system over a catalog for the catalog, selection and
// recovery tests: rows in the reconstruction layout written through the
// catalog's API, a node-info callback that reads them back, and optionally
// a medium made from a file of known bytes.

#include <map>
#include <string>
#include <vector>

#include "engine/media/fs_registry.h"
#include "engine/scan/catalog.h"

struct Media;

namespace cattest {

constexpr const char* kNodesTable =
    "CREATE TABLE IF NOT EXISTS nodes (name TEXT,id INTEGER PRIMARY KEY,pid INTEGER,is_dir INTEGER DEFAULT "
    "0,num_children INTEGER DEFAULT NULL,start INTEGER,size INTEGER,date_created INTEGER,flags INTEGER,hfs_type "
    "INTEGER,hfs_creator INTEGER);";

class TestCatalog {
public:
    // The workspace folder of the file system; the medium may be null.
    TestCatalog(const std::string& folder, Media* md = nullptr);
    ~TestCatalog();
    TestCatalog(const TestCatalog&) = delete;
    TestCatalog& operator=(const TestCatalog&) = delete;

    // Rows, written while the catalog is open for writing; each returns the
    // new id (the root is 1). The name goes in as given.
    int64_t folder(const std::string& name, int64_t pid);
    int64_t file(const std::string& name, int64_t pid, int64_t start, int64_t size, int64_t date = 0);
    // A file whose data lies in several extents (the first eight in its
    // record, the rest in the extents table).
    int64_t file_extents(const std::string& name, int64_t pid, int64_t size, const std::vector<Extent>& extents,
                         int64_t date = 0);
    // Index on pid, the num_children fix-up, close (commit).
    void finish();

    FileSystem* fs;
    CatDb* cat;
    std::string dir;
};

// Keys of a selection request: the node, its ancestors up to the root,
// then the no-parent value.
std::vector<uint64_t> key_path(std::initializer_list<int64_t> ids);
int select(CatDb* cat, std::initializer_list<int64_t> ids, int state);

// A medium over a file of n pattern bytes; free with media_free.
Media* make_medium(const std::string& path, size_t n, std::string* bytes);

}  // namespace cattest
