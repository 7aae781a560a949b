// Every unit test program links upgrade_log_for_tests.cpp: LogToUpgradeLog
// then appends to a file in the program's own temporary directory, never to
// the machine's /tmp/upgrade_log. These helpers read that file.
#pragma once

#include <string>
#include <vector>

namespace vorn::test {

// The test program's upgrade log file (its directory exists; the file may not).
std::string UpgradeLogFile();

// The whole log as written; empty when nothing was logged.
std::string ReadUpgradeLog();

// The messages logged so far: each line with its "<date> <time> - " stamp
// removed (lines without a stamp, such as the second line of a two-line
// message, are kept whole).
std::vector<std::string> UpgradeLogMessages();

// Removes the log, so that a test sees only its own lines.
void ClearUpgradeLog();

}  // namespace vorn::test
