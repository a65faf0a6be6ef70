/*
 * Keeps a tree of output folders in memory and decides, for every file added, which folder rows
 * must be written before the file's own row. A path is parsed into fixed-size names, resolved one
 * child at a time, and the resulting folder goes to folder_add_file, which counts the entry,
 * splits full folders, writes pending rows and calls the file writer. Nodes stay allocated across
 * tree_reset, which rewinds counters, so folder pointers hold until tree_free. The writer
 * callbacks are not set here; the owner installs them after tree_new. Ask folder_number_text
 * before adding the file, because adding advances the number.
 */
#include "engine/scan/folder_tree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/runtime/props.h"
#include "engine/scan/span_capture.h"

namespace {

constexpr int kDefaultMaxDirEntries = 10000;
constexpr int kNumberWidth = 5;

PropNode* scanning_node()
{
    char path[PROP_PATH_MAX + 1];
    snprintf(path, sizeof path, "Scanning/%s", cbr_folder_name());
    return prop_node(path, PROP_SCOPE_GENERAL);
}

void free_children(Folder* f)
{
    Folder* c = f->first_child;
    while (c) {
        // The sibling link lives in the node about to be freed, so it is read first.
        Folder* next = c->next_sibling;
        free_children(c);
        free(c);
        c = next;
    }
    f->first_child = nullptr;
}

// Clearing written makes each folder's row due again in the next scan. The folder passed in is
// left alone, which keeps the root marked as written.
void reset_below(Folder* f)
{
    for (Folder* c = f->first_child; c; c = c->next_sibling) {
        c->next_number = 1;
        c->entries = 0;
        c->incarnation = 0;
        c->written = 0;
        reset_below(c);
    }
}

// Writes the rows of the folder and its unwritten ancestors, outermost first.
// The rows of the folder and of its parents not written yet; a folder whose
// row failed is tried again with its next file.
int write_rows(Folder* f)
{
    if (!f)
        return 0;
    // Parents go first so that a child's row is never written before its parent's. If the child
    // then fails, the parent stays marked and is not written twice.
    if (int r = write_rows(f->parent); r != 0)
        return r;
    if (f->written)
        return 0;
    if (f->tree && f->tree->write_folder)
        if (int r = f->tree->write_folder(f); r != 0)
            return r;
    f->written = 1;
    return 0;
}

}  // namespace

FolderTree* tree_new()
{
    auto* t = static_cast<FolderTree*>(calloc(1, sizeof(FolderTree)));
    auto* root = static_cast<Folder*>(calloc(1, sizeof(Folder)));
    if (!t || !root) {
        free(t);
        free(root);
        return nullptr;
    }
    t->root = root;
    root->tree = t;
    // The root counts as already written, so write_rows stops there without calling write_folder
    // for it.
    root->written = 1;
    root->root_marker = 1;
    root->next_number = 1;
    tree_load_prefs(t);
    return t;
}

void tree_free(FolderTree** tree)
{
    if (!tree || !*tree)
        return;
    free_children((*tree)->root);
    free((*tree)->root);
    free(*tree);
    *tree = nullptr;
}

void tree_load_prefs(FolderTree* tree)
{
    if (!tree)
        return;
    tree->max_dir_entries = static_cast<int32_t>(
        prop_define_int(scanning_node(), &prop_descs[PD_MAX_DIR_ENTRIES], kDefaultMaxDirEntries, PROP_DEF_INHERIT));
    // A zero or negative preference would make every folder full at once, so the default replaces
    // it.
    if (tree->max_dir_entries <= 0)
        tree->max_dir_entries = kDefaultMaxDirEntries;
    prop_node("File Modules", PROP_SCOPE_GENERAL);
    // The doubled percent sign survives as one, giving "%05d"; file number 12 then prints as
    // 00012.
    snprintf(tree->number_format, sizeof tree->number_format, "%%0%dd", kNumberWidth);
}

void cbr_init_scanning_prefs()
{
    prop_define_int(scanning_node(), &prop_descs[PD_MAX_DIR_ENTRIES], kDefaultMaxDirEntries, PROP_DEF_INHERIT);
}

void tree_reset(FolderTree* tree)
{
    if (!tree)
        return;
    reset_below(tree->root);
    tree_load_prefs(tree);
}

Folder* folder_child(Folder* folder, const char* name, int create)
{
    if (!folder || !name || !*name)
        return nullptr;
    char cut[FOLDER_NAME_MAX + 1];
    // The name is cut to 31 characters before the comparison, so a longer name finds the folder it
    // created earlier. Names that differ only after that share one folder.
    snprintf(cut, sizeof cut, "%s", name);
    for (Folder* c = folder->first_child; c; c = c->next_sibling)
        if (strcmp(c->name, cut) == 0)
            return c;
    if (!create)
        return nullptr;
    auto* c = static_cast<Folder*>(calloc(1, sizeof(Folder)));
    if (!c)
        return nullptr;
    memcpy(c->name, cut, sizeof cut);
    c->parent = folder;
    c->tree = folder->tree;
    c->next_number = 1;
    c->next_sibling = folder->first_child;
    folder->first_child = c;
    return c;
}

Folder* folder_find_path(Folder* folder, const FolderPath* path, int create)
{
    if (!folder || !path || path->count == 0 || path->count > FOLDER_PATH_DEPTH)
        return nullptr;
    Folder* f = folder;
    // The walk ends at the first name that is absent or cannot be allocated; folders created
    // before that point remain in the tree.
    for (uint32_t i = 0; i < path->count && f; ++i)
        f = folder_child(f, path->names[i], create);
    return f;
}

Folder* tree_find_folder(FolderTree* tree, const FolderPath* path, int create)
{
    return tree ? folder_find_path(tree->root, path, create) : nullptr;
}

bool folder_path_parse(const char* text, FolderPath* out)
{
    memset(out, 0, sizeof *out);
    if (!text)
        return false;
    const char* p = text;
    while (*p) {
        const char* slash = strchr(p, '/');
        size_t n = slash ? static_cast<size_t>(slash - p) : strlen(p);
        // Empty components are skipped, so "/Images//PNG/" gives two names. An empty text parses
        // successfully with count 0, which folder_find_path then answers with null.
        if (n > 0) {
            if (out->count == FOLDER_PATH_DEPTH)
                return false;
            size_t keep = n < size_t{FOLDER_NAME_MAX} ? n : size_t{FOLDER_NAME_MAX};
            memcpy(out->names[out->count], p, keep);
            out->names[out->count][keep] = '\0';
            out->count += 1;
        }
        if (!slash)
            break;
        p = slash + 1;
    }
    return true;
}

const char* folder_number_text(const Folder* folder)
{
    static char text[64];
    const char* format = folder && folder->tree ? folder->tree->number_format : "%05d";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(text, sizeof text, format, folder ? static_cast<int>(folder->next_number) : 0);
#pragma GCC diagnostic pop
    return text;
}

void folder_display_name(const Folder* folder, char* buffer, int size)
{
    if (!buffer || size <= 0)
        return;
    if (!folder) {
        buffer[0] = '\0';
        return;
    }
    // With the name PNG, incarnation 0 shows as "PNG" and incarnation 2 as "PNG2".
    if (folder->incarnation != 0)
        snprintf(buffer, static_cast<size_t>(size), "%s%d", folder->name, folder->incarnation);
    else
        snprintf(buffer, static_cast<size_t>(size), "%s", folder->name);
}

int folder_add_file(Folder* folder, const char* name, Span* span)
{
    int64_t now = static_cast<int64_t>(time(nullptr));
    return folder_add_file_at(folder, name, span, &now);
}

int folder_add_file_at(Folder* folder, const char* name, Span* span, const int64_t* when)
{
    if (!folder || !folder->tree)
        return -1;
    const int32_t max = folder->tree->max_dir_entries > 0 ? folder->tree->max_dir_entries : int32_t{kDefaultMaxDirEntries};
    // A full folder starts a new incarnation, which is one more entry of
    // its parent; the walk stops at the first folder with room.
    for (Folder* f = folder; f->parent; f = f->parent) {
        // With a limit of 10000, the first 10000 entries see 0 to 9999 here and stop the walk. The
        // next one sees 10000, so the folder restarts at one entry under a new incarnation with
        // its row due, and the parent is charged for it. The root is neither counted nor split.
        int32_t before = f->entries++;
        if (before < max)
            break;
        f->written = 0;
        f->entries = 1;
        f->incarnation += 1;
    }
    // This must follow the loop above, which marks the rows of new incarnations as due.
    const int rows = write_rows(folder);
    // The number advances even when a row failed, and a new incarnation does not restart it, so
    // numbers do not repeat until a reset.
    folder->next_number += 1;
    if (rows != 0)
        return rows;
    if (!folder->tree->write_file)
        return -1;
    return folder->tree->write_file(folder, name, span, when);
}
