// ExtractFiles and UpdateFiles in-process, against files in the test's
// temporary directory. (ExtractFiles measures the free space of "/"; the
// sandbox tests run it against a device's own file system.)
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <string>

#include <gtest/gtest.h>

#include "common/xz.h"
#include "manifest/schema.h"
#include "rootcheck/validator.h"
#include "tests/unit/rootcheck_fixture.h"
#include "tests/unit/syscall_spy.h"

namespace vorn::upgrader {
namespace {

using test::Logged;
using test::TempTree;

// Tests of UpdateFiles alone. The updates map leads from each installed path to its copy, and the
// validator takes entries out of it as it deals with them.
class Update : public ::testing::Test {
protected:
    // The tests compare log messages, so lines from an earlier test must not remain.
    void SetUp() override { test::ClearUpgradeLog(); }

    // An installed file and its verified copy beside it.
    void Stage(const std::string& rel, const std::string& oldContent,
               const std::string& newContent) {
        tree.WriteFile(rel, oldContent);
        // The unusual mode 0750 lets a test see that the installed file took over the copy's
        // permissions.
        tree.WriteFile(rel + ".tmp", newContent, 0750);
        updates[tree.Path(rel)] = tree.Path(rel + ".tmp");
    }

    // Gives 0 if nothing stands at the path. lstat reports a link itself and not its target.
    ino_t Inode(const std::string& rel) {
        struct stat st {};
        return ::lstat(tree.Path(rel).c_str(), &st) == 0 ? st.st_ino : 0;
    }

    TempTree tree;
    // There is no manifest database here, since UpdateFiles works from the map.
    Validator validator{nullptr, false};
    UpdateMap updates;
};

TEST_F(Update, RenamesEachCopyOverItsFileWithoutRemovingItFirst) {
    Stage("sh", "old shell", "new shell");
    Stage("libc.so", "old libc", "new libc");
    // Taken before the update: a rename keeps the copy's inode, while writing the content into the
    // old file would keep the old one.
    const ino_t copy = Inode("sh.tmp");
    // The spy counts the calls made while it is in scope, so it starts only after the files are
    // staged.
    test::spy::Session spy;
    EXPECT_TRUE(validator.UpdateFiles(updates));
    // One rename replaces the file: the path never stood empty.
    EXPECT_EQ(test::spy::UnlinkCount(), 0u);
    EXPECT_EQ(Inode("sh"), copy);
    EXPECT_EQ(tree.Read("sh"), "new shell");
    EXPECT_EQ(tree.Read("libc.so"), "new libc");
    EXPECT_EQ(tree.Mode("sh") & 0777, 0750u);
    EXPECT_FALSE(tree.Exists("sh.tmp"));
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(test::UpgradeLogMessages(),
              (std::vector<std::string>{"Starting to update required upgrade files",
                                        "Finished updating required upgrade files"}));
}

TEST_F(Update, PrefixIsComparedByteForByte) {
    tree.MakeDir("lib");
    tree.MakeDir("lib/modules");
    tree.MakeDir("LIB");
    tree.MakeDir("LIB/modules");
    Stage("lib/modules/x.ko", "old", "new");
    Stage("LIB/modules/y.ko", "old", "new");
    Stage("y.so", "old", "new");
    EXPECT_TRUE(validator.UpdateFiles(updates, tree.Path("lib/modules/")));
    EXPECT_EQ(tree.Read("lib/modules/x.ko"), "new");
    EXPECT_EQ(updates.size(), 2u);
    EXPECT_EQ(tree.Read("y.so"), "old");

    EXPECT_TRUE(validator.UpdateFiles(updates));
    EXPECT_EQ(tree.Read("y.so"), "new");
    EXPECT_EQ(tree.Read("LIB/modules/y.ko"), "new");
}

TEST_F(Update, MissingCopyIsLoggedAndDropped) {
    Stage("f", "old", "new");
    ASSERT_EQ(::unlink(tree.Path("f.tmp").c_str()), 0);
    // A copy that has vanished is no failure of the whole update: the entry is dropped and the old
    // file stays in place.
    EXPECT_TRUE(validator.UpdateFiles(updates));
    EXPECT_TRUE(Logged("Unable to find " + tree.Path("f.tmp")));
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(tree.Read("f"), "old");
}

// Content that does not compress to nothing.
std::string Pattern(std::size_t length) {
    std::string content(length, '\0');
    std::uint32_t state = 12345;
    for (char& c : content) {
        // A linear congruential generator with a fixed seed, so each run gets the same content.
        // The unsigned 32-bit state wraps on overflow, and each byte takes six of its upper bits.
        state = state * 1103515245u + 12345u;
        c = static_cast<char>((state >> 16) & 0x3f);
    }
    return content;
}

// Lists paths for repair as the validation would, and shows what the run
// remembers.
class ExtractingValidator : public Validator {
public:
    using Validator::CheckFreeSpace;
    using Validator::Validator;
    // Puts a path straight into the repair set, so that extraction can be tested without a
    // validation run first.
    void List(const std::string& path) { filesToRepair.insert(path); }
    // What Init and the validation learn of the extension, without the
    // mount points and the root device of this machine.
    bool ReadExtension() {
        // The attribute table is loaded only if the detection found one; a manifest without it
        // still counts as read.
        return manifest::DetectExtensions(db, extensions) && (!extensions.xattrs || LoadXattrs());
    }
    bool Remembered(const std::string& path, std::string& digest) const {
        struct stat st {};
        // The lookup goes by the file's stat data and not by its path, so it works for a copy that
        // has since been renamed.
        return ::lstat(path.c_str(), &st) == 0 && digests.Lookup(st, digest);
    }
};

class Extract : public ::testing::Test {
protected:
    void SetUp() override {
        test::ClearUpgradeLog();
        tree.MakeDir("d");
        tree.WriteFile("d/f", "old content", 0644);
        tree.WriteFile("victim", "the victim's own content", 0600);
        victimDigest = test::Sha1Of(tree.Read("victim"));
        ASSERT_TRUE(validator.CheckFreeSpace());
        if (validator.Space().available < (64u << 20)) {
            GTEST_SKIP() << "the free space of / reads as under 64 MiB";
        }
    }
    std::string F() const { return tree.Path("d/f"); }
    void ExpectOldFileKeptAndNoCopy() {
        EXPECT_EQ(tree.Read("d/f"), "old content");
        EXPECT_FALSE(tree.Exists("d/f.tmp"));
        EXPECT_TRUE(updates.empty());
        EXPECT_EQ(validator.Lists().filesToRepair.count(F()), 1u);
    }

    TempTree tree;
    test::Manifest manifest;
    // Built from the manifest's database, so the manifest must be declared before it; members are
    // destroyed in reverse order, which lets the validator go first.
    ExtractingValidator validator{manifest.db(), false};
    UpdateMap updates;
    std::string victimDigest;
};

TEST_F(Extract, ACopyWhoseDigestDiffersIsRemoved) {
    manifest.AddFileRow(F(), 0644, test::Sha1Of("other content"), 11,
                        test::XzCompress("new content"));
    validator.List(F());
    EXPECT_FALSE(validator.ExtractFiles(updates));
    EXPECT_TRUE(Logged("Failed to verify " + F()));
    ExpectOldFileKeptAndNoCopy();
}

// A small blob that decodes to far more than its row's size: the row fails
// at one byte beyond, the next row is still extracted.
TEST_F(Extract, ContentBeyondTheRowsSizeFailsThatRowOnly) {
    const std::string bomb(8u << 20, '\0');
    manifest.AddFileRow(F(), 0644, test::Sha1Of(bomb), 24, test::XzCompress(bomb));
    manifest.AddFile(tree.Path("d/g"), 0644, "g content");
    validator.List(F());
    validator.List(tree.Path("d/g"));
    EXPECT_TRUE(validator.ExtractFiles(updates));
    EXPECT_TRUE(Logged("Content of \"" + F() +
                       ".tmp\" decodes to more than 24 bytes: "
                       "decoding stopped"));
    EXPECT_TRUE(Logged("Failed to write " + F()));
    EXPECT_EQ(tree.Read("d/f"), "old content");
    EXPECT_FALSE(tree.Exists("d/f.tmp"));
    EXPECT_EQ(validator.Lists().filesToRepair.count(F()), 1u);
    EXPECT_EQ(updates.count(tree.Path("d/g")), 1u);
    EXPECT_EQ(tree.Read("d/g.tmp"), "g content");
}

TEST_F(Extract, AFailedWriteFailsTheRowAndRemovesTheCopy) {
    // Long enough for at least two full blocks, so that the failure comes after part of the copy
    // is already written.
    manifest.AddFile(F(), 0644, Pattern(300000));
    validator.List(F());
    {
        test::spy::Session spy;
        test::spy::FailWriteNumber(2, ENOSPC);
        EXPECT_TRUE(validator.ExtractFiles(updates));
        // Nothing more is decoded or written after the failure (the other
        // writes are the upgrade log's lines).
        const std::vector<std::size_t> writes = test::spy::WriteSizes();
        // The refused attempt is counted too: one block that went through and one that failed.
        EXPECT_EQ(std::count(writes.begin(), writes.end(), utils::xz::kBlockSize), 2);
    }
    EXPECT_TRUE(Logged("Unable to write \"" + F() + ".tmp\": Error " + std::to_string(ENOSPC)));
    EXPECT_TRUE(Logged("Failed to write " + F()));
    ExpectOldFileKeptAndNoCopy();
}

// A link laid at the copy's path before extraction, leading to the victim as a symbolic or a hard
// link.
struct PlantedCopy {
    const char* name;
    bool hardLink;
};

class ExtractPlanted : public Extract, public ::testing::WithParamInterface<PlantedCopy> {};

TEST_P(ExtractPlanted, NothingOutsideTheManifestIsWritten) {
    // Opening the existing name for writing would reach the victim's data through either kind of
    // link, so the extraction has to make a new file there.
    const int planted = GetParam().hardLink
                            ? ::link(tree.Path("victim").c_str(), tree.Path("d/f.tmp").c_str())
                            : ::symlink(tree.Path("victim").c_str(), tree.Path("d/f.tmp").c_str());
    ASSERT_EQ(planted, 0);
    // The row's mode differs from the victim's 0600, so a change of mode through the link would
    // show as well as a change of content.
    manifest.AddFile(F(), 0755, "new content");
    validator.List(F());
    ASSERT_TRUE(validator.ExtractFiles(updates));
    ASSERT_TRUE(validator.UpdateFiles(updates));
    EXPECT_EQ(tree.Read("d/f"), "new content");
    EXPECT_TRUE(S_ISREG(tree.Mode("d/f")));
    EXPECT_EQ(test::Sha1Of(tree.Read("victim")), victimDigest);
    EXPECT_EQ(tree.Mode("victim") & 07777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExtractPlanted,
                         ::testing::Values(PlantedCopy{"SymbolicLink", false},
                                           PlantedCopy{"HardLink", true}),
                         [](const ::testing::TestParamInfo<PlantedCopy>& test) {
                             return std::string(test.param.name);
                         });

// A correct file larger than the free space does not stop the pass: only
// files that are extracted are measured against it.
TEST_F(Extract, OnlyFilesToExtractAreMeasuredAgainstTheFreeSpace) {
    test::spy::Session spy;
    test::spy::FakeFreeSpace(1, 1000);
    manifest.AddFileRow(tree.Path("d/large"), 0644, test::Sha1Of("x"), -1, test::XzCompress("x"));
    manifest.AddFile(F(), 0644, "new content");
    validator.List(F());
    ASSERT_TRUE(validator.ExtractFiles(updates));
    EXPECT_EQ(updates.count(F()), 1u);
    EXPECT_TRUE(Logged("Extracted 1 of 1 updated files"));

    // A file to extract that does not fit still ends the pass.
    test::ClearUpgradeLog();
    manifest.AddFileRow(tree.Path("d/g"), 0644, test::Sha1Of("x"), -1, test::XzCompress("x"));
    validator.List(tree.Path("d/g"));
    ASSERT_TRUE(validator.ExtractFiles(updates));
    EXPECT_FALSE(tree.Exists("d/g.tmp"));
    EXPECT_EQ(validator.Lists().filesToRepair.count(tree.Path("d/g")), 1u);
}

// Free space of 4 GiB or more is not capped: a file whose size column is the
// largest the format allows still fits 8 GiB.
TEST_F(Extract, FreeSpaceBeyond4GiBIsMeasuredWhole) {
    test::spy::Session spy;
    test::spy::FakeFreeSpace(4096, std::uint64_t{2} << 20);
    manifest.AddFileRow(tree.Path("d/g"), 0644, test::Sha1Of("x"), -1, test::XzCompress("x"));
    validator.List(tree.Path("d/g"));
    ASSERT_TRUE(validator.ExtractFiles(updates));
    EXPECT_EQ(validator.Space().available, std::uint64_t{8} << 30);
    EXPECT_EQ(updates.count(tree.Path("d/g")), 1u);
    EXPECT_EQ(tree.Read("d/g.tmp"), "x");
}

TEST_F(Extract, TheDigestWrittenIsRememberedForTheInstalledFile) {
    manifest.AddFile(F(), 0644, "new content");
    validator.List(F());
    ASSERT_TRUE(validator.ExtractFiles(updates));
    ASSERT_TRUE(validator.UpdateFiles(updates));
    std::string digest;
    ASSERT_TRUE(validator.Remembered(F(), digest));
    EXPECT_EQ(digest, test::Sha1Of("new content"));

    // The validation that follows takes the digest without reading the file.
    std::vector<std::size_t> reads;
    {
        test::spy::Session spy;
        ASSERT_TRUE(validator.ValidateFiles());
        reads = test::spy::ReadSizes();
    }
    EXPECT_TRUE(reads.empty());
    EXPECT_EQ(validator.Lists().filesToRepair.count(F()), 0u);
}

// Another directory swapped in at the copy's directory between extraction
// and update: nothing is put into the directory that stands there now, and
// the copy goes from the directory it was made in, by then elsewhere; the
// same when the run ends before the update.
TEST_F(Extract, ACopyIsPutInPlaceOrRemovedOnlyWhereItWasMade) {
    for (const bool update : {true, false}) {
        tree.WriteFile("d/f", "old content", 0644);
        manifest.AddFile(F(), 0644, "new content");
        validator.List(F());
        ASSERT_TRUE(validator.ExtractFiles(updates));
        ASSERT_TRUE(tree.Exists("d/f.tmp"));
        ASSERT_EQ(::rename(tree.Path("d").c_str(), tree.Path("moved").c_str()), 0);
        tree.MakeDir("d");
        tree.WriteFile("d/f", "the swapped-in directory's own", 0644);
        if (update) {
            EXPECT_TRUE(validator.UpdateFiles(updates));
            EXPECT_TRUE(Logged("Unable to put \"" + F() + ".tmp\" in place of \"" + F() +
                               "\": the directory it was made in is no longer there"));
        } else {
            validator.RemoveCopies(updates);
        }
        EXPECT_TRUE(updates.empty());
        EXPECT_EQ(tree.Read("d/f"), "the swapped-in directory's own") << update;
        EXPECT_FALSE(tree.Exists("d/f.tmp")) << update;
        EXPECT_FALSE(tree.Exists("moved/f.tmp")) << update;
        EXPECT_EQ(tree.Read("moved/f"), "old content") << update;
        ASSERT_EQ(std::system(
                      ("rm -rf '" + tree.Path("d") + "' '" + tree.Path("moved") + "'").c_str()),
                  0);
        tree.MakeDir("d");
        manifest.Exec("DELETE FROM files;");
    }
}

// With the root-filesystem extension the copy carries its owner, whole mode
// and extended attributes before it is renamed into place.
TEST_F(Extract, TheExtensionsAttributesAreOnTheCopyBeforeTheRename) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
    // The extension's tables and columns are added by hand. The rows inserted below get no mode,
    // uid or gid until the UPDATE fills them for d/f alone, which leaves d/plain as the case
    // without them.
    manifest.Exec("CREATE TABLE manifestInfo(name TEXT PRIMARY KEY, value TEXT);"
                  "INSERT INTO manifestInfo VALUES('rootfs', '1');"
                  "ALTER TABLE files ADD COLUMN mode INTEGER;"
                  "ALTER TABLE files ADD COLUMN uid INTEGER;"
                  "ALTER TABLE files ADD COLUMN gid INTEGER;"
                  "CREATE TABLE xattrs(path TEXT, name TEXT, value BLOB);");
    manifest.AddFile(F(), 0755, "#!/bin/sh\n");
    manifest.AddFile(tree.Path("d/plain"), 0640, "plain");
    // SQL takes the mode in decimal: 2541 is 2048 + 448 + 40 + 5, which is octal 4755, set-user-ID
    // included.
    manifest.Exec("UPDATE files SET mode = 2541, uid = 1234, gid = 4321 WHERE path = '" + F() +
                  "';");
    // Not every file system accepts user attributes, so a probe on the old file decides whether
    // that part is tested.
    const bool userXattrs = ::setxattr(tree.Path("d/f").c_str(), "user.probe", "1", 1, 0) == 0;
    if (userXattrs) {
        // The value starts with a zero byte, which would come out empty if it were handled as a C
        // string.
        manifest.Exec("INSERT INTO xattrs VALUES('" + F() + "', 'user.origin', x'00ff');");
    }
    ASSERT_TRUE(validator.ReadExtension());
    validator.List(F());
    validator.List(tree.Path("d/plain"));
    // With this mask a new file loses its group and other bits, so the modes expected below can
    // come only from setting them explicitly.
    const mode_t oldMask = ::umask(077);
    // The result is kept and asserted after the mask is restored, because a failing assertion
    // would leave the test with the mask still at 077.
    const bool extracted = validator.ExtractFiles(updates);
    ::umask(oldMask);
    ASSERT_TRUE(extracted) << test::ReadUpgradeLog();
    struct stat st {};
    ASSERT_EQ(::lstat(tree.Path("d/f.tmp").c_str(), &st), 0);
    // Linux clears the set-user-ID bit of an executable when its owner changes, so this holds only
    // if the mode is set after the owner.
    EXPECT_EQ(st.st_mode & 07777, 04755u);  // 2541
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
    // Without a mode the row's permission bits, not the process mask's.
    EXPECT_EQ(tree.Mode("d/plain.tmp") & 07777, 0640u);
    if (userXattrs) {
        char value[8];
        ASSERT_EQ(::lgetxattr(tree.Path("d/f.tmp").c_str(), "user.origin", value, sizeof value), 2);
        EXPECT_EQ(std::string(value, 2), std::string("\x00\xff", 2));
    }
    ASSERT_TRUE(validator.UpdateFiles(updates));
    EXPECT_EQ(tree.Mode("d/f") & 07777, 04755u);
}

}  // namespace
}  // namespace vorn::upgrader
