// The writer's half of the manifest format: the tables a new manifest
// database gets, always with the root-filesystem extension (a reader that
// does not know the extension reads the base tables and columns as before:
// perm still holds mode & 0777, and the extra columns and tables are never
// asked for).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "common/handles.h"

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

// The whole mode and the owner of a row; perm is written as mode & 0777.
struct RowAttributes {
    unsigned int mode = 0;
    std::uint32_t uid = 0, gid = 0;
};

// One systemMap row: which image a board takes for which type.
struct BoardImageRow {
    int imageId = 0;  // systemFile.id
    int typeId = 0;   // fileType.id
    long long mainboardId = 0;
    std::optional<long long> mainboardRev, mainboardMod, subboardId, subboardRev, subboardMod;
};

// A new manifest database, written in one transaction: opened, its tables
// created, its rows inserted through statements prepared once, committed and
// closed. Every failure leaves error with SQLite's reason.
class ManifestWriter {
public:
    // Creates path (which the caller stages) with the fixed layout settings,
    // the tables and the marker, and prepares the inserts.
    [[nodiscard]] bool Open(const std::string& path, std::string& error);

    [[nodiscard]] bool AddDirectory(const std::string& path, const RowAttributes& a,
                                    std::string& error);
    // blob is the .xz form of the content, size the decoded size.
    [[nodiscard]] bool AddFile(const std::string& path, const RowAttributes& a,
                               const std::string& sha1sum, std::uint64_t size,
                               const std::string& blob, std::string& error);
    [[nodiscard]] bool AddLink(const std::string& path, const std::string& target,
                               const RowAttributes& a, std::string& error);
    [[nodiscard]] bool AddNode(const std::string& path, const std::string& kind,
                               std::uint32_t major, std::uint32_t minor, const RowAttributes& a,
                               std::string& error);
    [[nodiscard]] bool AddHardlink(const std::string& path, const std::string& target,
                                   std::string& error);
    [[nodiscard]] bool AddXattr(const std::string& path, const std::string& name,
                                const std::string& value, std::string& error);
    [[nodiscard]] bool AddMountPoint(const std::string& path, std::string& error);

    [[nodiscard]] bool AddImageType(int id, const char* type, std::string& error);
    // An empty sha1sum and blob for an image the device keeps (DoNotChange).
    [[nodiscard]] bool AddImage(int id, const std::string& name, const std::string& sha1sum,
                                const std::string& blob, std::uint64_t size, std::string& error);
    [[nodiscard]] bool AddBoardImage(const BoardImageRow& row, std::string& error);

    // The dropped table (only with earlier releases given), then the indexes,
    // the commit and the close.
    [[nodiscard]] bool WriteDropped(const std::vector<DroppedEntry>& entries, std::string& error);
    [[nodiscard]] bool Finish(std::string& error);

private:
    [[nodiscard]] bool Exec(const char* sql, std::string& error);
    [[nodiscard]] bool PrepareInsert(const std::string& sql, upgrader::utils::SqliteStmt& statement,
                                     std::string& error);
    [[nodiscard]] bool PrepareInserts(std::string& error);
    // Steps a bound insert and readies it for the next row.
    [[nodiscard]] bool Step(upgrader::utils::SqliteStmt& statement, std::string& error);
    [[nodiscard]] bool Close(std::string& error);

    upgrader::utils::SqliteDb db_;
    upgrader::utils::SqliteStmt dir_, file_, link_, node_, hardlink_, xattr_, mountPoint_;
    upgrader::utils::SqliteStmt type_, image_, map_;
};

}  // namespace vorn::manifest
