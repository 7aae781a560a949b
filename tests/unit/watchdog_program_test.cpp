// The watchdog program under its keeper: started as given, ended with every
// process it started however they left it, and nothing else.
#include "fwinstall/watchdog_program.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/common_fixture.h"

namespace vorn::upgrader {
namespace {

class WatchdogProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/watchdog-program-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Whatever a failed test left running is ended by its pid.
        for (const pid_t pid : Pids()) ::kill(pid, SIGKILL);
        const std::string remove = "rm -rf " + dir_;
        (void)std::system(remove.c_str());
    }

    // A shell script as the program; it records in pids the pid of each
    // process left lingering.
    std::string Program(const std::string& body) {
        const std::string path = dir_ + "/program";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string PidFile() const { return dir_ + "/pids"; }

    std::vector<pid_t> Pids() const {
        std::vector<pid_t> pids;
        std::ifstream in(PidFile());
        for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
        return pids;
    }

    // Waits until `count` pids are recorded.
    bool AwaitPids(std::size_t count) const {
        for (int i = 0; i < 500; ++i) {
            if (Pids().size() >= count) return true;
            ::usleep(10000);
        }
        return false;
    }

    static bool Alive(pid_t pid) {
        // A zombie still answers kill(); its state in /proc tells.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        const std::size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
    }

    std::string dir_;
};

// Whether this kernel lets a process become a child subreaper (user-mode
// emulation refuses it); asked in a child, so that this process stays as it was.
bool SubreaperAvailable() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

struct Lingering {
    const char* name;
    const char* body;  // $P: the pid file
    std::size_t pids;
    bool leavesTheGroup;  // found only as the keeper's adopted children
};

class WatchdogProgramEnds : public WatchdogProgramTest,
                            public ::testing::WithParamInterface<Lingering> {};

TEST_P(WatchdogProgramEnds, EveryProcessItStartedWhereverItMoved) {
    if (GetParam().leavesTheGroup && !SubreaperAvailable()) {
        GTEST_SKIP() << "this kernel (or emulator) refuses PR_SET_CHILD_SUBREAPER";
    }
    const std::string pids = PidFile();
    const std::string body = std::string("P=") + pids + "\n" + GetParam().body;
    WatchdogProgram program;
    ASSERT_TRUE(program.Start(Program(body)));
    ASSERT_GT(program.Pid(), 0);
    ASSERT_TRUE(AwaitPids(GetParam().pids)) << "the processes never started";
    for (const pid_t pid : Pids()) ASSERT_TRUE(Alive(pid)) << pid;
    unsigned int ended = 0;
    EXPECT_TRUE(program.End(ended));
    // (what the group kill ends without a subreaper is reaped elsewhere)
    EXPECT_GE(ended, SubreaperAvailable() ? GetParam().pids : 1u);
    for (const pid_t pid : Pids()) EXPECT_FALSE(Alive(pid)) << pid;
    EXPECT_FALSE(Alive(program.Pid()));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WatchdogProgramEnds,
    ::testing::Values(Lingering{"ItselfOnly", "echo $$ >> $P; exec sleep 300", 1, false},
                      // A child in a session of its own: its process group is not the program's.
                      Lingering{"DetachedChild",
                                "setsid sh -c 'echo $$ >> $0; exec sleep 300' $P &\nexec sleep 300",
                                1, true},
                      // A daemon: fork, setsid, fork again, and every parent exits.
                      Lingering{"Daemon",
                                "setsid sh -c 'sh -c \"echo \\$\\$ >> $0; exec sleep 300\" &\n"
                                "sh -c \"echo \\$\\$ >> $0; exec sleep 300\" &' $P\n"
                                "exit 0",
                                2, true},
                      // Grandchildren that start children of their own while the program lives.
                      Lingering{"Tree",
                                "(sh -c 'echo $$ >> $0; sleep 300 & exec sleep 300' $P) &\necho $$ "
                                ">> $P; exec sleep 300",
                                2, false}),
    [](const ::testing::TestParamInfo<Lingering>& test) { return std::string(test.param.name); });

TEST_F(WatchdogProgramTest, LeavesProcessesItDidNotStartAlone) {
    // Ours, not the program's: started beside it and orphaned the same way.
    const std::string beside = "setsid sh -c 'echo $$ >> " + PidFile() +
                               "; exec sleep 300' > /dev/null 2>&1 &";
    ASSERT_EQ(std::system(beside.c_str()), 0);
    ASSERT_TRUE(AwaitPids(1));
    const pid_t other = Pids()[0];

    WatchdogProgram program;
    ASSERT_TRUE(program.Start(Program("exec sleep 300")));
    unsigned int ended = 0;
    EXPECT_TRUE(program.End(ended));
    EXPECT_EQ(ended, 1u);
    EXPECT_TRUE(Alive(other));
    ::kill(other, SIGKILL);
}

TEST_F(WatchdogProgramTest, ProgramThatCannotStartLeavesNothing) {
    if (test::UnderUserModeEmulation()) {
        GTEST_SKIP() << "a failed exec looks like a start under emulation";
    }
    WatchdogProgram program;
    EXPECT_FALSE(program.Start(dir_ + "/missing"));
    EXPECT_EQ(program.Pid(), -1);
    unsigned int ended = 7;
    EXPECT_TRUE(program.End(ended));
    EXPECT_EQ(ended, 0u);
    // The keeper is gone too: no child of ours is left.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(WatchdogProgramTest, ProgramIsStartedAsItsOwnWordWithStdinFromNull) {
    const std::string seen = dir_ + "/seen";
    WatchdogProgram program;
    ASSERT_TRUE(
        program.Start(Program("readlink /proc/self/fd/0 > " + seen + ".tmp; mv " + seen + ".tmp " +
                              seen + "; echo $$ >> " + PidFile() + "; exec sleep 300")));
    ASSERT_TRUE(AwaitPids(1));
    EXPECT_EQ(Pids()[0], program.Pid());
    std::ifstream in(seen);
    std::string target;
    std::getline(in, target);
    EXPECT_EQ(target, "/dev/null");
    unsigned int ended = 0;
    EXPECT_TRUE(program.End(ended));
}

}  // namespace
}  // namespace vorn::upgrader
