// The one place that runs external commands.
//
// Two ways to run:
//  * RunShellCommand: a FIXED command text (no outside input in it) through
//    "/bin/sh -c", like system(3).
//  * RunChildProcess: an argv vector, executed directly (PATH searched, no
//    shell), so no word is ever split or interpreted. Use this for anything
//    that carries a path, a number or any other value from outside.
//
// Both return the RAW wait status (exit code 1 gives 256), or -1 when no
// child could be started. Judge it with CommandSucceeded; the raw value is
// what the logs show as "retval".
//
// What is logged, chosen by the caller (system log lines use LOG_DEBUG):
//  kQuiet            nothing
//  kSystemLog        system log "Ran <text> retval <status>"
//  kSystemLogAndText as kSystemLog, plus the bare <text> to the upgrade log
//  kBothLogs         "Ran <text> retval <status>" to the system log and the
//                    upgrade log
// <text> is the shell text, or the argv words joined by single spaces
// (plus " > <path>" when standard output is redirected).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vorn::upgrader::utils {

enum class CommandLog { kQuiet, kSystemLog, kSystemLogAndText, kBothLogs };

struct ChildOptions {
    // When not empty, the child's standard output goes to this file
    // (created 0666 less umask, truncated).
    std::string stdoutPath;
    // 0 waits for the child as long as it runs; otherwise the child is
    // killed (SIGKILL) after that many seconds and its status returned.
    unsigned int timeoutSeconds = 0;
};

// Bits 8 to 15 of a wait status.
constexpr int ExitCode(int status) { return (status >> 8) & 0xff; }

// True when the child exited normally with exit code 0. A child killed by a
// signal, or one that could not be started (-1), is a failure.
constexpr bool CommandSucceeded(int status) { return status == 0; }

// Words joined by single spaces, plus " > <stdoutPath>" when redirected.
std::string CommandText(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Not [[nodiscard]]: several fixed commands are run for their effect alone.
int RunShellCommand(const std::string& commandText, CommandLog log = CommandLog::kSystemLog);

// argv[0] is the program (searched in PATH when it has no slash). The child
// gets no descriptor beyond 0-2 from us (ours are all O_CLOEXEC).
int RunChildProcess(const std::vector<std::string>& argv, CommandLog log = CommandLog::kBothLogs,
                    const ChildOptions& options = {});

// Starts argv in the background, as "<words> &" would in a non-interactive
// shell: standard input from /dev/null, SIGINT and SIGQUIT ignored, every
// other signal at its default; not waited for. Returns the child's pid, or -1
// when it could not be started (the program missing included). Logs
// "Started <text> in the background as <pid>" or "Unable to start <text>"
// as chosen (kSystemLog: system log only; kBothLogs: both logs). With
// ownProcessGroup the child leads a new process group (its pgid is its pid).
pid_t StartInBackground(const std::vector<std::string>& argv,
                        CommandLog log = CommandLog::kSystemLog, bool ownProcessGroup = false);

}  // namespace vorn::upgrader::utils
