/*
 * Runs file copying, file replacement and the compression report on real files, judging them by
 * return value, resulting content and logged messages. Where the system calls themselves matter, a
 * spy session records them or alters their outcome. Sessions are opened after the input files are
 * written, so that set-up writes stay out of the recorded sizes.
 */
#include "common/filesystem.h"

#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/common_fixture.h"
#include "tests/unit/syscall_spy.h"

namespace fsys = vorn::upgrader::utils::filesystem;
namespace spy = vorn::test::spy;
using vorn::test::CommonTest;
using vorn::test::ModeOf;
using vorn::test::ReadFile;
using vorn::test::ReadUpgradeLog;
using vorn::test::UpgradeLogMessages;
using vorn::test::WriteFile;
using Messages = std::vector<std::string>;

namespace {

// Gives 5, 18, 31 and so on modulo 256. As 13 is odd, 256 bytes in a row hold every byte value
// once, zero and newline included.
std::string Pattern(size_t n) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 13 + 5) & 0xff);
    return data;
}

// lstat gives a symbolic link's own inode, not its target's; 0 means the path could not be
// examined.
ino_t InodeOf(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class FilesystemTest : public CommonTest {};

TEST_F(FilesystemTest, DuplicateCopiesInPiecesOf32768) {
    const std::string data = Pattern(70000);
    WriteFile(path("src"), data);
    {
        spy::Session session;
        ASSERT_TRUE(fsys::DuplicateFile(path("src"), path("dst")));
        // 70000 = 32768 + 32768 + 4464, so the last piece is the remainder.
        EXPECT_EQ(spy::WriteSizes(), (std::vector<size_t>{32768, 32768, 4464}));
        EXPECT_EQ(spy::ReadSizes(), (std::vector<size_t>{32768, 32768, 4464}));
    }
    EXPECT_EQ(ReadFile(path("dst")), data);
    EXPECT_EQ(ReadUpgradeLog(), "");
}

TEST_F(FilesystemTest, DuplicateOfAnEmptySourceCreatesAnEmptyDestination) {
    WriteFile(path("src"), "");
    ASSERT_TRUE(fsys::DuplicateFile(path("src"), path("dst")));
    EXPECT_TRUE(::access(path("dst").c_str(), F_OK) == 0);
    EXPECT_EQ(ReadFile(path("dst")), "");
}

TEST_F(FilesystemTest, DuplicateCopiesBytesOnlyNotTheMode) {
    WriteFile(path("src"), "new");
    // Set after the write, because writing to a file can clear its set-user-ID bit.
    ASSERT_EQ(::chmod(path("src").c_str(), 04755), 0);
    // 25 bytes against 3: if the destination were not truncated, 22 old bytes would remain after
    // "new".
    WriteFile(path("existing"), "a much longer old content");
    ASSERT_EQ(::chmod(path("existing").c_str(), 0600), 0);

    ASSERT_TRUE(fsys::DuplicateFile(path("src"), path("existing")));
    EXPECT_EQ(ReadFile(path("existing")), "new");
    EXPECT_EQ(ModeOf(path("existing")) & 07777, 0600u);

    ASSERT_TRUE(fsys::DuplicateFile(path("src"), path("fresh")));
    // A new file gets the default creation mode, for example 0644 under a umask of 022, and
    // nothing of the source's 04755.
    EXPECT_EQ(ModeOf(path("fresh")) & 07777, 0666u & ~vorn::test::CurrentUmask());
}

TEST_F(FilesystemTest, DuplicateFailsWithoutASourceOrADestination) {
    EXPECT_FALSE(fsys::DuplicateFile(path("missing"), path("dst")));
    // The source has to be opened before the destination is created, or a failed copy would leave
    // an empty file behind.
    EXPECT_NE(::access(path("dst").c_str(), F_OK), 0);
    WriteFile(path("src"), "x");
    EXPECT_FALSE(fsys::DuplicateFile(path("src"), path("no/such/dir")));
}

TEST_F(FilesystemTest, DuplicateFailsOnAShortWrite) {
    WriteFile(path("src"), Pattern(40000));
    spy::Session session;
    spy::CapWriteSize(1000);
    EXPECT_FALSE(fsys::DuplicateFile(path("src"), path("dst")));
    // The spy lists the size asked for, not the 1000 bytes accepted. A single entry shows that the
    // copy gives up at the first short write: it neither retries the other 31768 bytes nor goes on
    // to the second piece of 7232.
    EXPECT_EQ(spy::WriteSizes(), std::vector<size_t>{32768});
}

TEST_F(FilesystemTest, ReplaceMovesTheNewFileOverTheTargetWithoutRemovingIt) {
    WriteFile(path("new"), "new content");
    WriteFile(path("target"), "old");
    const ino_t newInode = InodeOf(path("new"));
    {
        spy::Session session;
        ASSERT_TRUE(fsys::ReplaceFile(path("new"), path("target")));
        // With no unlink the target's name is never absent; a rename swaps the old file for the
        // new one in one step.
        EXPECT_EQ(spy::UnlinkCount(), 0u);
    }
    EXPECT_EQ(ReadFile(path("target")), "new content");
    // The same inode under the new name proves a move; a copy would have its own inode.
    EXPECT_EQ(InodeOf(path("target")), newInode);
    EXPECT_NE(::access(path("new").c_str(), F_OK), 0);
}

TEST_F(FilesystemTest, ReplaceWithoutARegularNewFileTouchesNothing) {
    WriteFile(path("target"), "old");
    EXPECT_FALSE(fsys::ReplaceFile(path("missing"), path("target")));
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
    EXPECT_FALSE(fsys::ReplaceFile(path("dir"), path("target")));
    EXPECT_EQ(ReadFile(path("target")), "old");
    EXPECT_EQ(ModeOf(path("dir")) & S_IFMT, static_cast<mode_t>(S_IFDIR));
}

TEST_F(FilesystemTest, ReplaceReportsAFailedMove) {
    WriteFile(path("new"), "new");
    // A regular file cannot be renamed over a directory, so the move itself fails although the new
    // file is acceptable.
    ASSERT_EQ(::mkdir(path("target").c_str(), 0755), 0);
    WriteFile(path("target/inside"), "x");
    EXPECT_FALSE(fsys::ReplaceFile(path("new"), path("target")));
    EXPECT_EQ(ReadFile(path("new")), "new");
}

TEST_F(FilesystemTest, CompressionReportVisitsEveryEntryAndChangesNothing) {
    ASSERT_EQ(::mkdir(path("tree").c_str(), 0755), 0);
    WriteFile(path("tree/a"), "a");
    ASSERT_EQ(::symlink("a", path("tree/link").c_str()), 0);
    spy::Session session;
    spy::FakeInodeFlags(FS_COMPR_FL);
    ASSERT_TRUE(fsys::CompressDirectory(path("tree")));

    auto messages = UpgradeLogMessages();
    // Directory entries come in no fixed order, so the messages are sorted before they are
    // compared.
    std::sort(messages.begin(), messages.end());
    // The trailing number differs by kind of entry: 1 for the directory, 0 for the regular file, 4
    // for the link. Only the regular file also gets a state line.
    EXPECT_EQ(messages, (Messages{"Compressed: " + path("tree/a"),
                                  "RunCompressCheck: " + path("tree") + " - 1",
                                  "RunCompressCheck: " + path("tree/a") + " - 0",
                                  "RunCompressCheck: " + path("tree/link") + " - 4"}));
    // A request to set flags would show up here, so this backs the claim that the report changes
    // nothing.
    for (const auto& call : spy::IoctlCalls()) EXPECT_EQ(call.request, FS_IOC_GETFLAGS);
}

TEST_F(FilesystemTest, CompressionReportNamesFilesWhoseFlagCannotBeRead) {
    ASSERT_EQ(::mkdir(path("tree").c_str(), 0755), 0);
    WriteFile(path("tree/a"), "a");
    spy::Session session;
    spy::FailIoctl(FS_IOC_GETFLAGS, ENOTTY);
    // An unreadable flag is logged but does not make the whole report fail.
    ASSERT_TRUE(fsys::CompressDirectory(path("tree")));
    EXPECT_EQ(UpgradeLogMessages().back(), "RunCompressCheck: Failed on " + path("tree/a"));
}

TEST_F(FilesystemTest, CompressFileReportsEitherState) {
    WriteFile(path("f"), "x");
    spy::Session session;
    spy::FakeInodeFlags(0);
    EXPECT_TRUE(fsys::CompressFile(path("f")));
    // Replaces the flags faked above. The result tells whether the file could be examined, not
    // whether it is compressed.
    spy::FakeInodeFlags(FS_COMPR_FL);
    EXPECT_TRUE(fsys::CompressFile(path("f")));
    EXPECT_FALSE(fsys::CompressFile(path("missing")));
    EXPECT_EQ(UpgradeLogMessages(),
              (Messages{"UnCompressed: " + path("f"), "Compressed: " + path("f"),
                        "Unable to open file path: " + path("missing")}));
}

TEST_F(FilesystemTest, CompressionReportOfAMissingDirectoryFails) {
    EXPECT_FALSE(fsys::CompressDirectory(path("missing")));
}

}  // namespace
