// The statement helpers every manifest query goes through: preparing (the
// one wrapper of sqlite3_prepare_v2), binding a path, stepping the rows, and
// reading column values.
#pragma once

#include <optional>
#include <string>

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

// The column as bytes; NULL gives "".
std::string Text(sqlite3_stmt* row, int column);

// The column as an unsigned value; NULL gives none.
std::optional<unsigned int> OptionalUnsigned(sqlite3_stmt* row, int column);

// The extension's mode, uid and gid in the columns first, first + 1 and
// first + 2 (NULL: not carried); nothing carried when the row is shorter.
upgrader::utils::OwnerMode OwnerModeAt(sqlite3_stmt* row, int first);

}  // namespace vorn::manifest
