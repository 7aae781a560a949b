// The statement helpers every manifest query goes through: preparing (the
// one wrapper of sqlite3_prepare_v2), binding a path, stepping the rows, and
// reading column values.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "common/attributes.h"
#include "common/handles.h"

namespace vorn::manifest {

// Prepares select + ";" or, with a non-empty prefix, select +
// " WHERE path LIKE ?1;" with prefix + "%" bound to ?1 (a path beginning with
// the prefix, ASCII letters in any case, "%" and "_" in it acting as
// wildcards). False when the statement cannot be prepared or bound.
[[nodiscard]] bool PrepareSelect(sqlite3* db, const std::string& select, const std::string& prefix,
                                 upgrader::utils::SqliteStmt& statement);

// Prepares text as it stands (parameters left unbound). False, statement
// untouched, when SQLite refuses it.
[[nodiscard]] bool Prepare(sqlite3* db, const std::string& text,
                           upgrader::utils::SqliteStmt& statement);

// Prepares query and binds path to ?1.
[[nodiscard]] bool PrepareLookup(sqlite3* db, const char* query, const std::string& path,
                                 upgrader::utils::SqliteStmt& statement);

// Steps statement through its rows, handing each to take, which returns
// false to stop. SQLITE_DONE after the last row, SQLITE_ROW when take
// stopped the loop, otherwise the failing step's code (SQLITE_TOOBIG for a
// value above the connection's bound).
template <typename Take>
[[nodiscard]] int EachRow(sqlite3_stmt* statement, Take&& take) {
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        if (!take(statement)) return SQLITE_ROW;
    }
    return step;
}

// One query run again and again with a new ?1: prepared at the first Find,
// then reset and bound anew, so a walk over a list prepares it once.
class Lookup {
public:
    // Find's result when the query cannot be prepared or the key bound.
    static constexpr int kNotPrepared = -2;

    Lookup(sqlite3* db, std::string query) : db_(db), query_(std::move(query)) {}

    // The query's first step for key: SQLITE_ROW with Row() on the first
    // row, SQLITE_DONE when there is none, or the failing step's code.
    [[nodiscard]] int Find(const std::string& key);
    [[nodiscard]] int Find(sqlite3_int64 key);

    sqlite3_stmt* Row() const { return statement_.get(); }

private:
    bool Ready();

    sqlite3* db_;
    std::string query_;
    upgrader::utils::SqliteStmt statement_;
};

// "SELECT path FROM a" joined for each table by " UNION ALL " (keepDuplicates)
// or " UNION ": the paths the tables list, in no particular order.
std::string SelectPaths(const std::vector<const char*>& tables, bool keepDuplicates);

// What every row of a query must carry: the fewest columns, and the line
// that reports a row with fewer. One shape per table read (kRowShapes
// below), so every loop over a table reports a short row alike.
struct RowShape {
    enum class Log { kUpgradeLog, kSystemLog };  // the system log at LOG_DEBUG
    int columns;
    const char* shortRow;
    Log log = Log::kUpgradeLog;
};

inline constexpr const char kShortRowText[] = "Not enough columns returned";

// The shapes of the rows rootcheck reads, with the texts the upgrade log
// has always given for them.
inline constexpr RowShape kDirsRow{2, "Directory validation expects path and permissions"};
inline constexpr RowShape kFilesRow{4, kShortRowText};
inline constexpr RowShape kFilesContentRow{5, kShortRowText};  // with the content column
inline constexpr RowShape kLinksRow{2, kShortRowText};
inline constexpr RowShape kNodesRow{7, kShortRowText};
inline constexpr RowShape kHardlinksRow{2, kShortRowText};
inline constexpr RowShape kBootImageRow{4, kShortRowText};  // systemFile joined to the board
inline constexpr RowShape kBoardTypesRow{1, kShortRowText};
inline constexpr RowShape kSystemRow{2, kShortRowText, RowShape::Log::kSystemLog};
inline constexpr RowShape kAnyRow{0, kShortRowText};  // rows read as they come

// EachRow's result for a row with fewer columns than its shape asks for.
inline constexpr int kShortRow = -1;

// Writes the shape's line for a row with too few columns.
void ReportShortRow(const RowShape& shape);

// EachRow with every row held to shape first: a row with fewer columns is
// reported (ReportShortRow) and ends the loop with kShortRow.
template <typename Take>
[[nodiscard]] int EachRow(sqlite3_stmt* statement, const RowShape& shape, Take&& take) {
    bool shortRow = false;
    const int step = EachRow(statement, [&](sqlite3_stmt* row) {
        if (sqlite3_data_count(row) < shape.columns) {
            shortRow = true;
            return false;
        }
        return take(row);
    });
    if (!shortRow) return step;
    ReportShortRow(shape);
    return kShortRow;
}

// The column as bytes; NULL gives "".
std::string Text(sqlite3_stmt* row, int column);

// The column as an unsigned value; NULL gives none.
std::optional<unsigned int> OptionalUnsigned(sqlite3_stmt* row, int column);

// The extension's mode, uid and gid in the columns first, first + 1 and
// first + 2 (NULL: not carried); nothing carried when the row is shorter.
upgrader::utils::OwnerMode OwnerModeAt(sqlite3_stmt* row, int first);

}  // namespace vorn::manifest
