// The watchdog program fwinstall runs in the background for the length of an
// upgrade, and its end: the program and every process it started, wherever
// they moved (a daemon that forks and calls setsid leaves both the program's
// process group and its parent), and nothing else.
//
// The program runs under a keeper: a forked copy of fwinstall that is the
// child subreaper (PR_SET_CHILD_SUBREAPER) of everything below it. Whatever
// the program starts and then leaves behind becomes the keeper's child, so
// the keeper's children are at every moment exactly the program's processes
// still alive; the keeper kills them by pid, never by name. A keeper of its
// own, rather than fwinstall as the subreaper, because fwinstall's other
// children (the validator, the shell commands) may leave orphans too, and
// those must not be taken for the watchdog program's.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/handles.h"

namespace vorn::upgrader {

// How long End() goes on killing and reaping before it gives up on a
// process that does not die (one stuck in the kernel).
inline constexpr unsigned int kWatchdogEndSeconds = 10;

class WatchdogProgram {
public:
    WatchdogProgram() = default;
    WatchdogProgram(const WatchdogProgram&) = delete;
    WatchdogProgram& operator=(const WatchdogProgram&) = delete;
    // Without End(), the keeper goes and leaves the program running.
    ~WatchdogProgram();

    // Starts path as its own argument word, as "<path> &" would (standard
    // input from /dev/null, SIGINT and SIGQUIT ignored), under a new keeper.
    // Returns once the program runs (or could not be started). False, with
    // nothing left running, when it could not be started.
    [[nodiscard]] bool Start(const std::string& path);

    // The program's pid, or -1 when it was not started.
    pid_t Pid() const { return program_; }

    // Kills the program and every process it started and waits until all of
    // them are gone. True when none is left (also when nothing was started);
    // `ended` is how many of them the keeper reaped.
    [[nodiscard]] bool End(unsigned int& ended);

private:
    void Release();

    pid_t keeper_ = -1;
    pid_t program_ = -1;
    utils::UniqueFd channel_;  // socket pair end: the end command, the keeper's reports
};

}  // namespace vorn::upgrader
