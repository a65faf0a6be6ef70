/*
 * Assembles CREATE TABLE, INSERT and SELECT text from names and clauses collected beforehand. The
 * add and set calls only store their arguments; the const statement functions build the whole text
 * anew on each call, so they can be called repeatedly. Resetting a table or insert builder drops
 * its columns, while the columns of a select builder accumulate for its lifetime. Text defaults
 * alone pass through a literal check; names and clauses are written as stored.
 */
#include "utility/sql_builder.h"

#include <string>

namespace orvane {

namespace {

// A null pointer becomes an empty string, which the builders treat as an absent default or ORDER
// BY clause.
u8string text_of(const char* s)
{
    return s ? u8string(s) : u8string();
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// One SQL literal and nothing else: a quoted string with doubled quotes
// inside, a number with an optional sign, or NULL.
bool is_single_literal(const std::string& s)
{
    if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
        // Looks at the characters between the outer quotes, where a quote is accepted only as half
        // of a pair. 'a''b' passes, 'a'b' fails at its middle quote, and the i + 2 bound keeps the
        // closing quote from serving as the second half, so three quotes alone fail.
        for (size_t i = 1; i + 1 < s.size(); ++i) {
            if (s[i] != '\'')
                continue;
            if (i + 2 < s.size() && s[i + 1] == '\'')
                ++i;
            else
                return false;
        }
        return true;
    }
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    size_t digits = 0, dots = 0;
    // The scan stops at the first character that does not fit, and the text is a number only if
    // the scan reached the end with a digit seen. -1.5 passes; 1.2.3 stops at its second dot, and
    // 1e5 at the e.
    for (; i < s.size(); ++i) {
        if (is_digit(s[i]))
            ++digits;
        else if (s[i] == '.' && ++dots == 1)
            continue;
        else
            break;
    }
    if (digits > 0 && i == s.size())
        return true;
    return s == "NULL" || s == "null";
}

// A default that is not one literal could change what the statement does, so
// it becomes a string literal of its text.
std::string default_literal(const std::string& s)
{
    if (is_single_literal(s))
        return s;
    // The text it's becomes 'it''s', and a keyword such as CURRENT_TIMESTAMP becomes a plain
    // string rather than being evaluated.
    std::string quoted = "'";
    for (char c : s) {
        if (c == '\'')
            quoted += '\'';
        quoted += c;
    }
    quoted += '\'';
    return quoted;
}

}  // namespace

// ---- CREATE TABLE ------------------------------------------------------------

void SQLTable::reset(const char* name, bool ifNotExists)
{
    columns_.clear();
    name_ = text_of(name);
    ifNotExists_ = ifNotExists;
}

void SQLTable::addIntegerColumn(const char* name, int integerDefault, bool primaryKey)
{
    SQLColumn c;
    c.name = text_of(name);
    c.type = SQLColumn::Integer;
    c.primaryKey = primaryKey;
    c.integerDefault = integerDefault;
    columns_.push_back(std::move(c));
}

void SQLTable::addTextColumn(const char* name, const char* textDefault)
{
    SQLColumn c;
    c.name = text_of(name);
    c.type = SQLColumn::Text;
    c.textDefault = text_of(textDefault);
    columns_.push_back(std::move(c));
}

// An integer key id and a text column n with default '' in table t give CREATE TABLE t (id INTEGER
// PRIMARY KEY, n TEXT DEFAULT ''); at least one column must have been added, as SQLite rejects
// empty parentheses.
u8string SQLTable::createStatement() const
{
    std::string s = "CREATE TABLE ";
    if (ifNotExists_)
        s += "IF NOT EXISTS ";
    s += name_.str();
    s += " (";
    for (size_t i = 0; i < columns_.size(); ++i) {
        const SQLColumn& c = columns_[i];
        if (i)
            s += ", ";
        s += c.name.str();
        if (c.type == SQLColumn::Integer) {
            s += " INTEGER";
            if (c.primaryKey)
                s += " PRIMARY KEY";
            if (c.integerDefault != 0)
                s += " DEFAULT " + std::to_string(c.integerDefault);
        } else if (c.type == SQLColumn::Text) {
            s += " TEXT";
            if (!c.textDefault.empty())
                s += " DEFAULT " + default_literal(c.textDefault.str());
        }
    }
    s += ");";
    return u8string(std::move(s));
}

// ---- INSERT ------------------------------------------------------------------

void SQLInsert::reset(const char* name)
{
    columns_.clear();
    name_ = text_of(name);
}

void SQLInsert::addColumn(const char* name)
{
    SQLColumn c;
    c.name = text_of(name);
    columns_.push_back(std::move(c));
}

// Names and marks grow in the same loop, so the n-th placeholder belongs to the n-th column added,
// and values must be bound in that order. Columns a and b give (a, b) VALUES (?, ?).
u8string SQLInsert::statement() const
{
    std::string names, marks;
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (i) {
            names += ", ";
            marks += ", ";
        }
        names += columns_[i].name.str();
        marks += "?";
    }
    return u8string("INSERT INTO " + name_.str() + " (" + names + ") VALUES (" + marks + ");");
}

// ---- SELECT ------------------------------------------------------------------

void SQLSelect::addColumn(const char* name)
{
    columns_.push_back(text_of(name));
}

void SQLSelect::setTable(const char* name)
{
    table_ = text_of(name);
}

void SQLSelect::setWhere(const u8string& where)
{
    where_ = where;
}

void SQLSelect::setOrderBy(const char* column, int direction)
{
    orderBy_ = text_of(column);
    direction_ = direction;
}

void SQLSelect::setLimit(int limit)
{
    limit_ = limit;
}

u8string SQLSelect::statement() const
{
    std::string s = "SELECT ";
    if (columns_.empty()) {
        s += "* ";
    } else {
        for (size_t i = 0; i < columns_.size(); ++i) {
            if (i)
                s += ", ";
            s += columns_[i].str();
        }
        s += " ";
    }
    s += "FROM " + table_.str();
    if (!where_.empty())
        s += " WHERE " + where_.str();
    // SQL fixes the order WHERE, ORDER BY, LIMIT, so these blocks cannot be swapped. A direction
    // of None writes no keyword, which SQLite takes as ascending.
    if (!orderBy_.empty()) {
        s += " ORDER BY " + orderBy_.str();
        if (direction_ == Ascending)
            s += " ASC";
        else if (direction_ == Descending)
            s += " DESC";
    }
    // Zero means no LIMIT clause; a negative number is written out, and SQLite reads it as no
    // limit.
    if (limit_ != 0)
        s += " LIMIT " + std::to_string(limit_);
    s += ";";
    return u8string(std::move(s));
}

}  // namespace orvane
