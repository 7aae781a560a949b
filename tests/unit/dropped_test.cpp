#include "rootcheck/dropped.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/rootcheck_fixture.h"

namespace {

using vorn::test::Logged;
using vorn::test::Manifest;
using vorn::test::Sha1Of;
using vorn::test::TempTree;
using vorn::upgrader::DroppedFinding;
using vorn::upgrader::ExamineDroppedEntries;

// A manifest with the extension's marker and the dropped table.
class DroppedManifest : public Manifest {
public:
    DroppedManifest() {
        Exec("CREATE TABLE manifestInfo(name TEXT PRIMARY KEY, value TEXT);"
             "INSERT INTO manifestInfo VALUES('rootfs', '1');"
             "CREATE TABLE dropped(path TEXT, kind TEXT, sha1sum TEXT, target TEXT);");
    }
    void Drop(const std::string& path, const std::string& kind, const std::string& sha1sum = "",
              const std::string& target = "") const {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db(), "INSERT INTO dropped VALUES(?1, ?2, ?3, ?4)", -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, kind.c_str(), -1, SQLITE_TRANSIENT);
        if (!sha1sum.empty()) sqlite3_bind_text(stmt, 3, sha1sum.c_str(), -1, SQLITE_TRANSIENT);
        if (!target.empty()) sqlite3_bind_text(stmt, 4, target.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) throw std::runtime_error("insert failed");
    }
};

DroppedFinding::State StateOf(const std::vector<DroppedFinding>& findings,
                              const std::string& path) {
    for (const DroppedFinding& f : findings) {
        if (f.path == path) return f.state;
    }
    return DroppedFinding::kAbsent;
}

class Dropped : public testing::Test {
protected:
    void SetUp() override { vorn::test::ClearUpgradeLog(); }

    // The device as an earlier release left it, with what changed since.
    void ShipAndChange() {
        tree.MakeDir("old");
        tree.MakeDir("old/sub");
        tree.WriteFile("old/sub/lib.so", "library");
        tree.WriteFile("old/tool", "tool");
        ASSERT_EQ(::symlink("tool", tree.Path("old/link").c_str()), 0);
        ASSERT_EQ(::mkfifo(tree.Path("old/pipe").c_str(), 0600), 0);
        tree.WriteFile("old/edited.conf", "edited in the field");
        ASSERT_EQ(::symlink("elsewhere", tree.Path("old/moved").c_str()), 0);
        tree.WriteFile("old/was-a-dir", "a file now");
        tree.MakeDir("held");
        tree.WriteFile("held/device-data", "the device's own");
        m.Drop(tree.Path("old"), "directory");
        m.Drop(tree.Path("old/sub"), "directory");
        m.Drop(tree.Path("old/sub/lib.so"), "file", Sha1Of("library"));
        // Two releases shipped the tool; the device has the second one's.
        m.Drop(tree.Path("old/tool"), "file", Sha1Of("tool, first"));
        m.Drop(tree.Path("old/tool"), "file", Sha1Of("tool"));
        m.Drop(tree.Path("old/link"), "link", "", "tool");
        m.Drop(tree.Path("old/pipe"), "fifo");
        m.Drop(tree.Path("old/edited.conf"), "file", Sha1Of("as shipped"));
        m.Drop(tree.Path("old/moved"), "link", "", "tool");
        m.Drop(tree.Path("old/was-a-dir"), "directory");
        m.Drop(tree.Path("held"), "directory");
        m.Drop(tree.Path("never-there"), "file", Sha1Of("x"));
    }

    TempTree tree;
    DroppedManifest m;
};

TEST_F(Dropped, RemovesOnlyWhatIsStillAsShippedAndADirectoryOnceEmpty) {
    ShipAndChange();
    std::vector<DroppedFinding> findings;
    ASSERT_TRUE(ExamineDroppedEntries(m.db(), true, findings));
    for (const char* gone : {"old/sub/lib.so", "old/sub", "old/tool", "old/link", "old/pipe"}) {
        EXPECT_FALSE(tree.Exists(gone)) << gone;
        EXPECT_EQ(StateOf(findings, tree.Path(gone)), DroppedFinding::kAsShipped) << gone;
        EXPECT_TRUE(Logged("Removed " + tree.Path(gone) + ", which the release dropped")) << gone;
    }
    for (const char* kept : {"old/edited.conf", "old/moved", "old/was-a-dir"}) {
        EXPECT_TRUE(tree.Exists(kept)) << kept;
        EXPECT_EQ(StateOf(findings, tree.Path(kept)), DroppedFinding::kChanged) << kept;
        EXPECT_TRUE(Logged("Kept " + tree.Path(kept) + ": changed since a release shipped it"))
            << kept;
    }
    EXPECT_EQ(tree.Read("old/edited.conf"), "edited in the field");
    EXPECT_EQ(tree.LinkTarget("old/moved"), "elsewhere");
    for (const char* holder : {"old", "held"}) {
        EXPECT_TRUE(tree.Exists(holder)) << holder;
        EXPECT_EQ(StateOf(findings, tree.Path(holder)), DroppedFinding::kHoldsOthers) << holder;
        EXPECT_TRUE(
            Logged("Kept " + tree.Path(holder) + ": a directory that holds entries that stay"));
    }
    EXPECT_EQ(tree.Read("held/device-data"), "the device's own");
    EXPECT_EQ(StateOf(findings, tree.Path("never-there")), DroppedFinding::kAbsent);
    EXPECT_TRUE(Logged("Removing what the release dropped: 11 entries listed"));
    EXPECT_TRUE(Logged("Removed what the release dropped: 5 removed, 5 kept, 0 not removed"));

    // A second pass finds nothing more to remove.
    vorn::test::ClearUpgradeLog();
    ASSERT_TRUE(ExamineDroppedEntries(m.db(), true, findings));
    EXPECT_TRUE(Logged("Removed what the release dropped: 0 removed, 5 kept, 0 not removed"));
}

TEST_F(Dropped, WithoutRemovalNothingChangesAndADirectoryCountsAsEmptyWhenAllItHoldsWouldGo) {
    tree.MakeDir("old");
    tree.WriteFile("old/tool", "tool");
    m.Drop(tree.Path("old"), "directory");
    m.Drop(tree.Path("old/tool"), "file", Sha1Of("tool"));
    std::vector<DroppedFinding> findings;
    ASSERT_TRUE(ExamineDroppedEntries(m.db(), false, findings));
    EXPECT_EQ(StateOf(findings, tree.Path("old")), DroppedFinding::kAsShipped);
    EXPECT_EQ(StateOf(findings, tree.Path("old/tool")), DroppedFinding::kAsShipped);
    EXPECT_EQ(tree.Read("old/tool"), "tool");
    EXPECT_TRUE(vorn::test::UpgradeLogMessages().empty());
}

TEST_F(Dropped, NoLinkOnTheWayIsFollowed) {
    tree.MakeDir("real");
    tree.WriteFile("real/tool", "tool");
    ASSERT_EQ(::symlink("real", tree.Path("via").c_str()), 0);
    m.Drop(tree.Path("via/tool"), "file", Sha1Of("tool"));
    std::vector<DroppedFinding> findings;
    ASSERT_TRUE(ExamineDroppedEntries(m.db(), true, findings));
    EXPECT_TRUE(findings.empty());
    EXPECT_EQ(tree.Read("real/tool"), "tool");
}

TEST_F(Dropped, AManifestWithoutTheTableHasNothingListedAndLogsNothing) {
    Manifest plain;
    tree.WriteFile("tool", "tool");
    std::vector<DroppedFinding> findings(1);
    ASSERT_TRUE(ExamineDroppedEntries(plain.db(), true, findings));
    EXPECT_TRUE(findings.empty());
    EXPECT_TRUE(vorn::test::UpgradeLogMessages().empty());
    EXPECT_TRUE(tree.Exists("tool"));
}

}  // namespace
