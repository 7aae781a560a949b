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
    "CREATE TABLE dirs (path TEXT NOT NULL, perm INTEGER NOT NULL, mode INTEGER, uid INTEGER, gid "
    "INTEGER)",
    "CREATE TABLE files (path TEXT NOT NULL, perm INTEGER NOT NULL, sha1sum TEXT NOT NULL, "
    "size INTEGER NOT NULL, mode INTEGER, uid INTEGER, gid INTEGER, file BLOB)",
    "CREATE TABLE links (path TEXT NOT NULL, target TEXT NOT NULL, uid INTEGER, gid INTEGER)",
    "CREATE TABLE system (name TEXT, sha1sum TEXT NOT NULL, size INTEGER, file BLOB)",
    "CREATE TABLE systemFile (id INTEGER PRIMARY KEY, name TEXT NOT NULL, sha1sum TEXT NOT NULL, "
    "file BLOB, size INTEGER)",
    "CREATE TABLE fileType (id INTEGER PRIMARY KEY, type TEXT NOT NULL)",
    "CREATE TABLE systemMap (systemFileID INTEGER NOT NULL, file_type INTEGER NOT NULL, "
    "mainboard_id INTEGER NOT NULL, mainboard_rev INTEGER, mainboard_mod INTEGER, subboard_id "
    "INTEGER, "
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
        error = std::string("writing the manifest failed: ") +
                (message ? message : sqlite3_errmsg(db));
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool InsertMarker(sqlite3* db, std::string& error) {
    SqliteStmt statement;
    const std::string sql = std::string("INSERT INTO ") + kInfoTable +
                            " (name, value) VALUES (?1, ?2)";
    const bool ok =
        Prepare(db, sql, statement) &&
        sqlite3_bind_text(statement.get(), 1, kRootfsMarkerName, -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_bind_text(statement.get(), 2, kRootfsVersion, -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_step(statement.get()) == SQLITE_DONE;
    if (!ok) error = std::string("writing the manifest failed: ") + sqlite3_errmsg(db);
    return ok;
}

}  // namespace

// The statements have no IF NOT EXISTS, so a database that already holds one of these tables makes
// the call fail. The marker goes in last: its table has to exist first, and a database that has
// the row therefore got all the extension's tables too.
bool CreateManifestTables(sqlite3* db, std::string& error) {
    for (const char* sql : kTables) {
        if (!Exec(db, sql, error)) return false;
    }
    return InsertMarker(db, error);
}

bool WriteDroppedEntries(sqlite3* db, const std::vector<DroppedEntry>& entries,
                         std::string& error) {
    const std::string create =
        std::string("CREATE TABLE ") + kDroppedTable +
        " (path TEXT NOT NULL, kind TEXT NOT NULL, sha1sum TEXT, target TEXT)";
    if (!Exec(db, create.c_str(), error)) return false;
    SqliteStmt statement;
    const std::string insert = std::string("INSERT INTO ") + kDroppedTable +
                               " (path, kind, sha1sum, target) VALUES (?1, ?2, ?3, ?4)";
    if (!Prepare(db, insert, statement)) {
        error = std::string("writing the manifest failed: ") + sqlite3_errmsg(db);
        return false;
    }
    sqlite3_stmt* const raw = statement.get();
    const auto optionalText = [raw](int column, const std::string& text) {
        return text.empty() ? sqlite3_bind_null(raw, column)
                            : sqlite3_bind_text(raw, column, text.data(),
                                                static_cast<int>(text.size()), SQLITE_STATIC);
    };
    bool ok = true;
    for (const DroppedEntry& e : entries) {
        ok = sqlite3_bind_text(raw, 1, e.path.data(), static_cast<int>(e.path.size()),
                               SQLITE_STATIC) == SQLITE_OK &&
             sqlite3_bind_text(raw, 2, e.kind.data(), static_cast<int>(e.kind.size()),
                               SQLITE_STATIC) == SQLITE_OK &&
             optionalText(3, e.sha1sum) == SQLITE_OK && optionalText(4, e.target) == SQLITE_OK &&
             sqlite3_step(raw) == SQLITE_DONE && sqlite3_reset(raw) == SQLITE_OK;
        if (!ok) break;
    }
    if (!ok) error = std::string("writing the manifest failed: ") + sqlite3_errmsg(db);
    statement.reset();
    const std::string index = std::string("CREATE INDEX dropped_path ON ") + kDroppedTable +
                              "(path)";
    return ok && Exec(db, index.c_str(), error);
}

// Besides speeding up lookups, the unique indexes enforce the keys, and because they come after
// the rows, a duplicate shows up here and not at its INSERT. Two files rows with the same path go
// in without complaint, then files_path cannot be built and the call returns false. Each index
// covers one table, so a path present in both dirs and files is not caught. hardlinks_target is
// not unique because several names may share a target.
bool CreateManifestIndexes(sqlite3* db, std::string& error) {
    for (const char* sql : kIndexes) {
        if (!Exec(db, sql, error)) return false;
    }
    return true;
}

namespace {

std::string Insert(const char* table, const char* columns, const char* values) {
    return std::string("INSERT INTO ") + table + " (" + columns + ") VALUES (" + values + ")";
}

void BindText(SqliteStmt& statement, int column, const std::string& text) {
    sqlite3_bind_text(statement.get(), column, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

// The content stays alive until the row is stepped.
void BindBlob(SqliteStmt& statement, int column, const std::string& blob) {
    sqlite3_bind_blob(statement.get(), column, blob.data(), static_cast<int>(blob.size()),
                      SQLITE_STATIC);
}

void BindOptional(SqliteStmt& statement, int column, const std::optional<long long>& value) {
    if (value) {
        sqlite3_bind_int64(statement.get(), column, *value);
    } else {
        sqlite3_bind_null(statement.get(), column);
    }
}

void BindMode(SqliteStmt& statement, int column, const RowAttributes& a) {
    sqlite3_bind_int(statement.get(), column, static_cast<int>(a.mode & 0777));
    sqlite3_bind_int(statement.get(), column + 1, static_cast<int>(a.mode));
}

void BindOwner(SqliteStmt& statement, int column, const RowAttributes& a) {
    sqlite3_bind_int64(statement.get(), column, a.uid);
    sqlite3_bind_int64(statement.get(), column + 1, a.gid);
}

}  // namespace

bool ManifestWriter::Open(const std::string& path, std::string& error) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                   nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) {
        error = "cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return false;
    }
    // The file is staged and renamed only once complete, so no journal is
    // needed. The layout settings are given rather than taken from the
    // library's compiled-in defaults, so that the same rows give the same
    // bytes wherever the manifest is made. Pointer-map pages let a reader
    // find the next page of a row's content without reading the page
    // before it: the extension's columns follow the content column, and
    // every read of them walks the content's pages.
    return Exec("PRAGMA page_size=4096", error) && Exec("PRAGMA encoding='UTF-8'", error) &&
           Exec("PRAGMA auto_vacuum=INCREMENTAL", error) &&
           Exec("PRAGMA journal_mode=OFF", error) && Exec("PRAGMA synchronous=OFF", error) &&
           Exec("BEGIN", error) && CreateManifestTables(db_.get(), error) && PrepareInserts(error);
}

bool ManifestWriter::Exec(const char* sql, std::string& error) {
    return manifest::Exec(db_.get(), sql, error);
}

bool ManifestWriter::PrepareInsert(const std::string& sql, SqliteStmt& statement,
                                   std::string& error) {
    if (!Prepare(db_.get(), sql, statement)) {
        error = std::string("writing the manifest failed: ") + sqlite3_errmsg(db_.get());
        return false;
    }
    return true;
}

bool ManifestWriter::PrepareInserts(std::string& error) {
    return PrepareInsert(Insert(kDirsTable, "path, perm, mode, uid, gid", "?, ?, ?, ?, ?"), dir_,
                         error) &&
           PrepareInsert(Insert(kFilesTable, "path, perm, mode, uid, gid, sha1sum, size, file",
                                "?, ?, ?, ?, ?, ?, ?, ?"),
                         file_, error) &&
           PrepareInsert(Insert(kLinksTable, "path, target, uid, gid", "?, ?, ?, ?"), link_,
                         error) &&
           PrepareInsert(Insert(kNodesTable, "path, kind, major, minor, mode, uid, gid",
                                "?, ?, ?, ?, ?, ?, ?"),
                         node_, error) &&
           PrepareInsert(Insert(kHardlinksTable, "path, target", "?, ?"), hardlink_, error) &&
           PrepareInsert(Insert(kXattrsTable, "path, name, value", "?, ?, ?"), xattr_, error) &&
           PrepareInsert(Insert(kMountPointsTable, "path", "?"), mountPoint_, error) &&
           PrepareInsert(Insert(kFileTypeTable, "id, type", "?, ?"), type_, error) &&
           PrepareInsert(Insert(kSystemFileTable, "id, name, sha1sum, file, size", "?, ?, ?, ?, ?"),
                         image_, error) &&
           PrepareInsert(Insert(kSystemMapTable,
                                "systemFileID, file_type, mainboard_id, mainboard_rev, "
                                "mainboard_mod, "
                                "subboard_id, subboard_rev, subboard_mod",
                                "?, ?, ?, ?, ?, ?, ?, ?"),
                         map_, error);
}

bool ManifestWriter::Step(SqliteStmt& statement, std::string& error) {
    const int rc = sqlite3_step(statement.get());
    sqlite3_reset(statement.get());
    sqlite3_clear_bindings(statement.get());
    if (rc != SQLITE_DONE) {
        error = std::string("writing the manifest failed: ") + sqlite3_errmsg(db_.get());
        return false;
    }
    return true;
}

bool ManifestWriter::AddDirectory(const std::string& path, const RowAttributes& a,
                                  std::string& error) {
    BindText(dir_, 1, path);
    BindMode(dir_, 2, a);
    BindOwner(dir_, 4, a);
    return Step(dir_, error);
}

bool ManifestWriter::AddFile(const std::string& path, const RowAttributes& a,
                             const std::string& sha1sum, std::uint64_t size,
                             const std::string& blob, std::string& error) {
    BindText(file_, 1, path);
    BindMode(file_, 2, a);
    BindOwner(file_, 4, a);
    BindText(file_, 6, sha1sum);
    sqlite3_bind_int64(file_.get(), 7, static_cast<sqlite3_int64>(size));
    BindBlob(file_, 8, blob);
    return Step(file_, error);
}

bool ManifestWriter::AddLink(const std::string& path, const std::string& target,
                             const RowAttributes& a, std::string& error) {
    BindText(link_, 1, path);
    BindText(link_, 2, target);
    BindOwner(link_, 3, a);
    return Step(link_, error);
}

bool ManifestWriter::AddNode(const std::string& path, const std::string& kind, std::uint32_t major,
                             std::uint32_t minor, const RowAttributes& a, std::string& error) {
    BindText(node_, 1, path);
    BindText(node_, 2, kind);
    sqlite3_bind_int64(node_.get(), 3, major);
    sqlite3_bind_int64(node_.get(), 4, minor);
    sqlite3_bind_int(node_.get(), 5, static_cast<int>(a.mode));
    BindOwner(node_, 6, a);
    return Step(node_, error);
}

bool ManifestWriter::AddHardlink(const std::string& path, const std::string& target,
                                 std::string& error) {
    BindText(hardlink_, 1, path);
    BindText(hardlink_, 2, target);
    return Step(hardlink_, error);
}

bool ManifestWriter::AddXattr(const std::string& path, const std::string& name,
                              const std::string& value, std::string& error) {
    BindText(xattr_, 1, path);
    BindText(xattr_, 2, name);
    BindBlob(xattr_, 3, value);
    return Step(xattr_, error);
}

bool ManifestWriter::AddMountPoint(const std::string& path, std::string& error) {
    BindText(mountPoint_, 1, path);
    return Step(mountPoint_, error);
}

bool ManifestWriter::AddImageType(int id, const char* type, std::string& error) {
    sqlite3_bind_int(type_.get(), 1, id);
    sqlite3_bind_text(type_.get(), 2, type, -1, SQLITE_STATIC);
    return Step(type_, error);
}

bool ManifestWriter::AddImage(int id, const std::string& name, const std::string& sha1sum,
                              const std::string& blob, std::uint64_t size, std::string& error) {
    sqlite3_bind_int(image_.get(), 1, id);
    BindText(image_, 2, name);
    BindText(image_, 3, sha1sum);
    BindBlob(image_, 4, blob);
    sqlite3_bind_int64(image_.get(), 5, static_cast<sqlite3_int64>(size));
    return Step(image_, error);
}

bool ManifestWriter::AddBoardImage(const BoardImageRow& row, std::string& error) {
    sqlite3_bind_int(map_.get(), 1, row.imageId);
    sqlite3_bind_int(map_.get(), 2, row.typeId);
    sqlite3_bind_int64(map_.get(), 3, row.mainboardId);
    BindOptional(map_, 4, row.mainboardRev);
    BindOptional(map_, 5, row.mainboardMod);
    BindOptional(map_, 6, row.subboardId);
    BindOptional(map_, 7, row.subboardRev);
    BindOptional(map_, 8, row.subboardMod);
    return Step(map_, error);
}

bool ManifestWriter::WriteDropped(const std::vector<DroppedEntry>& entries, std::string& error) {
    return WriteDroppedEntries(db_.get(), entries, error);
}

bool ManifestWriter::Finish(std::string& error) {
    for (SqliteStmt* statement : {&dir_, &file_, &link_, &node_, &hardlink_, &xattr_, &mountPoint_,
                                  &type_, &image_, &map_}) {
        statement->reset();
    }
    return CreateManifestIndexes(db_.get(), error) && Exec("COMMIT", error) && Close(error);
}

bool ManifestWriter::Close(std::string& error) {
    const int rc = sqlite3_close(db_.release());
    if (rc != SQLITE_OK) {
        error = std::string("closing the manifest failed: ") + sqlite3_errstr(rc);
        return false;
    }
    return true;
}

}  // namespace vorn::manifest
