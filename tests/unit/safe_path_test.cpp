/*
 * Checks the functions that reach, read, replace and remove file system entries without following
 * symbolic links on the way. The SafePathTest cases build a small tree with a/b/file and a
 * separate outside directory, plant links or other kinds of entries in it, and then look at what
 * was reached and whether outside/file survived. Many of the functions take an open directory and
 * a leaf name, so the tests open the parent first and keep it open during the call. Where errno is
 * checked after a failure, it is cleared beforehand so that an old value cannot pass.
 */
#include "common/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "common/attributes.h"
#include "common/handles.h"
#include "tests/unit/common_fixture.h"

namespace utils = vorn::upgrader::utils;
namespace path = vorn::upgrader::utils::path;
using vorn::test::ReadFile;
using vorn::test::TempDir;
using vorn::test::WriteFile;

namespace {

// The two files differ in text and length, 6 bytes for "inside" and 7 for "outside", so a read
// shows which of them was reached.
class SafePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(tmp.path("a").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(tmp.path("a/b").c_str(), 0755), 0);
        WriteFile(tmp.path("a/b/file"), "inside");
        ASSERT_EQ(::mkdir(tmp.path("outside").c_str(), 0755), 0);
        WriteFile(tmp.path("outside/file"), "outside");
    }
    std::string P(const std::string& name) const { return tmp.path(name); }
    // Uses lstat so that a link counts as present even if its target is gone.
    static bool Present(const std::string& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0;
    }
    TempDir tmp;
};

// A link planted in place of any directory on the way ends the walk; the
// file the link leads to is never reached.
TEST_F(SafePathTest, LinkAtAnyComponentEndsTheWalk) {
    // With a replaced, a followed link would look for outside/b/file, which does not exist. With
    // a/b replaced it would find outside/file, so there only a refusal makes Open fail.
    for (const std::string component : {"a", "a/b"}) {
        const std::string moved = P(component) + ".real";
        ASSERT_EQ(::rename(P(component).c_str(), moved.c_str()), 0);
        ASSERT_EQ(::symlink(P("outside").c_str(), P(component).c_str()), 0);
        path::Walker walker;
        path::Entry entry;
        errno = 0;
        EXPECT_FALSE(walker.Open(P("a/b/file"), entry)) << component;
        // Linux reports a refused link as ELOOP, or as ENOTDIR when the open also demands a
        // directory. ENOENT would mean that the link was followed.
        EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << component << " errno " << errno;
        EXPECT_EQ(entry.parent, -1);
        // Puts the real directory back, so the next round starts from the intact tree.
        ASSERT_EQ(::unlink(P(component).c_str()), 0);
        ASSERT_EQ(::rename(moved.c_str(), P(component).c_str()), 0);
    }
}

// Whatever was swapped in where a file stood: the open neither waits (a
// FIFO without a writer) nor hands back anything but a regular file.
TEST_F(SafePathTest, OpenRegularAtTakesOnlyARegularFileAndNeverWaits) {
    ASSERT_EQ(::mkfifo(P("a/fifo").c_str(), 0600), 0);
    // The link leads to a regular file, so its refusal can only be due to the link itself.
    ASSERT_EQ(::symlink("b/file", P("a/link").c_str()), 0);
    const utils::UniqueFd directory(::open(P("a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    // EINVAL stands for an entry that exists but is neither a regular file nor a link; ELOOP and
    // ENOENT are the system's own answers for a link and a missing name.
    const struct {
        const char* leaf;
        int error;
    } refused[] = {{"fifo", EINVAL}, {"b", EINVAL}, {"link", ELOOP}, {"missing", ENOENT}};
    for (const auto& c : refused) {
        errno = 0;
        EXPECT_FALSE(path::OpenRegularAt(directory.get(), c.leaf)) << c.leaf;
        EXPECT_EQ(errno, c.error) << c.leaf;
    }
    const utils::UniqueFd parent(::open(P("a/b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const utils::UniqueFd file = path::OpenRegularAt(parent.get(), "file");
    ASSERT_TRUE(file);
    char buffer[16] = {};
    EXPECT_EQ(::read(file.get(), buffer, sizeof buffer), 6);
}

// A link is refused as a directory on the way but accepted as the last component, where it is
// reported as a link.
TEST_F(SafePathTest, LeafIsExaminedItselfNotItsTarget) {
    ASSERT_EQ(::symlink(P("outside").c_str(), P("a/b/dirlink").c_str()), 0);
    path::Walker walker;
    path::Entry entry;
    struct stat st {};
    ASSERT_TRUE(walker.Open(P("a/b/dirlink"), entry, st));
    EXPECT_TRUE(entry.present);
    EXPECT_TRUE(S_ISLNK(entry.mode));
    // A missing leaf is not a failure: Open returns true, and callers must look at present. The
    // mode is 0 then, not the one left from the previous call.
    ASSERT_TRUE(walker.Open(P("a/b/none"), entry, st));
    EXPECT_FALSE(entry.present);
    EXPECT_EQ(entry.mode, 0u);
    ASSERT_TRUE(walker.Open(P("a/b/file"), entry, st));
    EXPECT_TRUE(S_ISREG(entry.mode));
    EXPECT_EQ(st.st_size, 6);
    // Equal because the file lies on the same file system as its directory; a mount point would
    // differ.
    EXPECT_EQ(entry.parentDevice, entry.device);
}

// The walker keeps the directories of the last path: a path in another
// directory, and one back in the first, are resolved afresh where they differ.
TEST_F(SafePathTest, WalkerFollowsChangingDirectories) {
    path::Walker walker;
    path::Entry entry;
    ASSERT_TRUE(walker.Open(P("a/b/file"), entry));
    ASSERT_TRUE(walker.Open(P("outside/file"), entry));
    EXPECT_TRUE(entry.present);
    char buffer[16] = {};
    // Both directories hold a leaf named file, so only the content proves that parent has moved on
    // to outside.
    const utils::UniqueFd fd(::openat(entry.parent, entry.leaf.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::read(fd.get(), buffer, sizeof buffer), 7);
    // The buffer starts zeroed and is larger than the 7 bytes read, so it is a terminated string.
    EXPECT_STREQ(buffer, "outside");
    ASSERT_TRUE(walker.Open(P("a/b/file"), entry));
    EXPECT_TRUE(entry.present);
    // a/file does not exist but a/b/file does, so a walker still holding a/b would wrongly report
    // the entry as present.
    ASSERT_TRUE(walker.Open(P("a/file"), entry));
    EXPECT_FALSE(entry.present);
}

class LinkTargetLength : public SafePathTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LinkTargetLength, WholeTargetIsRead) {
    std::string target;
    // The repeating alphabet makes a cut or shifted read differ from the expected text.
    for (std::size_t i = 0; i < GetParam(); ++i) target += static_cast<char>('a' + i % 26);
    ASSERT_EQ(::symlink(target.c_str(), P("a/link").c_str()), 0);
    utils::UniqueFd directory;
    ASSERT_TRUE(path::OpenDirectory(P("a"), directory));
    std::string read;
    ASSERT_TRUE(path::ReadLinkAt(directory.get(), "link", read));
    EXPECT_EQ(read, target);
    EXPECT_TRUE(utils::VerifyLink(P("a/link"), target, false));
    // One byte less must not match, which a comparison of the common prefix alone would miss.
    EXPECT_FALSE(utils::VerifyLink(P("a/link"), target.substr(0, target.size() - 1), false));
}

// readlink does not say that it cut a target, so a result that exactly fills a buffer is the hard
// case. The lengths lie on and around 128 and 256, and 4095 is the longest target Linux accepts.
INSTANTIATE_TEST_SUITE_P(Lengths, LinkTargetLength,
                         ::testing::Values(1, 127, 128, 129, 255, 256, 257, 1000, 4095));

// The escape link would cost outside its file if removal descended through it. The FIFO has no
// writer, so a removal that opened it for blocking reads would hang.
TEST_F(SafePathTest, RemoveEntryTakesAPopulatedTreeWithoutFollowingLinks) {
    ASSERT_EQ(::symlink(P("outside").c_str(), P("a/b/escape").c_str()), 0);
    ASSERT_EQ(::mkfifo(P("a/b/fifo").c_str(), 0600), 0);
    utils::UniqueFd directory;
    ASSERT_TRUE(path::OpenDirectory(tmp.dir(), directory));
    EXPECT_TRUE(path::RemoveEntry(directory.get(), "a"));
    EXPECT_FALSE(Present(P("a")));
    EXPECT_EQ(ReadFile(P("outside/file")), "outside");
    EXPECT_TRUE(path::RemoveEntry(directory.get(), "a"));  // already gone
}

// Each kind put in place of each kind: the path holds the new entry, the
// staging name is gone, and nothing beyond the old entry was removed.
enum class Kind { kFile, kEmptyDir, kFullDir, kLink, kFifo };

// ASSERT macros need a void function and leave only this one, so after a failed step the caller
// still continues. The full directory contains a link to outside, which shows whether clearing it
// follows links.
void Make(const std::string& p, Kind kind, const std::string& outside) {
    switch (kind) {
        case Kind::kFile: WriteFile(p, "new " + p); break;
        case Kind::kEmptyDir: ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); break;
        case Kind::kFullDir:
            ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((p + "/sub").c_str(), 0755), 0);
            WriteFile(p + "/sub/x", "x");
            ASSERT_EQ(::symlink(outside.c_str(), (p + "/sub/escape").c_str()), 0);
            break;
        case Kind::kLink: ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0); break;
        case Kind::kFifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
    }
}

// Both directory kinds share one type, since st_mode does not tell an empty directory from a full
// one.
unsigned int TypeOf(Kind kind) {
    switch (kind) {
        case Kind::kFile: return S_IFREG;
        case Kind::kEmptyDir:
        case Kind::kFullDir: return S_IFDIR;
        case Kind::kLink: return S_IFLNK;
        case Kind::kFifo: return S_IFIFO;
    }
    return 0;
}

class ReplaceKinds : public SafePathTest,
                     public ::testing::WithParamInterface<std::tuple<Kind, Kind>> {};

// The old entry stands under the final name and the new one under the staging name in the same
// directory, as ReplaceEntry takes a single directory for both.
TEST_P(ReplaceKinds, NewEntryStandsAndOldOneIsGone) {
    const auto [oldKind, newKind] = GetParam();
    Make(P("a/entry"), oldKind, P("outside"));
    Make(P("a/entry.tmpnew"), newKind, P("outside"));
    // Kept for the inode comparison below. When old and new kind are equal, such as a file over a
    // file, the type proves nothing, but the inode shows that the staged entry itself was moved.
    struct stat before {};
    ASSERT_EQ(::lstat(P("a/entry.tmpnew").c_str(), &before), 0);
    utils::UniqueFd directory;
    ASSERT_TRUE(path::OpenDirectory(P("a"), directory));
    bool replaced = false;
    ASSERT_TRUE(path::ReplaceEntry(directory.get(), "entry.tmpnew", "entry", replaced));
    EXPECT_TRUE(replaced);
    struct stat after {};
    ASSERT_EQ(::lstat(P("a/entry").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, TypeOf(newKind));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(Present(P("a/entry.tmpnew")));
    EXPECT_EQ(ReadFile(P("outside/file")), "outside");
    EXPECT_TRUE(Present(P("a/b/file")));
}

// All 25 pairs. A plain rename cannot do some of them: it refuses a file over a directory, a
// directory over a file, and a directory over one that is not empty.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, ReplaceKinds,
    ::testing::Combine(
        ::testing::Values(Kind::kFile, Kind::kEmptyDir, Kind::kFullDir, Kind::kLink, Kind::kFifo),
        ::testing::Values(Kind::kFile, Kind::kEmptyDir, Kind::kFullDir, Kind::kLink, Kind::kFifo)));

TEST_F(SafePathTest, ReplaceEntryWithNothingInPlaceRenames) {
    WriteFile(P("a/new.tmp"), "n");
    utils::UniqueFd directory;
    ASSERT_TRUE(path::OpenDirectory(P("a"), directory));
    // Starts as the opposite of the expected value, so the check proves that the call wrote it.
    bool replaced = true;
    ASSERT_TRUE(path::ReplaceEntry(directory.get(), "new.tmp", "new", replaced));
    EXPECT_FALSE(replaced);
    EXPECT_EQ(ReadFile(P("a/new")), "n");
    // Without a staged entry the call fails, and the entry in place must keep its content.
    EXPECT_FALSE(path::ReplaceEntry(directory.get(), "missing.tmp", "new", replaced));
    EXPECT_EQ(ReadFile(P("a/new")), "n");
}

// Both names must share one parent directory. The refused call leaves the target as it was, and
// the same replacement from within a/b succeeds.
TEST_F(SafePathTest, ReplacePathRefusesStagingInAnotherDirectory) {
    WriteFile(P("outside/x.tmp"), "n");
    EXPECT_FALSE(path::ReplacePath(P("outside/x.tmp"), P("a/b/file")));
    EXPECT_EQ(ReadFile(P("a/b/file")), "inside");
    WriteFile(P("a/b/file.tmp"), "new");
    EXPECT_TRUE(path::ReplacePath(P("a/b/file.tmp"), P("a/b/file")));
    EXPECT_EQ(ReadFile(P("a/b/file")), "new");
}

// A planted staging name (a link to a directory outside) is removed, not
// followed: what it pointed to is intact.
TEST_F(SafePathTest, RemoveEntryRemovesAPlantedLinkItself) {
    ASSERT_EQ(::symlink(P("outside").c_str(), P("a/x.tmplink").c_str()), 0);
    utils::UniqueFd directory;
    ASSERT_TRUE(path::OpenDirectory(P("a"), directory));
    EXPECT_TRUE(path::RemoveEntry(directory.get(), "x.tmplink"));
    EXPECT_FALSE(Present(P("a/x.tmplink")));
    EXPECT_EQ(ReadFile(P("outside/file")), "outside");
}

// A link's stored text read as the path it leads to, as the kernel
// resolves it when every directory on the way is a real one.
struct JoinCase {
    const char* link;
    const char* target;
    const char* resolved;  // nullptr: refused
};

class JoinLinkTargetCases : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinLinkTargetCases, ResolvesLexically) {
    const JoinCase& c = GetParam();
    // A marker value: a refused join must leave the output alone.
    std::string resolved = "untouched";
    const bool joined = path::JoinLinkTarget(c.link, c.target, resolved);
    if (c.resolved == nullptr) {
        EXPECT_FALSE(joined);
        EXPECT_EQ(resolved, "untouched");
    } else {
        EXPECT_TRUE(joined);
        EXPECT_EQ(resolved, c.resolved);
    }
}

// For /usr/lib/x the walk starts in /usr/lib; two ".." lead to the root, lib is added, the empty
// part and "." are dropped, and y gives /lib/y. Further ".." at the root stay there, and an
// absolute target ignores the link's directory. An empty target, a relative link path and the root
// itself as link are refused.
INSTANTIATE_TEST_SUITE_P(
    Targets, JoinLinkTargetCases,
    ::testing::Values(JoinCase{"/bin", "usr/bin", "/usr/bin"},
                      JoinCase{"/usr/share/zoneinfo", "/opt/zoneinfo-old/", "/opt/zoneinfo-old"},
                      JoinCase{"/usr/lib/x", "../../lib//./y", "/lib/y"},
                      JoinCase{"/a", "../../..", "/"}, JoinCase{"/a/b", ".", "/a"},
                      JoinCase{"/a", "", nullptr}, JoinCase{"a/b", "c", nullptr},
                      JoinCase{"/", "x", nullptr}));

TEST_F(SafePathTest, OpenParentBelowWalksWithoutFollowingLinks) {
    utils::UniqueFd top, parent;
    std::string leaf;
    ASSERT_TRUE(path::OpenDirectory(P("a"), top));
    ASSERT_TRUE(path::OpenParentBelow(top.get(), "b/file", parent, leaf));
    EXPECT_EQ(leaf, "file");
    struct stat st {};
    EXPECT_EQ(::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    // With a single component the parent is top itself. The leaf does not exist here, so only the
    // directories before it have to.
    ASSERT_TRUE(path::OpenParentBelow(top.get(), "top-level", parent, leaf));
    EXPECT_EQ(leaf, "top-level");
    ASSERT_EQ(::symlink(P("outside").c_str(), P("a/escape").c_str()), 0);
    // Stays empty through every failing call below, showing that no descriptor is handed out on
    // failure.
    utils::UniqueFd untouched;
    errno = 0;
    EXPECT_FALSE(path::OpenParentBelow(top.get(), "escape/file", untouched, leaf));
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
    EXPECT_FALSE(untouched);
    // These are refused by their text, with EINVAL, even where the kernel could resolve them:
    // b/../b/file names an existing file. A leading slash matters most, because openat ignores its
    // directory for an absolute path and would leave top.
    for (const char* bad : {"", "/b/file", "b/../b/file", "b//file", "./b", "b/"}) {
        errno = 0;
        EXPECT_FALSE(path::OpenParentBelow(top.get(), bad, untouched, leaf)) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
}

}  // namespace
