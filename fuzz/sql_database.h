// Turns fuzz input into a manifest-shaped SQLite database, in memory. Input
// that begins with the SQLite file signature is taken as a database file
// (mutated seed databases); anything else as SQL text run statement by
// statement, a statement that fails being skipped, so that mutations of a
// seed's dump still make a database with odd rows, types and tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/handles.h"

namespace vorn::fuzz {

// False only when SQLite itself fails; a database it opens may hold anything.
[[nodiscard]] bool BuildDatabase(const std::uint8_t* data, std::size_t size,
                                 upgrader::utils::SqliteDb& db);

// The database as a file's bytes.
[[nodiscard]] bool SerializeDatabase(sqlite3* db, std::vector<std::uint8_t>& bytes);

}  // namespace vorn::fuzz
