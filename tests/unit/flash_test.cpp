// The MTD tool operations that take every path from their caller, run against
// stand-in tools on PATH that record the words they were given.
#include "common/flash.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/common_fixture.h"

namespace utils = vorn::upgrader::utils;
using vorn::test::ReadFile;
using vorn::test::TempDir;
using vorn::test::UpgradeLogMessages;
using vorn::test::WriteFile;

namespace {

using Words = std::vector<std::string>;

// Each stand-in writes its name and arguments, one per line, to calls, and
// exits with the code held in exit_code (0 when that file is missing).
class FlashTools : public vorn::test::CommonTest {
protected:
    void SetUp() override {
        CommonTest::SetUp();
        const char* path = ::getenv("PATH");
        savedPath = path ? path : "";
        ::mkdir(temp.path("bin").c_str(), 0755);
        for (const char* tool : {"flash_erase", "nandwrite", "nanddump", "mtd_debug"}) {
            const std::string script = temp.path("bin/") + tool;
            WriteFile(script, "#!/bin/sh\n"
                              "{ echo \"$(basename \"$0\")\"; for a in \"$@\"; do echo \"$a\"; "
                              "done; } > '" +
                                  temp.path("calls") +
                                  "'\n"
                                  "code=$(cat '" +
                                  temp.path("exit_code") +
                                  "' 2>/dev/null)\n"
                                  "exit ${code:-0}\n");
            ::chmod(script.c_str(), 0755);
        }
        ::setenv("PATH", (temp.path("bin") + ":" + savedPath).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", savedPath.c_str(), 1);
        CommonTest::TearDown();
    }

    // Splits calls at newlines, so "nandwrite\n-p\n" gives two words, the tool name first. Text
    // after the last newline would be dropped, but echo ends each word with one.
    Words Calls() const {
        Words words;
        std::string all = ReadFile(temp.path("calls"));
        std::size_t start = 0;
        for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
            words.push_back(all.substr(start, end - start));
        }
        return words;
    }
    // The code stays in force for later tool runs in the same test, since the scripts read the
    // file but do not remove it.
    void ExitWith(int code) { WriteFile(temp.path("exit_code"), std::to_string(code)); }

    // Must stay declared before device and image: members are initialised in declaration order,
    // and both build their paths from it.
    TempDir temp;
    std::string savedPath;
    // A path that a shell would split and expand; it must arrive as one word.
    const std::string device = temp.path("mtd 2;$(touch x)");
    // Holds both kinds of quotes, which would be lost or misread if the command went through a
    // shell.
    const std::string image = temp.path("image 'a' \"b\"");
};

TEST_F(FlashTools, EachOperationRunsItsToolWithTheArgumentWordsInOrder) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        bool (*run)(const std::string& device, const std::string& file);
        Words words;  // after the tool name; "DEV" and "FILE" stand for the paths
    };
    const Case cases[] = {
        {"EraseNANDPart",
         [](const std::string& d, const std::string&) { return utils::EraseNANDPart(d, 0, 0); },
         {"flash_erase", "DEV", "0", "0"}},
        {"WriteFileToNANDPart",
         [](const std::string& d, const std::string& f) {
             // The offset 131072 follows -s, while the length 12345 appears nowhere in the
             // expected words.
             return utils::WriteFileToNANDPart(d, 131072, f, 12345);
         },
         {"nandwrite", "-p", "-m", "-s", "131072", "DEV", "FILE"}},
        {"ReadFromNANDPart",
         [](const std::string& d, const std::string& f) {
             // The call takes offset, file, length; the tool gets the file first, then the length
             // after -l and the offset after -s.
             return utils::ReadFromNANDPart(d, 2048, f, 4096);
         },
         {"nanddump", "-f", "FILE", "--omitoob", "-l", "4096", "-s", "2048", "DEV"}},
        {"EraseNORPart",
         [](const std::string& d, const std::string&) {
             // Numbers reach the tool in decimal: 0xFE000 is 1040384.
             return utils::EraseNORPart(d, 0, 0xFE000);
         },
         {"mtd_debug", "erase", "DEV", "0", "1040384"}},
        {"WriteFileToNORPart",
         [](const std::string& d, const std::string& f) {
             // mtd_debug wants the length before the file, the reverse of the order in this call.
             return utils::WriteFileToNORPart(d, 0, f, 393216);
         },
         {"mtd_debug", "write", "DEV", "0", "393216", "FILE"}},
        {"ReadFromNORPart",
         [](const std::string& d, const std::string& f) {
             // The largest 32-bit unsigned value; formatted as a signed int it would arrive as -1.
             return utils::ReadFromNORPart(d, 4294967295u, f, 1024);
         },
         {"mtd_debug", "read", "DEV", "4294967295", "1024", "FILE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Words expected;
        for (const std::string& w : c.words) {
            // Whole words are compared, so the placeholders are swapped for the real paths and
            // options pass through unchanged.
            expected.push_back(w == "DEV" ? device : w == "FILE" ? image : w);
        }
        EXPECT_TRUE(c.run(device, image));
        EXPECT_EQ(Calls(), expected);
    }
    EXPECT_FALSE(vorn::test::ModeOf(temp.path("x")));  // nothing was run by a shell
}

TEST_F(FlashTools, ExitCodeOneFailsAndIsLoggedAsRetval256) {
    ExitWith(1);
    EXPECT_FALSE(utils::WriteFileToNORPart(device, 0, image, 10));
    // retval is the raw wait status, which carries the exit code in its second byte: 1 * 256 =
    // 256. The logged command is joined with plain spaces and no quoting, even though device
    // contains a space.
    EXPECT_EQ(UpgradeLogMessages(),
              (Words{"Writing to NOR",
                     "Ran mtd_debug write " + device + " 0 10 " + image + " retval 256"}));
}

TEST_F(FlashTools, WhatEachOperationLogs) {
    struct Case {
        const char* name;
        bool (*run)(const std::string& device, const std::string& file);
        Words log;  // "CMD" stands for the command text
    };
    // The NOR write is left out because the test above already checks its log.
    const Case cases[] = {
        {"EraseNANDPart",
         [](const std::string& d, const std::string&) { return utils::EraseNANDPart(d, 0, 3); },
         {"CMD"}},
        {"WriteFileToNANDPart",
         [](const std::string& d, const std::string& f) {
             return utils::WriteFileToNANDPart(d, 0, f, 0);
         },
         {"Writing to NAND", "Ran CMD retval 512", "Updated filePath"}},
        {"ReadFromNANDPart",
         [](const std::string& d, const std::string& f) {
             return utils::ReadFromNANDPart(d, 0, f, 1);
         },
         {"Reading from NAND", "Ran CMD retval 512"}},
        {"EraseNORPart",
         [](const std::string& d, const std::string&) { return utils::EraseNORPart(d, 0, 1); },
         {"Ran CMD retval 512"}},
        {"ReadFromNORPart",
         [](const std::string& d, const std::string& f) {
             return utils::ReadFromNORPart(d, 0, f, 1);
         },
         {"Reading from NOR", "Ran CMD retval 512"}},
    };
    // Exit code 2 gives the status 2 * 256 = 512 seen in the table.
    ExitWith(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one log, so messages of the previous case must go first.
        vorn::test::ClearUpgradeLog();
        EXPECT_FALSE(c.run(device, image));
        std::string command;
        // Rebuilds the command text from the words the tool really received, joined by single
        // spaces, such as flash_erase, the device, 0 and 3 in the first case.
        for (const std::string& w : Calls()) command += (command.empty() ? "" : " ") + w;
        Words expected;
        // Taken by value, since the replacement below edits the line and the table is const. Lines
        // without CMD are expected as they stand.
        for (std::string line : c.log) {
            const std::size_t at = line.find("CMD");
            if (at != std::string::npos) line.replace(at, 3, command);
            expected.push_back(line);
        }
        EXPECT_EQ(UpgradeLogMessages(), expected);
    }
}

TEST_F(FlashTools, AToolThatCannotBeStartedFails) {
    ::setenv("PATH", temp.path("empty").c_str(), 1);
    // PATH now names a directory that was never created, so no tool is found. With no tool to
    // supply an exit code, the operations must still return false.
    EXPECT_FALSE(utils::EraseNORPart(device, 0, 4096));
    EXPECT_FALSE(utils::ReadFromNANDPart(device, 0, image, 4096));
}

}  // namespace
