#include "common/lines.h"

#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/common_fixture.h"

namespace utils = vorn::upgrader::utils;

namespace {

using Lines = std::vector<std::string>;

template <typename Reader>
Lines ReadAll(std::istream& in, Reader reader) {
    Lines lines;
    std::string line;
    while (reader(in, line)) {
        lines.push_back(line);
        if (lines.size() > 100) break;  // a reader that never ends
    }
    // The last successful call may have left text in line, so this shows that the failing call
    // cleared it.
    EXPECT_EQ(line, "") << "a false result must leave the line empty";
    return lines;
}

struct LinesCase {
    std::string input;
    Lines terminated;  // what read_line gives
    Lines all;         // what read_line_until_eof gives
};

class LineReading : public ::testing::TestWithParam<LinesCase> {};

TEST_P(LineReading, ReadLineReturnsTerminatedLinesOnly) {
    std::istringstream in(GetParam().input);
    EXPECT_EQ(ReadAll(in, utils::read_line), GetParam().terminated);
}

TEST_P(LineReading, ReadLineUntilEofAlsoReturnsTheLastUnterminatedLine) {
    std::istringstream in(GetParam().input);
    EXPECT_EQ(ReadAll(in, utils::read_line_until_eof), GetParam().all);
}

TEST_P(LineReading, FileStreamsBehaveLikeStringStreams) {
    vorn::test::TempDir tmp;
    vorn::test::WriteFile(tmp.path("f"), GetParam().input);
    // Binary mode keeps the \r and \n bytes as they were written.
    std::ifstream in(tmp.path("f"), std::ios::binary);
    EXPECT_EQ(ReadAll(in, utils::read_line_until_eof), GetParam().all);
}

using std::string_literals::operator""s;

INSTANTIATE_TEST_SUITE_P(
    Terminators, LineReading,
    ::testing::Values(
        LinesCase{"a\r\nb\n\rc", {"a", "b"}, {"a", "b", "c"}},
        LinesCase{"\0\0abc\n"s, {"abc"}, {"abc"}}, LinesCase{"\n", {""}, {""}},
        LinesCase{"\n\n", {"", ""}, {"", ""}}, LinesCase{"\r\r", {"", ""}, {"", ""}},
        LinesCase{"\r\n\r\n", {"", ""}, {"", ""}}, LinesCase{"\n\r\n", {"", ""}, {"", ""}},
        LinesCase{"x\ry\nz\r\n", {"x", "y", "z"}, {"x", "y", "z"}},
        LinesCase{"a\0b\n"s, {"a\0b"s}, {"a\0b"s}},
        LinesCase{"one\n\0\0two"s, {"one"}, {"one", "two"}}, LinesCase{"", {}, {}},
        LinesCase{"tail", {}, {"tail"}},
        LinesCase{"1.9.6.0\n\n1.9.7.0\n", {"1.9.6.0", "", "1.9.7.0"}, {"1.9.6.0", "", "1.9.7.0"}}));

TEST(ReadLine, GivesAnUnterminatedLineBackToTheStream) {
    std::istringstream in("first\nrest");
    std::string line;
    ASSERT_TRUE(utils::read_line(in, line));
    EXPECT_EQ(line, "first");
    EXPECT_FALSE(utils::read_line(in, line));
    // Refusing twice and then reading "rest" shows that the refusal neither consumes the text nor
    // leaves the stream failed.
    EXPECT_FALSE(utils::read_line(in, line));
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "rest");
}

TEST(ReadLine, LongUnterminatedLastLineIsReturnedWhole) {
    const std::string big(5000, 'q');
    std::istringstream in("x\n" + big);
    std::string line;
    ASSERT_TRUE(utils::read_line_until_eof(in, line));
    ASSERT_TRUE(utils::read_line_until_eof(in, line));
    EXPECT_EQ(line, big);
    EXPECT_FALSE(utils::read_line_until_eof(in, line));
}

}  // namespace
