#pragma once
// Builders of SQLite statement text: OV::SQLTable (CREATE TABLE),
// OV::SQLInsert (INSERT INTO with "?" placeholders) and OV::SQLSelect
// (SELECT with optional WHERE, ORDER BY and LIMIT). Names and WHERE clauses
// are the program's own SQL and are written unchanged; values are bound to
// placeholders by the caller, never written into the text.

#include <vector>

#include "utility/u8string.h"

namespace orvane {

struct SQLColumn {
    enum Type : int { Placeholder = 0, Integer = 1, Text = 2 };

    u8string name;
    int type = Placeholder;
    bool primaryKey = false;     // INTEGER columns only
    int integerDefault = 0;      // INTEGER columns; 0 = no DEFAULT clause
    u8string textDefault;        // TEXT columns; empty = no DEFAULT clause
};

class SQLTable {
public:
    void reset(const char* name, bool ifNotExists);
    void addIntegerColumn(const char* name, int integerDefault, bool primaryKey);
    // The default is an SQL literal written by the caller (such as '' or
    // 'none'); text that is not one literal is written as a quoted string.
    void addTextColumn(const char* name, const char* textDefault);
    u8string createStatement() const;

private:
    u8string name_;
    bool ifNotExists_ = false;
    std::vector<SQLColumn> columns_;
};

class SQLInsert {
public:
    void reset(const char* name);
    void addColumn(const char* name);
    u8string statement() const;

private:
    u8string name_;
    std::vector<SQLColumn> columns_;
};

class SQLSelect {
public:
    enum Order : int { None = 0, Ascending = 1, Descending = 2 };

    SQLSelect() = default;
    void addColumn(const char* name);
    void setTable(const char* name);
    // Written verbatim: conditions use "?" placeholders for values.
    void setWhere(const u8string& where);
    void setOrderBy(const char* column, int direction);
    void setLimit(int limit);
    u8string statement() const;

private:
    std::vector<u8string> columns_;
    u8string table_;
    u8string where_;
    u8string orderBy_;
    int direction_ = None;
    int limit_ = 0;
};

}  // namespace orvane
