/*
 * Writes files to a temporary directory and opens them through OpenManifest. Plain tables must
 * open on a connection that refuses writes and ATTACH; computed schema objects, WAL mode and files
 * that are not SQLite databases must be refused with one message and no handle. The last test
 * covers the size bound on values and WholeContent, which lifts it for a scope.
 */
#include "manifest/open.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/handles.h"

namespace {

using vorn::manifest::kRejected;
using vorn::manifest::OpenManifest;
using vorn::upgrader::utils::SqliteDb;

class ManifestOpen : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char pattern[] = "/tmp/manifest-open-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/filesystem.db";
    }
    void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // A database file made by SQLite itself from sql.
    void Make(const std::string& sql) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
        SqliteDb db(raw);
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << error;
    }

    std::string Refusal() {
        SqliteDb db;
        std::string problem = "untouched";
        EXPECT_FALSE(OpenManifest(path_, db, problem));
        EXPECT_EQ(db.get(), nullptr);
        return problem;
    }

    std::string dir_, path_;
};

constexpr char kTable[] =
    "CREATE TABLE dirs(path TEXT, perm INTEGER); INSERT INTO dirs VALUES('/opt', 493);";

TEST_F(ManifestOpen, PlainTablesOpenAndReadOnly) {
    Make(kTable);
    SqliteDb db;
    std::string problem = "untouched";
    ASSERT_TRUE(OpenManifest(path_, db, problem)) << problem;
    EXPECT_EQ(problem, "untouched");
    EXPECT_NE(sqlite3_exec(db.get(), "DELETE FROM dirs;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(db.get(), "ATTACH ':memory:' AS other;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Passing -1 reads a setting without changing it. Both variables start at the opposite of the
    // expected value, so a call that wrote nothing would show.
    int trusted = 1;
    ASSERT_EQ(sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted), SQLITE_OK);
    EXPECT_EQ(trusted, 0);
    int defensive = 0;
    ASSERT_EQ(sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive), SQLITE_OK);
    EXPECT_EQ(defensive, 1);
}

TEST_F(ManifestOpen, SchemaThatComputesRowsIsRefused) {
    const struct {
        const char* sql;
        const char* refusal;
    } cases[] = {
        {"CREATE TABLE t(a); CREATE VIEW dirs AS SELECT a AS path, 1 AS perm FROM t;",
         "schema object \"dirs\" is a view: only plain tables are read"},
        {"CREATE TABLE dirs(path, perm); CREATE TRIGGER t AFTER INSERT ON dirs BEGIN SELECT 1; "
         "END;",
         "schema object \"t\" is a trigger: only plain tables are read"},
        {"CREATE VIRTUAL TABLE dirs USING fts4(path, perm);",
         "table \"dirs\" is a virtual table: only plain tables are read"},
        {"CREATE TABLE dirs(p TEXT, path TEXT GENERATED ALWAYS AS (p || 'x') STORED, perm);",
         "column \"path\" of table \"dirs\" is generated: only stored values are read"},
    };
    for (const auto& c : cases) {
        ::unlink(path_.c_str());
        // Needs the old file gone, or the CREATE statements would run in the database of the case
        // before.
        Make(c.sql);
        EXPECT_EQ(Refusal(), std::string(kRejected) + c.refusal) << c.sql;
    }
}

TEST_F(ManifestOpen, WalModeAndForeignFilesAreRefused) {
    // WAL mode is stored in the database file, so it outlasts the connection that made it.
    Make(std::string(kTable) + "PRAGMA journal_mode = WAL;");
    EXPECT_EQ(Refusal(),
              std::string(kRejected) + "\"" + path_ + "\" is not in rollback-journal mode (WAL)");
    ::unlink(path_.c_str());
    // These 15 bytes lack the NUL that ends SQLite's 16-byte file signature.
    std::ofstream(path_) << "SQLite format 3";
    EXPECT_EQ(Refusal(), std::string(kRejected) + "\"" + path_ + "\" is not an SQLite database");
    ::unlink(path_.c_str());
    // A plain open for reading blocks on a FIFO that has no writer, so the file type has to be
    // found out without waiting for one.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    EXPECT_EQ(Refusal(), std::string(kRejected) + "\"" + path_ + "\" is not a regular file");
}

// SQLite's own message quotes the schema text it could not parse: the one
// refusal line shows its control characters escaped.
TEST_F(ManifestOpen, SchemaThatDoesNotParseIsOneLine) {
    // writable_schema lets the UPDATE put char(1) into the stored CREATE text, which then fails to
    // parse when the schema is next read.
    Make("CREATE TABLE dirs(path, perm); PRAGMA writable_schema = ON;"
         "UPDATE sqlite_schema SET sql = 'CREATE TABLE dirs(path, perm ' || char(1) || ')' WHERE "
         "name = 'dirs';");
    const std::string refusal = Refusal();
    EXPECT_EQ(refusal.rfind(
                  std::string(kRejected) + "cannot read its schema: malformed database schema", 0),
              0u)
        << refusal;
    // The cast keeps bytes above 127 from comparing as negative where char is signed.
    for (const char c : refusal) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << refusal;
}

TEST_F(ManifestOpen, NameWithUriCharactersNamesTheFileItself) {
    // Read as a URI, this name would end at the question mark, and %41 would be decoded to A.
    path_ = dir_ + "/odd?mode=rw#%41.db";
    Make(kTable);
    SqliteDb db;
    std::string problem;
    ASSERT_TRUE(OpenManifest(path_, db, problem)) << problem;
    EXPECT_EQ(std::string(sqlite3_db_filename(db.get(), "main")), path_);
}

TEST_F(ManifestOpen, ValuesAboveTheBoundAreRefusedBeforeTheyAreHeld) {
    // Row 1 holds values of exactly 65536 bytes, the slash plus 65535 letters and a blob of that
    // size; row 2 is one byte over in both columns.
    Make("CREATE TABLE files(path TEXT, file BLOB);"
         "INSERT INTO files VALUES(printf('/%.*c', 65535, 'a'), zeroblob(65536));"
         "INSERT INTO files VALUES(printf('/%.*c', 65536, 'a'), zeroblob(65537));");
    SqliteDb db;
    std::string problem;
    ASSERT_TRUE(OpenManifest(path_, db, problem)) << problem;
    const auto step = [&](const char* sql) {
        sqlite3_stmt* raw = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr), SQLITE_OK);
        vorn::upgrader::utils::SqliteStmt statement(raw);
        return sqlite3_step(statement.get());
    };
    EXPECT_EQ(step("SELECT path, file FROM files WHERE rowid = 1;"), SQLITE_ROW);
    EXPECT_EQ(step("SELECT path FROM files WHERE rowid = 2;"), SQLITE_TOOBIG);
    // SQLite can tell a blob's type and length without loading it, so this works on a value over
    // the bound.
    EXPECT_EQ(step("SELECT typeof(file), length(file) FROM files WHERE rowid = 2;"), SQLITE_ROW);
    {
        const vorn::manifest::WholeContent whole(db.get());
        EXPECT_EQ(step("SELECT file FROM files WHERE rowid = 2;"), SQLITE_ROW);
    }
    // The bound applies again once whole has gone out of scope.
    EXPECT_EQ(step("SELECT file FROM files WHERE rowid = 2;"), SQLITE_TOOBIG);
}

}  // namespace
