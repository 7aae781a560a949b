// The boot image query: the rows of the board tables that match one board,
// in the text the upgrade log shows before the query runs (docs/manifest.md,
// "Board tables"), and the board tables read in row order for fwpack inspect.
#pragma once

#include <string>
#include <vector>

#include <sqlite3.h>

#include "common/handles.h"

namespace vorn::manifest {

// The board values as the identity files give them. Each enters the query
// as a bound integer: the decimal number the text holds.
struct BoardMatch {
    std::string mainId, mainRev, mainMod;
    std::string subId, subRev, subMod;
    bool subboardPresent = false;
};

// What the selection reads of systemFile or fileType, in this column order.
inline constexpr const char kImageRowColumns[] =
    "systemFile.name, systemFile.sha1sum, systemFile.file, systemFile.size";
inline constexpr const char kImageFiguresColumns[] =
    "systemFile.name, systemFile.sha1sum, systemFile.size";
inline constexpr const char kImageContentColumn[] = "systemFile.file";
inline constexpr const char kImageTypeColumn[] = "fileType.type";

// A query on the boot image tables with its parameters in the order of the
// "?" placeholders. Board values are bound as integers, the type word as text.
struct BoardQuery {
    std::string sql;
    std::vector<std::string> boardValues;
    std::string typeWord;  // empty: no type condition
};

// The rows of systemMap that match the board (a NULL revision or
// modification matches any), joined to their image and type; with a type
// word, only the images of that type.
BoardQuery MatchingRowsQuery(const std::string& columns, const BoardMatch& board,
                             const std::string& typeWord);

// The query as the log shows it: each placeholder replaced by its value.
std::string QueryTextWithValues(const BoardQuery& query);

// resultCode of PrepareBoardQuery for a board value that is not a decimal
// integer.
inline constexpr int kUnusableBoardValue = SQLITE_MISMATCH;

// Prepares the query and binds its values. False with resultCode set (the
// SQLite code, or kUnusableBoardValue) when it cannot be prepared or a board
// value is not a number; statement untouched then.
[[nodiscard]] bool PrepareBoardQuery(sqlite3* database, const BoardQuery& query,
                                     upgrader::utils::SqliteStmt& statement, int& resultCode);

// Every systemMap row in row order with its board columns (mainboard id,
// rev, mod, subboard id, rev, mod), then its type, name, size and sha1sum.
std::string BoardRowsQuery();

}  // namespace vorn::manifest
