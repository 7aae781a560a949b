/*
 * Finds a process by comparing the starts of the command lines under /proc, and stops it with
 * SIGTERM and, if asked to wait, SIGKILL. kill_process looks the process up once and sends each
 * signal to that same identifier. One buffer, sized from the command, serves every entry, first
 * for the path and then for the contents.
 */
#include "fwinstall/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/handles.h"
#include "fwinstall/unique_dir.h"

namespace vorn::upgrader::utils {
namespace {

// Also leaves room for the /proc path when the command is only a few letters long.
constexpr size_t kMinimumCommandLineRead = 64;
constexpr int kTerminationProbes = 11;
constexpr unsigned kProbeIntervalSeconds = 1;

size_t TrimmedLength(const char* text) {
    size_t length = std::strlen(text);
    while (length > 0 && std::isspace(static_cast<unsigned char>(text[length - 1]))) --length;
    return length;
}

void PrintLine(const char* prefix, const char* what, const char* command) {
    std::printf("%s: %s%s\n", prefix != nullptr ? prefix : "Util", what, command);
    std::fflush(stdout);
}

// Whether the command line of /proc/<name> begins with the first `length`
// bytes of `command`. `buffer` holds max(length, 64) + 5 bytes.
bool CommandLineMatches(const char* name, const char* command, size_t length,
                        std::vector<char>& buffer) {
    std::snprintf(buffer.data(), buffer.size(), "/proc/%s/cmdline", name);
    UniqueFd fd(open(buffer.data(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    const ssize_t got = read(fd.get(), buffer.data(), buffer.size() - 1);
    fd.reset();
    // Kernel threads have an empty command line and so never match.
    if (got <= 0) return false;
    const size_t count = static_cast<size_t>(got);
    // The arguments are NUL-separated; join them with spaces, keeping the
    // last byte read so that a shorter command line ends before the text.
    for (size_t i = 0; i + 1 < count; ++i) {
        if (buffer[i] == '\0') buffer[i] = ' ';
    }
    // Only bytes from this read are compared. "sh" followed by its NUL gives 3 bytes and differs
    // from the command "shutdown" at the third, whereas the command "sh" does match a process
    // "shutdown".
    return std::strncmp(buffer.data(), command, std::min(count, length)) == 0;
}

}  // namespace

int check_process(const char* command) {
    UniqueDir proc(opendir("/proc"));
    if (!proc) {
        std::printf("Util: unable to open the /proc directory, %s\n", std::strerror(errno));
        std::fflush(stdout);
        return 0;
    }
    const size_t length = TrimmedLength(command);
    // Comparing zero bytes would match the first process with a command line, so a blank command
    // is refused.
    if (length == 0) {
        std::printf("Util: no command specified\n");
        std::fflush(stdout);
        return 0;
    }
    std::vector<char> buffer(std::max(length, kMinimumCommandLineRead) + 5);
    while (const dirent* entry = readdir(proc.get())) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        if (CommandLineMatches(entry->d_name, command, length, buffer)) {
            return std::atoi(entry->d_name);
        }
    }
    return 0;
}

int kill_process(const char* command, bool wait, const char* prefix, bool verbose) {
    const int pid = check_process(command);
    // Must return here, since kill() with 0 would signal the caller's own process group.
    if (pid == 0) return 0;
    if (verbose) PrintLine(prefix, "sending SIGTERM to ", command);
    int result = kill(pid, SIGTERM);
    if (!wait) return result;
    for (int probe = 0; probe < kTerminationProbes; ++probe) {
        // Signal 0 delivers nothing and only tests that the process exists. An exited child not
        // yet waited for still counts as existing.
        result = kill(pid, 0);
        if (result != 0) return result;
        sleep(kProbeIntervalSeconds);
    }
    if (verbose) PrintLine(prefix, "sending SIGKILL to ", command);
    return kill(pid, SIGKILL);
}

}  // namespace vorn::upgrader::utils
