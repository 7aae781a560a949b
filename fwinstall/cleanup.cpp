#include "fwinstall/cleanup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "common/files.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/paths.h"

namespace vorn::upgrader::cleanup {
namespace {

namespace base = ::vorn::upgrader::utils;

// The first two paths are also where the upgrade extracts files from the package, so the cleanup
// has to run before the extraction; run later, it would delete what the validator step needs.
constexpr const char* kUnusedStaticFiles[] = {
    paths::kManifestDatabase,
    paths::kValidatorProgram,
    "/web/config/ifaces-dmz.asp",
    "/web/config/ifaces-dsl-conn-data-def.asp",
    "/web/config/ifaces-dsl-conn-data-inc.asp",
    "/web/config/ifaces-dsl-conn-data.asp",
    "/web/config/ifaces-dsl.asp",
    "/web/config/ifaces-wan.asp",
    "/web/config/ifaces-wls-csd.asp",
    "/web/config/ifaces-wls-pin.asp",
    "/web/config/ifaces-wls-pkt-adv-data.asp",
    "/web/config/ifaces-wls-pkt-adv.asp",
    "/web/config/ifaces-wls-pkt.asp",
    "/web/config/ifaces-wls-sms.asp",
    "/web/config/ifaces-wls.asp",
    "/web/status/ifaces-dsl-data.asp",
    "/web/status/ifaces-dsl.asp",
    "/web/status/ifaces-wls.asp",
    "/usr/etc/bgpd.conf.sample",
    "/usr/etc/bgpd.conf.sample2",
    "/usr/etc/ospfd.conf.sample",
    "/usr/etc/ripd.conf.sample",
    "/usr/etc/zebra.conf.sample",
    "/usr/sbin/ip6tables",
    "/usr/sbin/ip6tables-multi",
    "/usr/sbin/ip6tables-save",
    "/usr/sbin/ip6tables-restore",
};

void DeleteUnusedStaticFiles() {
    // Results are ignored because a file that is already gone is no reason to stop.
    for (const char* path : kUnusedStaticFiles) unlink(path);
}

// One stage: its announcement (null for none), what it does before the new
// measurement (null for nothing), and the line printed when it was enough.
struct Stage {
    const char* announcement;
    void (*action)();
    const char* enoughLine;
};

// The first entry has no action, so the space is measured before anything is deleted, and a device
// with enough room keeps its files.
constexpr Stage kStages[] = {
    {nullptr, nullptr, "Enough space existed without needing to clear files"},
    {"Clearing unused static files", DeleteUnusedStaticFiles,
     "Enough space created after clearing static files"},
    {"Clearing unused kernel modules", nullptr,
     "Enough space created after clearing kernel modules"},
    {"Clearing logs files", nullptr, "Enough space created after clearing old logs"},
    {"Clearing extra files", nullptr, "Enough space created after clearing extra files"},
};

void PrintLine(const char* text) {
    std::printf("%s\n", text);
    // Flushed at once so that progress shows even when standard output is a pipe or a file.
    std::fflush(stdout);
}

// A family of numbered log files, tried from `first` towards `last`.
struct LogFamily {
    const char* pattern;
    int first;
    int last;
};

constexpr LogFamily kHomeLogs = {"/home/logs/log-%05d.txt.gz", 0, 9999};
constexpr LogFamily kVarLogMessages = {"/var/log/messages.%d.gz", 50, 1};
constexpr LogFamily kVarLogSyslog = {"/var/log/sys.log.%d.gz", 50, 1};
// The longest name, such as /home/logs/log-00042.txt.gz, takes 27 characters plus the NUL. A
// longer pattern needs a larger buffer, or the search would test a cut name.
constexpr size_t kLogPathBufferSize = 32;

std::optional<std::string> OldestLogFile(const LogFamily& family) {
    const int step = family.first <= family.last ? 1 : -1;
    // The end is tested after the file check, so `last` itself is tried too: 50 down to 1 tests
    // 50, 49 and so on to 1. Gaps in the numbering are passed over, and a home family without
    // files costs 10000 checks.
    for (int index = family.first;; index += step) {
        char path[kLogPathBufferSize];
        std::snprintf(path, sizeof path, family.pattern, index);
        if (base::FileExists(path)) return std::string(path);
        if (index == family.last) return std::nullopt;
    }
}

bool FindOldestLogTime(const LogFamily& family, long& time) {
    const std::optional<std::string> path = OldestLogFile(family);
    if (!path) return false;
    time = base::FileModificationTime(*path);
    return true;
}

bool UnlinkOldestLog(const LogFamily& family) {
    const std::optional<std::string> path = OldestLogFile(family);
    if (!path) return false;
    unlink(path->c_str());
    return true;
}

constexpr const char kKernelVersionFile[] = "/proc/version";
constexpr size_t kKernelVersionReadSize = 128;

}  // namespace

CleanupBase::CleanupBase(unsigned int requiredFreeSpace) : requiredFreeSpace_(requiredFreeSpace) {}

CleanupBase::~CleanupBase() = default;

bool CleanupBase::CalculateFreespace() {
    base::FlushMountedFileSystems();
    // The member is passed directly, so keeping the last figure after a failure relies on
    // MountFreeSpace leaving it alone then.
    return base::MountFreeSpace("/", freeSpace_);
}

bool CleanupBase::RequireCleanup(bool& cleanupNeeded) {
    if (!CalculateFreespace()) return false;
    cleanupNeeded = !EnoughFreeSpace();
    return true;
}

CleanupIMX6ULL::CleanupIMX6ULL(unsigned int requiredFreeSpace) : CleanupBase(requiredFreeSpace) {}

bool CleanupIMX6ULL::PerformCleanup(bool& enoughSpace) {
    for (const Stage& stage : kStages) {
        if (stage.announcement != nullptr) PrintLine(stage.announcement);
        if (stage.action != nullptr) stage.action();
        // A failed measurement keeps the last figure and the stages go on.
        (void)CalculateFreespace();
        // A figure equal to the requirement is enough. Until a measurement succeeds the figure is
        // 0, which passes only when nothing is required.
        if (!EnoughFreeSpace()) continue;
        PrintLine(stage.enoughLine);
        std::printf("FreeSpace: %u\nRequired: %u\n", FreeSpace(), FreeSpaceRequired());
        std::fflush(stdout);
        enoughSpace = true;
        base::FlushMountedFileSystems();
        return true;
    }
    // Running out of stages is not a failure: `enoughSpace` stays as the caller set it. The
    // upgrade then applies its own lower minimum, so 60000000 bytes free, short of the required
    // 157286400, still lets it go on.
    return true;
}

namespace utils {

bool FindEarliestHomeLogTime(long& time) { return FindOldestLogTime(kHomeLogs, time); }
bool UnlinkEarliestHomeLogFile() { return UnlinkOldestLog(kHomeLogs); }
bool FindEarliestVarLogMessageTime(long& time) { return FindOldestLogTime(kVarLogMessages, time); }
bool UnlinkEarliestVarLogMessage() { return UnlinkOldestLog(kVarLogMessages); }
bool FindEarliestVarLogSyslogTime(long& time) { return FindOldestLogTime(kVarLogSyslog, time); }
bool UnlinkEarliestVarLogSyslogTime() { return UnlinkOldestLog(kVarLogSyslog); }

bool MatchesKernelVersion(const std::string& version, bool& matches) {
    base::UniqueFd fd(open(kKernelVersionFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        base::LogToUpgradeLog("Unable to open /proc/version");
        return false;
    }
    // The extra zeroed byte ends the string even when the read fills all 128 bytes.
    char text[kKernelVersionReadSize + 1] = {};
    const ssize_t got = read(fd.get(), text, kKernelVersionReadSize);
    fd.reset();
    if (got <= 0) {
        base::LogToUpgradeLog("Unsuccessful read from /proc/version");
        return false;
    }
    // A plain substring search: "4.1" also matches a kernel 4.14, and an empty `version` matches
    // any text.
    matches = std::string(text).find(version) != std::string::npos;
    return true;
}

}  // namespace utils
}  // namespace vorn::upgrader::cleanup
