#include "common/attributes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/handles.h"
#include "tests/unit/common_fixture.h"
#include "tests/unit/syscall_spy.h"
#include "tests/unit/syslog_capture.h"

namespace utils = vorn::upgrader::utils;
namespace fsys = vorn::upgrader::utils::filesystem;
namespace spy = vorn::test::spy;
using vorn::test::CommonTest;
using vorn::test::ReadUpgradeLog;
using vorn::test::UpgradeLogMessages;
using vorn::test::WriteFile;
using Messages = std::vector<std::string>;

namespace {

class AttributeTest : public CommonTest {
protected:
    // Creates a file and returns its full path. The separate chmod gives exactly the requested
    // mode, since the umask does not apply to it, and it can also set the set-id and sticky bits.
    std::string File(const std::string& name, mode_t mode) {
        WriteFile(path(name), "content");
        EXPECT_EQ(::chmod(path(name).c_str(), mode), 0);
        return path(name);
    }
};

// One row: the mode put on the file, the mode asked for, and the answer VerifyPermissions must
// give.
struct PermissionCase {
    mode_t fileMode;
    unsigned int expected;
    bool matches;
};

class Permissions : public AttributeTest, public ::testing::WithParamInterface<PermissionCase> {};

// Reporting is off here, so the log must stay empty for the mismatching rows too.
TEST_P(Permissions, CompareOnlyTheNineAccessBits) {
    const std::string file = File("f", GetParam().fileMode);
    EXPECT_EQ(utils::VerifyPermissions(file, GetParam().expected, false), GetParam().matches);
    EXPECT_EQ(ReadUpgradeLog(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Permissions,
    ::testing::Values(PermissionCase{04755, 0755, true}, PermissionCase{02755, 0755, true},
                      PermissionCase{01777, 0777, true}, PermissionCase{0644, 0644, true},
                      PermissionCase{04755, 04755, false}, PermissionCase{0755, 04755, false},
                      PermissionCase{0644, 0755, false}, PermissionCase{0, 0, true},
                      PermissionCase{0755, 0100755, false}));

// Linux gives a symbolic link itself the mode 0777, so a match on 0600 can only come from the
// target.
TEST_F(AttributeTest, PermissionsFollowLinks) {
    File("target", 0600);
    ASSERT_EQ(::symlink("target", path("link").c_str()), 0);
    EXPECT_TRUE(utils::VerifyPermissions(path("link"), 0600, true));
}

TEST_F(AttributeTest, PermissionMismatchIsLoggedAsTwoPhysicalLinesInDecimal) {
    const std::string file = File("f", 0644);
    EXPECT_FALSE(utils::VerifyPermissions(file, 0755, true));
    EXPECT_EQ(UpgradeLogMessages(),
              (Messages{"Expected permissions 493", "Actual permissions 420"}));
    // One call: the second physical line carries no stamp of its own.
    EXPECT_EQ(ReadUpgradeLog().substr(ReadUpgradeLog().find('\n') + 1), "Actual permissions 420\n");
}

// The result is false either way; the last argument decides only whether the reason reaches the
// log.
TEST_F(AttributeTest, PermissionsOfAMissingPathAreReportedWhenAsked) {
    EXPECT_FALSE(utils::VerifyPermissions(path("missing"), 0644, false));
    EXPECT_EQ(ReadUpgradeLog(), "");
    EXPECT_FALSE(utils::VerifyPermissions(path("missing"), 0644, true));
    EXPECT_EQ(UpgradeLogMessages(), Messages{"Unable to stat " + path("missing")});
}

// The dangling link passes only if the link itself is examined; following it would fail, because
// its target does not exist.
TEST_F(AttributeTest, LinkExistsForAnyLinkIncludingADanglingOne) {
    File("target", 0644);
    ASSERT_EQ(::symlink("target", path("link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
    EXPECT_TRUE(utils::LinkExists(path("link"), true));
    EXPECT_TRUE(utils::LinkExists(path("dangling"), true));
    EXPECT_EQ(ReadUpgradeLog(), "");
}

TEST_F(AttributeTest, LinkExistsReportsWhatIsThereInstead) {
    const std::string file = File("f", 0644);
    EXPECT_FALSE(utils::LinkExists(file, false));
    EXPECT_EQ(ReadUpgradeLog(), "");
    EXPECT_FALSE(utils::LinkExists(file, true));
    EXPECT_FALSE(utils::LinkExists(path("missing"), true));
    EXPECT_EQ(UpgradeLogMessages(),
              (Messages{"Link " + file + " has mode 33188", "Unable to lstat " + path("missing")}));
}

// VerifyLink compares the target as the link stores it: a relative target is
// not resolved, and a target longer than any fixed buffer is compared whole
// (its first 128 bytes alone never match). What stands at the name instead
// of a link fails the check.
enum class At { kLink, kFile, kNothing };

struct VerifyLinkCase {
    const char* name;
    At at;                   // what stands at the checked name
    std::string linkTarget;  // At::kLink
    std::string expected;    // DIR/ stands for the test folder
    bool logErrors;
    bool matches;
    Messages logged;  // ENTRY stands for the checked name's path
};

class VerifyLinkTests : public AttributeTest,
                        public ::testing::WithParamInterface<VerifyLinkCase> {};

std::string Expanded(std::string text, const std::string& word, const std::string& value) {
    const size_t at = text.find(word);
    if (at != std::string::npos) text.replace(at, word.size(), value);
    return text;
}

TEST_P(VerifyLinkTests, VerifyLink) {
    const VerifyLinkCase& c = GetParam();
    // A file a relative target could be resolved to.
    File("real", 0644);
    const std::string entry = path("entry");
    if (c.at == At::kLink) {
        ASSERT_EQ(::symlink(c.linkTarget.c_str(), entry.c_str()), 0);
    } else if (c.at == At::kFile) {
        File("entry", 0644);
    }
    EXPECT_EQ(utils::VerifyLink(entry, Expanded(c.expected, "DIR/", path("")), c.logErrors),
              c.matches);
    Messages expected;
    for (const auto& message : c.logged) expected.push_back(Expanded(message, "ENTRY", entry));
    if (expected.empty()) {
        EXPECT_EQ(ReadUpgradeLog(), "");
    } else {
        EXPECT_EQ(UpgradeLogMessages(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyLinkTests,
    ::testing::Values(
        VerifyLinkCase{"SameText", At::kLink, "busybox", "busybox", true, true, {}},
        VerifyLinkCase{"OtherTextUnlogged", At::kLink, "busybox", "/bin/busybox", false, false, {}},
        VerifyLinkCase{"OtherTextLogged",
                       At::kLink,
                       "busybox",
                       "/bin/busybox",
                       true,
                       false,
                       {"Current Target is busybox", "Expected Target is /bin/busybox"}},
        VerifyLinkCase{"RelativeTargetAgainstItsResolvedPath",
                       At::kLink,
                       "./real",
                       "DIR/real",
                       false,
                       false,
                       {}},
        VerifyLinkCase{
            "RelativeTargetAgainstItsName", At::kLink, "./real", "real", false, false, {}},
        VerifyLinkCase{"RelativeTargetAsStored", At::kLink, "./real", "./real", false, true, {}},
        VerifyLinkCase{"LongTargetWhole",
                       At::kLink,
                       std::string(200, 't'),
                       std::string(200, 't'),
                       false,
                       true,
                       {}},
        VerifyLinkCase{"LongTargetItsFirst128Bytes",
                       At::kLink,
                       std::string(200, 't'),
                       std::string(128, 't'),
                       false,
                       false,
                       {}},
        VerifyLinkCase{"TargetOfExactly128Bytes",
                       At::kLink,
                       std::string(128, 'e'),
                       std::string(128, 'e'),
                       false,
                       true,
                       {}},
        VerifyLinkCase{"FileUnlogged", At::kFile, "", "anything", false, false, {}},
        VerifyLinkCase{"FileLogged",
                       At::kFile,
                       "",
                       "anything",
                       true,
                       false,
                       {"Unable to read link from ENTRY"}},
        VerifyLinkCase{"NothingLogged",
                       At::kNothing,
                       "",
                       "anything",
                       true,
                       false,
                       {"Unable to read link from ENTRY"}}),
    [](const auto& test) { return std::string(test.param.name); });

// --- Compression flag, logic checked against a simulated flag word --------

std::vector<unsigned long> Requests() {
    std::vector<unsigned long> r;
    for (const auto& call : spy::IoctlCalls()) r.push_back(call.request);
    return r;
}

// The trace of a call that reads the flag word once and writes nothing.
const std::vector<unsigned long> kGet{FS_IOC_GETFLAGS};
const std::vector<unsigned long> kGetSet{FS_IOC_GETFLAGS, FS_IOC_SETFLAGS};

class FlagWords : public AttributeTest, public ::testing::WithParamInterface<int> {};

// The simulated word is reset before the second call so that setting and clearing both start from
// the same value. Each modification is one read followed by one write, even if the bit already has
// the wanted state, so the written words are at indexes 1 and 3. For a start word of 0 these are
// FS_COMPR_FL and then 0.
TEST_P(FlagWords, ModifyChangesOnlyTheCompressionBit) {
    const std::string file = File("f", 0644);
    const int word = GetParam();
    spy::Session session;
    spy::FakeInodeFlags(word);
    ASSERT_TRUE(fsys::ModifyCompressionFlag(file, true));
    spy::FakeInodeFlags(word);
    ASSERT_TRUE(fsys::ModifyCompressionFlag(file, false));
    const auto calls = spy::IoctlCalls();
    ASSERT_EQ(Requests(), (std::vector<unsigned long>{FS_IOC_GETFLAGS, FS_IOC_SETFLAGS,
                                                      FS_IOC_GETFLAGS, FS_IOC_SETFLAGS}));
    EXPECT_EQ(calls[1].word, word | FS_COMPR_FL);
    EXPECT_EQ(calls[3].word, word & ~FS_COMPR_FL);
}

INSTANTIATE_TEST_SUITE_P(Words, FlagWords,
                         ::testing::Values(0, FS_COMPR_FL, FS_NODUMP_FL | FS_NOATIME_FL, 0x12345678,
                                           -1, ~FS_COMPR_FL));

TEST_F(AttributeTest, CheckReportsTheCompressionBit) {
    const std::string file = File("f", 0644);
    spy::Session session;
    for (const int word : {FS_COMPR_FL, FS_COMPR_FL | FS_NODUMP_FL, 0, ~FS_COMPR_FL}) {
        spy::FakeInodeFlags(word);
        // For the first three words both outputs start at the opposite of the right answer, so a
        // check that returned true without storing anything would be caught. Starting at true for
        // word 0 is what makes its expected false meaningful.
        bool utilsFlag = word == 0, fsFlag = word == 0;
        ASSERT_TRUE(utils::CheckForCompressionFlag(file, utilsFlag));
        ASSERT_TRUE(fsys::CheckForCompressionFlag(file, fsFlag));
        EXPECT_EQ(utilsFlag, (word & FS_COMPR_FL) != 0) << word;
        EXPECT_EQ(fsFlag, (word & FS_COMPR_FL) != 0) << word;
    }
}

// The check finds the bit set and ends the work there, so the trace holds a single read.
TEST_F(AttributeTest, EnableWritesNothingWhenTheFlagIsAlreadySet) {
    const std::string file = File("f", 0644);
    spy::Session session;
    spy::FakeInodeFlags(FS_COMPR_FL | FS_NODUMP_FL);
    EXPECT_TRUE(fsys::EnableCompressionFlag(file));
    EXPECT_EQ(Requests(), kGet);
}

TEST_F(AttributeTest, EnableSetsAClearFlag) {
    const std::string dir = path("d");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    spy::Session session;
    spy::FakeInodeFlags(FS_NOATIME_FL);
    EXPECT_TRUE(fsys::EnableCompressionFlag(dir));
    ASSERT_EQ(Requests(),
              (std::vector<unsigned long>{FS_IOC_GETFLAGS, FS_IOC_GETFLAGS, FS_IOC_SETFLAGS}));
    EXPECT_EQ(spy::IoctlCalls()[2].word, FS_NOATIME_FL | FS_COMPR_FL);
}

// Writing after a failed read would replace the file's other flags with made-up ones, so no write
// request may appear at all. The two checks are started with different values, true and false, to
// show that a failure leaves the caller's variable as it was. EnableCompressionFlag stops at its
// own failed check, before any modification, and so adds no message. Error 25 is ENOTTY.
TEST_F(AttributeTest, AnUnreadableFlagWordIsNeverWritten) {
    const std::string file = File("f", 0644);
    spy::Session session;
    spy::FailIoctl(FS_IOC_GETFLAGS, ENOTTY);
    bool flag = true;
    EXPECT_FALSE(utils::CheckForCompressionFlag(file, flag));
    EXPECT_TRUE(flag);
    flag = false;
    EXPECT_FALSE(fsys::CheckForCompressionFlag(file, flag));
    EXPECT_FALSE(flag);
    EXPECT_FALSE(fsys::ModifyCompressionFlag(file, true));
    EXPECT_FALSE(fsys::ModifyCompressionFlag(file, false));
    EXPECT_FALSE(fsys::EnableCompressionFlag(file));
    for (const auto request : Requests()) EXPECT_EQ(request, FS_IOC_GETFLAGS);
    // Only the two modifications say why; reading an unknown flag is silent.
    EXPECT_EQ(UpgradeLogMessages(),
              (Messages{"Unable to read inode flags of " + file + ": Error 25",
                        "Unable to read inode flags of " + file + ": Error 25"}));
}

// The read succeeds with the bit clear, so EnableCompressionFlag goes on to the modification and
// fails at the same write; hence the same message twice. Error 1 is EPERM.
TEST_F(AttributeTest, AFailedFlagWriteFailsTheModification) {
    const std::string file = File("f", 0644);
    spy::Session session;
    spy::FakeInodeFlags(0);
    spy::FailIoctl(FS_IOC_SETFLAGS, EPERM);
    EXPECT_FALSE(fsys::ModifyCompressionFlag(file, true));
    EXPECT_FALSE(fsys::EnableCompressionFlag(file));
    EXPECT_EQ(UpgradeLogMessages(),
              (Messages{"Unable to write inode flags of " + file + ": Error 1",
                        "Unable to write inode flags of " + file + ": Error 1"}));
}

TEST_F(AttributeTest, OpenFailuresAreReportedByEachVariant) {
    const std::string missing = path("missing");
    vorn::test::CapturedSyslog().clear();
    bool flag = true;
    EXPECT_FALSE(utils::CheckForCompressionFlag(missing, flag));
    EXPECT_FALSE(fsys::CheckForCompressionFlag(missing, flag));
    EXPECT_FALSE(fsys::ModifyCompressionFlag(missing, true));
    EXPECT_FALSE(fsys::EnableCompressionFlag(missing));
    EXPECT_TRUE(flag);
    EXPECT_EQ(
        UpgradeLogMessages(),
        (Messages{"Unable to open file path : " + missing, "Unable to open file path: " + missing,
                  "Unable to open file path: " + missing, "Unable to open file path: " + missing}));
    // Only the utils variant also tells the system log.
    ASSERT_EQ(vorn::test::CapturedSyslog().size(), 1u);
    EXPECT_EQ(vorn::test::CapturedSyslog()[0].priority, LOG_ERR);
    EXPECT_EQ(vorn::test::CapturedSyslog()[0].text, "Unable to open file path : " + missing + "\n");
}

// --- Compression flag on this machine's own file system --------------------

int RealFlags(const std::string& p) {
    vorn::upgrader::utils::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    int word = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &word) != 0) return -1;
    return word;
}

// A read-only descriptor is enough for this request, and it lets the helper work on directories,
// which cannot be opened for writing.
bool SetRealFlags(const std::string& p, int word) {
    vorn::upgrader::utils::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::ioctl(fd.get(), FS_IOC_SETFLAGS, &word) == 0;
}

// A flag bit beside the compression flag that the device's UBIFS keeps as
// well as ext4 (UBIFS drops FS_NODUMP_FL, so a probe asking for that one
// would skip these tests on the device's own file system).
constexpr int kOtherFlag = FS_SYNC_FL;

// Whether the file system keeps FS_COMPR_FL and kOtherFlag on a file as
// written (ext4 and UBIFS do; tmpfs and overlay keep no such flags).
bool KeepsFlags(const std::string& probe) {
    const int before = RealFlags(probe);
    if (before == -1) return false;
    const int wanted = before | FS_COMPR_FL | kOtherFlag;
    return SetRealFlags(probe, wanted) && RealFlags(probe) == wanted && SetRealFlags(probe, before);
}

TEST_F(AttributeTest, RealFileSystemKeepsOtherFlagBits) {
    const std::string file = File("f", 0644);
    if (!KeepsFlags(file)) GTEST_SKIP() << "the file system of " << file << " keeps no inode flags";
    const int base = RealFlags(file) & ~FS_COMPR_FL;
    ASSERT_TRUE(SetRealFlags(file, base | kOtherFlag));

    bool compressed = true;
    ASSERT_TRUE(fsys::CheckForCompressionFlag(file, compressed));
    EXPECT_FALSE(compressed);
    ASSERT_TRUE(fsys::EnableCompressionFlag(file));
    EXPECT_EQ(RealFlags(file), base | kOtherFlag | FS_COMPR_FL);
    ASSERT_TRUE(utils::CheckForCompressionFlag(file, compressed));
    EXPECT_TRUE(compressed);
    ASSERT_TRUE(fsys::ModifyCompressionFlag(file, false));
    EXPECT_EQ(RealFlags(file), base | kOtherFlag);
}

// -- whether the file system keeps the flag at all ------------------------------

struct ProbeCase {
    const char* name;
    unsigned long request;  // the request that fails
    int error;
    fsys::CompressionFlagSupport expected;
    int expectedError;  // kNotKept only
};

utils::UniqueFd OpenDirectory(const std::string& dir) {
    return utils::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

class CompressionFlagProbe : public AttributeTest,
                             public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(CompressionFlagProbe, TellsNotSupportedFromOtherFailures) {
    const ProbeCase& c = GetParam();
    const std::string dir = path("d");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    spy::Session spy;
    // The directory reads as lacking the flag, so that the probe goes on to
    // set it: a file system whose new directories inherit the flag (UBIFS)
    // would otherwise answer from the directory alone.
    spy::FakeInodeFlags(0);
    spy::FailIoctl(c.request, c.error);
    int error = -1;
    EXPECT_EQ(fsys::ProbeCompressionFlag(OpenDirectory(dir).get(), error), c.expected);
    EXPECT_EQ(error, c.expected == fsys::CompressionFlagSupport::kNotKept ? c.expectedError : -1);
    EXPECT_EQ(ReadUpgradeLog(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CompressionFlagProbe,
    ::testing::Values(ProbeCase{"SetNotSupported", FS_IOC_SETFLAGS, EOPNOTSUPP,
                                fsys::CompressionFlagSupport::kNotKept, EOPNOTSUPP},
                      ProbeCase{"SetInvalid", FS_IOC_SETFLAGS, EINVAL,
                                fsys::CompressionFlagSupport::kNotKept, EINVAL},
                      ProbeCase{"NoInodeFlags", FS_IOC_GETFLAGS, ENOTTY,
                                fsys::CompressionFlagSupport::kNotKept, ENOTTY},
                      ProbeCase{"SetNotPermitted", FS_IOC_SETFLAGS, EPERM,
                                fsys::CompressionFlagSupport::kUnknown, 0},
                      ProbeCase{"ReadOnly", FS_IOC_SETFLAGS, EROFS,
                                fsys::CompressionFlagSupport::kUnknown, 0}),
    [](const ::testing::TestParamInfo<ProbeCase>& test) { return std::string(test.param.name); });

TEST_F(AttributeTest, ProbeOfAFlaggedDirectorySetsNothing) {
    const std::string dir = path("d");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    spy::Session spy;
    spy::FakeInodeFlags(FS_COMPR_FL);
    int error = -1;
    EXPECT_EQ(fsys::ProbeCompressionFlag(OpenDirectory(dir).get(), error),
              fsys::CompressionFlagSupport::kKept);
    ASSERT_EQ(spy::IoctlCalls().size(), 1u);
    EXPECT_EQ(spy::IoctlCalls()[0].request, static_cast<unsigned long>(FS_IOC_GETFLAGS));
}

TEST_F(AttributeTest, ProbeOnARealFileSystemLeavesNoEntryBehind) {
    const std::string dir = path("d");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    if (!KeepsFlags(dir)) GTEST_SKIP() << "the file system of " << dir << " keeps no inode flags";
    ASSERT_TRUE(fsys::ModifyCompressionFlag(dir, false));
    struct stat before {};
    ASSERT_EQ(::stat(dir.c_str(), &before), 0);
    int error = -1;
    EXPECT_EQ(fsys::ProbeCompressionFlag(OpenDirectory(dir).get(), error),
              fsys::CompressionFlagSupport::kKept);
    struct stat after {};
    ASSERT_EQ(::stat(dir.c_str(), &after), 0);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    bool compressed = true;
    ASSERT_TRUE(fsys::CheckForCompressionFlag(dir, compressed));
    EXPECT_FALSE(compressed);
}

// The same check and change on a real directory, which the functions must open for reading only.
TEST_F(AttributeTest, RealFileSystemFlagsDirectories) {
    const std::string dir = path("d");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    if (!KeepsFlags(dir)) GTEST_SKIP() << "the file system of " << dir << " keeps no inode flags";
    ASSERT_TRUE(fsys::EnableCompressionFlag(dir));
    bool compressed = false;
    ASSERT_TRUE(fsys::CheckForCompressionFlag(dir, compressed));
    EXPECT_TRUE(compressed);
}

}  // namespace

// -- owner, whole mode and extended attributes through a descriptor ----------

namespace {

class DescriptorAttributeTest : public CommonTest {};

// Owner first, then attributes, then mode: the set-id bits and a user.
// attribute survive a change of owner made in the same call.
TEST_F(DescriptorAttributeTest, OwnerThenXattrsThenModeHold) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for chown";
    WriteFile(path("f"), "x");
    ASSERT_EQ(::chmod(path("f").c_str(), 0644), 0);
    const utils::UniqueFd fd(::open(path("f").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(fd);
    utils::OwnerMode wanted;
    wanted.mode = 06755;
    wanted.uid = 1234;
    wanted.gid = 42;
    // The explicit length keeps the zero byte inside the value: three bytes must come back, where
    // C string handling would stop after "v".
    const utils::Xattrs xattrs{{"user.one", std::string("v\0w", 3)}};
    ASSERT_TRUE(utils::SetOwnerModeXattrs(fd.get(), wanted, &xattrs));
    // Taken after the change, because the same result is also handed to HasOwnerModeXattrs.
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 06755u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 42u);
    EXPECT_TRUE(utils::HasOwnerModeXattrs(fd.get(), st, wanted, &xattrs));
    utils::Xattrs read;
    ASSERT_TRUE(utils::ReadCarriedXattrs(fd.get(), read));
    EXPECT_EQ(read, xattrs);
}

// Starts with one attribute to remove and one to overwrite, and adds a third with an empty value,
// which must come back as present and not as missing.
TEST_F(DescriptorAttributeTest, CarriedXattrsBecomeExactlyTheWantedSet) {
    WriteFile(path("f"), "x");
    ASSERT_EQ(::setxattr(path("f").c_str(), "user.extra", "e", 1, 0), 0);
    ASSERT_EQ(::setxattr(path("f").c_str(), "user.keep", "old", 3, 0), 0);
    const utils::UniqueFd fd(::open(path("f").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const utils::Xattrs wanted{{"user.keep", "new"}, {"user.added", ""}};
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    // The default OwnerMode and this same stat result are accepted further down, once the
    // attributes agree, so the false here is due to the attributes alone.
    EXPECT_FALSE(utils::HasOwnerModeXattrs(fd.get(), st, {}, &wanted));
    ASSERT_TRUE(utils::SetCarriedXattrs(fd.get(), wanted));
    utils::Xattrs read;
    ASSERT_TRUE(utils::ReadCarriedXattrs(fd.get(), read));
    EXPECT_EQ(read, wanted);
    EXPECT_TRUE(utils::HasOwnerModeXattrs(fd.get(), st, {}, &wanted));
    // Not carried: nothing compared.
    EXPECT_TRUE(utils::HasOwnerModeXattrs(fd.get(), st, {}, nullptr));
}

// A FIFO is reached through an O_PATH descriptor (opening it for reading
// would block): mode and owner are still set on the node itself.
TEST_F(DescriptorAttributeTest, PathDescriptorOfAFifo) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    const utils::UniqueFd fd(::open(path("fifo").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(fd);
    utils::OwnerMode wanted;
    wanted.mode = 01640;
    // The process's own group can be set without root, and the uid keeps its default, so this test
    // needs no skip.
    wanted.gid = static_cast<unsigned int>(::getegid());
    ASSERT_TRUE(utils::SetOwnerModeXattrs(fd.get(), wanted, nullptr));
    // Mask 07777 keeps the sticky bit of 01640 in the comparison; the next check confirms that the
    // node is still a FIFO.
    EXPECT_EQ(vorn::test::ModeOf(path("fifo")) & 07777, 01640u);
    EXPECT_TRUE(S_ISFIFO(vorn::test::ModeOf(path("fifo"))));
}

}  // namespace
