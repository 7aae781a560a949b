#include "tools/fwpack/previous_releases.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "manifest/writer.h"

namespace vorn::fwpack {
namespace {

constexpr char kToolDigest[] = "0123456789abcdef0123456789abcdef01234567";
constexpr char kConfDigest[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// An earlier release's manifest file, written with the writer's own tables.
class EarlierManifest {
public:
    explicit EarlierManifest(const std::string& rows,
                             const std::vector<manifest::DroppedEntry>& dropped = {}) {
        char pattern[] = "/tmp/vorn-previous-XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd >= 0) ::close(fd);
        path_ = pattern;
        sqlite3* db = nullptr;
        std::string error;
        EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        EXPECT_TRUE(manifest::CreateManifestTables(db, error)) << error;
        EXPECT_EQ(sqlite3_exec(db, rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        if (!dropped.empty()) {
            EXPECT_TRUE(manifest::WriteDroppedEntries(db, dropped, error)) << error;
        }
        sqlite3_close(db);
    }
    ~EarlierManifest() { ::unlink(path_.c_str()); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

TreeEntry Entry(TreeEntry::Kind kind, const std::string& path) {
    TreeEntry e;
    e.kind = kind;
    e.path = path;
    return e;
}

using Row = std::tuple<std::string, std::string, std::string, std::string>;

std::vector<Row> Rows(const std::vector<manifest::DroppedEntry>& entries) {
    std::vector<Row> rows;
    for (const auto& e : entries) rows.emplace_back(e.path, e.kind, e.sha1sum, e.target);
    return rows;
}

const std::string kRows =
    std::string("INSERT INTO dirs(path, perm) VALUES('/opt', 493), ('/opt/app', 493), ('/run', "
                "493), ('/srv', 493),"
                " ('/srv/cache', 493);"
                "INSERT INTO files(path, perm, sha1sum, size) VALUES('/opt/app/tool', 493, '") +
    kToolDigest + "', 4), ('/srv/cache/x', 420, '" + kConfDigest +
    "', 0);"
    "INSERT INTO links(path, target) VALUES('/opt/app/sh', 'busybox');"
    "INSERT INTO hardlinks(path, target) VALUES('/opt/app/tool2', '/opt/app/tool');"
    "INSERT INTO nodes(path, kind, major, minor) VALUES('/opt/app/pipe', 'fifo', 0, 0);"
    "INSERT INTO mountPoints(path) VALUES('/run');";

TEST(PreviousReleases, RecordsWhatEarlierReleasesHadAndTheTreeHasNot) {
    // An older release still: its own record of what it dropped comes along.
    EarlierManifest earlier(kRows, {{"/etc/old.conf", "file", kConfDigest, ""}});
    Tree tree;
    // The tree keeps /opt, replaces /srv by a link (nothing can lie below it).
    tree.entries = {Entry(TreeEntry::kDir, "/opt"), Entry(TreeEntry::kLink, "/srv"),
                    Entry(TreeEntry::kDir, "/run")};
    std::vector<manifest::DroppedEntry> dropped;
    std::string error;
    ASSERT_TRUE(ReadDroppedEntries({earlier.Path()}, tree, {"/run"}, dropped, error)) << error;
    EXPECT_EQ(Rows(dropped), (std::vector<Row>{
                                 {"/etc/old.conf", "file", kConfDigest, ""},
                                 {"/opt/app", "directory", "", ""},
                                 {"/opt/app/pipe", "fifo", "", ""},
                                 {"/opt/app/sh", "link", "", "busybox"},
                                 {"/opt/app/tool", "file", kToolDigest, ""},
                                 {"/opt/app/tool2", "file", kToolDigest, ""},
                             }));
}

TEST(PreviousReleases, OneRowPerDistinctFormAcrossReleases) {
    EarlierManifest first(kRows);
    EarlierManifest second(
        std::string("INSERT INTO dirs(path, perm) VALUES('/opt', 493), ('/opt/app', 493);"
                    "INSERT INTO files(path, perm, sha1sum, size) VALUES('/opt/app/tool', 493, '") +
        kConfDigest + "', 0);");
    Tree tree;
    tree.entries = {
        Entry(TreeEntry::kDir, "/opt"),           Entry(TreeEntry::kDir, "/opt/app"),
        Entry(TreeEntry::kLink, "/opt/app/sh"),   Entry(TreeEntry::kFile, "/opt/app/tool2"),
        Entry(TreeEntry::kNode, "/opt/app/pipe"), Entry(TreeEntry::kDir, "/srv")};
    std::vector<manifest::DroppedEntry> dropped;
    std::string error;
    ASSERT_TRUE(
        ReadDroppedEntries({first.Path(), second.Path(), first.Path()}, tree, {}, dropped, error))
        << error;
    EXPECT_EQ(Rows(dropped), (std::vector<Row>{
                                 {"/opt/app/tool", "file", kToolDigest, ""},
                                 {"/opt/app/tool", "file", kConfDigest, ""},
                                 {"/srv/cache", "directory", "", ""},
                                 {"/srv/cache/x", "file", kConfDigest, ""},
                             }));
}

TEST(PreviousReleases, AnEarlierManifestTheDeviceWouldRefuseIsRefused) {
    EarlierManifest bad(
        "INSERT INTO files(path, perm, sha1sum, size) VALUES('/opt/../etc/x', 420, 'nope', 0);");
    std::vector<manifest::DroppedEntry> dropped{{"/untouched", "file", "", ""}};
    std::string error;
    EXPECT_FALSE(ReadDroppedEntries({bad.Path()}, Tree{}, {}, dropped, error));
    EXPECT_NE(error.find("is not one a device accepts"), std::string::npos) << error;
    EXPECT_EQ(dropped.size(), 1u);
    EXPECT_FALSE(ReadDroppedEntries({"/nonexistent/filesystem.db"}, Tree{}, {}, dropped, error));
}

}  // namespace
}  // namespace vorn::fwpack
