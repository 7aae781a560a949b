// What the device's 32-bit build must share with the 64-bit host build: the
// same binary runs these on both, so a figure that depends on the word size
// shows up as a failure on one of them.
#include <climits>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>

#include "rootcheck/validator.h"
#include "tests/unit/rootcheck_fixture.h"

namespace vorn::upgrader {
namespace {

TEST(Platform, InodeFlagRequestsMatchTheWordSize) {
    // The flag word is an int, but the request number encodes sizeof(long).
    if (sizeof(long) == 4) {
        EXPECT_EQ(static_cast<unsigned long>(FS_IOC_GETFLAGS), 0x80046601ul);
        EXPECT_EQ(static_cast<unsigned long>(FS_IOC_SETFLAGS), 0x40046602ul);
    } else {
        EXPECT_EQ(static_cast<unsigned long>(FS_IOC_GETFLAGS), 0x80086601ul);
        EXPECT_EQ(static_cast<unsigned long>(FS_IOC_SETFLAGS), 0x40086602ul);
    }
    EXPECT_EQ(sizeof(unsigned int) * CHAR_BIT, 32u);
}

// Space figures are 64-bit byte counts on every build: two files of 3 GB
// need 6 GB, on the 32-bit device as on the 64-bit host, where a 32-bit sum
// would have wrapped to 1705032704 and let the space check pass.
TEST(Platform, SpaceFiguresAreSummedIn64Bits) {
    test::TempTree tree;
    test::Manifest manifest;
    const std::int64_t size = 3000000000;  // as the host tool stores it
    for (const char* name : {"a", "b"}) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(manifest.db(),
                                     "INSERT INTO files (path, perm, sha1sum, size, file) "
                                     "VALUES (?, 420, ?, ?, x'')",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        const std::string path = tree.Path(name);
        sqlite3_bind_text(stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, std::string(40, '0').c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 3, size);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
    }
    test::ClearUpgradeLog();
    Validator validator(manifest.db(), false);
    ASSERT_TRUE(validator.ValidateFiles());
    const auto expected = static_cast<std::uint64_t>(2 * size);
    EXPECT_EQ(validator.Space().required, expected);
    EXPECT_EQ(validator.Space().requiredForExtraction, expected);
    EXPECT_NE(test::ReadUpgradeLog().find("Validated 2 files, 2 require updates.\n"
                                          "Extra space required is 6000000000\n"
                                          "Extra space required for extraction is 6000000000\n"),
              std::string::npos)
        << test::ReadUpgradeLog();
}

}  // namespace
}  // namespace vorn::upgrader
