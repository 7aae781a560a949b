#include "fwinstall/watchdog_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/log.h"
#include "fwinstall/unique_dir.h"

namespace vorn::upgrader {
namespace {

using utils::UniqueFd;

constexpr char kEndCommand = 'E';
constexpr long kKillRoundNs = 10L * 1000L * 1000L;

// Over the socket pair to or from the keeper; a peer that is gone is a
// failure, never a SIGPIPE.
bool WriteAll(int fd, const void* data, std::size_t count) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (count > 0) {
        const ssize_t put = ::send(fd, bytes, count, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

bool ReadAll(int fd, void* data, std::size_t count) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (count > 0) {
        const ssize_t got = ::read(fd, bytes, count);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

double Now() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The parent of process `pid` from /proc/<pid>/stat (the field after the
// state, which follows the last ')' of the command name); -1 when the
// process is gone or the line is not understood.
pid_t ParentOf(const char* pid) {
    const std::string path = std::string("/proc/") + pid + "/stat";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    char line[512];
    const ssize_t got = ::read(fd.get(), line, sizeof line - 1);
    if (got <= 0) return -1;
    line[got] = '\0';
    const char* close = std::strrchr(line, ')');
    if (close == nullptr) return -1;
    char state = 0;
    int parent = -1;
    if (std::sscanf(close + 1, " %c %d", &state, &parent) != 2) return -1;
    return parent;
}

// Every process whose parent is this one, found in /proc. Only processes
// that are our children are returned, and a child's pid cannot be taken by
// another process before we reap it, so killing them can hit nothing else.
std::vector<pid_t> OurChildren() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    UniqueDir proc(::opendir("/proc"));
    if (!proc) return children;
    while (const dirent* entry = ::readdir(proc.get())) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        if (ParentOf(entry->d_name) == self) {
            children.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
        }
    }
    return children;
}

// Reaps every child that has ended; false once there is no child left.
bool ReapEnded(unsigned int& reaped) {
    for (;;) {
        const pid_t done = ::waitpid(-1, nullptr, WNOHANG);
        if (done > 0) {
            ++reaped;
            continue;
        }
        if (done < 0 && errno == EINTR) continue;
        return !(done < 0 && errno == ECHILD);
    }
}

// Kills the keeper's children round after round: a killed process's own
// children become ours when it dies and are killed in the next round. True
// once no child is left; false when some are still there at the deadline.
// The program's process group goes first: it holds only processes the
// program started (a group cannot be joined from another session, nor its
// id reused while it has a member), and it is all that can be found of them
// where the kernel refused the subreaper.
bool KillAllChildren(pid_t program, unsigned int& ended) {
    (void)::kill(-program, SIGKILL);
    const double deadline = Now() + kWatchdogEndSeconds;
    for (;;) {
        for (const pid_t child : OurChildren()) (void)::kill(child, SIGKILL);
        if (!ReapEnded(ended)) return true;
        if (Now() >= deadline) return false;
        const struct timespec pause { 0, kKillRoundNs };
        ::nanosleep(&pause, nullptr);
    }
}

// The keeper: starts the program, reaps what ends while it runs, and on the
// end command kills everything below it and reports. When fwinstall goes
// away without the command, the keeper goes too and leaves the program
// running, as a background program outlives the shell that started it.
[[noreturn]] void RunKeeper(const std::string& path, int channel) {
    const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    if (!subreaper) {
        utils::LogToSystemLog(LOG_ERR, std::string("Unable to become the subreaper of the watchdog "
                                                   "program: ") +
                                           std::strerror(errno));
    }
    sigset_t childSignal;
    ::sigemptyset(&childSignal);
    ::sigaddset(&childSignal, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &childSignal, nullptr);
    UniqueFd childEnded(::signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK));

    const std::int32_t program = utils::StartInBackground({path}, utils::CommandLog::kSystemLog,
                                                          true);
    if (!WriteAll(channel, &program, sizeof program) || program <= 0) ::_exit(0);

    unsigned int reaped = 0;
    for (;;) {
        struct pollfd watched[2] = {{channel, POLLIN, 0}, {childEnded.get(), POLLIN, 0}};
        const int ready = ::poll(watched, childEnded ? 2 : 1, childEnded ? -1 : 1000);
        if (ready < 0 && errno != EINTR) ::_exit(1);
        if (childEnded && (watched[1].revents & POLLIN) != 0) {
            struct signalfd_siginfo info;
            while (::read(childEnded.get(), &info, sizeof info) > 0) {
            }
        }
        (void)ReapEnded(reaped);
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char command = 0;
        const ssize_t got = ::read(channel, &command, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1 || command != kEndCommand) ::_exit(0);
        unsigned int ended = reaped;
        const std::int32_t result[2] = {KillAllChildren(program, ended) ? 1 : 0,
                                        static_cast<std::int32_t>(ended)};
        (void)WriteAll(channel, result, sizeof result);
        ::_exit(0);
    }
}

void WaitFor(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

WatchdogProgram::~WatchdogProgram() { Release(); }

void WatchdogProgram::Release() {
    channel_.reset();
    if (keeper_ > 0) WaitFor(keeper_);
    keeper_ = -1;
    program_ = -1;
}

bool WatchdogProgram::Start(const std::string& path) {
    Release();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    UniqueFd ours(ends[0]);
    UniqueFd keepers(ends[1]);

    std::fflush(nullptr);
    const pid_t keeper = ::fork();
    if (keeper < 0) return false;
    if (keeper == 0) {
        ours.reset();
        RunKeeper(path, keepers.get());
    }
    keepers.reset();
    keeper_ = keeper;
    channel_ = std::move(ours);

    std::int32_t program = -1;
    if (!ReadAll(channel_.get(), &program, sizeof program) || program <= 0) {
        Release();
        return false;
    }
    program_ = program;
    return true;
}

bool WatchdogProgram::End(unsigned int& ended) {
    if (keeper_ <= 0) {
        ended = 0;
        return true;
    }
    std::int32_t result[2] = {0, 0};
    const bool reported = WriteAll(channel_.get(), &kEndCommand, 1) &&
                          ReadAll(channel_.get(), result, sizeof result);
    Release();
    if (!reported) return false;
    ended = static_cast<unsigned int>(result[1]);
    return result[0] == 1;
}

}  // namespace vorn::upgrader
