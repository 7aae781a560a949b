#include "common/entry_status.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "common/attributes.h"
#include "tests/unit/common_fixture.h"

namespace utils = vorn::upgrader::utils;
using utils::CompressionFlag;
using vorn::test::TempDir;
using vorn::test::WriteFile;

// This test program links with --wrap=statx: the kernel's answer can be
// replaced by one without statx, or without the flag in the attributes mask.
enum class StatxFake { kNone, kNoSyscall, kNoCompressionInMask };
StatxFake gStatxFake = StatxFake::kNone;

extern "C" int __real_statx(int dirfd, const char* path, int flags, unsigned int mask,
                            struct statx* buffer);
extern "C" __attribute__((used)) int __wrap_statx(int dirfd, const char* path, int flags,
                                                  unsigned int mask, struct statx* buffer) {
    if (gStatxFake == StatxFake::kNoSyscall) {
        errno = ENOSYS;
        return -1;
    }
    const int result = __real_statx(dirfd, path, flags, mask, buffer);
    if (result == 0 && gStatxFake == StatxFake::kNoCompressionInMask) {
        buffer->stx_attributes_mask &= ~static_cast<__u64>(STATX_ATTR_COMPRESSED);
        buffer->stx_attributes &= ~static_cast<__u64>(STATX_ATTR_COMPRESSED);
    }
    return result;
}

namespace {

class EntryStatus : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(tmp.path("file"), "content");
        ASSERT_EQ(::mkdir(tmp.path("dir").c_str(), 0750), 0);
        ASSERT_EQ(::symlink("nowhere", tmp.path("link").c_str()), 0);
        ASSERT_EQ(::mkfifo(tmp.path("fifo").c_str(), 0600), 0);
    }
    void TearDown() override { gStatxFake = StatxFake::kNone; }
    TempDir tmp;
};

// Identities and stamps are compared across both calls (the digest cache
// keys on them), so every field must come out as fstatat gives it.
void ExpectSameAsFstatat(const std::string& path, const struct stat& st) {
    struct stat plain {};
    ASSERT_EQ(::fstatat(AT_FDCWD, path.c_str(), &plain, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(st.st_dev, plain.st_dev) << path;
    EXPECT_EQ(st.st_ino, plain.st_ino) << path;
    EXPECT_EQ(st.st_mode, plain.st_mode) << path;
    EXPECT_EQ(st.st_nlink, plain.st_nlink) << path;
    EXPECT_EQ(st.st_uid, plain.st_uid) << path;
    EXPECT_EQ(st.st_gid, plain.st_gid) << path;
    EXPECT_EQ(st.st_rdev, plain.st_rdev) << path;
    EXPECT_EQ(st.st_size, plain.st_size) << path;
    EXPECT_EQ(st.st_blocks, plain.st_blocks) << path;
    EXPECT_EQ(st.st_mtim.tv_sec, plain.st_mtim.tv_sec) << path;
    EXPECT_EQ(st.st_mtim.tv_nsec, plain.st_mtim.tv_nsec) << path;
    EXPECT_EQ(st.st_ctim.tv_sec, plain.st_ctim.tv_sec) << path;
    EXPECT_EQ(st.st_ctim.tv_nsec, plain.st_ctim.tv_nsec) << path;
}

TEST_F(EntryStatus, FillsTheStatusAsFstatatDoesWithoutFollowingLinks) {
    for (const StatxFake fake : {StatxFake::kNone, StatxFake::kNoSyscall}) {
        gStatxFake = fake;
        for (const char* name : {"file", "dir", "link", "fifo"}) {
            struct stat st {};
            CompressionFlag flag = CompressionFlag::kSet;
            ASSERT_TRUE(utils::EntryStatusAt(AT_FDCWD, tmp.path(name).c_str(), st, flag)) << name;
            ExpectSameAsFstatat(tmp.path(name), st);
            if (fake == StatxFake::kNoSyscall) {
                EXPECT_EQ(flag, CompressionFlag::kUnknown) << name;
            }
        }
    }
    // Relative to a directory descriptor, as the walk asks.
    const int dir = ::open(tmp.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    struct stat st {};
    CompressionFlag flag = CompressionFlag::kUnknown;
    EXPECT_TRUE(utils::EntryStatusAt(dir, "link", st, flag));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ::close(dir);
}

TEST_F(EntryStatus, AMissingEntryLeavesTheOutputsAndSetsErrno) {
    for (const StatxFake fake : {StatxFake::kNone, StatxFake::kNoSyscall}) {
        gStatxFake = fake;
        struct stat st {};
        st.st_size = 77;
        CompressionFlag flag = CompressionFlag::kSet;
        errno = 0;
        EXPECT_FALSE(utils::EntryStatusAt(AT_FDCWD, tmp.path("none").c_str(), st, flag));
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(st.st_size, 77);
        EXPECT_EQ(flag, CompressionFlag::kSet);
    }
}

// Where the status reports the flag it is the flag FS_IOC_GETFLAGS reads;
// where the attributes mask leaves it out, it is unknown (the caller asks
// the ioctl).
TEST_F(EntryStatus, TheFlagIsTheInodeFlagWhereTheFileSystemReportsIt) {
    const std::string file = tmp.path("file");
    struct statfs fs {};
    ASSERT_EQ(::statfs(file.c_str(), &fs), 0);
    for (const bool set : {true, false}) {
        if (!utils::filesystem::ModifyCompressionFlag(file, set)) {
            GTEST_SKIP() << "file system keeps no inode flags";
        }
        bool viaIoctl = !set;
        ASSERT_TRUE(utils::filesystem::CheckForCompressionFlag(file, viaIoctl));
        struct stat st {};
        CompressionFlag flag = CompressionFlag::kUnknown;
        ASSERT_TRUE(utils::EntryStatusAt(AT_FDCWD, file.c_str(), st, flag));
        if (fs.f_type == EXT4_SUPER_MAGIC) {
            EXPECT_NE(flag, CompressionFlag::kUnknown);
        }
        if (flag != CompressionFlag::kUnknown) {
            EXPECT_EQ(flag == CompressionFlag::kSet, viaIoctl);
        }
        gStatxFake = StatxFake::kNoCompressionInMask;
        ASSERT_TRUE(utils::EntryStatusAt(AT_FDCWD, file.c_str(), st, flag));
        EXPECT_EQ(flag, CompressionFlag::kUnknown);
        gStatxFake = StatxFake::kNone;
    }
}

}  // namespace
