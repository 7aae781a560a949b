/*
 * Checks that CreateExclusive puts a new regular file under a staging name whatever lay there
 * before, and that staging names keep to the length limit. The parameterised cases plant an object
 * at dir/f.tmp, create the staged file, write and change its mode through the returned descriptor,
 * then confirm that a separate victim file kept its content and mode. Further tests put a
 * directory or a running program under the name, or a symbolic link on the way to it. The last
 * test works on names alone and needs no files.
 */
#include "common/staged_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/rootcheck_fixture.h"

namespace vorn::upgrader::utils::staged {
namespace {

using test::TempTree;

// Expects a single write to take all the bytes; a short write counts as a failure.
void WriteAll(int fd, const std::string& data) {
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

// What an attacker may leave under the staging name before root writes it.
struct Planted {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture and get the tree as an
    // argument.
    void (*plant)(const TempTree& tree);
};

class PlantedStagingName : public ::testing::TestWithParam<Planted> {
protected:
    void SetUp() override {
        tree.MakeDir("dir");
        tree.WriteFile("victim", "the victim's own content", 0600);
        // Taken before the test body plants anything, so it is the state the victim must still
        // have at the end.
        victimDigest = test::Sha1Of(tree.Read("victim"));
    }
    TempTree tree;
    std::string victimDigest;
};

TEST_P(PlantedStagingName, IsReplacedNeverWrittenThrough) {
    GetParam().plant(tree);
    UniqueFd parent;
    std::string leaf;
    UniqueFd fd;
    ASSERT_TRUE(CreateExclusive(tree.Path("dir/f.tmp"), 0640, parent, leaf, fd)) << errno;
    EXPECT_EQ(leaf, "f.tmp");
    // Less the umask, as open() gives it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(tree.Mode("dir/f.tmp") & 07777, 0640u & ~mask);
    WriteAll(fd.get(), "new content");
    // Changes the mode through the descriptor. If that still led to the victim, the victim's 0600
    // would turn into 0755 and the check below would fail.
    ASSERT_EQ(::fchmod(fd.get(), 0755), 0);
    EXPECT_EQ(tree.Read("dir/f.tmp"), "new content");
    EXPECT_TRUE(S_ISREG(tree.Mode("dir/f.tmp")));
    EXPECT_EQ(test::Sha1Of(tree.Read("victim")), victimDigest);
    EXPECT_EQ(tree.Mode("victim") & 07777, 0600u);
    // Exists only in the case that links to a directory. The link itself has to go, while the
    // content of the directory behind it stays.
    if (tree.Exists("elsewhere")) {
        EXPECT_EQ(tree.Read("elsewhere/kept"), "kept");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PlantedStagingName,
    ::testing::Values(
        Planted{"LinkToAFile",
                [](const TempTree& tree) {
                    ASSERT_EQ(
                        ::symlink(tree.Path("victim").c_str(), tree.Path("dir/f.tmp").c_str()), 0);
                }},
        Planted{"DanglingLink",
                [](const TempTree& tree) {
                    // Opening with O_CREAT but without O_EXCL or O_NOFOLLOW would follow the link
                    // and create the missing target.
                    ASSERT_EQ(
                        ::symlink(tree.Path("nothing").c_str(), tree.Path("dir/f.tmp").c_str()), 0);
                }},
        Planted{"HardLinkToAFile",
                [](const TempTree& tree) {
                    // A hard link is an ordinary file to the opener, so refusing symbolic links
                    // does not help. Truncating or writing it would alter the victim's inode; the
                    // name has to be removed first.
                    ASSERT_EQ(::link(tree.Path("victim").c_str(), tree.Path("dir/f.tmp").c_str()),
                              0);
                }},
        Planted{"LinkToADirectory",
                [](const TempTree& tree) {
                    tree.MakeDir("elsewhere");
                    tree.WriteFile("elsewhere/kept", "kept", 0644);
                    ASSERT_EQ(::symlink(tree.Path("elsewhere").c_str(),
                                        tree.Path("dir/f.tmp").c_str()),
                              0);
                }},
        Planted{"File", [](const TempTree& tree) { tree.WriteFile("dir/f.tmp", "planted", 0666); }},
        Planted{"Fifo",
                [](const TempTree& tree) {
                    // Opening a FIFO for writing blocks until a reader appears, so a plain open
                    // under this name would hang.
                    ASSERT_EQ(::mkfifo(tree.Path("dir/f.tmp").c_str(), 0666), 0);
                }}),
    [](const ::testing::TestParamInfo<Planted>& test) { return std::string(test.param.name); });

TEST(StagedFile, ADirectoryUnderTheNameGoesALinkOnTheWayFails) {
    TempTree tree;
    tree.MakeDir("dir");
    tree.MakeDir("dir/f.tmp");
    // Makes the directory non-empty, so a bare rmdir could not remove it.
    tree.WriteFile("dir/f.tmp/inside", "x");
    UniqueFd parent;
    std::string leaf;
    UniqueFd fd;
    ASSERT_TRUE(CreateExclusive(tree.Path("dir/f.tmp"), 0644, parent, leaf, fd));
    EXPECT_TRUE(S_ISREG(tree.Mode("dir/f.tmp")));

    // A link in place of a directory on the way is not followed.
    ASSERT_EQ(::symlink(tree.Path("dir").c_str(), tree.Path("via").c_str()), 0);
    EXPECT_FALSE(CreateExclusive(tree.Path("via/g.tmp"), 0644, parent, leaf, fd));
    // Which error comes back depends on the open flags: O_NOFOLLOW alone gives ELOOP on a link,
    // together with O_DIRECTORY Linux gives ENOTDIR.
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
    EXPECT_FALSE(tree.Exists("dir/g.tmp"));
}

// A running program under the staging name cannot be opened for writing
// (ETXTBSY); the name is removed and a new file made instead, while the
// program keeps running from its own inode.
TEST(StagedFile, ARunningProgramUnderTheNameIsReplaced) {
    TempTree tree;
    const std::string program = tree.Path("f.tmp");
    ASSERT_EQ(std::system(("cp /bin/sleep '" + program + "'").c_str()), 0);
    ::chmod(program.c_str(), 0755);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // If exec fails, the child must leave through _exit, or a second copy of the test process
    // would carry on from here.
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool busy = false;
    // fork returns before the child has run exec, so the file is probed until it is busy, for at
    // most 200 waits of 10 ms, about two seconds. The probe opens without O_TRUNC and leaves the
    // program intact.
    for (int i = 0; i < 200 && !busy; ++i) {
        const int probe = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
        busy = probe < 0 && errno == ETXTBSY;
        if (probe >= 0) ::close(probe);
        if (!busy) ::usleep(10000);
    }
    UniqueFd parent;
    std::string leaf;
    UniqueFd fd;
    // The result is kept and asserted only after the child has been killed and reaped, so a
    // failure does not leave the program running.
    const bool created = CreateExclusive(program, 0644, parent, leaf, fd);
    if (created) WriteAll(fd.get(), "new content");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (!busy) GTEST_SKIP() << "this kernel lets a running program be opened for writing";
    ASSERT_TRUE(created);
    EXPECT_EQ(tree.Read("f.tmp"), "new content");
}

}  // namespace
}  // namespace vorn::upgrader::utils::staged

namespace vorn::upgrader::utils::staged {
namespace {

TEST(StagingName, FitsTheNameLimitWhateverTheLeafAndEndsInItsSuffix) {
    // The plain form is leaf plus suffix and holds up to 255 bytes: 251 + 4 and 247 + 8 just fit,
    // while 252 + 4 and 248 + 8 make 256 and need the short form.
    const struct {
        std::size_t leafBytes;
        const char* suffix;
        bool plain;
    } cases[] = {{1, ".tmp", true},        {251, ".tmp", true},      {252, ".tmp", false},
                 {255, ".tmp", false},     {247, ".tmplink", true},  {248, ".tmplink", false},
                 {255, ".tmphard", false}, {255, ".tmpnode", false}, {255, ".tmpdir", false}};
    for (const auto& c : cases) {
        const std::string leaf(c.leafBytes, 'n');
        const std::string name = StagingName(leaf, c.suffix);
        const std::string suffix = c.suffix;
        EXPECT_LE(name.size(), kMaxNameBytes) << c.leafBytes << c.suffix;
        EXPECT_EQ(name.compare(name.size() - suffix.size(), suffix.size(), suffix), 0) << name;
        EXPECT_EQ(name == leaf + suffix, c.plain) << name;
        // A name that changed from call to call would keep a later run from finding what an
        // earlier one left behind.
        EXPECT_EQ(StagingName(leaf, c.suffix), name) << "the same in every run";
    }
    // Two long names that share their first 254 bytes get names of their own.
    EXPECT_NE(StagingName(std::string(254, 'a') + "b", ".tmp"),
              StagingName(std::string(254, 'a') + "c", ".tmp"));
    // The short form: "." and the SHA-1 digest text of the leaf (hashlib's).
    EXPECT_EQ(StagingPath("/opt/" + std::string(255, 'n'), ".tmp"),
              "/opt/.aa8021ba1214806d2ea66a0fbc1da9757f01287c.tmp");
    // A leaf that fits keeps its readable name, and the directory part is carried over unchanged
    // in both forms.
    EXPECT_EQ(StagingPath("/opt/app", ".tmp"), "/opt/app.tmp");
}

}  // namespace
}  // namespace vorn::upgrader::utils::staged
