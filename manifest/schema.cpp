#include "manifest/schema.h"

#include <cstring>
#include <string>

#include "common/handles.h"
#include "manifest/statements.h"

namespace vorn::manifest {

namespace {

using upgrader::utils::SqliteStmt;

// Reads the marker's value; "" when the table or the row is absent.
bool MarkerValue(sqlite3* db, std::string& value) {
    bool hasTable = false;
    if (!TableExists(db, kInfoTable, hasTable)) return false;
    if (!hasTable) {
        value.clear();
        return true;
    }
    SqliteStmt statement;
    if (!Prepare(db, std::string("SELECT value FROM ") + kInfoTable + " WHERE name = ?1;",
                 statement) ||
        sqlite3_bind_text(statement.get(), 1, kRootfsMarkerName, -1, SQLITE_STATIC) != SQLITE_OK) {
        return false;
    }
    const int step = sqlite3_step(statement.get());
    if (step == SQLITE_DONE) {
        value.clear();
        return true;
    }
    if (step != SQLITE_ROW) return false;
    const auto* text = sqlite3_column_text(statement.get(), 0);
    value = text ? reinterpret_cast<const char*>(text) : "";
    return true;
}

}  // namespace

bool TableExists(sqlite3* db, const char* table, bool& exists) {
    SqliteStmt statement;
    if (!Prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1;",
                 statement) ||
        sqlite3_bind_text(statement.get(), 1, table, -1, SQLITE_STATIC) != SQLITE_OK) {
        return false;
    }
    const int step = sqlite3_step(statement.get());
    if (step != SQLITE_ROW && step != SQLITE_DONE) return false;
    // Written only after the step has succeeded, so a failed query leaves the caller's flag as it
    // was.
    exists = step == SQLITE_ROW;
    return true;
}

bool ColumnExists(sqlite3* db, const char* table, const char* column, bool& exists) {
    // PRAGMA takes no bound parameters; the table names are this module's
    // own constants, never outside input.
    SqliteStmt statement;
    if (!Prepare(db, std::string("PRAGMA table_info(\"") + table + "\");", statement)) {
        return false;
    }
    bool found = false;
    const int step = EachRow(statement.get(), [&](sqlite3_stmt* row) {
        const auto* name = sqlite3_column_text(row, 1);
        if (name && std::strcmp(reinterpret_cast<const char*>(name), column) == 0) found = true;
        return true;
    });
    if (step != SQLITE_DONE) return false;
    exists = found;
    return true;
}

bool DetectExtensions(sqlite3* db, Extensions& extensions) {
    std::string marker;
    if (!MarkerValue(db, marker)) return false;
    Extensions found;
    if (marker == kRootfsVersion) {
        found.rootfs = true;
        bool ok = ColumnExists(db, kDirsTable, kModeColumn, found.dirMode) &&
                  ColumnExists(db, kFilesTable, kModeColumn, found.fileMode);
        bool dirUid = false, dirGid = false, fileUid = false, fileGid = false, linkUid = false,
             linkGid = false;
        ok = ok && ColumnExists(db, kDirsTable, kUidColumn, dirUid) &&
             ColumnExists(db, kDirsTable, kGidColumn, dirGid) &&
             ColumnExists(db, kFilesTable, kUidColumn, fileUid) &&
             ColumnExists(db, kFilesTable, kGidColumn, fileGid) &&
             ColumnExists(db, kLinksTable, kUidColumn, linkUid) &&
             ColumnExists(db, kLinksTable, kGidColumn, linkGid) &&
             TableExists(db, kNodesTable, found.nodes) &&
             TableExists(db, kHardlinksTable, found.hardlinks) &&
             TableExists(db, kXattrsTable, found.xattrs) &&
             TableExists(db, kMountPointsTable, found.mountPoints) &&
             TableExists(db, kDroppedTable, found.dropped);
        if (!ok) return false;
        found.dirOwner = dirUid && dirGid;
        found.fileOwner = fileUid && fileGid;
        found.linkOwner = linkUid && linkGid;
    }
    extensions = found;
    return true;
}

}  // namespace vorn::manifest
