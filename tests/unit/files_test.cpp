/*
 * Runs the file helpers of vorn::upgrader::utils against real files, links, a fifo and directories
 * in a temporary folder, and checks results, modes, errno and log lines. The fixtures all build on
 * one that lays out the same small set of names before each test, so the parameter tables can
 * refer to those names as plain strings. System calls that cannot be provoked or seen from
 * outside, such as a full disk or a flush, are capped, failed or recorded by a spy session that
 * covers just the call under test. The captured system log and the umask belong to the whole
 * process: the first is emptied before each test, the second put back straight after the call that
 * needed it.
 */
#include "common/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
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

// Reduces the captured entries to pairs of priority and text, so that one comparison checks
// content, order and number of the lines together, and an unexpected extra line fails as well.
SyslogLines Syslog() {
    SyslogLines lines;
    for (const auto& line : vorn::test::CapturedSyslog())
        lines.emplace_back(line.priority, line.text);
    return lines;
}

// The names made here are the vocabulary of the parameter tables further down. Renaming one, or
// changing what it is, changes the meaning of every table row that uses it.
class FileTests : public CommonTest {
protected:
    void SetUp() override {
        // The override replaces the base's SetUp, so that one has to be called by hand, before the
        // first use of path().
        CommonTest::SetUp();
        // The capture outlives a single test. Without this, lines logged by an earlier test would
        // turn up in comparisons of the whole log.
        vorn::test::CapturedSyslog().clear();
        // The length matters as well as the text: FileSize is expected to report exactly these 5
        // bytes.
        WriteFile(path("file"), "12345");
        ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
        // Relative targets are resolved from the directory the link is in, so these links lead to
        // the entries of this test folder wherever it lies.
        ASSERT_EQ(::symlink("file", path("link-to-file").c_str()), 0);
        ASSERT_EQ(::symlink("dir", path("link-to-dir").c_str()), 0);
        ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
        ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    }
};

// The name serves twice: as the entry below the test folder and, with its dashes replaced, as the
// name of the test.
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
    // A value no case can produce. If the size cannot be had the variable must still hold 77, so a
    // helper that zeroes its output first would fail here.
    unsigned int size = 77;
    EXPECT_EQ(utils::FileSize(path(c.name), size), c.isFile);
    // Through "link-to-file" the size must be the target's 5 bytes. A helper that looked at the
    // link itself would give 4, the length of the text "file".
    EXPECT_EQ(size, c.isFile ? 5u : 77u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ExistenceTests,
    ::testing::Values(KindCase{"file", true, false}, KindCase{"dir", false, true},
                      KindCase{"link-to-file", true, false}, KindCase{"link-to-dir", false, true},
                      KindCase{"dangling", false, false}, KindCase{"fifo", false, false},
                      KindCase{"missing", false, false}),
    [](const auto& test) {
        // GoogleTest accepts only letters, digits and underscores in these names, so
        // "link-to-file" becomes "link_to_file".
        std::string n = test.param.name;
        for (char& ch : n)
            if (ch == '-') ch = '_';
        return n;
    });

TEST_F(FileTests, DeviceNodeIsNeitherFileNorDirectory) {
    // Creating a device node takes a privilege that an ordinary user or a container may lack, so a
    // refusal skips the test and does not fail it.
    if (::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot create a device node here (errno " << errno << ")";
    }
    EXPECT_FALSE(utils::FileExists(path("null")));
    EXPECT_FALSE(utils::DirectoryExists(path("null")));
}

TEST_F(FileTests, ModificationTimeFollowsLinksAndIsZeroWhenMissing) {
    // The first entry is the access time, the second the modification time. They differ so that a
    // mix-up shows, and the half second must be dropped, not rounded up to 1712345679.
    const struct timespec times[2] = {{1700000000, 0}, {1712345678, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("file").c_str(), times, 0), 0);
    EXPECT_EQ(utils::FileModificationTime(path("file")), 1712345678L);
    EXPECT_EQ(utils::FileModificationTime(path("link-to-file")), 1712345678L);
    // Zero stands for "no time to be had". A caller cannot tell it from a file whose time really
    // is the epoch.
    EXPECT_EQ(utils::FileModificationTime(path("missing")), 0L);
    EXPECT_EQ(utils::FileModificationTime(path("dangling")), 0L);
}

class SetPermissionsTests : public FileTests, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(SetPermissionsTests, AppliesTheModeExactlyIncludingSetIdAndSticky) {
    ASSERT_TRUE(utils::SetPermissions(path("file"), GetParam()));
    // The mode read back also holds the file type, which the mask takes off. The comparison is
    // exact, so a mode filtered through the umask would fail: under 022, 01777 would come out as
    // 01755.
    EXPECT_EQ(ModeOf(path("file")) & 07777, GetParam());
}

// Zero is a real mode here, not a request to leave the file as it is. The values above 0777 cover
// set-user-id, set-group-id and the sticky bit, alone and together.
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
    // The cast comes before the multiplication, so the product is computed in 64 bits even where
    // the fields are narrower.
    const std::uint64_t now = static_cast<std::uint64_t>(vfs.f_bsize) * vfs.f_bavail;
    // Other processes may use or free space between the two measurements, so 256 MiB of drift is
    // allowed. Within that distance of 4 GiB on either side, a capped and an exact result are both
    // possible and neither branch checks the value.
    if (now >= (std::uint64_t{1} << 32) + (std::uint64_t{256} << 20)) {
        // Far above 4 GiB: must saturate, never wrap.
        EXPECT_EQ(bytes, UINT_MAX);
    } else if (now < UINT_MAX - (std::uint64_t{256} << 20)) {
        // The difference is signed because the reported figure may be the larger one, if space was
        // taken between the two calls.
        const std::int64_t diff = static_cast<std::int64_t>(now) - bytes;
        EXPECT_LT(diff < 0 ? -diff : diff, std::int64_t{256} << 20);
    }
}

// The 64-bit count is the free space itself, 4 GiB or more included.
TEST_F(FileTests, MountFreeSpaceIn64BitsIsNeverCapped) {
    // The type of this variable selects the overload. With an unsigned int the same call would be
    // the one that saturates at UINT_MAX.
    std::uint64_t bytes = 0;
    ASSERT_TRUE(utils::MountFreeSpace(path("file"), bytes));
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(tmp_.dir().c_str(), &vfs), 0);
    const std::uint64_t now = static_cast<std::uint64_t>(vfs.f_bsize) * vfs.f_bavail;
    // Both values are unsigned, so the smaller is taken from the larger. A plain subtraction could
    // wrap round to a huge distance.
    const std::uint64_t apart = now > bytes ? now - bytes : bytes - now;
    EXPECT_LT(apart, std::uint64_t{256} << 20) << now << " free, " << bytes << " reported";
}

TEST_F(FileTests, MountFreeSpaceLeavesTheValueOnFailure) {
    // Arbitrary values that must survive the failed calls. Both overloads are tried, since each
    // has an output of its own to leave alone.
    unsigned int bytes = 1234;
    EXPECT_FALSE(utils::MountFreeSpace(path("missing/deeper"), bytes));
    EXPECT_EQ(bytes, 1234u);
    std::uint64_t wide = 5678;
    EXPECT_FALSE(utils::MountFreeSpace(path("missing/deeper"), wide));
    EXPECT_EQ(wide, 5678u);
}

// The flush of the mounted file systems, on mount tables written here: each
// file system the table lists is flushed once through syncfs, and whatever
// keeps one of them from being reached makes it a sync() instead.
// What a flush comes to: syncfs of the file systems of "/" and the test
// folder, of the test folder's alone, or one sync().
enum class Flushed { kRootAndDir, kDir, kBySync };

// One mount table and what flushing it must come to. The table is a template, because device
// numbers and paths are known only when the test runs.
struct FlushCase {
    const char* name;
    // Lines of the table; in each, ROOT, DIR, SPACED and FILE stand for the
    // numbers of the file system holding "/", the test folder's "dir",
    // "spaced dir" and "file"; DIRPATH, SPACEDPATH and FILEPATH for their
    // paths (the space escaped as mountinfo writes it).
    const char* table;
    // False leaves the file out altogether, which is a different case from a table that exists and
    // is empty.
    bool tableExists;
    Flushed flushed;
};

class FlushTests : public FileTests, public ::testing::WithParamInterface<FlushCase> {
protected:
    // Gives the "major:minor" form in which mountinfo names a file system, for example "8:1".
    static std::string Numbers(dev_t device) {
        return std::to_string(major(device)) + ":" + std::to_string(minor(device));
    }
    // ASSERT macros need a function returning void, so this one uses EXPECT: a failed stat marks
    // the test as failed, and the zeroed st_dev is returned.
    static dev_t DeviceOf(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_dev;
    }
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // word is not expanded again and the loop ends.
    static void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    // The order of the replacements matters. "DIRPATH" contains "DIR", "SPACEDPATH" contains
    // "SPACED" and "FILEPATH" contains "FILE", so the path words have to go first; otherwise a
    // device number would be put in, followed by a stray "PATH".
    std::string Table(const char* lines) const {
        std::string text = lines;
        std::string spaced = path("spaced dir");
        // Fields in the table are separated by spaces, so a space inside a path is written as a
        // backslash and the octal code 040. The flush has to undo this to find the directory.
        ReplaceAll(spaced, " ", "\\040");
        ReplaceAll(text, "SPACEDPATH", spaced);
        ReplaceAll(text, "DIRPATH", path("dir"));
        ReplaceAll(text, "FILEPATH", path("file"));
        ReplaceAll(text, "ROOT", Numbers(DeviceOf("/")));
        ReplaceAll(text, "SPACED", Numbers(DeviceOf(path("spaced dir"))));
        ReplaceAll(text, "DIR", Numbers(DeviceOf(path("dir"))));
        ReplaceAll(text, "FILE", Numbers(DeviceOf(path("file"))));
        return text;
    }
};

TEST_P(FlushTests, FlushesEachListedFileSystemOnceOrFallsBackToSync) {
    const FlushCase& c = GetParam();
    // Made before the table is filled in, because Table asks for this directory's device number
    // even when the case never mentions it.
    ASSERT_EQ(::mkdir(path("spaced dir").c_str(), 0755), 0);
    if (c.tableExists) WriteFile(path("mountinfo"), Table(c.table));
    std::vector<dev_t> flushed;
    std::size_t syncs = 0;
    {
        // The session encloses only the flush, and its records are copied out before it ends. The
        // stat calls and comparisons below stay outside.
        spy::Session session;
        utils::FlushFileSystemsListedIn(path("mountinfo"));
        flushed = spy::SyncfsDevices();
        syncs = spy::SyncCount();
    }
    std::vector<dev_t> expected;
    if (c.flushed == Flushed::kRootAndDir) expected.push_back(DeviceOf("/"));
    // The test folder may lie on the same file system as "/". Then the device is expected once,
    // not twice, which is the very rule under test.
    if (c.flushed != Flushed::kBySync &&
        std::find(expected.begin(), expected.end(), DeviceOf(path("dir"))) == expected.end()) {
        expected.push_back(DeviceOf(path("dir")));
    }
    // On a fallback some file systems may already have been flushed when the bad line was met, as
    // the good line for "/" comes first in the hidden case. The devices are therefore not
    // compared, only the single sync() below.
    if (c.flushed != Flushed::kBySync) {
        EXPECT_EQ(flushed, expected);
    }
    EXPECT_EQ(syncs, c.flushed == Flushed::kBySync ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlushTests,
    ::testing::Values(
        // "/" and the test folder, a bind mount of the same file system, an
        // automount point that is never opened (its path does not exist).
        FlushCase{"EachFileSystemOnce",
                  "22 1 ROOT / / rw,relatime shared:1 - ext4 /dev/root rw\n"
                  "23 22 DIR / DIRPATH rw master:2 - ext4 /dev/sdz rw\n"
                  "24 22 SPACED /spaced SPACEDPATH rw - ext4 /dev/sdz rw\n"
                  "25 22 0:99 / /nonexistent/automount rw - autofs systemd-1 rw\n",
                  true, Flushed::kRootAndDir},
        FlushCase{"EscapedMountPointIsFound", "24 22 SPACED / SPACEDPATH rw - ext4 /dev/sdz rw\n",
                  true, Flushed::kDir},
        // Another mount on top hides the listed one: the numbers differ.
        FlushCase{"HiddenFileSystemFallsBack",
                  "22 1 ROOT / / rw - ext4 /dev/root rw\n"
                  "23 22 4095:4095 / DIRPATH rw - ext4 /dev/sdz rw\n",
                  true, Flushed::kBySync},
        FlushCase{"MountPointThatIsNoDirectoryFallsBack",
                  "23 22 FILE / FILEPATH rw - ext4 /dev/sdz rw\n", true, Flushed::kBySync},
        FlushCase{"UnreachableMountPointFallsBack",
                  "23 22 DIR / /nonexistent/mount rw - ext4 /dev/sdz rw\n", true, Flushed::kBySync},
        FlushCase{"LineOfAnotherFormFallsBack", "22 1 ROOT /\n", true, Flushed::kBySync},
        FlushCase{"EmptyTableFallsBack", "", true, Flushed::kBySync},
        FlushCase{"MissingTableFallsBack", "", false, Flushed::kBySync}),
    [](const auto& test) { return std::string(test.param.name); });

// Gives 3, 10, 17 and so on, modulo 256. Neighbouring bytes differ, so a byte lost or doubled on
// the way shifts the rest and shows up in the comparison.
std::vector<unsigned char> Pattern(size_t n) {
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    return data;
}

// What WriteBufferToFile writes, and how it fails: the buffer goes out in
// pieces of 1024 bytes, a short write is followed by the rest, a failed
// write ends the file.
struct WriteBufferCase {
    const char* name;
    const char* target;      // below the test folder
    size_t size;             // bytes of Pattern(size); none: a null buffer
    const char* oldContent;  // what the target held before, if anything
    size_t writeCap;         // writes transfer at most this many bytes (0: no cap)
    int failedWrite;         // this write (1-based) fails with ENOSPC (0: none)
    bool written;
    // The sizes asked for, not those transferred: under a cap of 1000 bytes a request for 1024 is
    // still listed as 1024.
    std::vector<size_t> writeSizes;
    bool holdsTheBuffer;  // the target holds exactly the buffer, with mode 0700
    long fileBytes;       // the target's size afterwards (-1: not looked at)
    const char* logged;   // the system log's error line; TARGET stands for the
                          // target's path (nullptr: nothing logged)
};

class WriteBufferTests : public FileTests, public ::testing::WithParamInterface<WriteBufferCase> {};

TEST_P(WriteBufferTests, WriteBufferToFile) {
    const WriteBufferCase& c = GetParam();
    const std::string target = path(c.target);
    // Written before the spy session starts, so that this write is neither counted, capped nor
    // failed.
    if (c.oldContent != nullptr) WriteFile(target, c.oldContent);
    const auto data = Pattern(c.size);
    std::vector<size_t> writes;
    {
        spy::Session session;
        if (c.writeCap != 0) spy::CapWriteSize(c.writeCap);
        if (c.failedWrite != 0) spy::FailWriteNumber(c.failedWrite, ENOSPC);
        // For size 0 the null pointer is passed explicitly, because data() of an empty vector need
        // not be null.
        EXPECT_EQ(utils::WriteBufferToFile(target, c.size == 0 ? nullptr : data.data(), c.size),
                  c.written);
        writes = spy::WriteSizes();
    }
    EXPECT_EQ(writes, c.writeSizes);
    if (c.holdsTheBuffer) {
        EXPECT_EQ(ReadFile(target), std::string(data.begin(), data.end()));
        // The 0700 asked for passes through the umask on creation, so the expectation is reduced
        // by the current one.
        EXPECT_EQ(ModeOf(target) & 07777, 0700u & ~vorn::test::CurrentUmask());
    }
    if (c.fileBytes >= 0) {
        EXPECT_EQ(ReadFile(target).size(), static_cast<size_t>(c.fileBytes));
    }
    // Stays empty when the case names no line, so a successful write must leave the system log
    // silent.
    SyslogLines expected;
    if (c.logged != nullptr) {
        std::string line = c.logged;
        // Some messages carry no path. They have no "TARGET" in them and are compared as they
        // stand; otherwise its 6 letters give way to the real path.
        const size_t at = line.find("TARGET");
        if (at != std::string::npos) line.replace(at, 6, target);
        expected.emplace_back(LOG_ERR, line);
    }
    EXPECT_EQ(Syslog(), expected);
}

// With the cap, 2500 bytes are asked for as 1024, 1024 and 452, and 1000 + 1000 + 452 = 2452
// arrive. The last request is 2500 - 2048, so the pieces follow the buffer and the 48 missing
// bytes show only in the final count. In the failing case the second of four pieces gets ENOSPC,
// which is 28, and the other two are not tried.
INSTANTIATE_TEST_SUITE_P(Cases, WriteBufferTests,
                         ::testing::Values(WriteBufferCase{"WritesPiecesOf1024",
                                                           "out",
                                                           2500,
                                                           nullptr,
                                                           0,
                                                           0,
                                                           true,
                                                           {1024, 1024, 452},
                                                           true,
                                                           2500,
                                                           nullptr},
                                           WriteBufferCase{"OfNothingLeavesAnEmptyFile",
                                                           "out",
                                                           0,
                                                           "old content",
                                                           0,
                                                           0,
                                                           true,
                                                           {},
                                                           true,
                                                           0,
                                                           nullptr},
                                           WriteBufferCase{"GoesOnAfterAShortWriteAndThenFails",
                                                           "out",
                                                           2500,
                                                           nullptr,
                                                           1000,
                                                           0,
                                                           false,
                                                           {1024, 1024, 452},
                                                           false,
                                                           2452,
                                                           "Did not write enough data to the temp "
                                                           "file - 2452/2500 bytes"},
                                           WriteBufferCase{"StopsAtAFailedWrite",
                                                           "out",
                                                           4096,
                                                           nullptr,
                                                           0,
                                                           2,
                                                           false,
                                                           {1024, 1024},
                                                           false,
                                                           -1,
                                                           "Error writing to file \"TARGET\": "
                                                           "Error 28"},
                                           WriteBufferCase{"FailsWhenThePathCannotBeCreated",
                                                           "missing/out",
                                                           1,
                                                           nullptr,
                                                           0,
                                                           0,
                                                           false,
                                                           {},
                                                           false,
                                                           -1,
                                                           "Unable to open temp file : TARGET"}),
                         [](const auto& test) { return std::string(test.param.name); });

// The buffer files have fixed names in a shared directory: whatever stands
// there is replaced by a new file, and a link is never written through.
class ReplacedNameTests : public FileTests, public ::testing::WithParamInterface<const char*> {};

// Covers each kind of entry that could stand at a fixed name. The fifo matters too: opening one
// for writing without a reader would block, so it has to be removed before anything is opened.
TEST_P(ReplacedNameTests, WriteBufferToFileCreatesTheFileAnew) {
    // Makes "dir" non-empty, so that removing the directory alone would fail and its content has
    // to go first.
    WriteFile(path("dir/inside"), "kept?");
    const unsigned char data[] = {'n', 'e', 'w'};
    ASSERT_TRUE(utils::WriteBufferToFile(path(GetParam()), data, 3));
    struct stat st {};
    // lstat looks at the name itself. With stat, a link left in place and written through would
    // pass for a regular file.
    ASSERT_EQ(::lstat(path(GetParam()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(ReadFile(path(GetParam())), "new");
    // For "file" the name itself is the one replaced, so its old content is rightly gone. In the
    // other cases it must be untouched.
    if (std::string(GetParam()) != "file") {
        EXPECT_EQ(ReadFile(path("file")), "12345");  // the target of link-to-file
    }
}

INSTANTIATE_TEST_SUITE_P(Names, ReplacedNameTests,
                         ::testing::Values("file", "dir", "link-to-file", "link-to-dir", "dangling",
                                           "fifo"));

TEST_F(FileTests, RemoveWhateverIsAtLeavesTheTargetsOfLinksAlone) {
    ASSERT_EQ(::mkdir(path("dir/sub").c_str(), 0700), 0);
    // A link inside the tree that leads out of it: the removal has to delete the link without
    // following it to "file".
    ASSERT_EQ(::symlink(path("file").c_str(), path("dir/sub/out").c_str()), 0);
    EXPECT_TRUE(utils::RemoveWhateverIsAt(path("dir")));
    // Its target went with the call before, so the link dangles by now and must be removed all the
    // same.
    EXPECT_TRUE(utils::RemoveWhateverIsAt(path("link-to-dir")));
    // Nothing there counts as success, so callers need not check for existence first.
    EXPECT_TRUE(utils::RemoveWhateverIsAt(path("absent")));
    struct stat st {};
    EXPECT_NE(::lstat(path("dir").c_str(), &st), 0);
    // A stat would fail here even if the link were still present, because its target is gone. Only
    // lstat proves that the link itself was removed.
    EXPECT_NE(::lstat(path("link-to-dir").c_str(), &st), 0);
    EXPECT_EQ(ReadFile(path("file")), "12345");
}

// The content is a std::string and not a C string because one case holds a zero byte in the
// middle.
struct SysfsCase {
    std::string content;
    std::string value;
};

class SysfsValueTests : public FileTests, public ::testing::WithParamInterface<SysfsCase> {};

TEST_P(SysfsValueTests, KeepsTheFirstLineOfTheFirst128Bytes) {
    WriteFile(path("attr"), GetParam().content);
    // Must be replaced as a whole, even by nothing: the content that begins with a newline gives
    // an empty value and still succeeds.
    std::string value = "previous";
    ASSERT_TRUE(utils::ReadStringFromSysFSHandle(path("attr"), value));
    EXPECT_EQ(value, GetParam().value);
    EXPECT_EQ(vorn::test::ReadUpgradeLog(), "");
    EXPECT_EQ(Syslog(), SyslogLines{});
}

// Only the newline and what follows are cut: a carriage return or trailing spaces stay, and a zero
// byte ends the value too. 200 bytes without a newline are cut at 128. With 127 bytes and then a
// newline, the newline is the 128th byte and still ends the value.
INSTANTIATE_TEST_SUITE_P(
    Values, SysfsValueTests,
    ::testing::Values(SysfsCase{"1\n", "1"}, SysfsCase{"x\r\n", "x\r"}, SysfsCase{"a\nb", "a"},
                      SysfsCase{"nand", "nand"}, SysfsCase{"v  \n", "v  "},
                      SysfsCase{std::string("ab\0cd\n", 6), "ab"}, SysfsCase{"\nrest", ""},
                      SysfsCase{std::string(200, 'z'), std::string(128, 'z')},
                      SysfsCase{std::string(127, 'y') + "\nz", std::string(127, 'y')}));

// Unlike an empty first line, a file with no bytes at all is a failed read: the old value stays
// and both logs get the message. The system log's copy ends in a newline, the upgrade log's is
// compared without one.
TEST_F(FileTests, SysfsReadOfAnEmptyFileFailsAndReportsIt) {
    WriteFile(path("empty"), "");
    std::string value = "unchanged";
    EXPECT_FALSE(utils::ReadStringFromSysFSHandle(path("empty"), value));
    EXPECT_EQ(value, "unchanged");
    EXPECT_EQ(vorn::test::UpgradeLogMessages(),
              std::vector<std::string>{"Unsuccessful read from " + path("empty")});
    EXPECT_EQ(Syslog(), (SyslogLines{{LOG_ERR, "Unsuccessful read from " + path("empty") + "\n"}}));
}

// The failure to open has its own message, so the logs tell a missing attribute from one that gave
// no data.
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

// Creating anew at a name, for each set of options and each thing that may
// stand at the name: what the options let go is removed, never written
// through, and anything else makes the creation fail and stays as it was.
namespace anew = utils::anew;

constexpr const anew::Options* kFixed = &anew::kFixedName;
constexpr const anew::Options* kFresh = &anew::kFreshFile;
constexpr const anew::Options* kStaging = &anew::kStagingFile;

// What stands at the name, and the errno each set of options fails with (0:
// the file is created).
struct Planted {
    const char* name;
    const char* at;  // a name of FileTests, or "absent", "hardlink", "tree"
    // The three numbers are read through OptionSet's pointer to member, which picks the one that
    // belongs to the options being tested.
    int fixedName;
    int freshFile;
    int stagingFile;
};

// Only the fresh-file options refuse a directory, with EEXIST; the other two remove it with all it
// holds. A missing parent directory fails with ENOENT under each set, as no option creates
// parents.
const Planted kPlanted[] = {
    {"Absent", "absent", 0, 0, 0},
    {"File", "file", 0, 0, 0},
    {"HardLink", "hardlink", 0, 0, 0},
    {"LinkToAFile", "link-to-file", 0, 0, 0},
    {"LinkToADirectory", "link-to-dir", 0, 0, 0},
    {"DanglingLink", "dangling", 0, 0, 0},
    {"Fifo", "fifo", 0, 0, 0},
    {"Directory", "dir", 0, EEXIST, 0},
    {"DirectoryTree", "tree", 0, EEXIST, 0},
    {"InAMissingDirectory", "missing/out", ENOENT, ENOENT, ENOENT},
};

// Each set of options, where its errors stand in Planted, and the mode a
// file asked for as 04766 gets under the umask 027.
struct OptionSet {
    const char* name;
    const anew::Options* how;
    // Selects a column of Planted. For the fresh-file options and the row "Directory" it leads to
    // freshFile, hence EEXIST.
    int Planted::*error;
    // 04766 under the umask 027 loses the group's write bit and all bits of others, which gives
    // 04740. The fixed-name options must give the full 04766 whatever the umask.
    unsigned int mode;
};

const OptionSet kOptionSets[] = {
    {"FixedName", kFixed, &Planted::fixedName, 04766},
    {"FreshFile", kFresh, &Planted::freshFile, 04740},
    {"Staging", kStaging, &Planted::stagingFile, 04740},
};

// Runs the full product of 3 option sets and 10 planted entries, 30 tests, so a new row in either
// table is tried against the whole other table.
class CreateAnewTests : public FileTests,
                        public ::testing::WithParamInterface<std::tuple<OptionSet, Planted>> {
protected:
    // A directory with a subdirectory, a file and a link out to "file".
    void PlantTree(const std::string& at) {
        ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((at + "/sub").c_str(), 0755), 0);
        WriteFile(at + "/inside", "inside");
        ASSERT_EQ(::symlink(path("file").c_str(), (at + "/sub/out").c_str()), 0);
    }
};

TEST_P(CreateAnewTests, RemovesWhatTheOptionsLetGoAndFollowsNoLink) {
    const OptionSet& options = std::get<0>(GetParam());
    const std::string planted = std::get<1>(GetParam()).at;
    const int expectedError = std::get<1>(GetParam()).*options.error;
    const std::string target = path(planted);
    // A witness in the target of "link-to-dir": if a removal followed the link, this file would
    // vanish.
    WriteFile(path("dir/inside"), "kept");
    if (planted == "hardlink") {
        // Both names share one inode. Truncating and writing in place would change "file" too,
        // whereas removing the name leaves its content alone.
        ASSERT_EQ(::link(path("file").c_str(), target.c_str()), 0);
    }
    if (planted == "tree") PlantTree(target);
    const mode_t plantedType = ModeOf(target) & S_IFMT;
    // The umask applies to the whole process, so it is restored before the first assertion that
    // could leave the test early.
    const mode_t old = ::umask(027);
    utils::UniqueFd fd;
    errno = 0;
    const bool created = utils::CreateAnew(target, 04766, *options.how, fd);
    // Saved at once, because the calls that follow may overwrite errno.
    const int error = errno;
    ::umask(old);
    if (planted != "file") {
        EXPECT_EQ(ReadFile(path("file")), "12345");  // a link's or hard link's target
    }
    // A refused creation must hand out no descriptor and leave the planted entry with its type and
    // content.
    if (expectedError != 0) {
        EXPECT_FALSE(created);
        EXPECT_EQ(error, expectedError) << std::strerror(error);
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(ModeOf(target) & S_IFMT, plantedType);
        EXPECT_EQ(ReadFile(path("dir/inside")), "kept");
        if (planted == "tree") {
            EXPECT_EQ(ReadFile(target + "/inside"), "inside");
        }
        return;
    }
    ASSERT_TRUE(created) << std::strerror(error);
    // Writing through the returned descriptor and reading back by name shows that both are the
    // same file.
    ASSERT_EQ(::write(fd.get(), "new", 3), 3);
    ASSERT_TRUE(fd.close());
    EXPECT_TRUE(S_ISREG(ModeOf(target)));
    EXPECT_EQ(ModeOf(target) & 07777, options.mode);
    EXPECT_EQ(ReadFile(target), "new");
    // The planted "dir" has itself been replaced, and its content with it. For the other entries
    // the witness must still be there.
    if (planted != "dir") {  // a link's target
        EXPECT_EQ(ReadFile(path("dir/inside")), "kept");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CreateAnewTests,
                         ::testing::Combine(::testing::ValuesIn(kOptionSets),
                                            ::testing::ValuesIn(kPlanted)),
                         [](const auto& test) {
                             // Joins both parts, for example "FreshFileDirectoryTree", which keeps
                             // the names unique across the product.
                             return std::string(std::get<0>(test.param).name) +
                                    std::get<1>(test.param).name;
                         });

// A trailing slash can only name a directory, so no file can be made there. The directory stays
// even under the options that would remove it if the path were given without the slash.
TEST_F(FileTests, CreateAnewOfAPathEndingInASlashFailsAndLeavesTheFdAlone) {
    for (const anew::Options* how : {kFixed, kFresh, kStaging}) {
        utils::UniqueFd fd;
        EXPECT_FALSE(utils::CreateAnew(path("dir/"), 0755, *how, fd));
        EXPECT_EQ(errno, EISDIR);
        EXPECT_FALSE(fd.valid());
        EXPECT_TRUE(S_ISDIR(ModeOf(path("dir"))));
    }
}

// A default ACL of the directory (one naming another user) reaches the new
// file unless the options clear it; then the mode is the one asked for less
// the umask, as without the ACL.
TEST_F(FileTests, CreateAnewClearsInheritedAclsOnlyWhereTheOptionsSaySo) {
    // system.posix_acl_default: version 2, then (tag, permissions, id) entries
    // in tag order: the owner, user 4242, the group, the mask, others.
    struct Entry {
        // Two 16-bit fields and a 32-bit one take 8 bytes without padding, so the array can be
        // copied into the attribute as it is. With the version in front it comes to 4 + 5 * 8 = 44
        // bytes.
        std::uint16_t tag, permissions;
        std::uint32_t id;
    };
    // The id for entries that name no particular user or group; only the entry for user 4242 has a
    // real one.
    constexpr std::uint32_t kNone = 0xffffffff;
    const Entry entries[] = {
        {0x01, 7, kNone}, {0x02, 7, 4242}, {0x04, 5, kNone}, {0x10, 7, kNone}, {0x20, 0, kNone}};
    std::vector<unsigned char> acl(4 + sizeof entries);
    const std::uint32_t version = 2;
    std::memcpy(acl.data(), &version, 4);
    std::memcpy(acl.data() + 4, entries, sizeof entries);
    if (::setxattr(path("dir").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) !=
        0) {
        GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);
    }
    const struct {
        const anew::Options* how;
        bool inherited;
        // With a default ACL the kernel leaves the umask out, so 0750 stays 0750 even under 077.
        // Once the staging options have cleared the ACL the umask counts again, and 0750 becomes
        // 0700.
        unsigned int mode;
    } cases[] = {{kFixed, true, 0750}, {kFresh, true, 0750}, {kStaging, false, 0700}};
    for (const auto& c : cases) {
        // The same name in each round. From the second round on a file stands there already, which
        // each set of options replaces.
        const std::string target = path("dir/new");
        const mode_t old = ::umask(077);
        utils::UniqueFd fd;
        const bool created = utils::CreateAnew(target, 0750, *c.how, fd);
        ::umask(old);
        ASSERT_TRUE(created) << std::strerror(errno);
        // A size query with no buffer: it returns the length of the attribute, or -1 if the file
        // has no ACL beyond its mode bits.
        const bool inherited = ::getxattr(target.c_str(), "system.posix_acl_access", nullptr, 0) >
                               0;
        EXPECT_EQ(inherited, c.inherited) << c.mode;
        EXPECT_EQ(ModeOf(target) & 07777, c.mode);
    }
}

// A file system mounted at the name: no set of options reaches into it,
// and the creation fails. Needs a mount namespace of its own (root).
TEST_F(FileTests, CreateAnewLeavesAnotherFileSystemAtTheNameAlone) {
    if (vorn::test::UnderUserModeEmulation()) GTEST_SKIP() << "mounts under an emulator";
    const std::string mountPoint = path("dir");
    // The mount is made in a child, since unsharing the mount namespace would otherwise stay in
    // effect for the remaining tests. The namespace and its tmpfs go away with the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The new namespace starts with the propagation settings of the old one. Making the tree
        // private first keeps the tmpfs from appearing in the parent's namespace as well. If any
        // step is refused, exit code 100 reports that the test cannot run here.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
            ::_exit(100);
        }
        WriteFile(mountPoint + "/mounted", "mounted");
        int wrong = 0;
        for (const anew::Options* how : {kFixed, kFresh, kStaging}) {
            utils::UniqueFd fd;
            // Each round shifts one bit in: fixed name 4, fresh file 2, staging 1. A status of 5
            // means that the first and the last reached into the mount. The largest value is 7, so
            // it cannot be mistaken for the 100 above.
            wrong = wrong * 2 + (utils::CreateAnew(mountPoint, 0644, *how, fd) ||
                                 ReadFile(mountPoint + "/mounted") != "mounted");
        }
        ::_exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so a crash fails the test here and is
    // not taken for a skip.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no mount namespace for this test";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits, first option highest: the option that reached in";
}

}  // namespace
