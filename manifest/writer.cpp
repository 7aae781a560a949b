#include "manifest/writer.h"

#include "manifest/schema.h"
#include "manifest/statements.h"

namespace vorn::manifest {

namespace {

using upgrader::utils::SqliteStmt;

// Readers name the columns they select, so the extension's columns may stand
// anywhere; in files they come before the content, so that reading them does
// not mean walking the content's pages.
const char* const kTables[] = {
    "CREATE TABLE dirs (path TEXT NOT NULL, perm INTEGER NOT NULL, mode INTEGER, uid INTEGER, gid INTEGER)",
    "CREATE TABLE files (path TEXT NOT NULL, perm INTEGER NOT NULL, sha1sum TEXT NOT NULL, "
    "size INTEGER NOT NULL, mode INTEGER, uid INTEGER, gid INTEGER, file BLOB)",
    "CREATE TABLE links (path TEXT NOT NULL, target TEXT NOT NULL, uid INTEGER, gid INTEGER)",
    "CREATE TABLE system (name TEXT, sha1sum TEXT NOT NULL, size INTEGER, file BLOB)",
    "CREATE TABLE systemFile (id INTEGER PRIMARY KEY, name TEXT NOT NULL, sha1sum TEXT NOT NULL, "
    "file BLOB, size INTEGER)",
    "CREATE TABLE fileType (id INTEGER PRIMARY KEY, type TEXT NOT NULL)",
    "CREATE TABLE systemMap (systemFileID INTEGER NOT NULL, file_type INTEGER NOT NULL, "
    "mainboard_id INTEGER NOT NULL, mainboard_rev INTEGER, mainboard_mod INTEGER, subboard_id INTEGER, "
    "subboard_rev INTEGER, subboard_mod INTEGER)",
    "CREATE TABLE manifestInfo (name TEXT PRIMARY KEY, value TEXT)",
    "CREATE TABLE nodes (path TEXT NOT NULL, kind TEXT NOT NULL, major INTEGER NOT NULL, "
    "minor INTEGER NOT NULL, mode INTEGER, uid INTEGER, gid INTEGER)",
    "CREATE TABLE hardlinks (path TEXT NOT NULL, target TEXT NOT NULL)",
    "CREATE TABLE xattrs (path TEXT NOT NULL, name TEXT NOT NULL, value BLOB NOT NULL)",
    "CREATE TABLE mountPoints (path TEXT NOT NULL)",
};

// The validator looks rows up by path, images by name, and joins the board
// tables on these columns.
const char* const kIndexes[] = {
    "CREATE UNIQUE INDEX dirs_path ON dirs(path)",
    "CREATE UNIQUE INDEX files_path ON files(path)",
    "CREATE UNIQUE INDEX links_path ON links(path)",
    "CREATE INDEX system_name ON system(name)",
    "CREATE UNIQUE INDEX fileType_type ON fileType(type)",
    "CREATE INDEX systemMap_board ON systemMap(mainboard_id, subboard_id)",
    "CREATE INDEX systemMap_systemFile ON systemMap(systemFileID)",
    "CREATE UNIQUE INDEX nodes_path ON nodes(path)",
    "CREATE UNIQUE INDEX hardlinks_path ON hardlinks(path)",
    "CREATE INDEX hardlinks_target ON hardlinks(target)",
    "CREATE UNIQUE INDEX xattrs_path_name ON xattrs(path, name)",
    "CREATE UNIQUE INDEX mountPoints_path ON mountPoints(path)",
};

bool Exec(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = std::string("writing the manifest failed: ") + (message ? message : sqlite3_errmsg(db));
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool InsertMarker(sqlite3* db, std::string& error) {
    SqliteStmt statement;
    const std::string sql = std::string("INSERT INTO ") + kInfoTable + " (name, value) VALUES (?1, ?2)";
    const bool ok = Prepare(db, sql, statement) &&
                    sqlite3_bind_text(statement.get(), 1, kRootfsMarkerName, -1, SQLITE_STATIC) == SQLITE_OK &&
                    sqlite3_bind_text(statement.get(), 2, kRootfsVersion, -1, SQLITE_STATIC) == SQLITE_OK &&
                    sqlite3_step(statement.get()) == SQLITE_DONE;
    if (!ok) error = std::string("writing the manifest failed: ") + sqlite3_errmsg(db);
    return ok;
}

}  // namespace

bool CreateManifestTables(sqlite3* db, std::string& error) {
    for (const char* sql : kTables) {
        if (!Exec(db, sql, error)) return false;
    }
    return InsertMarker(db, error);
}

bool WriteDroppedEntries(sqlite3* db, const std::vector<DroppedEntry>& entries, std::string& error) {
    const std::string create = std::string("CREATE TABLE ") + kDroppedTable +
                               " (path TEXT NOT NULL, kind TEXT NOT NULL, sha1sum TEXT, target TEXT)";
    if (!Exec(db, create.c_str(), error)) return false;
    SqliteStmt statement;
    const std::string insert =
        std::string("INSERT INTO ") + kDroppedTable + " (path, kind, sha1sum, target) VALUES (?1, ?2, ?3, ?4)";
    if (!Prepare(db, insert, statement)) {
        error = std::string("writing the manifest failed: ") + sqlite3_errmsg(db);
        return false;
    }
    sqlite3_stmt* const raw = statement.get();
    const auto optionalText = [raw](int column, const std::string& text) {
        return text.empty() ? sqlite3_bind_null(raw, column)
                            : sqlite3_bind_text(raw, column, text.data(), static_cast<int>(text.size()),
                                                SQLITE_STATIC);
    };
    bool ok = true;
    for (const DroppedEntry& e : entries) {
        ok = sqlite3_bind_text(raw, 1, e.path.data(), static_cast<int>(e.path.size()), SQLITE_STATIC) ==
                 SQLITE_OK &&
             sqlite3_bind_text(raw, 2, e.kind.data(), static_cast<int>(e.kind.size()), SQLITE_STATIC) ==
                 SQLITE_OK &&
             optionalText(3, e.sha1sum) == SQLITE_OK && optionalText(4, e.target) == SQLITE_OK &&
             sqlite3_step(raw) == SQLITE_DONE && sqlite3_reset(raw) == SQLITE_OK;
        if (!ok) break;
    }
    if (!ok) error = std::string("writing the manifest failed: ") + sqlite3_errmsg(db);
    statement.reset();
    const std::string index = std::string("CREATE INDEX dropped_path ON ") + kDroppedTable + "(path)";
    return ok && Exec(db, index.c_str(), error);
}

bool CreateManifestIndexes(sqlite3* db, std::string& error) {
    for (const char* sql : kIndexes) {
        if (!Exec(db, sql, error)) return false;
    }
    return true;
}

}  // namespace vorn::manifest
