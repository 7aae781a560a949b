// The validation passes against a tree in the test's temporary directory.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "rootcheck/validator.h"
#include "tests/unit/rootcheck_fixture.h"
#include "tests/unit/syscall_spy.h"

namespace vorn::upgrader {
namespace {

using test::Logged;
using test::Manifest;
using test::TempTree;

// Gives each test a temporary tree, a manifest and a validator with debug lines on. Where the file
// system drops the compression flag the tests are skipped, since the validator may count a missing
// flag as a difference and list entries the tests expect to be right.
class Validation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tree.CompressionFlagUsable()) GTEST_SKIP() << "file system drops the compression flag";
        test::ClearUpgradeLog();
    }

    TempTree tree;
    Manifest manifest;
    Validator validator{manifest.db(), true};
};

// One file on disk against one manifest row. The required space is what the replacement adds,
// never below zero, while extraction needs the full new size: 1200 bytes replaced by 1300 need 100
// and 1300.
struct FileCase {
    const char* name;
    int currentSize;  // -1: no file
    int manifestSize;
    unsigned int spaceRequired;
    unsigned int spaceForExtraction;
    const char* debugLine;  // after the path
};

class FileSpace : public Validation, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileSpace, CountsTheSpaceAReplacementNeeds) {
    const FileCase& c = GetParam();
    const std::string path = tree.Path("f");
    if (c.currentSize >= 0)
        tree.WriteFile("f", std::string(static_cast<size_t>(c.currentSize), 'x'));
    // The digest belongs to other content than the x's written above, so a file of equal size is
    // still listed. In SameSizeOtherContent, "xxx" and "new" are both 3 bytes long and just the
    // hash tells them apart.
    manifest.AddFileRow(path, 0644, test::Sha1Of("new"), c.manifestSize, "");

    ASSERT_TRUE(validator.ValidateFiles());
    EXPECT_EQ(validator.Lists().filesToRepair.count(path), 1u);
    // For a file that shrinks from 1300 to 1200 this has to be 0; the freed 100 bytes are not
    // credited, nor does the unsigned total wrap round.
    EXPECT_EQ(validator.Space().required, c.spaceRequired);
    EXPECT_EQ(validator.Space().requiredForExtraction, c.spaceForExtraction);
    EXPECT_EQ(validator.RequiredUpdateCount(), 1u);
    EXPECT_TRUE(Logged(path + c.debugLine)) << test::ReadUpgradeLog();
    // Compares two truth values: the line has to appear for the empty file and must be absent in
    // the other cases, the missing file included.
    EXPECT_EQ(Logged("Unable to find file size for " + path), c.currentSize == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FileSpace,
    ::testing::Values(
        FileCase{"Missing", -1, 1000, 1000, 1000, " does not exist"},
        FileCase{"Smaller", 1200, 1300, 100, 1300,
                 " must be replaced due to  size differences 1200 vs 1300"},
        FileCase{"Larger", 1300, 1200, 0, 1200,
                 " must be replaced due to  size differences 1300 vs 1200"},
        FileCase{"Empty", 0, 500, 500, 500, " must be replaced due to  size differences 0 vs 500"},
        FileCase{"SameSizeOtherContent", 3, 3, 0, 3, " must be replaced due to  hash differences"}),
    [](const ::testing::TestParamInfo<FileCase>& test) { return std::string(test.param.name); });

// A wrong mode alone puts the file in the permissions list and not in the replacement list, so
// neither space total grows.
TEST_F(Validation, RightContentWithWrongModeOnlyNeedsItsPermissions) {
    tree.WriteFile("f", "content", 0600);
    manifest.AddFile(tree.Path("f"), 0644, "content");
    ASSERT_TRUE(validator.ValidateFiles());
    EXPECT_TRUE(validator.Lists().filesToRepair.empty());
    EXPECT_EQ(validator.Lists().filesWithIncorrectPermissions.count(tree.Path("f")), 1u);
    EXPECT_EQ(validator.Space().required, 0u);
    EXPECT_EQ(validator.Space().requiredForExtraction, 0u);
    // The logged text follows the path without a blank, and the expected string has to be built
    // the same way.
    EXPECT_TRUE(Logged(tree.Path("f") + "has the incorrect permissions"));
}

// The row's size, 7, is the length of "content", so the size check finds nothing and the missing
// flag is the first difference met.
TEST_F(Validation, FileWithoutCompressionFlagIsReplacedWithoutDigest) {
    tree.WriteFile("f", "content");
    if (!utils::filesystem::ModifyCompressionFlag(tree.Path("f"), false)) {
        GTEST_SKIP() << "file system keeps no inode flags";
    }
    // A wrong digest would give "hash differences"; the flag is tested first.
    manifest.AddFileRow(tree.Path("f"), 0644, std::string(40, '0'), 7, "");
    ASSERT_TRUE(validator.ValidateFiles());
    EXPECT_EQ(validator.Lists().filesToRepair.count(tree.Path("f")), 1u);
    EXPECT_TRUE(Logged(tree.Path("f") + " must be replaced due to  no compression enabled"));
    // The line that reports a digest mismatch is absent, although the row's digest is wrong, so
    // the file was not judged by its content.
    EXPECT_FALSE(Logged("Hash mismatch for " + tree.Path("f")));
}

// The tree's file system taken as the root's, whatever the machine's "/" is.
class TreeRootedValidator : public Validator {
public:
    using Validator::CompressionFlagKept;
    // The base constructor runs first, and its root device is then replaced by that of the tree.
    // Questions about the root's file system are thus answered by one the test can control. If
    // stat fails, the value from the base class stays.
    TreeRootedValidator(sqlite3* handle, const std::string& root) : Validator(handle, true) {
        struct stat st {};
        if (::stat(root.c_str(), &st) == 0) rootDevice = st.st_dev;
    }
};

// A root whose file system answers that it does not support the flag: no
// entry lacks it, and that is logged once, when it is first asked.
TEST_F(Validation, MissingFlagIsNoDifferenceWhereTheFileSystemRefusesIt) {
    tree.WriteFile("f", "content");
    tree.MakeDir("d");
    // Cleared before the spy is armed below, since changing the flag has to reach the real file
    // system here.
    if (!utils::filesystem::ModifyCompressionFlag(tree.Path("f"), false) ||
        !utils::filesystem::ModifyCompressionFlag(tree.Path("d"), false)) {
        GTEST_SKIP() << "file system keeps no inode flags";
    }
    manifest.AddDir(tree.Path("new"), 0755);
    manifest.AddDir(tree.Path("d"), 0755);
    manifest.AddFile(tree.Path("f"), 0644, "content");
    TreeRootedValidator rooted(manifest.db(), tree.Path(""));
    // The session has to start before the fault is armed, because starting it wipes armed faults.
    // It ends with the test's scope and takes the fault with it.
    test::spy::Session spy;
    test::spy::FailIoctl(FS_IOC_SETFLAGS, EOPNOTSUPP);
    ASSERT_TRUE(rooted.ValidateDirectories() && rooted.ValidateFiles());
    // Reads the answer the passes have already obtained from the refused FS_IOC_SETFLAGS.
    EXPECT_FALSE(rooted.CompressionFlagKept());
    EXPECT_TRUE(rooted.Lists().filesToRepair.empty());
    // The directory does lack the flag; it is left out because the file system refuses the flag,
    // not because the flag is there.
    EXPECT_EQ(rooted.Lists().directoriesWithNoCompression.count(tree.Path("d")), 0u);
    // The missing directory, listed before the answer came, wants no flag
    // once it is made.
    ASSERT_TRUE(rooted.RepairDirectories());
    EXPECT_TRUE(tree.Exists("new"));
    EXPECT_TRUE(rooted.Lists().directoriesWithNoCompression.empty());
    EXPECT_EQ(rooted.Lists().Remaining().directories, 0u);
    // Another pass gives the validator the chance to log the line again, which the last check
    // rules out.
    ASSERT_TRUE(rooted.ValidateFiles());
    const std::string line = "The file system of / does not keep the compression flag (Error " +
                             std::to_string(EOPNOTSUPP) +
                             "): a missing flag is not counted as a difference";
    const std::string log = test::ReadUpgradeLog();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and the last occurrence are at the same position, so the line stands in the log
    // exactly once.
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

// Where the file system keeps the flag the same entries are differences.
TEST_F(Validation, MissingFlagIsADifferenceWhereTheFileSystemKeepsIt) {
    tree.WriteFile("f", "content");
    tree.MakeDir("d");
    if (!utils::filesystem::ModifyCompressionFlag(tree.Path("f"), false) ||
        !utils::filesystem::ModifyCompressionFlag(tree.Path("d"), false)) {
        GTEST_SKIP() << "file system keeps no inode flags";
    }
    manifest.AddDir(tree.Path("d"), 0755);
    manifest.AddFile(tree.Path("f"), 0644, "content");
    // The same entries and the same kind of validator as in the test before, but without the armed
    // fault, so the different outcome comes from the file system's answer alone.
    TreeRootedValidator rooted(manifest.db(), tree.Path(""));
    ASSERT_TRUE(rooted.ValidateDirectories() && rooted.ValidateFiles());
    EXPECT_TRUE(rooted.CompressionFlagKept());
    EXPECT_EQ(rooted.Lists().filesToRepair.count(tree.Path("f")), 1u);
    EXPECT_EQ(rooted.Lists().directoriesWithNoCompression.count(tree.Path("d")), 1u);
    EXPECT_EQ(test::ReadUpgradeLog().find("does not keep the compression flag"), std::string::npos);
}

// The file has 0755 and the row asks for the set-user-ID bit as well. The nine permission bits
// agree, and the entry is listed for its permissions all the same.
TEST_F(Validation, PermAboveNineBitsNeverVerifies) {
    tree.WriteFile("f", "content", 0755);
    manifest.AddFile(tree.Path("f"), 2541, "content");  // 04755
    ASSERT_TRUE(validator.ValidateFiles());
    EXPECT_EQ(validator.Lists().filesWithIncorrectPermissions.count(tree.Path("f")), 1u);
}

// The summary counts across passes: the missing directory and the missing file together make the
// "2 files" it speaks of. Just the file, 10 bytes long, adds to the space.
TEST_F(Validation, SummaryLineCarriesTheRunningTotals) {
    manifest.AddDir(tree.Path("d"), 0755);
    manifest.AddFileRow(tree.Path("f"), 0644, test::Sha1Of("x"), 10, "");
    ASSERT_TRUE(validator.ValidateDirectories());
    ASSERT_TRUE(validator.ValidateFiles());
    EXPECT_NE(test::ReadUpgradeLog().find(" - Validated 2 files, 2 require updates.\n"
                                          "Extra space required is 10\n"
                                          "Extra space required for extraction is 10\n"),
              std::string::npos)
        << test::ReadUpgradeLog();
}

// The missing directory goes into two lists, as it will need both making and flagging, yet counts
// as one required update. Two rows were checked, and the one that is right appears in neither
// list.
TEST_F(Validation, MissingDirectoryIsListedForCreationAndTheFlag) {
    tree.MakeDir("ok", 0755);
    manifest.AddDir(tree.Path("gone"), 0755);
    manifest.AddDir(tree.Path("ok"), 0755);
    ASSERT_TRUE(validator.ValidateDirectories());
    EXPECT_EQ(validator.Lists().directoriesToRepair, RepairList{tree.Path("gone")});
    EXPECT_EQ(validator.Lists().directoriesWithNoCompression, RepairList{tree.Path("gone")});
    EXPECT_EQ(validator.CheckedCount(), 2u);
    EXPECT_EQ(validator.RequiredUpdateCount(), 1u);
    EXPECT_TRUE(Logged(tree.Path("gone") + " does not exist"));
    // There is nothing on disk whose flag could be read, so the missing flag is not reported on
    // its own.
    EXPECT_FALSE(Logged("Compression flag not set for " + tree.Path("gone")));
}

// The directory has a wrong mode and no flag. Both lists get it, but the update count is per entry
// and stays at 1.
TEST_F(Validation, DirectoryWithSeveralFindingsCountsOnce) {
    tree.MakeDir("d", 0700);
    if (!utils::filesystem::ModifyCompressionFlag(tree.Path("d"), false)) {
        GTEST_SKIP() << "file system keeps no inode flags";
    }
    manifest.AddDir(tree.Path("d"), 0755);
    ASSERT_TRUE(validator.ValidateDirectories());
    EXPECT_EQ(validator.RequiredUpdateCount(), 1u);
    EXPECT_EQ(validator.Lists().directoriesWithIncorrectPermissions.count(tree.Path("d")), 1u);
    EXPECT_EQ(validator.Lists().directoriesWithNoCompression.count(tree.Path("d")), 1u);
    // Only missing the flag does not make a directory "to repair".
    ASSERT_TRUE(utils::SetPermissions(tree.Path("d"), 0755));
    // A new validator starts with empty lists and zero counts, so what it reports comes from the
    // missing flag alone, now that the mode is right.
    Validator second(manifest.db(), false);
    ASSERT_TRUE(second.ValidateDirectories());
    EXPECT_FALSE(second.Lists().DirsToRepair());
    EXPECT_EQ(second.Lists().directoriesWithNoCompression.count(tree.Path("d")), 1u);
}

TEST_F(Validation, LinksMissingElsewhereOrNotALink) {
    ASSERT_EQ(::symlink("right", tree.Path("good").c_str()), 0);
    // Targets are compared as text: /bin/busybox and busybox may lead to the same program, but the
    // link is listed because the strings differ.
    ASSERT_EQ(::symlink("/bin/busybox", tree.Path("other").c_str()), 0);
    tree.WriteFile("file", "x");
    manifest.AddLink(tree.Path("good"), "right");
    manifest.AddLink(tree.Path("other"), "busybox");
    manifest.AddLink(tree.Path("file"), "x");
    manifest.AddLink(tree.Path("none"), "x");
    ASSERT_TRUE(validator.ValidateLinks());
    // Three of the four are listed: the regular file, the missing path and the link with the other
    // target. All four count as checked.
    EXPECT_EQ(validator.Lists().linksToRepair,
              (RepairList{tree.Path("file"), tree.Path("none"), tree.Path("other")}));
    EXPECT_EQ(validator.RequiredUpdateCount(), 3u);
    EXPECT_EQ(validator.CheckedCount(), 4u);
    EXPECT_TRUE(Logged("Incorrect link target for " + tree.Path("other")));
    EXPECT_TRUE(Logged("Attempting to create " + tree.Path("file")));
    EXPECT_TRUE(Logged("Attempting to create " + tree.Path("none")));
}

// The lists are deliberately not cleared between the passes. Three entries per pass make 6 checked
// and 6 required updates, and the 10 bytes of the file are added twice, giving 20, while the lists
// refuse the second copy and say so in the log.
TEST_F(Validation, SecondPassReportsDuplicatesAndCountsTwice) {
    manifest.AddDir(tree.Path("d"), 0755);
    manifest.AddFileRow(tree.Path("f"), 0644, test::Sha1Of("x"), 10, "");
    manifest.AddLink(tree.Path("l"), "x");
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(validator.ValidateDirectories());
        ASSERT_TRUE(validator.ValidateFiles());
        ASSERT_TRUE(validator.ValidateLinks());
    }
    EXPECT_EQ(validator.CheckedCount(), 6u);
    EXPECT_EQ(validator.RequiredUpdateCount(), 6u);
    EXPECT_EQ(validator.Space().required, 20u);
    for (const std::string& line :
         {tree.Path("d") + " already exists in directories to repair",
          tree.Path("d") + " already exists in directories with no compression",
          tree.Path("f") + " already exists in files to repair",
          tree.Path("l") + " already exists in links to repair"}) {
        EXPECT_TRUE(Logged(line)) << line;
    }
}

// None of the files exists, so a row the prefix selects is bound to be listed. usr/c falls outside
// the prefix and is not even counted as checked.
TEST_F(Validation, PrefixSelectsByLikeOnPath) {
    tree.MakeDir("lib");
    manifest.AddFileRow(tree.Path("lib/modules/a.ko"), 0644, test::Sha1Of("x"), 1, "");
    manifest.AddFileRow(tree.Path("LIB/MODULES/b.ko"), 0644, test::Sha1Of("x"), 1, "");
    manifest.AddFileRow(tree.Path("usr/c"), 0644, test::Sha1Of("x"), 1, "");
    ASSERT_TRUE(validator.ValidateFiles(tree.Path("lib/modules/")));
    // LIKE matches ASCII letters in either case.
    EXPECT_EQ(validator.Lists().filesToRepair,
              (RepairList{tree.Path("LIB/MODULES/b.ko"), tree.Path("lib/modules/a.ko")}));
    EXPECT_EQ(validator.CheckedCount(), 2u);
}

// With debug off, the missing directory, the empty file and the summary are still logged, while
// the absent file and the missing link add no line.
TEST_F(Validation, WithoutDebugOnlyFindingsThatAreAlwaysReportedAreLogged) {
    tree.WriteFile("empty", "");
    manifest.AddDir(tree.Path("gone"), 0755);
    manifest.AddFileRow(tree.Path("empty"), 0644, test::Sha1Of("x"), 1, "");
    manifest.AddFileRow(tree.Path("absent"), 0644, test::Sha1Of("x"), 1, "");
    manifest.AddLink(tree.Path("link"), "x");
    Validator quiet(manifest.db(), false);
    ASSERT_TRUE(quiet.ValidateDirectories());
    ASSERT_TRUE(quiet.ValidateFiles());
    ASSERT_TRUE(quiet.ValidateLinks());
    // The whole log is compared, so an additional line fails the test too. The three "files" are
    // the directory and both files; the link pass runs after the summary. One byte each for the
    // empty and the absent file makes both totals 2.
    EXPECT_EQ(test::UpgradeLogMessages(),
              (std::vector<std::string>{"Unable to open file path: " + tree.Path("gone"),
                                        "Unable to find file size for " + tree.Path("empty"),
                                        "Validated 3 files, 3 require updates.",
                                        "Extra space required is 2",
                                        "Extra space required for extraction is 2"}));
}

// A statement that cannot be prepared has to be told apart from a manifest without links: the pass
// returns false instead of succeeding with nothing checked.
TEST_F(Validation, AQueryThatCannotBePreparedFailsThePass) {
    manifest.Exec("DROP TABLE links;");
    EXPECT_FALSE(validator.ValidateLinks());
    EXPECT_EQ(validator.CheckedCount(), 0u);
}

// The second pass takes the digest the first one computed only while the
// file's identity (device, inode, size, modification and change times)
// holds: content rewritten in place with its size and modification time put
// back still moves the change time, and must be read again.
enum class Between { kNothing, kTouched, kRewrittenSameSizeAndMtime };

// What happens to the file between two passes, and what the second must do: readAgain means the
// digest is computed anew, listed means the file is found wrong. The two are separate, as a
// touched file is read again and still found right.
struct RepeatCase {
    const char* name;
    Between between;
    bool readAgain;
    bool listed;
};

class SecondPass : public Validation, public ::testing::WithParamInterface<RepeatCase> {
protected:
    static struct stat StatOf(const std::string& path) {
        struct stat st {};
        // EXPECT_ and not ASSERT_, because a function that returns a value cannot use the plain
        // return of ASSERT_. lstat describes the entry itself even if it is a link.
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return st;
    }
    // Waits out the file system's timestamp granularity until the change
    // time has moved past before's.
    static void MoveChangeTime(const std::string& path, const struct stat& before,
                               const struct timespec (&times)[2]) {
        // At most 200 rounds with 5 ms pauses, about one second, before the test gives up.
        for (int attempt = 0; attempt < 200; ++attempt) {
            // The change time cannot be set directly; setting the other two times makes the kernel
            // stamp it with the current time.
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            const struct stat now = StatOf(path);
            if (now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
                now.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
                return;
            }
            const struct timespec pause { 0, 5000000 };
            ::nanosleep(&pause, nullptr);
        }
        FAIL() << "the change time of " << path << " did not move";
    }
};

TEST_P(SecondPass, TrustsTheFirstDigestOnlyWhileTheIdentityHolds) {
    const std::string path = tree.Path("f");
    tree.WriteFile("f", "content-1");
    manifest.AddFile(path, 0644, "content-1");
    // This pass computes the digest the second one may reuse. It has to find the file right, or
    // the test would be about another case.
    ASSERT_TRUE(validator.ValidateFiles());
    ASSERT_FALSE(validator.Lists().FilesToRepair());
    const struct stat before = StatOf(path);
    if (GetParam().between == Between::kTouched) {
        const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
        MoveChangeTime(path, before, now);
    } else if (GetParam().between == Between::kRewrittenSameSizeAndMtime) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Both contents are 9 bytes long, and writing over them in place keeps the inode. With the
        // modification time restored below, the change time is the one part of the identity left
        // to give the rewrite away.
        ASSERT_EQ(::pwrite(fd, "content-2", 9, 0), 9);
        ::close(fd);
        const struct timespec kept[2] = {before.st_atim, before.st_mtim};
        MoveChangeTime(path, before, kept);
        const struct stat after = StatOf(path);
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    // Clears the findings but has to leave the remembered digest alone, or the unchanged file
    // would be read again.
    validator.ClearRepairList();
    // Started after the first pass, so the digest updates counted below belong to the second one.
    test::spy::Session spy;
    ASSERT_TRUE(validator.ValidateFiles());
    EXPECT_EQ(!test::spy::DigestUpdateSizes().empty(), GetParam().readAgain);
    EXPECT_EQ(validator.Lists().filesToRepair.count(path), GetParam().listed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Identity, SecondPass,
    ::testing::Values(RepeatCase{"Unchanged", Between::kNothing, false, false},
                      RepeatCase{"TouchedOnly", Between::kTouched, true, false},
                      RepeatCase{"RewrittenWithSizeAndMtimeKept",
                                 Between::kRewrittenSameSizeAndMtime, true, true}),
    [](const ::testing::TestParamInfo<RepeatCase>& test) { return test.param.name; });

// An entry the first pass found right in every respect is taken as still
// right by the second, compression flag and xattrs included, while its
// identity holds: neither opened nor asked for its xattrs. Any change of an
// attribute moves the change time and has the entry read again; an entry
// found wrong is always read again. One table of entries, each with its own
// directory and file, so that the tree ages past the settling time once.
enum class Change {
    kNothing,
    kStrayXattrOnFile,
    kDirectoryFlagCleared,
    kFileModeSetBack,
    kFoundWrongFirst
};

// One directory with one file in it, and the change made to one of them. At most one of the pair
// has to be read again, so listsAgain is 0 or 1.
struct TrustCase {
    const char* name;
    Change change;
    int listsAgain;  // flistxattr calls of the second pass for this entry pair
    bool fileListed, directoryListed;
};

class KnownRight : public Validation {
protected:
    void SetUp() override {
        Validation::SetUp();
        // The skip in the base SetUp only returns from that function, so it has to be asked for
        // here before going on.
        if (IsSkipped()) return;
        tree.WriteFile("probe", "x");
        // Probed on a file outside the manifest, which the passes therefore do not look at.
        if (::setxattr(tree.Path("probe").c_str(), "user.probe", "1", 1, 0) != 0) {
            GTEST_SKIP() << "file system keeps no user xattrs";
        }
        // The xattrs table stays empty, so an attribute such as user.stray on a manifest entry is
        // one the manifest does not give.
        manifest.Exec("CREATE TABLE manifestInfo(name TEXT PRIMARY KEY, value TEXT);"
                      "INSERT INTO manifestInfo VALUES('rootfs', '1');"
                      "CREATE TABLE xattrs(path TEXT, name TEXT, value BLOB);");
    }
    // Until the entries' change times lie the settling time before now.
    void AgePast(const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            for (;;) {
                timespec now{};
                ::clock_gettime(CLOCK_REALTIME, &now);
                // Whole seconds are compared: an entry changed in second 100 is old enough once
                // the clock shows 103. The entries age together, so after the wait for the first
                // the others take little or none.
                if (now.tv_sec >= st.st_ctim.tv_sec + 3) break;
                const timespec pause{0, 100000000};
                ::nanosleep(&pause, nullptr);
            }
        }
    }
    bool Pass() { return validator.ValidateDirectories() && validator.ValidateFiles(); }
};

TEST_F(KnownRight, TheSecondPassReadsAgainOnlyWhatChangedOrWasWrong) {
    const TrustCase cases[] = {
        {"unchanged", Change::kNothing, 0, false, false},
        {"stray-xattr", Change::kStrayXattrOnFile, 1, true, false},
        {"flag-cleared", Change::kDirectoryFlagCleared, 1, false, true},
        {"mode-set-back", Change::kFileModeSetBack, 1, false, false},
        {"wrong-first", Change::kFoundWrongFirst, 1, true, false},
    };
    std::vector<std::string> paths;
    for (const TrustCase& c : cases) {
        tree.MakeDir(c.name);
        tree.WriteFile(std::string(c.name) + "/f", "content");
        manifest.AddDir(tree.Path(c.name), 0755);
        manifest.AddFile(tree.Path(std::string(c.name) + "/f"), 0644, "content");
        paths.push_back(tree.Path(c.name));
        paths.push_back(tree.Path(std::string(c.name) + "/f"));
    }
    // Planted before the first pass, so this file is found wrong there and must not be taken as
    // known right later.
    ASSERT_EQ(::setxattr(tree.Path("wrong-first/f").c_str(), "user.stray", "s", 1, 0), 0);
    (void)validator.Init();
    // Without the xattrs extension the stray attributes would go unnoticed and the counts below
    // would mean nothing.
    ASSERT_TRUE(validator.ManifestExtensions().xattrs);
    // Has to come before the first pass, because entries that changed shortly before it are not
    // trusted by the second.
    AgePast(paths);
    ASSERT_TRUE(Pass());
    ASSERT_EQ(validator.Lists().attributesToRepair, RepairList{tree.Path("wrong-first/f")});

    for (const TrustCase& c : cases) {
        const std::string dir = tree.Path(c.name), file = dir + "/f";
        switch (c.change) {
            case Change::kNothing:
            case Change::kFoundWrongFirst: break;
            case Change::kStrayXattrOnFile:
                ASSERT_EQ(::setxattr(file.c_str(), "user.stray", "s", 1, 0), 0);
                break;
            case Change::kDirectoryFlagCleared:
                if (!utils::filesystem::ModifyCompressionFlag(dir, false)) {
                    GTEST_SKIP() << "file system keeps no inode flags";
                }
                break;
            case Change::kFileModeSetBack:
                // The mode ends as it began, but the two calls move the change time. The file is
                // therefore read again and found right, which is why the case expects one listing
                // and no finding.
                ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
                ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
                break;
        }
    }
    validator.ClearRepairList();
    test::spy::Session spy;
    ASSERT_TRUE(Pass());
    int lists = 0;
    for (const TrustCase& c : cases) {
        const std::string dir = tree.Path(c.name), file = dir + "/f";
        lists += c.listsAgain;
        // wrong-first/f is expected here as well: nobody removed its stray attribute, and the
        // cleared list has to be filled from a new look at the file.
        EXPECT_EQ(validator.Lists().attributesToRepair.count(file), c.fileListed ? 1u : 0u)
            << c.name;
        EXPECT_EQ(validator.Lists().directoriesWithNoCompression.count(dir),
                  c.directoryListed ? 1u : 0u)
            << c.name;
    }
    // Four listings for ten entries: one each for the stray attribute, the cleared flag, the mode
    // set back and the file that was wrong at first. The directories and files left alone add
    // none.
    EXPECT_EQ(test::spy::XattrListCount(), static_cast<std::size_t>(lists));
}

// Entries changed just before the first pass began are not trusted: a file
// system with coarse times may not move the change time for a change in the
// same tick.
TEST_F(KnownRight, RecentlyChangedEntriesAreReadAgain) {
    // Unlike the test above, this one does not call AgePast, so the first pass meets entries that
    // are only moments old.
    tree.MakeDir("d");
    tree.WriteFile("d/f", "content");
    manifest.AddDir(tree.Path("d"), 0755);
    manifest.AddFile(tree.Path("d/f"), 0644, "content");
    (void)validator.Init();
    ASSERT_TRUE(Pass());
    validator.ClearRepairList();
    test::spy::Session spy;
    ASSERT_TRUE(Pass());
    // One listing for the directory and one for the file, although neither changed between the
    // passes.
    EXPECT_EQ(test::spy::XattrListCount(), 2u);
    EXPECT_TRUE(validator.Lists().attributesToRepair.empty());
}

// With the root-filesystem extension the second pass compares each file with
// the owner and mode of its own row, kept from the first pass.
TEST_F(Validation, SecondPassComparesEachFileWithItsOwnRowsModeAndOwner) {
    manifest.Exec("CREATE TABLE manifestInfo(name TEXT PRIMARY KEY, value TEXT);"
                  "INSERT INTO manifestInfo VALUES('rootfs', '1');"
                  "ALTER TABLE files ADD COLUMN mode INTEGER;"
                  "ALTER TABLE files ADD COLUMN uid INTEGER;"
                  "ALTER TABLE files ADD COLUMN gid INTEGER;");
    tree.WriteFile("setuid", "a", 0755);
    // The set-user-ID bit is put on by an explicit chmod, after the file has been written.
    ASSERT_EQ(::chmod(tree.Path("setuid").c_str(), 04755), 0);
    tree.WriteFile("plain", "b", 0644);
    tree.WriteFile("unowned", "c", 0644);
    manifest.AddFile(tree.Path("setuid"), 0755, "a");
    manifest.AddFile(tree.Path("plain"), 0644, "b");
    manifest.AddFile(tree.Path("unowned"), 0644, "c");
    // Continues the text "uid = " in the statements below, so one string fills both columns, as in
    // "uid = 1000, gid = 1000".
    const std::string owner = std::to_string(::getuid()) + ", gid = " + std::to_string(::getgid());
    // 2541 is 04755 and, in the next statement, 420 is 0644. The row of unowned gets no update and
    // keeps NULL in the three added columns.
    manifest.Exec("UPDATE files SET mode = 2541, uid = " + owner + " WHERE path = '" +
                  tree.Path("setuid") + "';");
    manifest.Exec("UPDATE files SET mode = 420, uid = " + owner + " WHERE path = '" +
                  tree.Path("plain") + "';");
    (void)validator.Init();
    ASSERT_TRUE(validator.ManifestExtensions().rootfs);
    ASSERT_TRUE(validator.ValidateFiles());
    // All three files match their rows at first, so what is listed later comes from the changes
    // made between the passes.
    ASSERT_TRUE(validator.Lists().attributesToRepair.empty());
    // A set-id bit planted between the passes.
    ASSERT_EQ(::chmod(tree.Path("plain").c_str(), 04644), 0);
    // Both files now have 04644. The row of plain says 0644 and gives it away; the row of unowned
    // has no mode to compare with.
    ASSERT_EQ(::chmod(tree.Path("unowned").c_str(), 04644), 0);
    validator.ClearRepairList();
    ASSERT_TRUE(validator.ValidateFiles());
    // The row without a mode carries none: its set-id bit is not compared.
    EXPECT_EQ(validator.Lists().attributesToRepair, (RepairList{tree.Path("plain")}));
}

// A row the first pass did not see (here: added afterwards, to a manifest
// that carries the mode alone) is compared with its own columns all the same.
TEST_F(Validation, SecondPassReadsTheModeOfARowTheFirstDidNotSee) {
    // Adds the mode column without uid and gid, so the validator has to report the mode as carried
    // and the owner as not.
    manifest.Exec("CREATE TABLE manifestInfo(name TEXT PRIMARY KEY, value TEXT);"
                  "INSERT INTO manifestInfo VALUES('rootfs', '1');"
                  "ALTER TABLE files ADD COLUMN mode INTEGER;");
    tree.WriteFile("first", "a", 0644);
    tree.WriteFile("later", "b", 0644);
    manifest.AddFile(tree.Path("first"), 0644, "a");
    (void)validator.Init();
    ASSERT_TRUE(validator.ManifestExtensions().fileMode);
    ASSERT_FALSE(validator.ManifestExtensions().fileOwner);
    ASSERT_TRUE(validator.ValidateFiles());
    // Added once the first pass is over, so nothing about this row can have been kept from it.
    manifest.AddFile(tree.Path("later"), 0644, "b");
    // 2468 is 04644, while the file has 0644. The nine permission bits agree, so the file is
    // listed only if the second pass reads the mode column of this row.
    manifest.Exec("UPDATE files SET mode = 2468 WHERE path = '" + tree.Path("later") + "';");
    validator.ClearRepairList();
    ASSERT_TRUE(validator.ValidateFiles());
    EXPECT_EQ(validator.Lists().attributesToRepair, (RepairList{tree.Path("later")}));
}

}  // namespace
}  // namespace vorn::upgrader
