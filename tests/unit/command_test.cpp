#include "common/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/common_fixture.h"

namespace utils = vorn::upgrader::utils;
using utils::CommandLog;
using vorn::test::CommonTest;
using vorn::test::ReadFile;
using vorn::test::ReadUpgradeLog;
using vorn::test::UnderUserModeEmulation;
using vorn::test::UpgradeLogMessages;
using Messages = std::vector<std::string>;

namespace {

class CommandTest : public CommonTest {};


// A raw status keeps the exit code in bits 8 to 15 and a killing signal in the low bits, so exit 1
// is 1 * 256 = 256. Success has to be judged on the whole value, not on the exit code.
TEST(CommandStatus, ExitCodeIsBits8To15AndOnlyACleanExitSucceeds) {
    EXPECT_EQ(utils::ExitCode(256), 1);
    EXPECT_EQ(utils::ExitCode(0x7f00), 127);
    EXPECT_TRUE(utils::CommandSucceeded(0));
    EXPECT_FALSE(utils::CommandSucceeded(256));
    EXPECT_FALSE(utils::CommandSucceeded(-1));
    // Killed by SIGKILL: bits 8-15 are 0, yet the tool did not finish.
    EXPECT_EQ(utils::ExitCode(SIGKILL), 0);
    EXPECT_FALSE(utils::CommandSucceeded(SIGKILL));
}

TEST(CommandStatus, TextIsTheWordsJoinedBySpaces) {
    EXPECT_EQ(utils::CommandText({"flash_erase", "/dev/mtd4", "0", "0"}),
              "flash_erase /dev/mtd4 0 0");
    utils::ChildOptions redirect;
    redirect.stdoutPath = "/tmp/tmpNANDFile.concat";
    EXPECT_EQ(utils::CommandText({"head", "-c", "5", "/tmp/tmpNANDFile"}, redirect),
              "head -c 5 /tmp/tmpNANDFile > /tmp/tmpNANDFile.concat");
    EXPECT_EQ(utils::CommandText({}), "");
}

TEST_F(CommandTest, ChildGetsEachWordWholeAndNoShell) {
    utils::ChildOptions options;
    options.stdoutPath = path("out");
    const std::vector<std::string> argv{"printf", "[%s]", "a b", "$(touch " + path("x") + ")",
                                        ";false", "*",    ""};
    const int status = utils::RunChildProcess(argv, CommandLog::kQuiet, options);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(path("out")), "[a b][$(touch " + path("x") + ")][;false][*][]");
    EXPECT_NE(::access(path("x").c_str(), F_OK), 0);
    EXPECT_EQ(ReadUpgradeLog(), "");
}

TEST_F(CommandTest, RedirectTruncatesTheOutputFile) {
    vorn::test::WriteFile(path("out"), "much older and longer content");
    utils::ChildOptions options;
    options.stdoutPath = path("out");
    EXPECT_EQ(utils::RunChildProcess({"echo", "hi"}, CommandLog::kQuiet, options), 0);
    EXPECT_EQ(ReadFile(path("out")), "hi\n");
}

TEST_F(CommandTest, ChildStatusIsTheRawWaitStatus) {
    EXPECT_EQ(utils::RunChildProcess({"sh", "-c", "exit 1"}, CommandLog::kBothLogs), 256);
    EXPECT_EQ(utils::RunChildProcess({"false"}, CommandLog::kBothLogs), 256);
    EXPECT_EQ(utils::RunChildProcess({"true"}, CommandLog::kBothLogs), 0);
    EXPECT_EQ(UpgradeLogMessages(), (Messages{"Ran sh -c exit 1 retval 256", "Ran false retval 256",
                                              "Ran true retval 0"}));
}

// A failed exec comes back as -1 and not as exit code 127, so it differs from a tool that ran and
// returned 127. An empty word list counts as not started too.
TEST_F(CommandTest, ChildThatCannotStartFails) {
    if (UnderUserModeEmulation()) GTEST_SKIP() << "exec failures are not visible under emulation";
    const int status = utils::RunChildProcess({path("no-such-tool"), "a"}, CommandLog::kBothLogs);
    EXPECT_EQ(status, -1);
    EXPECT_FALSE(utils::CommandSucceeded(status));
    EXPECT_EQ(UpgradeLogMessages(), Messages{"Ran " + path("no-such-tool") + " a retval -1"});
    EXPECT_EQ(utils::RunChildProcess({}, CommandLog::kQuiet), -1);
}

TEST_F(CommandTest, ChildKilledByASignalIsAFailure) {
    const int status = utils::RunChildProcess({"sh", "-c", "kill -9 $$"}, CommandLog::kQuiet);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_FALSE(utils::CommandSucceeded(status));
}

TEST_F(CommandTest, ChildRunningPastItsTimeoutIsKilled) {
    utils::ChildOptions options;
    options.timeoutSeconds = 1;
    const int status = utils::RunChildProcess({"sleep", "30"}, CommandLog::kQuiet, options);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    options.timeoutSeconds = 30;
    EXPECT_EQ(utils::RunChildProcess({"true"}, CommandLog::kQuiet, options), 0);
}

TEST_F(CommandTest, ChildStartsWithDefaultSignalHandling) {
    // An ignored signal stays ignored across exec, so the child would inherit SIG_IGN unless the
    // helper resets it. The kill would then do nothing and the shell would reach exit 0.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
    const int status = utils::RunChildProcess({"sh", "-c", "kill -TERM $$; exit 0"},
                                              CommandLog::kQuiet);
    ::sigaction(SIGTERM, &previous, nullptr);
    // The old handler is restored before these checks, because a failing ASSERT leaves the test at
    // once and SIGTERM would stay ignored for later tests.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

struct LogCase {
    CommandLog log;
    Messages upgradeLog;
};

class ShellLogging : public CommandTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(ShellLogging, ShellStatusIsRawAndLoggedAsChosen) {
    EXPECT_EQ(utils::RunShellCommand("exit 3", GetParam().log), 768);
    EXPECT_EQ(UpgradeLogMessages(), GetParam().upgradeLog);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ShellLogging,
    ::testing::Values(LogCase{CommandLog::kQuiet, {}}, LogCase{CommandLog::kSystemLog, {}},
                      LogCase{CommandLog::kSystemLogAndText, {"exit 3"}},
                      LogCase{CommandLog::kBothLogs, {"Ran exit 3 retval 768"}}));

TEST_F(CommandTest, ShellRunsTheFixedTextAsShellSyntax) {
    const std::string marker = path("made");
    EXPECT_EQ(utils::RunShellCommand("true && touch " + marker + " ; exit 0", CommandLog::kQuiet),
              0);
    EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
    EXPECT_EQ(utils::RunShellCommand("no-such-command-anywhere 2>/dev/null", CommandLog::kQuiet),
              127 << 8);
}

TEST_F(CommandTest, BufferedOutputComesBeforeTheChildOutput) {
    const std::string out = path("order");
    // Standard output goes to a file for the moment of the test.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    // dup2 leaves close-on-exec off on the copy, so children inherit the file as standard output
    // and share its offset with this process.
    ASSERT_EQ(::dup2(file, STDOUT_FILENO), STDOUT_FILENO);
    ::close(file);
    // Output to a file is fully buffered, so this text waits inside the process. The helper has to
    // flush it before starting the child, or the child's word would reach the file first.
    std::printf("parent ");
    const int shell = utils::RunShellCommand("printf shell", CommandLog::kQuiet);
    std::printf(" then ");
    const int child = utils::RunChildProcess({"printf", "child"}, CommandLog::kQuiet);
    // Anything still buffered must reach the file before descriptor 1 is switched back.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_EQ(shell, 0);
    EXPECT_EQ(child, 0);
    EXPECT_EQ(ReadFile(out), "parent shell then child");
}

}  // namespace

namespace {

class BackgroundTest : public CommonTest {
protected:
    // Waits for the background child the test started (up to ~10 s).
    static int Reap(pid_t pid) {
        int status = -1;
        for (int i = 0; i < 1000; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) return status;
            ::usleep(10000);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // Marks a child that had to be killed here; it equals none of the raw statuses the tests
        // expect.
        return -2;
    }
};

TEST_F(BackgroundTest, StartsWithoutWaitingWithStdinFromNull) {
    const std::string out = path("seen");
    // The rename makes the file appear with its content complete, so the wait loop cannot see it
    // half written. exec turns the shell into sleep, so the returned pid is the process killed
    // below.
    const std::string script = "readlink /proc/self/fd/0 > " + out + ".tmp; mv " + out + ".tmp " +
                               out + "; exec sleep 30";
    const pid_t pid = utils::StartInBackground({"sh", "-c", script}, CommandLog::kBothLogs);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 500 && ::access(out.c_str(), F_OK) != 0; ++i) ::usleep(10000);
    const std::string seen = ReadFile(out);
    ASSERT_EQ(::kill(pid, SIGKILL), 0) << "the child must still be running";
    EXPECT_EQ(Reap(pid), SIGKILL);
    EXPECT_EQ(seen, "/dev/null\n");
    EXPECT_EQ(UpgradeLogMessages(),
              Messages{"Started sh -c " + script + " in the background as " + std::to_string(pid)});
}

TEST_F(BackgroundTest, ChildIgnoresInterruptAndQuitAndWeDoNot) {
    if (UnderUserModeEmulation()) GTEST_SKIP() << "ignored signals are not visible under emulation";
    const std::string out = path("seen");
    const std::string script = "grep SigIgn /proc/self/status > " + out + ".tmp; mv " + out +
                               ".tmp " + out;
    const pid_t pid = utils::StartInBackground({"sh", "-c", script}, CommandLog::kQuiet);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Reap(pid), 0);
    const std::string seen = ReadFile(out);
    ASSERT_NE(seen.find("SigIgn:"), std::string::npos) << seen;
    // The mask has 64 bits: an unsigned long of a 32-bit machine cannot hold
    // it once a signal above 32 is ignored.
    const std::uint64_t ignored = std::stoull(seen.substr(seen.find("SigIgn:") + 7), nullptr, 16);
    EXPECT_TRUE(ignored & (std::uint64_t{1} << (SIGINT - 1)));
    EXPECT_TRUE(ignored & (std::uint64_t{1} << (SIGQUIT - 1)));
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    ::sigaction(SIGQUIT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(BackgroundTest, AMissingProgramIsReportedAsNotStarted) {
    if (UnderUserModeEmulation()) GTEST_SKIP() << "exec failures are not visible under emulation";
    // The failure has to surface in the start call itself, as no pid is returned to wait for. The
    // empty list uses kQuiet, so just one message is expected below.
    EXPECT_EQ(utils::StartInBackground({path("no-such-program")}, CommandLog::kBothLogs), -1);
    EXPECT_EQ(utils::StartInBackground({}, CommandLog::kQuiet), -1);
    EXPECT_EQ(UpgradeLogMessages(), Messages{"Unable to start " + path("no-such-program")});
}

}  // namespace
