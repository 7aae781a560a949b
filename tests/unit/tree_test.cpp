/*
 * Tests three steps of building a file tree for packing: reading a comma-separated list of mount
 * points, finishing a captured tree, and telling whether a path lies below a mount point. The list
 * cases run from a table that covers accepted and refused texts. The finishing test builds entries
 * by hand in an unsorted order and checks the sorted result, its hard links and the mount points
 * that are kept.
 */
#include "tools/fwpack/tree.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::fwpack {
namespace {

struct MountPointsCase {
    const char* text;
    bool ok;
    std::vector<std::string> paths;
};

class ParseMountPointsTest : public ::testing::TestWithParam<MountPointsCase> {};

TEST_P(ParseMountPointsTest, AcceptsOnlyNormalAbsolutePaths) {
    const MountPointsCase& c = GetParam();
    // A marker that shows both outcomes: a refused list must leave the output as it was, while an
    // accepted one must replace it, even by nothing when the text is empty.
    std::vector<std::string> paths = {"/unchanged"};
    std::string error;
    EXPECT_EQ(ParseMountPoints(c.text, paths, error), c.ok) << c.text;
    EXPECT_EQ(paths, c.ok ? c.paths : std::vector<std::string>{"/unchanged"}) << c.text;
    EXPECT_EQ(error.empty(), c.ok) << c.text;
}

// A repeated path is kept once, at its first place: /dev,/proc,/dev gives /dev and /proc. One bad
// item, such as the empty one after the comma in "/dev,", refuses the whole list.
INSTANTIATE_TEST_SUITE_P(
    Lists, ParseMountPointsTest,
    ::testing::Values(MountPointsCase{"", true, {}}, MountPointsCase{"/dev", true, {"/dev"}},
                      MountPointsCase{"/dev,/proc,/dev", true, {"/dev", "/proc"}},
                      MountPointsCase{"/var/run,/data", true, {"/var/run", "/data"}},
                      MountPointsCase{"dev", false, {}}, MountPointsCase{"/", false, {}},
                      MountPointsCase{"/dev/", false, {}}, MountPointsCase{"/dev,", false, {}},
                      MountPointsCase{"/a//b", false, {}}, MountPointsCase{"/a/../b", false, {}},
                      MountPointsCase{"/a/..", false, {}}, MountPointsCase{"/a/.", false, {}}));

TreeEntry File(const std::string& path, long long group, unsigned int mode) {
    TreeEntry e;
    e.kind = TreeEntry::kFile;
    e.path = path;
    e.linkGroup = group;
    e.mode = mode;
    // The content names the path it was made for, so a test can tell which entry's content ended
    // up in another.
    e.content = "host" + path;
    return e;
}

// The files row of a hard-link group is its first name in byte order and
// carries the attributes of the name read first; the others point at it.
TEST(FinishTree, HardLinkGroupBecomesOneFileAndLinksToIt) {
    Tree tree;
    // Pushed in reverse byte order, so that the name read first (zz, mode 04755) is not the one
    // that becomes the file (aa). The other two carry mode 0, which must not win.
    tree.entries.push_back(File("/usr/bin/zz", 7, 04755));
    tree.entries.push_back(File("/usr/bin/mm", 7, 0));
    tree.entries.push_back(File("/usr/bin/aa", 7, 0));
    tree.entries.push_back(File("/etc/alone", 3, 0644));  // its other names lie outside the tree
    TreeEntry dir;
    dir.kind = TreeEntry::kDir;
    dir.path = "/dev";
    tree.entries.push_back(dir);
    CaptureOptions options;
    options.mountPoints = {"/dev", "/proc"};
    FinishTree(tree, options);

    ASSERT_EQ(tree.entries.size(), 5u);
    EXPECT_EQ(tree.entries[0].path, "/dev");
    EXPECT_EQ(tree.entries[1].path, "/etc/alone");
    EXPECT_EQ(tree.entries[1].kind, TreeEntry::kFile);
    EXPECT_EQ(tree.entries[1].linkGroup, -1);
    const TreeEntry& first = tree.entries[2];
    EXPECT_EQ(first.path, "/usr/bin/aa");
    EXPECT_EQ(first.kind, TreeEntry::kFile);
    EXPECT_EQ(first.mode, 04755u);
    EXPECT_EQ(first.content, "host/usr/bin/zz");
    for (std::size_t i : {3u, 4u}) {
        EXPECT_EQ(tree.entries[i].kind, TreeEntry::kHardlink) << i;
        EXPECT_EQ(tree.entries[i].target, "/usr/bin/aa") << i;
    }
    // The tree holds no /proc entry, so that mount point is dropped from the result.
    EXPECT_EQ(tree.mountPoints, std::vector<std::string>{"/dev"});
}

TEST(BelowMountPoint, OnlyStrictlyBelowAndOnWholeNames) {
    const std::vector<std::string> mounts = {"/dev", "/run"};
    EXPECT_TRUE(BelowMountPoint("/dev/null", mounts));
    EXPECT_TRUE(BelowMountPoint("/run/lock/x", mounts));
    EXPECT_FALSE(BelowMountPoint("/dev", mounts));
    // Shares the leading letters of /dev but not the whole name, so a bare prefix comparison would
    // get it wrong.
    EXPECT_FALSE(BelowMountPoint("/devices/x", mounts));
    EXPECT_FALSE(BelowMountPoint("/etc/dev/x", mounts));
}

}  // namespace
}  // namespace vorn::fwpack
