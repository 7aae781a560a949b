#include "manifest/writer.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/handles.h"
#include "manifest/check.h"

namespace {

using vorn::manifest::BoardImageRow;
using vorn::manifest::ManifestWriter;
using vorn::manifest::RowAttributes;
using vorn::upgrader::utils::SqliteDb;

constexpr char kDigest[] = "0123456789abcdef0123456789abcdef01234567";

class ManifestWriting : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/manifest-writer-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/filesystem.db";
    }
    void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Every row of the query, as "col|col|..." lines, read by SQLite itself.
    std::string Rows(const char* sql) {
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        SqliteDb db(raw);
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql, -1, &statement, nullptr), SQLITE_OK) << sql;
        std::string rows;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto* text = sqlite3_column_text(statement, i);
                rows += (i ? "|" : "") +
                        std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows += "\n";
        }
        sqlite3_finalize(statement);
        return rows;
    }

    std::string dir_, path_;
};

TEST_F(ManifestWriting, EveryTableTakesItsRowsAndTheManifestPassesTheCheck) {
    ManifestWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path_, error)) << error;
    ASSERT_TRUE(writer.AddDirectory("/", RowAttributes{01755, 0, 0}, error)) << error;
    ASSERT_TRUE(writer.AddFile("/app", RowAttributes{04750, 10, 20}, kDigest, 3,
                               std::string("xz\0", 3), error))
        << error;
    ASSERT_TRUE(writer.AddLink("/sh", "/bin/busybox", RowAttributes{0, 1, 2}, error)) << error;
    ASSERT_TRUE(writer.AddNode("/null", "char", 1, 3, RowAttributes{0666, 0, 0}, error)) << error;
    ASSERT_TRUE(writer.AddHardlink("/app2", "/app", error)) << error;
    ASSERT_TRUE(writer.AddXattr("/app", "user.a", "v", error)) << error;
    ASSERT_TRUE(writer.AddMountPoint("/", error)) << error;
    ASSERT_TRUE(writer.AddImageType(1, "kernel", error)) << error;
    ASSERT_TRUE(writer.AddImage(1, "DoNotChange", "", "", 0, error)) << error;
    BoardImageRow board;
    board.imageId = 1;
    board.typeId = 1;
    board.mainboardId = 3;
    board.subboardId = 7;
    ASSERT_TRUE(writer.AddBoardImage(board, error)) << error;
    ASSERT_TRUE(writer.WriteDropped({{"/old", "file", kDigest, ""}}, error)) << error;
    ASSERT_TRUE(writer.Finish(error)) << error;

    EXPECT_EQ(Rows("SELECT path, perm, mode, uid, gid FROM dirs"), "/|493|1005|0|0\n");
    EXPECT_EQ(Rows("SELECT path, perm, mode, uid, gid, sha1sum, size, length(file) FROM files"),
              "/app|488|2536|10|20|" + std::string(kDigest) + "|3|3\n");
    EXPECT_EQ(Rows("SELECT path, target, uid, gid FROM links"), "/sh|/bin/busybox|1|2\n");
    EXPECT_EQ(Rows("SELECT * FROM nodes"), "/null|char|1|3|438|0|0\n");
    EXPECT_EQ(Rows("SELECT * FROM hardlinks"), "/app2|/app\n");
    EXPECT_EQ(Rows("SELECT path, name, CAST(value AS TEXT) FROM xattrs"), "/app|user.a|v\n");
    EXPECT_EQ(Rows("SELECT * FROM mountPoints"), "/\n");
    EXPECT_EQ(Rows("SELECT * FROM fileType"), "1|kernel\n");
    EXPECT_EQ(Rows("SELECT id, name, sha1sum, length(file), size FROM systemFile"),
              "1|DoNotChange||0|0\n");
    EXPECT_EQ(Rows("SELECT * FROM systemMap"), "1|1|3|NULL|NULL|7|NULL|NULL\n");
    EXPECT_EQ(Rows("SELECT * FROM dropped"), "/old|file|" + std::string(kDigest) + "|NULL\n");
    EXPECT_EQ(Rows("SELECT value FROM manifestInfo WHERE name = 'rootfs'"), "1\n");
    EXPECT_TRUE(vorn::manifest::CheckManifestFile(path_, error)) << error;
}

TEST_F(ManifestWriting, AFolderThatIsNotThereIsNamedInTheError) {
    ManifestWriter writer;
    std::string error;
    EXPECT_FALSE(writer.Open(dir_ + "/missing/filesystem.db", error));
    EXPECT_EQ(error.rfind("cannot open " + dir_ + "/missing/filesystem.db: ", 0), 0u) << error;
}

TEST_F(ManifestWriting, ARowARuleRefusesFailsWithSqlitesReason) {
    ManifestWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path_, error)) << error;
    ASSERT_TRUE(writer.AddImageType(1, "kernel", error)) << error;
    EXPECT_FALSE(writer.AddImageType(1, "fdt", error));
    EXPECT_EQ(error.rfind("writing the manifest failed: UNIQUE constraint failed", 0), 0u) << error;
}

}  // namespace
