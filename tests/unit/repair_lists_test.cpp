#include "rootcheck/validator.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/rootcheck_fixture.h"

namespace vorn::upgrader {
namespace {

using test::Manifest;
using test::TempTree;

struct SpaceCase {
    std::uint64_t available;
    std::uint64_t required;
    bool enough;
};

class SpaceDecision : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(SpaceDecision, KeepsATwentyPercentMarginInDoublePrecision) {
    const SpaceCase& c = GetParam();
    SpaceFigures space{c.available, c.required, 0};
    EXPECT_EQ(EnoughSpace(space), c.enough);
    EXPECT_TRUE(EnoughSpaceForExtraction(space));

    space = SpaceFigures{c.available, 0, c.required};
    EXPECT_EQ(EnoughSpaceForExtraction(space), c.enough);
    EXPECT_TRUE(EnoughSpace(space));
}

INSTANTIATE_TEST_SUITE_P(Margins, SpaceDecision,
                         ::testing::Values(SpaceCase{0, 0, true}, SpaceCase{UINT_MAX, 0, true},
                                           SpaceCase{1200, 1000, true},
                                           SpaceCase{1199, 1000, false}, SpaceCase{0, 1, false},
                                           SpaceCase{2, 1, true}, SpaceCase{1, 1, false},
                                           // The largest requirement that the largest free space
                                           // still covers, and the first one it does not.
                                           SpaceCase{UINT_MAX, 3579139412u, true},
                                           SpaceCase{UINT_MAX, 3579139413u, false},
                                           // Beyond 4 GiB on either side: free space is not capped
                                           // and a requirement is not wrapped.
                                           SpaceCase{4800000000u, 4000000000u, true},
                                           SpaceCase{4799999999u, 4000000000u, false},
                                           SpaceCase{3328599655u, 5368709120u, false},
                                           SpaceCase{6442450943u, 5368709120u, false},
                                           SpaceCase{6442450944u, 5368709120u, true}));

// An entry on several lists counts once, and an owner, mode or xattr
// finding counts with the kind of entry the manifest gives it (a file when
// it gives none).
TEST(RepairListsRemaining, CountsEachEntryOnceUnderItsKind) {
    RepairLists lists;
    using Kind = RepairLists::EntryKind;
    lists.directoriesToRepair = {"/d"};
    lists.directoriesWithIncorrectPermissions = {"/d", "/e"};
    lists.directoriesWithNoCompression = {"/e", "/f"};
    lists.filesToRepair = {"/x"};
    lists.filesWithIncorrectPermissions = {"/x", "/y"};
    lists.linksToRepair = {"/l"};
    lists.attributesToRepair = {"/d", "/g", "/l", "/m", "/x", "/unknown"};
    lists.nodesToRepair = {"/node"};
    lists.hardlinksToRepair = {"/h", "/node"};
    lists.wantedByPath["/d"].kind = Kind::kDirectory;
    lists.wantedByPath["/g"].kind = Kind::kDirectory;
    lists.wantedByPath["/l"].kind = Kind::kLink;
    lists.wantedByPath["/m"].kind = Kind::kLink;
    lists.wantedByPath["/x"].kind = Kind::kFile;
    const RemainingRepairs remaining = lists.Remaining();
    EXPECT_EQ(remaining.directories, 4u);  // d e f g
    EXPECT_EQ(remaining.files, 5u);        // x y unknown node h
    EXPECT_EQ(remaining.links, 2u);        // l m
    EXPECT_EQ(lists.FileEntriesToRepair(), 3u);

    lists.ClearForRevalidation();
    EXPECT_FALSE(lists.DirsToRepair() || lists.FilesToRepair() || lists.LinksToRepair() ||
                 lists.ExtensionToRepair());
    EXPECT_TRUE(lists.wantedByPath.empty());
    // Only the compression flag is still missing: no directory to repair,
    // yet the directories still differ.
    EXPECT_EQ(lists.directoriesWithNoCompression, (RepairList{"/e", "/f"}));
    EXPECT_EQ(lists.Remaining().directories, 2u);
}

TEST(ValidatorReport, FreshValidatorReportsOnlyTheCounters) {
    test::ClearUpgradeLog();
    Validator validator(nullptr, false);
    EXPECT_FALSE(validator.Lists().DirsToRepair());
    EXPECT_FALSE(validator.Lists().FilesToRepair());
    EXPECT_FALSE(validator.Lists().LinksToRepair());
    validator.Report();
    EXPECT_EQ(test::UpgradeLogMessages(),
              std::vector<std::string>{
                  "Checked 0 files, 0 required updates. Extra space required was 0"});
}

// A tree with one of each finding: a missing directory, a directory with the
// wrong mode, a missing file, a file with the wrong mode, a missing link.
class ValidatedTree : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tree.CompressionFlagUsable()) GTEST_SKIP() << "file system drops the compression flag";
        test::ClearUpgradeLog();
        tree.MakeDir("wrongmode", 0700);
        tree.WriteFile("mode", "ok", 0600);
        manifest.AddDir(tree.Path("missing"), 0755);
        manifest.AddDir(tree.Path("wrongmode"), 0755);
        manifest.AddFile(tree.Path("absent"), 0644, std::string(300, 'a'));
        manifest.AddFile(tree.Path("mode"), 0644, "ok");
        manifest.AddLink(tree.Path("link"), "absent");
        ASSERT_TRUE(validator.ValidateDirectories());
        ASSERT_TRUE(validator.ValidateFiles());
        ASSERT_TRUE(validator.ValidateLinks());
        test::ClearUpgradeLog();
    }

    TempTree tree;
    Manifest manifest;
    Validator validator{manifest.db(), false};
};

TEST_F(ValidatedTree, ReportCountsEachListInItsOrder) {
    validator.Report();
    EXPECT_EQ(test::UpgradeLogMessages(),
              (std::vector<std::string>{
                  "Checked 5 files, 5 required updates. Extra space required was 300",
                  "1 directories were not updated", "1 directory permissions were not updated",
                  "1 files were not updated", "1 file permissions were not updated",
                  "1 links were not updated"}));
}

TEST_F(ValidatedTree, ClearRepairListKeepsCountersAndTheCompressionList) {
    ASSERT_EQ(validator.Lists().directoriesWithNoCompression.count(tree.Path("missing")), 1u);
    validator.ClearRepairList();
    EXPECT_FALSE(validator.Lists().DirsToRepair());
    EXPECT_FALSE(validator.Lists().FilesToRepair());
    EXPECT_FALSE(validator.Lists().LinksToRepair());
    EXPECT_EQ(validator.Lists().directoriesWithNoCompression.count(tree.Path("missing")), 1u);
    EXPECT_EQ(validator.Space().required, 300u);
    validator.Report();
    EXPECT_EQ(test::UpgradeLogMessages(),
              std::vector<std::string>{
                  "Checked 5 files, 5 required updates. Extra space required was 300"});
}

TEST(RepairListOrder, IsByteWiseSoParentsComeFirst) {
    TempTree tree;
    Manifest manifest;
    // Inserted in an order unlike the byte-wise one; "\xc3" sorts after "/"
    // only when bytes compare unsigned.
    const std::vector<std::string> rels = {"a/b/c", "a\xc3\xa9", "a b", "a/b", "a", "B"};
    for (const std::string& rel : rels) manifest.AddDir(tree.Path(rel), 0755);
    Validator validator(manifest.db(), false);
    ASSERT_TRUE(validator.ValidateDirectories());

    std::vector<std::string> listed(validator.Lists().directoriesToRepair.begin(),
                                    validator.Lists().directoriesToRepair.end());
    const std::vector<std::string> expected = {tree.Path("B"),     tree.Path("a"),
                                               tree.Path("a b"),   tree.Path("a/b"),
                                               tree.Path("a/b/c"), tree.Path("a\xc3\xa9")};
    EXPECT_EQ(listed, expected);

    // Created in that order, every directory finds its parent in place.
    ASSERT_TRUE(validator.RepairDirectories());
    EXPECT_FALSE(validator.Lists().DirsToRepair());
    EXPECT_TRUE(S_ISDIR(tree.Mode("a/b/c")));
}

}  // namespace
}  // namespace vorn::upgrader
