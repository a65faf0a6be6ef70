/*
 * Compares the SQL text made by the three builders with exact strings and runs much of it through
 * a real in-memory SQLite database. The fixture opens a new database for each test and closes it
 * afterwards, so tables made in one test do not reach another. Its prepare() returns an empty
 * string on success and SQLite's own message on failure, which then shows up in the failed
 * comparison. SQLite resolves names while preparing, so a table has to be created with exec set
 * before a statement that uses it can pass.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <string>

#include "utility/sql_builder.h"

using orvane::SQLInsert;
using orvane::SQLSelect;
using orvane::SQLTable;

namespace {

class SQLBuilder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
    void TearDown() override { sqlite3_close(db); }

    // Prepares (and for exec, runs) one statement; the SQLite message on failure.
    std::string prepare(const std::string& sql, bool exec = false)
    {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            return sqlite3_errmsg(db);
        // Without exec the statement is never stepped; SQLITE_DONE stands in so that the last line
        // reports success.
        int rc = exec ? sqlite3_step(stmt) : SQLITE_DONE;
        // An unfinalized statement would make sqlite3_close in TearDown fail with SQLITE_BUSY. A
        // failed prepare leaves stmt null, so the early return has nothing to release.
        sqlite3_finalize(stmt);
        return rc == SQLITE_DONE || rc == SQLITE_ROW ? "" : sqlite3_errmsg(db);
    }

    sqlite3* db = nullptr;
};

}  // namespace

TEST_F(SQLBuilder, ExamplesAreExactAndPrepare)
{
    SQLTable table;
    table.reset("nodes", true);
    table.addTextColumn("name", "");
    table.addIntegerColumn("id", 0, true);
    // A default of -1 is written out, while the 0 given for id adds no DEFAULT clause.
    table.addIntegerColumn("num_children", -1, false);
    std::string create = table.createStatement().str();
    EXPECT_EQ(create, "CREATE TABLE IF NOT EXISTS nodes (name TEXT, id INTEGER PRIMARY KEY, num_children INTEGER DEFAULT -1);");
    EXPECT_EQ(prepare(create, true), "");

    ASSERT_EQ(prepare("CREATE TABLE extents (id INTEGER, which INTEGER, num INTEGER, start_0 INTEGER, len_0 INTEGER);",
                      true),
              "");

    SQLInsert insert;
    insert.reset("extents");
    insert.addColumn("id");
    insert.addColumn("num");
    std::string ins = insert.statement().str();
    EXPECT_EQ(ins, "INSERT INTO extents (id, num) VALUES (?, ?);");
    EXPECT_EQ(prepare(ins), "");

    SQLSelect select;
    select.addColumn("start_0");
    select.addColumn("len_0");
    select.setTable("extents");
    select.setWhere("id = ? AND which = ?");
    select.setOrderBy("num", SQLSelect::Ascending);
    std::string sel = select.statement().str();
    EXPECT_EQ(sel, "SELECT start_0, len_0 FROM extents WHERE id = ? AND which = ? ORDER BY num ASC;");
    EXPECT_EQ(prepare(sel), "");
}

TEST_F(SQLBuilder, OptionalClauses)
{
    // Only the text is compared here, since SQLite itself rejects a table without columns.
    SQLTable empty;
    empty.reset("t", false);
    EXPECT_EQ(empty.createStatement().str(), "CREATE TABLE t ();");

    SQLTable table;
    table.reset("old", false);
    table.addIntegerColumn("gone", 5, false);
    // A second reset drops the old name together with its columns, so "gone" and its default of 5
    // must not show up.
    table.reset("fresh", false);
    table.addIntegerColumn("n", 0, false);
    EXPECT_EQ(table.createStatement().str(), "CREATE TABLE fresh (n INTEGER);");

    SQLSelect all;
    all.setTable("nodes");
    EXPECT_EQ(all.statement().str(), "SELECT * FROM nodes;");
    // Direction 0 writes neither ASC nor DESC. A later setOrderBy replaces this one, while the
    // limit of 10 stays.
    all.setOrderBy("id", 0);
    all.setLimit(10);
    EXPECT_EQ(all.statement().str(), "SELECT * FROM nodes ORDER BY id LIMIT 10;");
    all.setOrderBy("id", SQLSelect::Descending);
    EXPECT_EQ(all.statement().str(), "SELECT * FROM nodes ORDER BY id DESC LIMIT 10;");
}

// A text default is written as the caller's literal when it is one literal;
// anything else cannot leave the DEFAULT clause.
TEST_F(SQLBuilder, TextDefaultsStayOneLiteral)
{
    struct Case {
        const char* given;
        const char* written;
    };
    // A doubled quote inside a literal still leaves it one literal. The last row starts and ends
    // with a quote but holds two literals, so the whole text is quoted again and each inner quote
    // doubled.
    const Case cases[] = {
        {"''", "''"},
        {"'it''s'", "'it''s'"},
        {"-1.5", "-1.5"},
        {"NULL", "NULL"},
        {"none", "'none'"},
        {"'a'); DROP TABLE victims; --", "'''a''); DROP TABLE victims; --'"},
        {"'a' || 'b'", "'''a'' || ''b'''"},
    };
    ASSERT_EQ(prepare("CREATE TABLE victims (x INTEGER);", true), "");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        SQLTable table;
        // The cases share one database, so each needs its own table name: d0, d1 and so on.
        std::string name = "d" + std::to_string(n++);
        table.reset(name.c_str(), false);
        table.addTextColumn("v", c.given);
        std::string sql = table.createStatement().str();
        EXPECT_EQ(sql, "CREATE TABLE " + name + " (v TEXT DEFAULT " + c.written + ");");
        EXPECT_EQ(prepare(sql, true), "");
    }
    EXPECT_EQ(prepare("SELECT * FROM victims;"), "");
}
