#include "common/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "common/log.h"

// Handed to posix_spawnp, so children get this process's environment.
extern char** environ;

namespace vorn::upgrader::utils {

namespace {

// 10 ms, the pause between two looks at a child that has a time limit.
constexpr long kPollIntervalNs = 10L * 1000L * 1000L;

void LogOutcome(CommandLog log, const std::string& text, int status) {
    if (log == CommandLog::kQuiet) return;
    const std::string ran = "Ran " + text + " retval " + std::to_string(status);
    LogToSystemLog(LOG_DEBUG, ran);
    if (log == CommandLog::kSystemLogAndText) LogToUpgradeLog(text);
    if (log == CommandLog::kBothLogs) LogToUpgradeLog(ran);
}

// Waits for the child; -1 when waiting itself failed.
int WaitForChild(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        // A signal handled by this process can interrupt the wait with EINTR while the child is
        // still running, so the wait is repeated.
        if (errno != EINTR) return -1;
    }
}

double Now() {
    // The monotonic clock is not moved by changes of the system time, which would otherwise
    // stretch or cut short a timeout.
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int WaitForChildWithin(pid_t pid, unsigned int timeoutSeconds) {
    const double deadline = Now() + timeoutSeconds;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return -1;
        if (Now() >= deadline) {
            ::kill(pid, SIGKILL);
            return WaitForChild(pid);
        }
        const struct timespec pause { 0, kPollIntervalNs };
        ::nanosleep(&pause, nullptr);
    }
}

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        // The two results are kept apart so that the destructor destroys only what was
        // initialised. Callers check ready() before using the object.
        actionsReady_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        attrReady_ = ::posix_spawnattr_init(&attr_) == 0;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (actionsReady_) ::posix_spawn_file_actions_destroy(&actions_);
        if (attrReady_) ::posix_spawnattr_destroy(&attr_);
    }
    bool ready() const { return actionsReady_ && attrReady_; }

    // The child starts with default signal handling (except for the signals
    // in keep, whose disposition it inherits) and an empty mask, whatever
    // this process has set up for itself.
    bool ResetSignals(std::initializer_list<int> keep = {}) {
        sigset_t all;
        sigset_t none;
        ::sigfillset(&all);
        for (const int signal : keep) ::sigdelset(&all, signal);
        ::sigemptyset(&none);
        return ::posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
               ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
               ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) ==
                   0;
    }
    // The child leads a process group of its own, so that it and whatever
    // it starts can be ended together, and nothing else with them.
    bool NewProcessGroup() {
        short flags = 0;
        return ::posix_spawnattr_getflags(&attr_, &flags) == 0 &&
               ::posix_spawnattr_setpgroup(&attr_, 0) == 0 &&
               ::posix_spawnattr_setflags(&attr_,
                                          static_cast<short>(flags | POSIX_SPAWN_SETPGROUP)) == 0;
    }
    bool RedirectStdout(const std::string& path) {
        return ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, path.c_str(),
                                                  O_WRONLY | O_CREAT | O_TRUNC, 0666) == 0;
    }
    bool StdinFromNull() {
        return ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY,
                                                  0) == 0;
    }
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool actionsReady_ = false;
    bool attrReady_ = false;
};

// argv as the NULL-terminated array exec wants; it points into argv.
std::vector<char*> Words(const std::vector<std::string>& argv) {
    std::vector<char*> words;
    words.reserve(argv.size() + 1);
    // exec's interface takes char* although it does not modify the words, hence the cast. argv
    // must stay alive and unchanged until the spawn returns.
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    return words;
}

int SpawnAndWait(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty() || argv[0].empty()) return -1;
    SpawnSetup setup;
    if (!setup.ready() || !setup.ResetSignals()) return -1;
    if (!options.stdoutPath.empty() && !setup.RedirectStdout(options.stdoutPath)) return -1;

    std::vector<char*> words = Words(argv);

    // Our buffered output must come before the child's in a shared stream.
    std::fflush(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself instead of setting errno. Any value but 0 means
    // there is no child to wait for.
    if (::posix_spawnp(&pid, words[0], setup.actions(), setup.attr(), words.data(), environ) != 0) {
        return -1;
    }
    return options.timeoutSeconds == 0 ? WaitForChild(pid)
                                       : WaitForChildWithin(pid, options.timeoutSeconds);
}

// The child ignores what a non-interactive shell's "&" makes it ignore.
// posix_spawn keeps ignored signals ignored, so they are ignored here for
// the moment of the spawn and restored right after (single-threaded).
class IgnoreInterruptsForSpawn {
public:
    IgnoreInterruptsForSpawn() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGINT, &ignore, &oldInt_);
        ::sigaction(SIGQUIT, &ignore, &oldQuit_);
    }
    ~IgnoreInterruptsForSpawn() {
        ::sigaction(SIGINT, &oldInt_, nullptr);
        ::sigaction(SIGQUIT, &oldQuit_, nullptr);
    }
    IgnoreInterruptsForSpawn(const IgnoreInterruptsForSpawn&) = delete;
    IgnoreInterruptsForSpawn& operator=(const IgnoreInterruptsForSpawn&) = delete;

private:
    struct sigaction oldInt_ {};
    struct sigaction oldQuit_ {};
};

pid_t SpawnInBackground(const std::vector<std::string>& argv, bool ownProcessGroup) {
    if (argv.empty() || argv[0].empty()) return -1;
    SpawnSetup setup;
    // SIGINT and SIGQUIT are left out of the reset; with them in it, the child would go back to
    // the default handling and lose the ignoring set up below.
    if (!setup.ready() || !setup.ResetSignals({SIGINT, SIGQUIT}) || !setup.StdinFromNull() ||
        (ownProcessGroup && !setup.NewProcessGroup())) {
        return -1;
    }
    std::vector<char*> words = Words(argv);
    std::fflush(nullptr);
    // Created after the checks above, so their early return leaves the signals alone. Both returns
    // below restore the old handling through the destructor.
    IgnoreInterruptsForSpawn ignoring;
    pid_t pid = -1;
    if (::posix_spawnp(&pid, words[0], setup.actions(), setup.attr(), words.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

}  // namespace

// The words {"ls", "-l"} with stdoutPath "out" give "ls -l > out". Nothing is quoted, so a word
// containing a space looks like two; the text is meant for the logs and is not what gets executed.
std::string CommandText(const std::vector<std::string>& argv, const ChildOptions& options) {
    std::string text;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) text += ' ';
        text += argv[i];
    }
    if (!options.stdoutPath.empty()) text += " > " + options.stdoutPath;
    return text;
}

int RunShellCommand(const std::string& commandText, CommandLog log) {
    std::fflush(nullptr);
    // A shell that cannot find the command exits with 127, which shows up here as 127 * 256 =
    // 32512, not as -1.
    const int status = std::system(commandText.c_str());
    LogOutcome(log, commandText, status);
    return status;
}

int RunChildProcess(const std::vector<std::string>& argv, CommandLog log,
                    const ChildOptions& options) {
    const int status = SpawnAndWait(argv, options);
    // Logged after the child has ended, because the line carries its final status.
    LogOutcome(log, CommandText(argv, options), status);
    return status;
}


pid_t StartInBackground(const std::vector<std::string>& argv, CommandLog log,
                        bool ownProcessGroup) {
    const pid_t pid = SpawnInBackground(argv, ownProcessGroup);
    if (log == CommandLog::kQuiet) return pid;
    const std::string text = CommandText(argv);
    const std::string message = pid > 0 ? "Started " + text + " in the background as " +
                                              std::to_string(pid)
                                        : "Unable to start " + text;
    LogToSystemLog(LOG_DEBUG, message);
    if (log == CommandLog::kBothLogs) LogToUpgradeLog(message);
    return pid;
}

}  // namespace vorn::upgrader::utils
