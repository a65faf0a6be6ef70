/*
 * Drives a folder tree with numbered files and compares the rows it emits. The two callbacks turn
 * folder and file writes into text lines, which add_files collects through a shared pointer. The
 * test checks row order as folders fill up and after a reset, then a failed lookup and a failed
 * add.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/scan/folder_tree.h"
#include "scan_env.h"

namespace {

// Points at the local vector of the running add_files call, so rows may be emitted only while that
// call runs.
std::vector<std::string>* g_rows;

int folder_row(Folder* f)
{
    char name[64];
    folder_display_name(f, name, sizeof name);
    g_rows->push_back("dir " + std::string(name));
    return 0;
}

int file_row(Folder* f, const char* name, Span*, const int64_t*)
{
    char dir[64];
    folder_display_name(f, dir, sizeof dir);
    g_rows->push_back(std::string(dir) + "/" + name);
    return 0;
}

std::vector<std::string> add_files(Folder* f, int n)
{
    std::vector<std::string> rows;
    g_rows = &rows;
    for (int i = 0; i < n; ++i) {
        // Read before the add, so the name carries the number about to be used.
        std::string name = std::string("P") + folder_number_text(f) + ".png";
        EXPECT_EQ(folder_add_file(f, name.c_str(), nullptr), 0);
    }
    return rows;
}

}  // namespace

TEST(FolderTree, FullFoldersSplitIntoNumberedIncarnations)
{
    scantest::init();
    FolderTree* tree = tree_new();
    ASSERT_NE(tree, nullptr);
    tree->write_folder = folder_row;
    tree->write_file = file_row;
    tree->max_dir_entries = 2;
    FolderPath path;
    ASSERT_TRUE(folder_path_parse("Images/PNG", &path));
    Folder* png = tree_find_folder(tree, &path, 1);
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(tree_find_folder(tree, &path, 1), png);  // found again, not duplicated

    // With a limit of 2, five files split 2, 2 and 1. Numbering runs on across the splits, so PNG1
    // starts at P00003.
    EXPECT_EQ(add_files(png, 5), (std::vector<std::string>{"dir Images", "dir PNG", "PNG/P00001.png", "PNG/P00002.png",
                                                           "dir PNG1", "PNG1/P00003.png", "PNG1/P00004.png",
                                                           "dir PNG2", "PNG2/P00005.png"}));

    // A reset numbers from 1 again and writes the folder rows anew.
    tree_reset(tree);
    tree->max_dir_entries = 2;
    EXPECT_EQ(add_files(png, 1), (std::vector<std::string>{"dir Images", "dir PNG", "PNG/P00001.png"}));

    // Five digits are a minimum width.
    png->next_number = 100000;
    EXPECT_STREQ(folder_number_text(png), "100000");

    ASSERT_TRUE(folder_path_parse("Images/GIF", &path));
    // A last argument of 0 only looks up, so the absent GIF folder yields null.
    EXPECT_EQ(tree_find_folder(tree, &path, 0), nullptr);
    tree->write_file = nullptr;
    EXPECT_EQ(folder_add_file(png, "x", nullptr), -1);
    tree_free(&tree);
}
