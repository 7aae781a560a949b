// Small helpers for the manifest queries of the Validator.
#pragma once

#include <optional>
#include <string>

#include <sqlite3.h>

#include "common/attributes.h"
#include "common/handles.h"

namespace vorn::upgrader::sql {

// Prepares select + ";" or, with a non-empty prefix, select +
// " WHERE path LIKE ?1;" with prefix + "%" bound to ?1 (a path beginning with
// the prefix, ASCII letters in any case, "%" and "_" in it acting as
// wildcards). False when the statement cannot be prepared or bound.
[[nodiscard]] bool PrepareSelect(sqlite3* db, const std::string& select,
                                 const std::string& prefix, utils::SqliteStmt& statement);

// Prepares text as it stands (parameters left unbound).
[[nodiscard]] bool Prepare(sqlite3* db, const std::string& text, utils::SqliteStmt& statement);

// Prepares query and binds path to ?1.
[[nodiscard]] bool PrepareLookup(sqlite3* db, const char* query, const std::string& path,
                                 utils::SqliteStmt& statement);

// The column as bytes; NULL gives "".
std::string Text(sqlite3_stmt* row, int column);

// The column as an unsigned value; NULL gives none.
std::optional<unsigned int> OptionalUnsigned(sqlite3_stmt* row, int column);

// The extension's mode, uid and gid in the columns first, first + 1 and
// first + 2 (NULL: not carried); nothing carried when the row is shorter.
utils::OwnerMode OwnerModeAt(sqlite3_stmt* row, int first);

}  // namespace vorn::upgrader::sql
