#include "common/config_sector.h"

#include <syslog.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/common_fixture.h"
#include "tests/unit/syslog_capture.h"

namespace config = vorn::upgrader::utils::config;
using vorn::test::CapturedSyslog;
using vorn::test::TempDir;

namespace {

// A sector with covered length L: header, contents, CRC, then padding up to
// blockSize (0 = no padding).
std::string Sector(unsigned int covered, std::size_t blockSize = 1024, char fill = 'c') {
    std::string bytes(covered, fill);
    bytes[0] = '\x5a';
    bytes[1] = '\xa5';
    bytes[2] = static_cast<char>(covered & 0xff);
    bytes[3] = static_cast<char>(covered >> 8);
    const std::uint32_t crc =
        config::ConfigSectorCrc(reinterpret_cast<const unsigned char*>(bytes.data()), covered);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
    if (bytes.size() < blockSize) bytes.resize(blockSize, '\xee');
    return bytes;
}

class ConfigSectorFile : public ::testing::Test {
protected:
    void SetUp() override { CapturedSyslog().clear(); }

    bool Validate(const std::string& content) {
        vorn::test::WriteFile(file, content);
        return config::ValidateConfigSectorFile(file);
    }

    std::vector<std::string> Messages() const {
        std::vector<std::string> texts;
        for (const auto& line : CapturedSyslog()) {
            // Checked here so that tests comparing the texts also require the error priority.
            EXPECT_EQ(line.priority, LOG_ERR) << line.text;
            texts.push_back(line.text);
        }
        return texts;
    }

    // temp has to come before file: members are initialised in declaration order, and file uses
    // it.
    TempDir temp;
    std::string file = temp.path("sector");
};

TEST(ConfigSectorCrc, IsTheStandardCrc32) {
    const std::string check = "123456789";
    EXPECT_EQ(config::ConfigSectorCrc(reinterpret_cast<const unsigned char*>(check.data()),
                                      check.size()),
              0xCBF43926u);
    EXPECT_EQ(config::ConfigSectorCrc(nullptr, 0), 0u);
}

TEST_F(ConfigSectorFile, IntactSectorsValidateWhateverFollowsTheCrc) {
    // 4 is a header without contents, and 1020 gives the largest full length, 1024.
    for (unsigned int covered : {4u, 5u, 100u, 1019u, 1020u}) {
        SCOPED_TRACE(covered);
        EXPECT_TRUE(Validate(Sector(covered)));
        EXPECT_TRUE(Validate(Sector(covered, 0)));  // file ends right after the CRC
        std::string tail = Sector(covered);
        for (std::size_t i = covered + 4; i < tail.size(); ++i) tail[i] = static_cast<char>(i);
        EXPECT_TRUE(Validate(tail));
    }
    EXPECT_TRUE(Messages().empty());
}

TEST_F(ConfigSectorFile, FullLengthAbove1024IsTooLong) {
    // 1021 + 4 = 1025 is one over the limit, so the sector fails although its CRC is right.
    EXPECT_FALSE(Validate(Sector(1021, 1100)));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Config Sector Length is too long - 1025"});
}

TEST_F(ConfigSectorFile, ErasedFlashIsTooLong) {
    // The length field reads 0xffff; 65535 + 4 = 65539 must not wrap around at 16 bits.
    EXPECT_FALSE(Validate(std::string(1024, '\xff')));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Config Sector Length is too long - 65539"});
}

TEST_F(ConfigSectorFile, CoveredLengthShorterThanTheHeaderFramesNothing) {
    // All zeros would carry a "CRC" of zero bytes (0) in its first four bytes.
    EXPECT_FALSE(Validate(std::string(1024, '\0')));
    // A length of 3 is reported as 7. The explicit size keeps the zero bytes, at which a plain C
    // string would end.
    EXPECT_FALSE(Validate(std::string("\x00\x00\x03\x00\x00\x00\x00\x00", 8)));
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Config Sector Length is too short - 4",
                                                    "Config Sector Length is too short - 7"}));
}

TEST_F(ConfigSectorFile, FileShorterThanItsLengthField) {
    // The length field asks for 1020 + 4 = 1024 bytes, but the file ends after 600.
    EXPECT_FALSE(Validate(Sector(1020).substr(0, 600)));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Unable to read enough bytes. Read 600/1024"});
}

TEST_F(ConfigSectorFile, AnyChangedByteUpToTheCrcFails) {
    const std::string intact = Sector(40);
    const std::uint32_t crc =
        config::ConfigSectorCrc(reinterpret_cast<const unsigned char*>(intact.data()), 40);
    char stored[32];
    std::snprintf(stored, sizeof stored, "Read %#08x", crc);
    for (std::size_t at = 0; at < 44; ++at) {
        SCOPED_TRACE(at);
        CapturedSyslog().clear();
        std::string changed = intact;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_FALSE(Validate(changed));
        const auto messages = Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].rfind("CRC's do not match: Calculated 0x", 0), 0u) << messages[0];
        if (at < 40 && at != 2 && at != 3) {
            EXPECT_NE(messages[0].find(stored), std::string::npos) << messages[0];
        }
    }
}

TEST_F(ConfigSectorFile, CrcMessageShowsComputedAndStoredValues) {
    std::string sector = Sector(8, 0);
    const std::uint32_t computed =
        config::ConfigSectorCrc(reinterpret_cast<const unsigned char*>(sector.data()), 8);
    sector.replace(8, 4, std::string("\x78\x56\x34\x12", 4));
    EXPECT_FALSE(Validate(sector));
    char expected[96];
    std::snprintf(expected, sizeof expected,
                  "CRC's do not match: Calculated %#08x Read 0x12345678\n", computed);
    EXPECT_EQ(Messages(), std::vector<std::string>{expected});
}

TEST_F(ConfigSectorFile, UnreadableOrTinyFilesFailSilently) {
    EXPECT_FALSE(config::ValidateConfigSectorFile(temp.path("missing")));
    // Three bytes hold just half of the length field, so there is no length to report.
    EXPECT_FALSE(Validate(std::string("\x00\x00\x08", 3)));
    EXPECT_FALSE(Validate(std::string()));
    EXPECT_TRUE(Messages().empty());
}

TEST_F(ConfigSectorFile, FullLengthIsTheLengthFieldPlusFour) {
    // 7 is a marker that both failed calls must leave untouched.
    unsigned int full = 7;
    EXPECT_FALSE(config::ReadFullConfigSectorLength(temp.path("missing"), full));
    vorn::test::WriteFile(file, std::string("\x01\x02\x03", 3));
    EXPECT_FALSE(config::ReadFullConfigSectorLength(file, full));
    EXPECT_EQ(full, 7u);

    // Bytes 0 and 1 play no part in the length. fc 03 is 1020 and gives 1024; 34 12 is 0x1234 =
    // 4660 and gives 4664.
    const struct {
        std::string header;
        unsigned int full;
    } cases[] = {
        {std::string("\x00\x00\x00\x00", 4), 4},
        {std::string("\xff\xff\xfc\x03", 4), 1024},
        {std::string("\x00\x00\x34\x12", 4), 0x1234 + 4},
        {std::string("\xff\xff\xff\xff", 4), 65539},
    };
    for (const auto& c : cases) {
        vorn::test::WriteFile(file, c.header + "rest");
        ASSERT_TRUE(config::ReadFullConfigSectorLength(file, full));
        EXPECT_EQ(full, c.full);
    }
}

}  // namespace
