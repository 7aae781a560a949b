#include "common/log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/common_fixture.h"

namespace utils = vorn::upgrader::utils;
using vorn::test::CommonTest;
using vorn::test::ReadFile;
using vorn::test::WriteFile;

namespace {

// "<6 to 8 digits> HH:MM:SS - " followed by message.
bool IsStampedLine(const std::string& line, const std::string& message) {
    const size_t space = line.find(' ');
    if (space == std::string::npos || space < 6 || space > 8) return false;
    for (size_t i = 0; i < space; ++i) {
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // can hold.
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
    }
    const std::string rest = line.substr(space + 1);
    // The time takes 8 characters and " - " takes 3, so 11 is the shortest valid rest, with an
    // empty message. Checking the size first keeps the index reads below in range.
    if (rest.size() < 11 || rest[2] != ':' || rest[5] != ':') return false;
    for (size_t i : {0u, 1u, 3u, 4u, 6u, 7u}) {
        if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
    }
    // The match is exact and has no line break, because the callers' getline has already removed
    // it.
    return rest.substr(8) == " - " + message;
}

// std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2. The
// fields not set here, such as the weekday, stay zero.
std::tm LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

struct LineCase {
    std::tm time;
    std::string message;
    std::string line;
};

class UpgradeLogLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(UpgradeLogLine, HasUnpaddedDayPaddedMonthAndVerbatimMessage) {
    EXPECT_EQ(utils::FormatUpgradeLogLine(GetParam().time, GetParam().message), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, UpgradeLogLine,
    ::testing::Values(LineCase{LocalTime(2024, 3, 5, 14, 7, 9), "Removing unused 1.8 files",
                               "2024035 14:07:09 - Removing unused 1.8 files\n"},
                      LineCase{LocalTime(2023, 12, 31, 23, 59, 59), "x", "20231231 23:59:59 - x\n"},
                      LineCase{LocalTime(2024, 11, 11, 0, 0, 0), "", "20241111 00:00:00 - \n"},
                      LineCase{LocalTime(2024, 1, 1, 0, 0, 60), "leap",
                               "2024011 00:00:60 - leap\n"},
                      LineCase{LocalTime(2024, 6, 9, 1, 2, 3), "100% \\n %s\ttab",
                               "2024069 01:02:03 - 100% \\n %s\ttab\n"}));

class UpgradeLogFile : public CommonTest {};

TEST_F(UpgradeLogFile, AppendCreatesTheFileAndNeverOverwrites) {
    const std::string log = path("log");
    ASSERT_TRUE(utils::AppendToLogFile(log, "first\n"));
    // A new log gets 0666 less the umask, for example 0644 under a umask of 022. The 07777 mask
    // also catches stray set-ID or sticky bits.
    EXPECT_EQ(vorn::test::ModeOf(log) & 07777, 0666u & ~vorn::test::CurrentUmask());
    ASSERT_TRUE(utils::AppendToLogFile(log, "second\n"));
    EXPECT_EQ(ReadFile(log), "first\nsecond\n");

    WriteFile(log, "kept\n");
    ASSERT_TRUE(utils::AppendToLogFile(log, "more\n"));
    EXPECT_EQ(ReadFile(log), "kept\nmore\n");
}

TEST_F(UpgradeLogFile, AppendFailsWhenTheLogCannotBeOpened) {
    EXPECT_FALSE(utils::AppendToLogFile(path("missing/log"), "x\n"));
    // A directory cannot be opened for writing even by root, so this case holds whichever user
    // runs the tests.
    ASSERT_EQ(::mkdir(path("adir").c_str(), 0755), 0);
    EXPECT_FALSE(utils::AppendToLogFile(path("adir"), "x\n"));
}

// A link planted at the log's name would have root append wherever it points.
TEST_F(UpgradeLogFile, AppendNeverFollowsALinkAtTheLogsName) {
    const std::string victim = path("victim");
    WriteFile(victim, "kept\n");
    ASSERT_EQ(::symlink(victim.c_str(), path("log").c_str()), 0);
    EXPECT_FALSE(utils::AppendToLogFile(path("log"), "forged\n"));
    EXPECT_EQ(ReadFile(victim), "kept\n");
}

TEST_F(UpgradeLogFile, LogToUpgradeLogWritesOneStampedLinePerCall) {
    // The two clock readings enclose both calls, so the stamp of the first line can be compared
    // with real times.
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(utils::LogToUpgradeLog("Removing unused 1.8 files"));
    ASSERT_TRUE(utils::LogToUpgradeLog(""));
    const std::time_t after = std::time(nullptr);

    const std::string content = vorn::test::ReadUpgradeLog();
    std::istringstream lines(content);
    std::string first, second;
    ASSERT_TRUE(std::getline(lines, first));
    ASSERT_TRUE(std::getline(lines, second));
    // The 2 stands for the line breaks that getline removed. Equal sizes mean the file holds these
    // two lines and nothing more.
    EXPECT_EQ(content.size(), first.size() + second.size() + 2);

    // The stamp must be the local time of the call (either side of a second
    // boundary is accepted).
    std::tm b{}, a{};
    localtime_r(&before, &b);
    localtime_r(&after, &a);
    const std::string lineBefore = utils::FormatUpgradeLogLine(b, "Removing unused 1.8 files");
    const std::string lineAfter = utils::FormatUpgradeLogLine(a, "Removing unused 1.8 files");
    EXPECT_TRUE(first + "\n" == lineBefore || first + "\n" == lineAfter) << first;
    EXPECT_TRUE(IsStampedLine(second, "")) << second;
}

TEST_F(UpgradeLogFile, DiversionTakesEveryLineAndWritesNoFileUntilItEnds) {
    std::vector<std::string> outer, inner;
    {
        utils::LogDiversion first([&outer](const std::string& m) { outer.push_back(m); });
        EXPECT_TRUE(utils::LogToUpgradeLog("one"));
        {
            utils::LogDiversion second([&inner](const std::string& m) { inner.push_back(m); });
            utils::LogToBoth(LOG_ERR, "two");
        }
        utils::LogToSystemLog(LOG_ERR, "three");
        {
            utils::LogDiversion dropped(nullptr);
            EXPECT_TRUE(utils::LogToUpgradeLog("four"));
        }
    }
    EXPECT_EQ(outer, (std::vector<std::string>{"one", "three"}));
    // LogToBoth hands its text to both logs: the sink sees it twice.
    EXPECT_EQ(inner, (std::vector<std::string>{"two", "two"}));
    struct stat st {};
    EXPECT_NE(::stat(vorn::test::UpgradeLogFile().c_str(), &st), 0)
        << "a diverted line reached the file";
    ASSERT_TRUE(utils::LogToUpgradeLog("five"));
    EXPECT_EQ(vorn::test::UpgradeLogMessages(), (std::vector<std::string>{"five"}));
}

TEST_F(UpgradeLogFile, LogToUpgradeLogFailsWhenTheLogIsNotWritable) {
    ASSERT_EQ(::mkdir(vorn::test::UpgradeLogFile().c_str(), 0755), 0);
    EXPECT_FALSE(utils::LogToUpgradeLog("lost"));
    ::rmdir(vorn::test::UpgradeLogFile().c_str());
}

// Four threads append 300 lines each to one file, so 1200 whole lines must come out in whatever
// order. A line mixed with another would have the wrong length, a wrong start or a foreign
// character among the x's.
TEST_F(UpgradeLogFile, ConcurrentWritersKeepEveryLineWhole) {
    const std::string log = path("shared");
    constexpr int kWriters = 4;
    constexpr int kLines = 300;
    const std::string body(200, 'x');
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop changes it while the threads run. The captures
        // by reference stay valid because the threads are joined before the test returns.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kLines; ++i) {
                if (!utils::AppendToLogFile(log, std::to_string(w) + ":" + body + "\n")) ++failures;
            }
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0);
    std::istringstream in(ReadFile(log));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // One digit, a colon and 200 x's make 202 characters.
        ASSERT_EQ(line.size(), 202u) << line;
        ASSERT_TRUE(line[0] >= '0' && line[0] <= '3' && line[1] == ':') << line;
        ASSERT_EQ(line.find_first_not_of('x', 2), std::string::npos) << line;
    }
    EXPECT_EQ(count, kWriters * kLines);
}

}  // namespace

namespace {

struct EscapeCase {
    const char* name;
    std::string value;
    std::string escaped;
};

// GoogleTest calls this to describe a case, so a failure shows the name and not the raw control
// bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeForLog : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForLog, LeavesNoByteThatCouldEndOrForgeALine) {
    const EscapeCase& c = GetParam();
    const std::string escaped = utils::EscapeForLog(c.value);
    EXPECT_EQ(escaped, c.escaped);
    for (const char ch : escaped) {
        // Where char is signed, a byte such as 0xc3 is negative and would wrongly count as below
        // 0x20 without the cast.
        const auto byte = static_cast<unsigned char>(ch);
        EXPECT_FALSE(byte < 0x20 || byte == 0x7f) << static_cast<int>(byte);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, EscapeForLog,
    ::testing::Values(EscapeCase{"Plain", "udpackage-1.9.2", "udpackage-1.9.2"},
                      EscapeCase{"ForgedLine", "x\n2026011 01:00:00 - Successful firmware upgrade",
                                 "x\\n2026011 01:00:00 - Successful firmware upgrade"},
                      EscapeCase{"CarriageReturnAndTab", "a\rb\tc", "a\\rb\\tc"},
                      EscapeCase{"OtherControlBytesAndDelete", std::string("\x01\x1b[2J\x7f", 6),
                                 "\\x01\\x1b[2J\\x7f"},
                      EscapeCase{"NulInside", std::string("a\0b", 3), "a\\x00b"},
                      // The backslash itself is escaped, so an escape in the log always
                      // comes from the escaping and never from the value.
                      EscapeCase{"Backslash", "a\\nb", "a\\\\nb"},
                      EscapeCase{"HighBytesPass", "\xc3\xa9\xff", "\xc3\xa9\xff"}),
    [](const ::testing::TestParamInfo<EscapeCase>& test) { return std::string(test.param.name); });

}  // namespace
