// UpdateFiles in-process, against copies in the test's temporary directory.
// (ExtractFiles measures the free space of "/" and runs in the sandbox tests.)
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "rootcheck/validator.h"
#include "tests/unit/rootcheck_fixture.h"
#include "tests/unit/syscall_spy.h"

namespace vorn::upgrader {
namespace {

using test::Logged;
using test::TempTree;

class Update : public ::testing::Test {
protected:
    void SetUp() override { test::ClearUpgradeLog(); }

    // An installed file and its verified copy beside it.
    void Stage(const std::string& rel, const std::string& oldContent,
               const std::string& newContent) {
        tree.WriteFile(rel, oldContent);
        tree.WriteFile(rel + ".tmp", newContent, 0750);
        updates[tree.Path(rel)] = tree.Path(rel + ".tmp");
    }

    ino_t Inode(const std::string& rel) {
        struct stat st {};
        return ::lstat(tree.Path(rel).c_str(), &st) == 0 ? st.st_ino : 0;
    }

    TempTree tree;
    Validator validator{nullptr, false};
    UpdateMap updates;
};

TEST_F(Update, RenamesEachCopyOverItsFileWithoutRemovingItFirst) {
    Stage("sh", "old shell", "new shell");
    Stage("libc.so", "old libc", "new libc");
    const ino_t copy = Inode("sh.tmp");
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
    EXPECT_TRUE(validator.UpdateFiles(tree.Path("lib/modules/"), updates));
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
    EXPECT_TRUE(validator.UpdateFiles(updates));
    EXPECT_TRUE(Logged("Unable to find " + tree.Path("f.tmp")));
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(tree.Read("f"), "old");
}

}  // namespace
}  // namespace vorn::upgrader
