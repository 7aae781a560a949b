// Runs one operation of the upgrade driver's library and prints its result,
// so that the sandbox tests can exercise the operations that work on the
// device's fixed paths one at a time.
//
//   fwinstall-probe cleanup DELTA           CleanupIMX6ULL(free now + DELTA)
//   fwinstall-probe require-cleanup DELTA   RequireCleanup with the same figure
//   fwinstall-probe find-log FAMILY         FAMILY: home, messages or syslog
//   fwinstall-probe unlink-log FAMILY
//   fwinstall-probe kernel-version TEXT
//   fwinstall-probe check-process TEXT
//   fwinstall-probe kill-process TEXT WAIT PREFIX VERBOSE   PREFIX "-" for none
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/files.h"
#include "fwinstall/cleanup.h"
#include "fwinstall/process.h"

namespace {

namespace cleanup = vorn::upgrader::cleanup;
namespace utils = vorn::upgrader::utils;

int Usage() {
    std::fprintf(stderr, "usage: fwinstall-probe OPERATION ARGS...\n");
    return 2;
}

bool RequirementFromDelta(const char* delta, unsigned int& required) {
    unsigned int free = 0;
    if (!utils::MountFreeSpace("/", free)) return false;
    required = static_cast<unsigned int>(static_cast<long long>(free) + std::atoll(delta));
    return true;
}

int Cleanup(const char* delta) {
    unsigned int required = 0;
    if (!RequirementFromDelta(delta, required)) return 1;
    cleanup::CleanupIMX6ULL space(required);
    bool enough = false;
    const bool result = space.PerformCleanup(enough);
    std::printf("result=%d enough=%d free=%u required=%u\n", result, enough, space.FreeSpace(),
                space.FreeSpaceRequired());
    return 0;
}

int RequireCleanup(const char* delta) {
    unsigned int required = 0;
    if (!RequirementFromDelta(delta, required)) return 1;
    cleanup::CleanupIMX6ULL space(required);
    bool needed = false;
    const bool result = space.RequireCleanup(needed);
    std::printf("result=%d needed=%d free=%u required=%u\n", result, needed, space.FreeSpace(),
                required);
    return 0;
}

int FindLog(const std::string& family) {
    long time = -1;
    bool found = false;
    if (family == "home") found = cleanup::utils::FindEarliestHomeLogTime(time);
    else if (family == "messages") found = cleanup::utils::FindEarliestVarLogMessageTime(time);
    else if (family == "syslog") found = cleanup::utils::FindEarliestVarLogSyslogTime(time);
    else return Usage();
    std::printf("found=%d time=%ld\n", found, time);
    return 0;
}

int UnlinkLog(const std::string& family) {
    bool found = false;
    if (family == "home") found = cleanup::utils::UnlinkEarliestHomeLogFile();
    else if (family == "messages") found = cleanup::utils::UnlinkEarliestVarLogMessage();
    else if (family == "syslog") found = cleanup::utils::UnlinkEarliestVarLogSyslogTime();
    else return Usage();
    std::printf("found=%d\n", found);
    return 0;
}

int KernelVersion(const char* text) {
    bool matches = false;
    const bool read = cleanup::utils::MatchesKernelVersion(text, matches);
    std::printf("read=%d matches=%d\n", read, matches);
    return 0;
}

int KillProcess(char** args) {
    const char* prefix = std::strcmp(args[2], "-") == 0 ? nullptr : args[2];
    const int result = utils::kill_process(args[0], std::atoi(args[1]) != 0, prefix,
                                           std::atoi(args[3]) != 0);
    std::printf("result=%d\n", result);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string operation = argv[1];
    if (operation == "cleanup") return Cleanup(argv[2]);
    if (operation == "require-cleanup") return RequireCleanup(argv[2]);
    if (operation == "find-log") return FindLog(argv[2]);
    if (operation == "unlink-log") return UnlinkLog(argv[2]);
    if (operation == "kernel-version") return KernelVersion(argv[2]);
    if (operation == "check-process") {
        std::printf("pid=%d\n", utils::check_process(argv[2]));
        return 0;
    }
    if (operation == "kill-process" && argc == 6) return KillProcess(argv + 2);
    return Usage();
}
