/*
 * Gives a test program a private upgrade log and reads it back for checks. One static object makes
 * the directory on first use and removes it at exit. UpgradeLogPath hands out a pointer into that
 * object's string, which does not change after construction, so writers and readers share one
 * path.
 */
#include "tests/unit/upgrade_log_for_tests.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/log.h"

namespace vorn::test {

namespace {

struct LogDirectory {
    std::string dir;
    std::string file;
    LogDirectory() {
        const char* base = ::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorn-unit-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        file = dir + "/upgrade_log";
    }
    ~LogDirectory() {
        ::unlink(file.c_str());
        ::rmdir(dir.c_str());
    }
};

LogDirectory& Directory() {
    static LogDirectory directory;
    return directory;
}

}  // namespace

std::string UpgradeLogFile() { return Directory().file; }

std::string ReadUpgradeLog() {
    std::ifstream in(UpgradeLogFile(), std::ios::binary);
    std::ostringstream content;
    // A missing file leaves nothing to insert, so the result is an empty string and not an error.
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> UpgradeLogMessages() {
    std::vector<std::string> messages;
    std::istringstream in(ReadUpgradeLog());
    std::string line;
    while (std::getline(in, line)) {
        // In "20240102 10:11:12 - msg" the separator is at 17, with the space at 8 and colons at
        // 11 and 14, so 20 characters go. The minimum of 14 also keeps stamp - 9 from wrapping
        // below zero.
        const size_t stamp = line.find(" - ");
        // A stamp is "<8 digits at most> HH:MM:SS - ".
        if (stamp != std::string::npos && stamp >= 14 && line[stamp - 9] == ' ' &&
            line[stamp - 6] == ':' && line[stamp - 3] == ':') {
            line.erase(0, stamp + 3);
        }
        messages.push_back(line);
    }
    return messages;
}

void ClearUpgradeLog() { ::unlink(UpgradeLogFile().c_str()); }

}  // namespace vorn::test

namespace vorn::upgrader::utils {

const char* UpgradeLogPath() { return vorn::test::Directory().file.c_str(); }

}  // namespace vorn::upgrader::utils
