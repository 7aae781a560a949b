#include "common/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/handles.h"
#include "tests/unit/common_fixture.h"
#include "tests/unit/syscall_spy.h"
#include "tests/unit/syslog_capture.h"

namespace utils = vorn::upgrader::utils;
namespace spy = vorn::test::spy;
using vorn::test::CommonTest;
using vorn::test::ModeOf;
using vorn::test::ReadFile;
using vorn::test::WriteFile;

namespace {

using SyslogLines = std::vector<std::pair<int, std::string>>;

SyslogLines Syslog() {
    SyslogLines lines;
    for (const auto& line : vorn::test::CapturedSyslog()) lines.emplace_back(line.priority, line.text);
    return lines;
}

class FileTests : public CommonTest {
protected:
    void SetUp() override {
        CommonTest::SetUp();
        vorn::test::CapturedSyslog().clear();
        WriteFile(path("file"), "12345");
        ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
        ASSERT_EQ(::symlink("file", path("link-to-file").c_str()), 0);
        ASSERT_EQ(::symlink("dir", path("link-to-dir").c_str()), 0);
        ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
        ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    }
};

struct KindCase {
    const char* name;
    bool isFile;
    bool isDirectory;
};

class ExistenceTests : public FileTests, public ::testing::WithParamInterface<KindCase> {};

TEST_P(ExistenceTests, FollowLinksAndKnowOnlyFilesAndDirectories) {
    const KindCase& c = GetParam();
    EXPECT_EQ(utils::FileExists(path(c.name)), c.isFile);
    EXPECT_EQ(utils::DirectoryExists(path(c.name)), c.isDirectory);
    unsigned int size = 77;
    EXPECT_EQ(utils::FileSize(path(c.name), size), c.isFile);
    EXPECT_EQ(size, c.isFile ? 5u : 77u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExistenceTests,
                         ::testing::Values(KindCase{"file", true, false},
                                           KindCase{"dir", false, true},
                                           KindCase{"link-to-file", true, false},
                                           KindCase{"link-to-dir", false, true},
                                           KindCase{"dangling", false, false},
                                           KindCase{"fifo", false, false},
                                           KindCase{"missing", false, false}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n) if (ch == '-') ch = '_';
                             return n;
                         });

TEST_F(FileTests, DeviceNodeIsNeitherFileNorDirectory) {
    if (::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot create a device node here (errno " << errno << ")";
    }
    EXPECT_FALSE(utils::FileExists(path("null")));
    EXPECT_FALSE(utils::DirectoryExists(path("null")));
}

TEST_F(FileTests, ModificationTimeFollowsLinksAndIsZeroWhenMissing) {
    const struct timespec times[2] = {{1700000000, 0}, {1712345678, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("file").c_str(), times, 0), 0);
    EXPECT_EQ(utils::FileModificationTime(path("file")), 1712345678L);
    EXPECT_EQ(utils::FileModificationTime(path("link-to-file")), 1712345678L);
    EXPECT_EQ(utils::FileModificationTime(path("missing")), 0L);
    EXPECT_EQ(utils::FileModificationTime(path("dangling")), 0L);
}

class SetPermissionsTests : public FileTests, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(SetPermissionsTests, AppliesTheModeExactlyIncludingSetIdAndSticky) {
    ASSERT_TRUE(utils::SetPermissions(path("file"), GetParam()));
    EXPECT_EQ(ModeOf(path("file")) & 07777, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, SetPermissionsTests,
                         ::testing::Values(0755u, 0644u, 0u, 04755u, 02711u, 01777u, 07777u));

TEST_F(FileTests, SetPermissionsFailsOnAMissingPath) {
    EXPECT_FALSE(utils::SetPermissions(path("missing"), 0644));
}

TEST_F(FileTests, MountFreeSpaceReportsTheFileSystemOfThePath) {
    unsigned int bytes = 0;
    ASSERT_TRUE(utils::MountFreeSpace(path("file"), bytes));
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(tmp_.dir().c_str(), &vfs), 0);
    const std::uint64_t now = static_cast<std::uint64_t>(vfs.f_bsize) * vfs.f_bavail;
    if (now >= (std::uint64_t{1} << 32) + (std::uint64_t{256} << 20)) {
        // Far above 4 GiB: must saturate, never wrap.
        EXPECT_EQ(bytes, UINT_MAX);
    } else if (now < UINT_MAX - (std::uint64_t{256} << 20)) {
        const std::int64_t diff = static_cast<std::int64_t>(now) - bytes;
        EXPECT_LT(diff < 0 ? -diff : diff, std::int64_t{256} << 20);
    }
}

TEST_F(FileTests, MountFreeSpaceLeavesTheValueOnFailure) {
    unsigned int bytes = 1234;
    EXPECT_FALSE(utils::MountFreeSpace(path("missing/deeper"), bytes));
    EXPECT_EQ(bytes, 1234u);
}

std::vector<unsigned char> Pattern(size_t n) {
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    return data;
}

TEST_F(FileTests, WriteBufferToFileWritesPiecesOf1024) {
    const auto data = Pattern(2500);
    {
        spy::Session session;
        ASSERT_TRUE(utils::WriteBufferToFile(path("out"), data.data(), 2500));
        EXPECT_EQ(spy::WriteSizes(), (std::vector<size_t>{1024, 1024, 452}));
    }
    EXPECT_EQ(ReadFile(path("out")), std::string(data.begin(), data.end()));
    EXPECT_EQ(ModeOf(path("out")) & 07777, 0700u & ~vorn::test::CurrentUmask());
    EXPECT_EQ(Syslog(), SyslogLines{});
}

TEST_F(FileTests, WriteBufferToFileOfNothingLeavesAnEmptyFile) {
    WriteFile(path("out"), "old content");
    spy::Session session;
    ASSERT_TRUE(utils::WriteBufferToFile(path("out"), nullptr, 0));
    EXPECT_TRUE(spy::WriteSizes().empty());
    EXPECT_EQ(ReadFile(path("out")), "");
}

TEST_F(FileTests, WriteBufferToFileGoesOnAfterAShortWriteAndThenFails) {
    const auto data = Pattern(2500);
    spy::Session session;
    spy::CapWriteSize(1000);
    EXPECT_FALSE(utils::WriteBufferToFile(path("out"), data.data(), 2500));
    EXPECT_EQ(spy::WriteSizes(), (std::vector<size_t>{1024, 1024, 452}));
    EXPECT_EQ(ReadFile(path("out")).size(), 2452u);
    EXPECT_EQ(Syslog(), (SyslogLines{
                            {LOG_ERR, "Did not write enough data to the temp file - 2452/2500 bytes"}}));
}

TEST_F(FileTests, WriteBufferToFileStopsAtAFailedWrite) {
    const auto data = Pattern(4096);
    spy::Session session;
    spy::FailWriteNumber(2, ENOSPC);
    EXPECT_FALSE(utils::WriteBufferToFile(path("out"), data.data(), 4096));
    EXPECT_EQ(spy::WriteSizes(), (std::vector<size_t>{1024, 1024}));
    EXPECT_EQ(Syslog(),
              (SyslogLines{{LOG_ERR, "Error writing to file \"" + path("out") + "\": Error 28"}}));
}

TEST_F(FileTests, WriteBufferToFileFailsWhenThePathCannotBeCreated) {
    const unsigned char byte = 1;
    EXPECT_FALSE(utils::WriteBufferToFile(path("missing/out"), &byte, 1));
    EXPECT_FALSE(utils::WriteBufferToFile(path("dir"), &byte, 1));
    EXPECT_EQ(Syslog(), (SyslogLines{{LOG_ERR, "Unable to open temp file : " + path("missing/out")},
                                     {LOG_ERR, "Unable to open temp file : " + path("dir")}}));
}

struct SysfsCase {
    std::string content;
    std::string value;
};

class SysfsValueTests : public FileTests, public ::testing::WithParamInterface<SysfsCase> {};

TEST_P(SysfsValueTests, KeepsTheFirstLineOfTheFirst128Bytes) {
    WriteFile(path("attr"), GetParam().content);
    std::string value = "previous";
    ASSERT_TRUE(utils::ReadStringFromSysFSHandle(path("attr"), value));
    EXPECT_EQ(value, GetParam().value);
    EXPECT_EQ(vorn::test::ReadUpgradeLog(), "");
    EXPECT_EQ(Syslog(), SyslogLines{});
}

INSTANTIATE_TEST_SUITE_P(
    Values, SysfsValueTests,
    ::testing::Values(SysfsCase{"1\n", "1"}, SysfsCase{"x\r\n", "x\r"}, SysfsCase{"a\nb", "a"},
                      SysfsCase{"nand", "nand"}, SysfsCase{"v  \n", "v  "},
                      SysfsCase{std::string("ab\0cd\n", 6), "ab"}, SysfsCase{"\nrest", ""},
                      SysfsCase{std::string(200, 'z'), std::string(128, 'z')},
                      SysfsCase{std::string(127, 'y') + "\nz", std::string(127, 'y')}));

TEST_F(FileTests, SysfsReadOfAnEmptyFileFailsAndReportsIt) {
    WriteFile(path("empty"), "");
    std::string value = "unchanged";
    EXPECT_FALSE(utils::ReadStringFromSysFSHandle(path("empty"), value));
    EXPECT_EQ(value, "unchanged");
    EXPECT_EQ(vorn::test::UpgradeLogMessages(),
              std::vector<std::string>{"Unsuccessful read from " + path("empty")});
    EXPECT_EQ(Syslog(), (SyslogLines{{LOG_ERR, "Unsuccessful read from " + path("empty") + "\n"}}));
}

TEST_F(FileTests, SysfsReadOfAMissingFileFailsAndReportsIt) {
    std::string value = "unchanged";
    EXPECT_FALSE(utils::ReadStringFromSysFSHandle(path("missing"), value));
    EXPECT_EQ(value, "unchanged");
    EXPECT_EQ(vorn::test::UpgradeLogMessages(),
              std::vector<std::string>{"Unable to open device path: " + path("missing")});
    EXPECT_EQ(Syslog(),
              (SyslogLines{{LOG_ERR, "Unable to open device path: " + path("missing") + "\n"}}));
}

}  // namespace

namespace {

// What stands at the name before: each is removed, never written through.
class CreateFreshFileTests : public FileTests, public ::testing::WithParamInterface<const char*> {};

TEST_P(CreateFreshFileTests, ReplacesWhatStandsAtTheNameWithANewFileAndFollowsNoLink) {
    const std::string target = path(GetParam());
    if (std::string(GetParam()) == "hardlink") {
        ASSERT_EQ(::link(path("file").c_str(), target.c_str()), 0);
    }
    const std::string before = ReadFile(path("file"));
    const mode_t old = ::umask(022);
    vorn::upgrader::utils::UniqueFd fd;
    const bool created = utils::CreateFreshFile(target, 0755, fd);
    ::umask(old);
    ASSERT_TRUE(created) << std::strerror(errno);
    ASSERT_EQ(::write(fd.get(), "new", 3), 3);
    ASSERT_TRUE(fd.close());
    struct stat st{};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(ReadFile(target), "new");
    // The file a link pointed at keeps its content.
    EXPECT_EQ(ReadFile(path("file")), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CreateFreshFileTests,
                         ::testing::Values("absent", "link-to-file", "dangling", "fifo", "hardlink"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name) if (c == '-') c = '_';
                             return name;
                         });

TEST_F(FileTests, CreateFreshFileFailsOnADirectoryAndLeavesTheFdAlone) {
    vorn::upgrader::utils::UniqueFd fd;
    EXPECT_FALSE(utils::CreateFreshFile(path("dir"), 0755, fd));
    EXPECT_FALSE(fd.valid());
    struct stat st{};
    ASSERT_EQ(::lstat(path("dir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
