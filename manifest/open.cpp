#include "manifest/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/log.h"
#include "manifest/statements.h"

namespace vorn::manifest {

namespace {

using upgrader::utils::EscapeForLog;
using upgrader::utils::SqliteDb;
using upgrader::utils::SqliteStmt;
using upgrader::utils::UniqueFd;

constexpr std::size_t kHeaderBytes = 100;
constexpr char kMagic[] = "SQLite format 3";  // and its NUL: 16 bytes
// File format write and read versions: 1 rollback journal, 2 WAL.
constexpr std::size_t kWriteVersionOffset = 18;
constexpr std::size_t kReadVersionOffset = 19;
constexpr unsigned char kRollbackVersion = 1;
// Above SQLite's own ceiling, which sqlite3_limit then applies.
constexpr int kContentBytes = 0x7fffffff;

std::string Quoted(const std::string& value) { return "\"" + EscapeForLog(value) + "\""; }

// Percent-encodes everything but the characters a path plainly is made of,
// so that no "?", "#" or "%" in the name is read as part of the URI.
std::string UriOf(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = path.compare(0, 1, "/") == 0 ? "file://" : "file:";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || byte == '/' || byte == '.' || byte == '_' ||
            byte == '-' || byte == '~') {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0xf];
        }
    }
    return uri + "?immutable=1";
}

// The file itself: a regular file (opened without waiting, should a FIFO
// stand there) with an SQLite header in rollback-journal mode.
bool CheckFile(const std::string& path, struct stat& st, std::string& problem) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        problem = "cannot open " + Quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    if (::fstat(fd.get(), &st) != 0) {
        problem = "cannot open " + Quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        problem = std::string(kRejected) + Quoted(path) + " is not a regular file";
        return false;
    }
    unsigned char header[kHeaderBytes] = {};
    std::size_t got = 0;
    while (got < kHeaderBytes) {
        const ssize_t n = ::pread(fd.get(), header + got, kHeaderBytes - got,
                                  static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < kHeaderBytes || std::memcmp(header, kMagic, sizeof kMagic) != 0) {
        problem = std::string(kRejected) + Quoted(path) + " is not an SQLite database";
        return false;
    }
    if (header[kWriteVersionOffset] != kRollbackVersion ||
        header[kReadVersionOffset] != kRollbackVersion) {
        problem = std::string(kRejected) + Quoted(path) + " is not in rollback-journal mode (WAL)";
        return false;
    }
    return true;
}

bool Configure(sqlite3* db) {
    const int off[] = {SQLITE_DBCONFIG_TRUSTED_SCHEMA, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION,
                       SQLITE_DBCONFIG_ENABLE_TRIGGER, SQLITE_DBCONFIG_ENABLE_VIEW};
    for (const int option : off) {
        int now = 1;
        if (sqlite3_db_config(db, option, 0, &now) != SQLITE_OK || now != 0) return false;
    }
    int defensive = 0;
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &defensive) != SQLITE_OK ||
        defensive != 1) {
        return false;
    }
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    return sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1) == kMaxValueBytes &&
           sqlite3_exec(db, "PRAGMA query_only = 1;", nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string SchemaUnreadable(sqlite3* db) {
    return std::string(kRejected) + "cannot read its schema: " + EscapeForLog(sqlite3_errmsg(db));
}

// What a query reads must be what the file stores: a view or a virtual
// table computes its rows (they may differ from one read to the next), a
// generated column its values, a trigger would act on the connection.
bool CheckPlainTables(sqlite3* db, std::string& problem) {
    SqliteStmt objects;
    if (!Prepare(db,
                 "SELECT type, name FROM main.sqlite_schema WHERE type NOT IN ('table', 'index');",
                 objects)) {
        problem = SchemaUnreadable(db);
        return false;
    }
    int step = sqlite3_step(objects.get());
    if (step == SQLITE_ROW) {
        problem = std::string(kRejected) + "schema object " + Quoted(Text(objects.get(), 1)) +
                  " is a " + EscapeForLog(Text(objects.get(), 0)) + ": only plain tables are read";
        return false;
    }
    if (step != SQLITE_DONE) {
        problem = SchemaUnreadable(db);
        return false;
    }
    // A virtual table is named before its shadow tables, which come with it.
    SqliteStmt tables;
    if (!Prepare(db,
                 "SELECT name, type FROM pragma_table_list WHERE schema = 'main' "
                 "ORDER BY type = 'table', type = 'shadow', name;",
                 tables)) {
        problem = SchemaUnreadable(db);
        return false;
    }
    while ((step = sqlite3_step(tables.get())) == SQLITE_ROW) {
        const std::string name = Text(tables.get(), 0);
        const std::string type = Text(tables.get(), 1);
        if (type != "table") {
            problem = std::string(kRejected) + "table " + Quoted(name) + " is a " +
                      EscapeForLog(type) + " table: only plain tables are read";
            return false;
        }
        // hidden: 2 and 3 are generated columns (virtual and stored).
        SqliteStmt columns;
        if (!Prepare(db, "SELECT name FROM pragma_table_xinfo(?1, 'main') WHERE hidden IN (2, 3);",
                     columns) ||
            sqlite3_bind_text(columns.get(), 1, name.data(), static_cast<int>(name.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK) {
            problem = SchemaUnreadable(db);
            return false;
        }
        const int column = sqlite3_step(columns.get());
        if (column == SQLITE_ROW) {
            problem = std::string(kRejected) + "column " + Quoted(Text(columns.get(), 0)) +
                      " of table " + Quoted(name) + " is generated: only stored values are read";
            return false;
        }
        if (column != SQLITE_DONE) {
            problem = SchemaUnreadable(db);
            return false;
        }
    }
    if (step != SQLITE_DONE) {
        problem = SchemaUnreadable(db);
        return false;
    }
    return true;
}

// The connection settings, then the schema check.
bool SealConnection(sqlite3* db, std::string& problem) {
    if (!Configure(db)) {
        problem = std::string("cannot open the manifest: ") + EscapeForLog(sqlite3_errmsg(db));
        return false;
    }
    return CheckPlainTables(db, problem);
}

}  // namespace

bool OpenManifest(const std::string& path, SqliteDb& db, std::string& problem) {
    std::string found;
    struct stat checked {};
    if (!CheckFile(path, checked, found)) {
        problem = found;
        return false;
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(UriOf(path).c_str(), &raw,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    SqliteDb opened(raw);
    if (rc != SQLITE_OK) {
        problem = "cannot open " + Quoted(path) + ": " +
                  EscapeForLog(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return false;
    }
    // SQLite resolves links in the name itself: what it opened must be the
    // file just checked (a /proc/self/fd name, for one, resolves elsewhere).
    const char* resolved = sqlite3_db_filename(opened.get(), "main");
    struct stat st {};
    if (!resolved || ::stat(resolved, &st) != 0 || st.st_dev != checked.st_dev ||
        st.st_ino != checked.st_ino) {
        problem = std::string(kRejected) + Quoted(path) + " does not name the file SQLite opens";
        return false;
    }
    if (!SealConnection(opened.get(), found)) {
        problem = found;
        return false;
    }
    db = std::move(opened);
    return true;
}

WholeContent::WholeContent(sqlite3* db)
    : db_(db), previous_(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kContentBytes)) {}

WholeContent::~WholeContent() { sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, previous_); }

}  // namespace vorn::manifest
