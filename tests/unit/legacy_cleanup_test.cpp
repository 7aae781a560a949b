// Post1_9UpgradeCleanup works on fixed device paths and is exercised in the
// device sandbox (tests/system/test_legacy_cleanup.py). Here: the shape of
// the lists it works from.
#include "common/legacy_cleanup.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace utils = vorn::upgrader::utils;

namespace {

TEST(LegacyLists, FilesAreDistinctAbsoluteFilePaths) {
    std::set<std::string> seen;
    for (const char* path : utils::kLegacyFiles) {
        ASSERT_NE(path, nullptr);
        const std::string p(path);
        EXPECT_EQ(p.front(), '/') << p;
        EXPECT_NE(p.back(), '/') << p;
        EXPECT_EQ(p.find("//"), std::string::npos) << p;
        EXPECT_TRUE(seen.insert(p).second) << "listed twice: " << p;
    }
    EXPECT_EQ(seen.size(), 449u);
}

TEST(LegacyLists, DirectoryCommandsAreFixedRemovalsOfOneAbsolutePath) {
    std::set<std::string> seen;
    for (const char* command : utils::kLegacyDirectoryCommands) {
        ASSERT_NE(command, nullptr);
        const std::string c(command);
        ASSERT_EQ(c.rfind("rm -rf /", 0), 0u) << c;
        const std::string dir = c.substr(7);
        // Run through the shell: nothing in it may be read as shell syntax.
        EXPECT_EQ(dir.find_first_of(" \t\n;&|<>$`\\\"'*?[]{}()~#"), std::string::npos) << c;
        EXPECT_NE(dir, "/");
        EXPECT_TRUE(seen.insert(dir).second) << c;
    }
    EXPECT_EQ(seen.size(), 30u);
    EXPECT_STREQ(utils::kLegacyDirectoryCommands.front(), "rm -rf /usr/etc");
    EXPECT_STREQ(utils::kLegacyDirectoryCommands.back(), "rm -rf /etc/ssh");
}

}  // namespace
