// A temporary directory per test and small file helpers for the utility
// library tests. Everything a test creates lives below dir().
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/command.h"
#include "tests/unit/upgrade_log_for_tests.h"

namespace vorn::test {

class TempDir {
public:
    TempDir() {
        const char* base = ::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorn-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
    }
    ~TempDir() {
        ::nftw(
            dir_.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline mode_t ModeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

inline mode_t CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// True under user-mode emulation (the armhf unit tests run under qemu-arm):
// a program we start runs natively there and reports another machine.
// What such an emulator cannot show: an exec failure (reported as exit code
// 127), signals the emulated process ignores, and a working fork() or thread
// in a dynamically linked test program.
inline bool UnderUserModeEmulation() {
    static const bool emulated = [] {
        struct utsname own {};
        ::uname(&own);
        TempDir tmp;
        upgrader::utils::ChildOptions options;
        options.stdoutPath = tmp.path("machine");
        upgrader::utils::RunChildProcess({"uname", "-m"}, upgrader::utils::CommandLog::kQuiet,
                                         options);
        return ReadFile(tmp.path("machine")) != std::string(own.machine) + "\n";
    }();
    return emulated;
}

// A fixture with a temporary directory and an empty upgrade log.
class CommonTest : public ::testing::Test {
protected:
    void SetUp() override { ClearUpgradeLog(); }
    void TearDown() override { ClearUpgradeLog(); }
    std::string path(const std::string& name) const { return tmp_.path(name); }
    TempDir tmp_;
};

}  // namespace vorn::test
