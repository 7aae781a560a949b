// The writer's half of the manifest format: the tables a new manifest
// database gets, always with the root-filesystem extension (a reader that
// does not know the extension reads the base tables and columns as before:
// perm still holds mode & 0777, and the extra columns and tables are never
// asked for).
#pragma once

#include <string>
#include <vector>

#include <sqlite3.h>

namespace vorn::manifest {

// Creates the base tables, the extension's columns and tables, and the
// marker row. Written before any row; error holds SQLite's reason.
[[nodiscard]] bool CreateManifestTables(sqlite3* db, std::string& error);

// The indexes on the looked-up columns; written after the rows, which is
// faster than keeping them up to date row by row.
[[nodiscard]] bool CreateManifestIndexes(sqlite3* db, std::string& error);

// One row of the dropped table: an entry an earlier release shipped, in the
// form it shipped it (kind words of manifest/schema.h; sha1sum for a file,
// target for a link, both empty otherwise).
struct DroppedEntry {
    std::string path;
    std::string kind;
    std::string sha1sum;
    std::string target;
};

// Creates the dropped table, its rows and its index. A manifest made without
// earlier releases has no such table at all, and reads as before.
[[nodiscard]] bool WriteDroppedEntries(sqlite3* db, const std::vector<DroppedEntry>& entries,
                                       std::string& error);

}  // namespace vorn::manifest
