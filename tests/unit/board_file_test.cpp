#include "tools/fwpack/board_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::fwpack {
namespace {

const char* const kFourKept =
    "kernel DoNotChange\nfdt DoNotChange\nbootloader DoNotChange\nbootloader_env DoNotChange\n";

TEST(BoardFile, VariantsWithAnyAndGivenValuesAndImagesInTypeOrder) {
    const std::string text =
        std::string("# boards\n\nboard 3 sub=7 subrev=*   # any sub-board revision\n") + kFourKept +
        "board 5 rev=2 mod=0\n"
        "bootloader_env DoNotChange\n"
        "bootloader u-boot.imx /abs/u-boot.imx\n"
        "fdt vorn5.dtb images/vorn5.dtb\n"
        "kernel zImage images/zImage\n";
    std::vector<BoardVariant> boards;
    std::string error;
    ASSERT_TRUE(ParseBoardFile(text, "/base", boards, error)) << error;
    ASSERT_EQ(boards.size(), 2u);

    EXPECT_EQ(boards[0].mainboardId, 3);
    EXPECT_FALSE(boards[0].mainboardRev.has_value());
    EXPECT_EQ(boards[0].subboardId, 7);
    EXPECT_FALSE(boards[0].subboardRev.has_value());
    EXPECT_EQ(DescribeBoard(boards[0]), "board 3 sub=7");
    for (const BoardImage& image : boards[0].images) {
        EXPECT_EQ(image.name, "DoNotChange");
        EXPECT_TRUE(image.sourcePath.empty());
    }

    const BoardVariant& five = boards[1];
    EXPECT_EQ(DescribeBoard(five), "board 5 rev=2 mod=0");
    EXPECT_FALSE(five.subboardId.has_value());
    ASSERT_EQ(five.images.size(), 4u);
    EXPECT_EQ(five.images[0].type, "kernel");
    EXPECT_EQ(five.images[0].sourcePath, "/base/images/zImage");
    EXPECT_EQ(five.images[1].type, "fdt");
    EXPECT_EQ(five.images[2].sourcePath, "/abs/u-boot.imx");
    EXPECT_EQ(five.images[3].type, "bootloader_env");
    EXPECT_EQ(boards[1].line, 8u);
}

TEST(BoardFile, VariantsThatNoBoardMatchesTwiceAreAccepted) {
    const std::string text = std::string("board 1 rev=1\n") + kFourKept + "board 1 rev=2\n" +
                             kFourKept + "board 1 sub=4 subrev=1\n" + kFourKept +
                             "board 1 sub=4 subrev=2\n" + kFourKept + "board 1 sub=5\n" +
                             kFourKept + "board 2\n" + kFourKept;
    std::vector<BoardVariant> boards;
    std::string error;
    EXPECT_TRUE(ParseBoardFile(text, "", boards, error)) << error;
    EXPECT_EQ(boards.size(), 6u);
}

struct BadBoardFile {
    const char* name;
    std::string text;
    std::string error;
};

// GoogleTest finds this by argument-dependent lookup and prints the entry's name instead of its
// raw bytes.
void PrintTo(const BadBoardFile& b, std::ostream* os) { *os << b.name; }

class BoardFileRefuses : public ::testing::TestWithParam<BadBoardFile> {};

TEST_P(BoardFileRefuses, NamingTheLine) {
    // Starts with one element, so both a cleared vector and an added variant would show in the
    // size check.
    std::vector<BoardVariant> boards = {BoardVariant()};
    std::string error;
    EXPECT_FALSE(ParseBoardFile(GetParam().text, "", boards, error));
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
    EXPECT_EQ(boards.size(), 1u) << "out-value changed on failure";
}

INSTANTIATE_TEST_SUITE_P(
    Table, BoardFileRefuses,
    ::testing::Values(
        BadBoardFile{"NoBoard", "", "describes no board"},
        BadBoardFile{"MissingType", "board 1\nkernel DoNotChange\n",
                     "line 1: board 1 names no fdt image"},
        BadBoardFile{"TypeTwice", "board 1\nfdt DoNotChange\nfdt DoNotChange\n",
                     "line 3: board 1 names its fdt"},
        BadBoardFile{"UnknownWord", "board 1\nrootfs x y\n",
                     "line 2: expected \"board\" or an image type"},
        BadBoardFile{"NameWithSlash", "board 1\nkernel a/b img\n", "line 2: image name \"a/b\""},
        BadBoardFile{"NameDotDot", "board 1\nkernel .. img\n", "line 2: image name \"..\""},
        BadBoardFile{"ImageWithoutFile", "board 1\nkernel zImage\n",
                     "line 2: expected \"kernel NAME FILE\""},
        BadBoardFile{"MarkerWithFile", "board 1\nkernel DoNotChange img\n", "line 2: expected"},
        BadBoardFile{"ReservedName", "board 1\nkernel rootcheck img\n",
                     "line 2: image name \"rootcheck\" is taken"},
        BadBoardFile{"ReservedStagingName", "board 1\nfdt tmpNANDFile img\n",
                     "image name \"tmpNANDFile\" is taken"},
        BadBoardFile{"SameNameForTwoTypes",
                     "board 1\nkernel image k\nfdt image d\nbootloader DoNotChange\nbootloader_env "
                     "DoNotChange\n",
                     "line 1: board 1 unpacks its kernel and fdt images to the same place, "
                     "/tmp/image"},
        BadBoardFile{"NameMeetsStagingCopy",
                     "board 1\nkernel z k\nfdt z.tmp d\nbootloader DoNotChange\nbootloader_env "
                     "DoNotChange\n",
                     "unpacks its fdt and kernel images to the same place, /tmp/z.tmp"},
        BadBoardFile{"NegativeId", "board -1\n", "line 1: \"board\" needs the main board id"},
        BadBoardFile{"AnyMainBoard", "board *\n", "line 1: \"board\" needs the main board id"},
        BadBoardFile{"BadValue", "board 1 rev=x\n", "line 1: unknown board setting \"rev=x\""},
        BadBoardFile{"Duplicate",
                     std::string("board 1 sub=2\n") + kFourKept + "board 1 sub=2\n" + kFourKept,
                     "line 6: board 1 sub=2 and board 1 sub=2 on line 1 both match one board"},
        BadBoardFile{"AnyRevisionMeetsOne",
                     std::string("board 1\n") + kFourKept + "board 1 rev=3\n" + kFourKept,
                     "line 6: board 1 rev=3 and board 1 on line 1 both match one board"},
        BadBoardFile{"NoSubboardIsSubZero",
                     std::string("board 1 sub=0\n") + kFourKept + "board 1 mod=2\n" + kFourKept,
                     "both match one board"},
        BadBoardFile{"AnySubRevisionMeetsOne",
                     std::string("board 1 sub=4 subrev=1\n") + kFourKept + "board 1 sub=4\n" +
                         kFourKept,
                     "both match one board"},
        BadBoardFile{"MainRevisionWithSubboard", std::string("board 1 rev=2 sub=4\n") + kFourKept,
                     "line 1: board 1 rev=2 sub=4: on a board with a sub-board the device does not "
                     "look at"},
        BadBoardFile{"SubRevisionWithoutSubboard", std::string("board 1 subrev=2\n") + kFourKept,
                     "line 1: board 1 subrev=2: subrev= and submod= need sub="}),
    [](const ::testing::TestParamInfo<BadBoardFile>& test) {
        return std::string(test.param.name);
    });

}  // namespace
}  // namespace vorn::fwpack
