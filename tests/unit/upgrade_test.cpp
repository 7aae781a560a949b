// The pieces of the upgrade sequence that work on a directory given to them:
// the stale package rule and its in-process removal, and the kill pattern.
#include "fwinstall/upgrade.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vorn::upgrader {
namespace {

namespace fs = std::filesystem;

// 1700000000 s since the epoch: T = 1700000, kept prefixes ud1699999,
// ud1700000 and ud1700001.
constexpr std::time_t kNow = 1700000000;

struct NameCase {
    std::string name;
    bool stale;
};

class StaleName : public ::testing::TestWithParam<NameCase> {};

// The name is streamed on failure because the generated test names carry just an index.
TEST_P(StaleName, FollowsTheUdAndTimePrefixRule) {
    EXPECT_EQ(IsStalePackageName(GetParam().name, kNow), GetParam().stale) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, StaleName,
    ::testing::Values(NameCase{"ud123", true}, NameCase{"ud", true}, NameCase{"udx", true},
                      NameCase{"ud170000", true}, NameCase{"ud1700002", true},
                      NameCase{"ud1699998_pkg", true}, NameCase{"ud1700000", false},
                      NameCase{"ud1700000.pkg", false}, NameCase{"ud17000001234", false},
                      NameCase{"ud1699999x", false}, NameCase{"ud1700001", false},
                      NameCase{"uD123", false}, NameCase{"xud123", false}, NameCase{"u", false},
                      NameCase{"", false}, NameCase{"ramdisk", false}));

// 1700000999 still divides down to 1700000, so both names stay. At 1700002000 the window becomes
// 1700001 to 1700003, which drops ud1700000 and keeps ud1700001.
TEST(StaleNameTime, UsesWholeThousandsOfSeconds) {
    EXPECT_FALSE(IsStalePackageName("ud1700000", 1700000999));
    EXPECT_FALSE(IsStalePackageName("ud1700001", 1700000999));
    EXPECT_TRUE(IsStalePackageName("ud1700000", 1700002000));
    EXPECT_FALSE(IsStalePackageName("ud1700001", 1700002000));
}

class StaleRemoval : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/fwinstall-upgrade-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        dir_ = base_ / "tmp";
        // Sits beside the scanned directory, so link targets placed here show whether a removal
        // escaped from it.
        outside_ = base_ / "outside";
        fs::create_directories(dir_);
        fs::create_directories(outside_);
    }
    void TearDown() override { fs::remove_all(base_); }

    static void Touch(const fs::path& path) { std::ofstream(path) << "x"; }

    // Lists the entries themselves without following links, so a dangling link that was left
    // behind would still show up.
    std::set<std::string> Left() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    fs::path base_;
    fs::path dir_;
    fs::path outside_;
};

TEST_F(StaleRemoval, RemovesStaleEntriesRecursivelyAndKeepsTheRest) {
    Touch(dir_ / "ud123");
    fs::create_directories(dir_ / "ud456" / "deep" / "deeper");
    Touch(dir_ / "ud456" / "deep" / "deeper" / "f");
    Touch(dir_ / "ud1700000-package");
    Touch(dir_ / "ud1699999");
    fs::create_directories(dir_ / "ud1700001dir");
    Touch(dir_ / "other");
    fs::create_directories(dir_ / "ramdisk");
    Touch(dir_ / "ramdisk" / "ud123");

    RemoveStalePackages(dir_.string() + "/", kNow);

    EXPECT_EQ(Left(), (std::set<std::string>{"ud1700000-package", "ud1699999", "ud1700001dir",
                                             "other", "ramdisk"}));
    EXPECT_TRUE(fs::exists(dir_ / "ramdisk" / "ud123"));
}

// Names that a shell pipeline would split into several words: each must
// remove exactly itself, never what its words name.
TEST_F(StaleRemoval, HostileNamesRemoveOnlyThemselves) {
    Touch(dir_ / "keep");
    Touch(dir_ / "ud1700000");
    fs::create_directories(dir_ / "victim dir");
    Touch(dir_ / "victim dir" / "data");
    const std::string hostile[] = {
        "ud x keep",   "ud\nkeep",       "ud *",           "ud\n..",
        "ud -rf keep", "ud\t*",          "ud;rm -rf keep", "ud$(touch boom)",
        "ud\"'`",      "ud x ud1700000", "ud victim dir",  "ud\n\nvictim dir",
    };
    for (const std::string& name : hostile) Touch(dir_ / name);
    ASSERT_EQ(Left().size(), 3 + std::size(hostile));

    RemoveStalePackages(dir_.string() + "/", kNow);

    EXPECT_EQ(Left(), (std::set<std::string>{"keep", "ud1700000", "victim dir"}));
    EXPECT_TRUE(fs::exists(dir_ / "victim dir" / "data"));
    EXPECT_FALSE(fs::exists(dir_ / "boom"));
    EXPECT_FALSE(fs::exists("boom"));
}

TEST_F(StaleRemoval, RemovesLinksWithoutFollowingThem) {
    Touch(outside_ / "precious");
    fs::create_directories(outside_ / "tree");
    Touch(outside_ / "tree" / "precious");
    fs::create_symlink(outside_ / "precious", dir_ / "udfile-link");
    fs::create_directory_symlink(outside_ / "tree", dir_ / "uddir-link");
    fs::create_directories(dir_ / "udtree");
    // A link inside a stale tree is met during the recursive descent, where following it would
    // empty the outside tree.
    fs::create_directory_symlink(outside_ / "tree", dir_ / "udtree" / "inner-link");
    fs::create_symlink("/nonexistent/target", dir_ / "uddangling");

    RemoveStalePackages(dir_.string() + "/", kNow);

    EXPECT_TRUE(Left().empty());
    EXPECT_TRUE(fs::exists(outside_ / "precious"));
    EXPECT_TRUE(fs::exists(outside_ / "tree" / "precious"));
}

TEST_F(StaleRemoval, MissingDirectoryIsHarmless) {
    // The sibling "tmp" exists but "absent" was not created, so the call must return normally and
    // leave the sibling alone.
    RemoveStalePackages((base_ / "absent/").string(), kNow);
    EXPECT_TRUE(fs::exists(dir_));
}

}  // namespace
}  // namespace vorn::upgrader
