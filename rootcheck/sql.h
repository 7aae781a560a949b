// Small helpers for the manifest queries of the Validator.
#pragma once

#include <string>

#include <sqlite3.h>

#include "common/handles.h"

namespace vorn::upgrader::sql {

// Prepares select + ";" or, with a non-empty prefix, select +
// " WHERE path LIKE ?1;" with prefix + "%" bound to ?1 (a path beginning with
// the prefix, ASCII letters in any case, "%" and "_" in it acting as
// wildcards). False when the statement cannot be prepared or bound.
[[nodiscard]] bool PrepareSelect(sqlite3* db, const std::string& select,
                                 const std::string& prefix, utils::SqliteStmt& statement);

// Prepares query and binds path to ?1.
[[nodiscard]] bool PrepareLookup(sqlite3* db, const char* query, const std::string& path,
                                 utils::SqliteStmt& statement);

// The column as bytes; NULL gives "".
std::string Text(sqlite3_stmt* row, int column);

}  // namespace vorn::upgrader::sql
