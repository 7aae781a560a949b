// The in-place repairs against a tree in the test's temporary directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rootcheck/validator.h"
#include "tests/unit/rootcheck_fixture.h"

// Every mode a directory is given through mkdirat or fchmod, as the calls
// ask for it (the tests that read it run with umask 0). Linked with
// --wrap=mkdirat,--wrap=fchmod (CMakeLists.txt).
namespace {
// Shared by the whole test program and filled by any test that makes or changes a directory, so a
// test that reads it has to clear it first.
std::vector<unsigned int> directoryModes;
}  // namespace

extern "C" {
int __real_mkdirat(int directoryFd, const char* name, mode_t mode);
int __real_fchmod(int fd, mode_t mode);

int __wrap_mkdirat(int directoryFd, const char* name, mode_t mode) {
    // Noted before the call and before the umask is applied by the kernel, so a mkdirat that fails
    // leaves its mode here too.
    directoryModes.push_back(static_cast<unsigned int>(mode));
    return __real_mkdirat(directoryFd, name, mode);
}

int __wrap_fchmod(int fd, mode_t mode) {
    struct stat st {};
    // fchmod is also used on files, whose modes do not belong in the list; fstat tells them apart.
    // If fstat fails, the call goes on unrecorded.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        directoryModes.push_back(static_cast<unsigned int>(mode));
    }
    return __real_fchmod(fd, mode);
}
}

namespace vorn::upgrader {
namespace {

using test::Logged;
using test::Manifest;
using test::TempTree;

// Common ground for the repair tests: a temporary tree, a manifest describing it, and a validator
// over both. The repairs work from the lists the validation passes fill, so a test first plants
// its tree and manifest rows, then calls Validate(), then a repair.
class Repairs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tree.CompressionFlagUsable()) GTEST_SKIP() << "file system drops the compression flag";
        test::ClearUpgradeLog();
        // A fixed mask makes the modes of newly created entries independent of the environment the
        // tests run in.
        oldMask = ::umask(022);
    }
    void TearDown() override { ::umask(oldMask); }

    // Returns void because the ASSERT_ macros leave the function with a plain return.
    void Validate() {
        ASSERT_TRUE(validator.ValidateDirectories());
        ASSERT_TRUE(validator.ValidateFiles());
        ASSERT_TRUE(validator.ValidateLinks());
    }

    TempTree tree;
    Manifest manifest;
    // Has to stay below manifest: members are constructed in this order and destroyed in reverse,
    // so the manifest is there before the validator takes its handle and outlives it.
    Validator validator{manifest.db(), true};
    mode_t oldMask = 0;
};

// The rows are added deepest first, so creating directories in the order of the rows would fail at
// opt/a/b. The mode 0750 has no bit in common with the umask 022 and therefore comes out whole.
TEST_F(Repairs, NestedMissingDirectoriesAreCreatedParentFirst) {
    manifest.AddDir(tree.Path("opt/a/b"), 0750);
    manifest.AddDir(tree.Path("opt/a"), 0755);
    manifest.AddDir(tree.Path("opt"), 0755);
    Validate();
    ASSERT_TRUE(validator.RepairDirectories());
    EXPECT_FALSE(validator.Lists().DirsToRepair());
    EXPECT_TRUE(validator.Lists().directoriesWithNoCompression.empty());
    EXPECT_EQ(tree.Mode("opt/a/b") & 07777, 0750u);
    EXPECT_TRUE(Logged("Created " + tree.Path("opt/a/b")));
}

// The parent is neither on disk nor in the manifest, so creating the child fails.
// RepairDirectories still returns true: a single entry that cannot be repaired shows in the lists
// and the log, not in the result.
TEST_F(Repairs, DirectoryWithoutParentStaysInBothLists) {
    manifest.AddDir(tree.Path("nowhere/child"), 0755);
    Validate();
    ASSERT_TRUE(validator.RepairDirectories());
    const std::string path = tree.Path("nowhere/child");
    EXPECT_TRUE(Logged("ERROR: Unable to create " + path));
    EXPECT_TRUE(Logged("Unable to set compression flag on " + path));
    // The two blanks before the path belong to the logged text and have to match it.
    EXPECT_TRUE(Logged("ERROR: Unable to set compression flag for  " + path));
    EXPECT_TRUE(validator.Lists().DirsToRepair());
    EXPECT_EQ(validator.Lists().directoriesWithNoCompression.count(path), 1u);
}

TEST_F(Repairs, ModeCutByTheUmaskIsFixedAfterRevalidation) {
    // 511 is 0777. Under the umask 022 the new directory gets 0755, and the first repair already
    // counts it as done.
    manifest.AddDir(tree.Path("open"), 511);
    Validate();
    ASSERT_TRUE(validator.RepairDirectories());
    EXPECT_FALSE(validator.Lists().DirsToRepair());
    EXPECT_EQ(tree.Mode("open") & 0777, 0755u);

    // The repair does not notice the missing bits by itself; it takes a second validation, started
    // with empty lists, to find 0755 where 0777 is wanted.
    validator.ClearRepairList();
    Validate();
    EXPECT_EQ(validator.Lists().directoriesWithIncorrectPermissions.count(tree.Path("open")), 1u);
    ASSERT_TRUE(validator.RepairDirectories());
    EXPECT_FALSE(validator.Lists().DirsToRepair());
    EXPECT_EQ(tree.Mode("open") & 0777, 0777u);
    EXPECT_TRUE(Logged("Correctly repaired permissions on " + tree.Path("open")));
}

// One starting situation for the path sh. plant is a plain function pointer, so the lambdas below
// cannot capture anything and get the tree as their argument.
struct LinkCase {
    const char* name;
    void (*plant)(const TempTree&);
    const char* target;
    bool repaired;
};

class LinkRepair : public Repairs, public ::testing::WithParamInterface<LinkCase> {};

// Whatever stands at the path, a populated directory included, gives way to
// the link (a directory is exchanged with it and then removed).
TEST_P(LinkRepair, ReplacesWhatStandsThere) {
    const LinkCase& c = GetParam();
    // Runs before Validate(), which has to find the planted entry to list the path for repair.
    c.plant(tree);
    const std::string path = tree.Path("sh");
    manifest.AddLink(path, c.target);
    Validate();
    ASSERT_TRUE(validator.RepairLinks());
    EXPECT_EQ(validator.Lists().LinksToRepair(), !c.repaired);
    if (c.repaired) {
        EXPECT_EQ(tree.LinkTarget("sh"), c.target);
        EXPECT_TRUE(Logged("Successfully linked  " + path + " to " + c.target));
    } else {
        EXPECT_TRUE(Logged("ERROR: Unable to create " + path));
        EXPECT_TRUE(S_ISDIR(tree.Mode("sh")));
    }
    // Nothing is left under the staging name beside the link.
    EXPECT_FALSE(tree.Exists("sh.tmplink"));
}

INSTANTIATE_TEST_SUITE_P(
    WhatIsThere, LinkRepair,
    ::testing::Values(
        LinkCase{"Nothing", [](const TempTree&) {}, "busybox", true},
        LinkCase{"OtherTarget",
                 [](const TempTree& tree) {
                     ASSERT_EQ(::symlink("dash", tree.Path("sh").c_str()), 0);
                 },
                 "busybox", true},
        LinkCase{"RegularFile", [](const TempTree& tree) { tree.WriteFile("sh", "#!"); }, "busybox",
                 true},
        LinkCase{"Dangling",
                 [](const TempTree& tree) {
                     // A link whose target is missing still occupies its name, although a check
                     // that follows links would report nothing there.
                     ASSERT_EQ(::symlink("gone", tree.Path("sh").c_str()), 0);
                 },
                 "../bin/busybox", true},
        LinkCase{"Directory", [](const TempTree& tree) { tree.MakeDir("sh"); }, "busybox", true},
        LinkCase{"PopulatedDirectory",
                 [](const TempTree& tree) {
                     // Parents have to be made before what they hold. The content matters because
                     // rmdir refuses a directory that is not empty.
                     tree.MakeDir("sh");
                     tree.MakeDir("sh/sub");
                     tree.WriteFile("sh/sub/x", "x");
                 },
                 "busybox", true},
        LinkCase{"Fifo",
                 [](const TempTree& tree) {
                     // Neither file, directory nor link; a plain blocking open of it for reading
                     // would wait for a writer.
                     ASSERT_EQ(::mkfifo(tree.Path("sh").c_str(), 0600), 0);
                 },
                 "busybox", true}),
    [](const ::testing::TestParamInfo<LinkCase>& test) { return std::string(test.param.name); });

TEST_F(Repairs, RegularFileGivesWayWithBothDebugLines) {
    tree.WriteFile("l", "x");
    manifest.AddLink(tree.Path("l"), "target");
    Validate();
    ASSERT_TRUE(validator.RepairLinks());
    EXPECT_TRUE(Logged("Must remove before recreating " + tree.Path("l")));
    EXPECT_EQ(tree.LinkTarget("l"), "target");
}

// Two directories differ in letter case alone. The repair prefix picks just the lower-case one,
// unlike the prefix of ValidateFiles, which goes through LIKE and takes both.
TEST_F(Repairs, PermissionRepairsHonourTheCaseSensitivePrefix) {
    tree.MakeDir("lib");
    tree.MakeDir("lib/modules");
    tree.MakeDir("LIB");
    tree.MakeDir("LIB/modules");
    for (const char* rel : {"lib/modules/x.ko", "LIB/modules/y.ko", "tool"}) {
        // Content and digest agree, so the mode, 0600 against 0644, is the sole difference and all
        // three land in the permissions list.
        tree.WriteFile(rel, "same", 0600);
        manifest.AddFile(tree.Path(rel), 0644, "same");
    }
    Validate();
    ASSERT_EQ(validator.Lists().FileEntriesToRepair(), 3u);
    ASSERT_TRUE(validator.RepairFilePermissions(tree.Path("lib/modules/")));
    EXPECT_EQ(validator.Lists().filesWithIncorrectPermissions,
              (RepairList{tree.Path("LIB/modules/y.ko"), tree.Path("tool")}));
    EXPECT_EQ(tree.Mode("lib/modules/x.ko") & 0777, 0644u);
    EXPECT_EQ(tree.Mode("tool") & 0777, 0600u);

    // Without a prefix the two entries left over by the first call are repaired as well.
    ASSERT_TRUE(validator.RepairFilePermissions());
    EXPECT_FALSE(validator.Lists().FilesToRepair());
}

// 2541 is 04755, the set-user-ID bit on top of 0755. The file stays listed after the repair, and
// the call still returns true because the walk itself went through.
TEST_F(Repairs, PermWithSetIdBitsCanNeverBeConfirmed) {
    tree.WriteFile("tool", "same", 0755);
    manifest.AddFile(tree.Path("tool"), 2541, "same");
    Validate();
    ASSERT_TRUE(validator.RepairFilePermissions());
    EXPECT_TRUE(validator.Lists().FilesToRepair());
    EXPECT_TRUE(Logged("Failed to repair permissions on " + tree.Path("tool")));
}

// No validation has run, so the lists are empty and each repair succeeds without a line in the
// log.
TEST_F(Repairs, EmptyListsLogNothing) {
    ASSERT_TRUE(validator.RepairDirectories());
    ASSERT_TRUE(validator.RepairLinks());
    ASSERT_TRUE(validator.RepairFilePermissions());
    EXPECT_EQ(test::ReadUpgradeLog(), "");
}

TEST_F(Repairs, LookupThatCannotBePreparedStopsTheWalk) {
    manifest.AddLink(tree.Path("a"), "x");
    manifest.AddLink(tree.Path("b"), "x");
    Validate();
    // Dropped after Validate(), which needs the table to fill the list. The repair then cannot
    // prepare its lookup, returns false and leaves both entries listed and both paths untouched.
    manifest.Exec("DROP TABLE links;");
    EXPECT_FALSE(validator.RepairLinks());
    EXPECT_EQ(validator.Lists().linksToRepair.size(), 2u);
    EXPECT_FALSE(tree.Exists("a"));
}

// A directory replacing a link to a directory starts with what the
// manifest lists beneath it: its directories and links as the manifest
// gives them, its files as other names of those where the link leads (a
// link found there is copied as a link). Nothing where the link leads
// changes, and names the manifest does not give are not carried over.
TEST_F(Repairs, DirectoryReplacingALinkIsFilledFromWhereItLeads) {
    // bin is a link to usr/bin, while the manifest wants a directory there. Each manifest row
    // beneath bin stands for one rule: sub is made new, busybox is shared with the source, sh is a
    // link in the source, sub/missing has no source, and ls comes from the manifest's own link.
    tree.MakeDir("usr");
    tree.MakeDir("usr/bin");
    tree.WriteFile("usr/bin/busybox", "program", 0755);
    tree.WriteFile("usr/bin/not-in-the-manifest", "x");
    ASSERT_EQ(::symlink("busybox", tree.Path("usr/bin/sh").c_str()), 0);
    ASSERT_EQ(::symlink("usr/bin", tree.Path("bin").c_str()), 0);
    manifest.AddDir(tree.Path("bin"), 0755);
    manifest.AddDir(tree.Path("bin/sub"), 0750);
    manifest.AddFile(tree.Path("bin/busybox"), 0755, "program");
    manifest.AddFile(tree.Path("bin/sh"), 0755, "program");
    manifest.AddFile(tree.Path("bin/sub/missing"), 0644, "m");
    manifest.AddLink(tree.Path("bin/ls"), "busybox");
    Validate();
    struct stat source {};
    ASSERT_EQ(::lstat(tree.Path("usr/bin/busybox").c_str(), &source), 0);
    ASSERT_TRUE(validator.RepairDirectories());
    EXPECT_FALSE(validator.Lists().DirsToRepair());
    EXPECT_TRUE(S_ISDIR(tree.Mode("bin")));
    EXPECT_TRUE(S_ISDIR(tree.Mode("bin/sub")));
    struct stat filled {};
    ASSERT_EQ(::lstat(tree.Path("bin/busybox").c_str(), &filled), 0);
    // An equal inode number proves a hard link, not a copy.
    EXPECT_EQ(filled.st_ino, source.st_ino);
    EXPECT_EQ(tree.LinkTarget("bin/sh"), "busybox");
    EXPECT_EQ(tree.LinkTarget("bin/ls"), "busybox");
    EXPECT_FALSE(tree.Exists("bin/sub/missing"));
    EXPECT_FALSE(tree.Exists("bin/not-in-the-manifest"));
    EXPECT_FALSE(tree.Exists("bin.tmpdir"));
    // The four entries are sub, busybox, sh and ls; sub/missing is not counted because
    // usr/bin/sub/missing does not exist.
    EXPECT_TRUE(Logged("Filled " + tree.Path("bin") + " with 4 entries from " +
                       tree.Path("usr/bin") + " before it replaces the link"));
    // The hard link shares its inode with the source, so a mode change made through bin/busybox
    // would show here too.
    EXPECT_EQ(tree.Mode("usr/bin/busybox") & 07777, 0755u);
    EXPECT_TRUE(tree.Exists("usr/bin/not-in-the-manifest"));
    EXPECT_EQ(tree.LinkTarget("usr/bin/sh"), "busybox");
}

// A link leading into the path itself, or nowhere, gives nothing to keep:
// the directory goes in empty.
TEST_F(Repairs, LinkLeadingIntoItselfOrNowhereGivesAnEmptyDirectory) {
    int n = 0;
    // The position in this list gives the name, so the first two targets depend on it: bin0 points
    // to itself and bin1 to a path below itself. The third names nothing, and the last climbs out
    // of the tree.
    for (const std::string target : {"bin0", "bin1/x", "gone", "../../../../../../../nowhere"}) {
        const std::string name = "bin" + std::to_string(n++);
        ASSERT_EQ(::symlink(target.c_str(), tree.Path(name).c_str()), 0);
        manifest.AddDir(tree.Path(name), 0755);
        // A row beneath the directory gives the repair something to look for; without it the
        // directory would be empty in any case.
        manifest.AddFile(tree.Path(name + "/sh"), 0644, "a file of the same name");
    }
    Validate();
    ASSERT_TRUE(validator.RepairDirectories());
    EXPECT_FALSE(validator.Lists().DirsToRepair());
    for (int i = 0; i < n; ++i) {
        const std::string name = "bin" + std::to_string(i);
        EXPECT_TRUE(S_ISDIR(tree.Mode(name))) << name;
        EXPECT_FALSE(tree.Exists(name + "/sh")) << name;
        EXPECT_FALSE(tree.Exists(name + ".tmpdir")) << name;
    }
}

// With the extension a directory that should be 1777 is never world-
// writable without its sticky bit, whatever stood there and at whichever
// call a run is cut: it is made 0700 and then given its whole mode, and a
// wrong mode is repaired whole, not the nine bits first.
struct StickyCase {
    const char* name;
    void (*plant)(const TempTree&);
};

class StickyDirectory : public Repairs, public ::testing::WithParamInterface<StickyCase> {};

TEST_P(StickyDirectory, NeverWorldWritableWithoutTheStickyBit) {
    manifest.Exec(
        "CREATE TABLE manifestInfo(name TEXT PRIMARY KEY, value TEXT);"
        "INSERT INTO manifestInfo VALUES('rootfs', '1');"
        "ALTER TABLE dirs ADD COLUMN mode INTEGER; ALTER TABLE dirs ADD COLUMN uid INTEGER;"
        "ALTER TABLE dirs ADD COLUMN gid INTEGER;");
    const std::string path = tree.Path("tmp");
    // 511 is 0777 in the row's own column and 1023 is 01777 in the added mode column; owner and
    // group are left NULL. Going by the first column alone would open the directory to the world
    // without the sticky bit.
    manifest.Exec("INSERT INTO dirs VALUES('" + path + "', 511, 1023, NULL, NULL);");
    GetParam().plant(tree);
    ::umask(0);
    // Comes after the tables are extended, so that the validator finds the extension.
    ASSERT_TRUE(validator.Init());
    // Drops the modes that planting the starting tree has left, so that just the validator's own
    // calls are judged.
    directoryModes.clear();
    // The second round runs over the result of the first, and the modes it asks for are judged
    // together with the earlier ones.
    for (int pass = 0; pass < 2; ++pass) {
        validator.ClearRepairList();
        Validate();
        ASSERT_TRUE(validator.ValidateExtension());
        ASSERT_TRUE(validator.RepairDirectories());
        ASSERT_TRUE(validator.RepairExtension());
    }
    const std::vector<unsigned int> modes = directoryModes;
    directoryModes.clear();
    EXPECT_EQ(tree.Mode("tmp") & 07777, 01777u);
    EXPECT_FALSE(validator.Lists().DirsToRepair());
    EXPECT_FALSE(validator.Lists().ExtensionToRepair());
    // Without a recorded mode the loop below would pass without having checked anything.
    EXPECT_FALSE(modes.empty());
    for (const unsigned int mode : modes) {
        // 0700 and 01777 pass, 0777 does not.
        EXPECT_FALSE((mode & S_IWOTH) != 0 && (mode & S_ISVTX) == 0) << std::oct << mode;
    }
}

INSTANTIATE_TEST_SUITE_P(
    WhatIsThere, StickyDirectory,
    ::testing::Values(StickyCase{"Nothing", [](const TempTree&) {}},
                      StickyCase{"DirectoryOfAnotherMode",
                                 [](const TempTree& tree) { tree.MakeDir("tmp", 0755); }},
                      StickyCase{"RegularFile",
                                 [](const TempTree& tree) { tree.WriteFile("tmp", "x"); }},
                      StickyCase{"LinkToADirectory",
                                 [](const TempTree& tree) {
                                     // The link leads to a directory of mode 0755, so the mode
                                     // seen through the link is wrong as well.
                                     tree.MakeDir("old-tmp", 0755);
                                     ASSERT_EQ(::symlink("old-tmp", tree.Path("tmp").c_str()), 0);
                                 }}),
    [](const ::testing::TestParamInfo<StickyCase>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace vorn::upgrader
