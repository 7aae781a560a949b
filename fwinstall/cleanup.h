// Making room on the root file system before a package is unpacked, and the
// oldest-log and kernel version helpers that go with it.
#pragma once

#include <string>

namespace vorn::upgrader::cleanup {

// Holds the free space of the file system at "/" (as last measured) and the
// amount an upgrade needs. Boards supply the stages that free room.
class CleanupBase {
public:
    explicit CleanupBase(unsigned int requiredFreeSpace);
    virtual ~CleanupBase();
    CleanupBase(const CleanupBase&) = delete;
    CleanupBase& operator=(const CleanupBase&) = delete;

    // Bytes free at the last successful measurement; 0 before the first one.
    unsigned int FreeSpace() const { return freeSpace_; }
    unsigned int FreeSpaceRequired() const { return requiredFreeSpace_; }

    // Flushes and measures "/". A failed measurement keeps the last figure.
    [[nodiscard]] bool CalculateFreespace();
    bool EnoughFreeSpace() const { return freeSpace_ >= requiredFreeSpace_; }

    // Measures; on success sets `cleanupNeeded` to whether space falls short.
    [[nodiscard]] virtual bool RequireCleanup(bool& cleanupNeeded);
    // Runs the stages until the space suffices. Sets `enoughSpace` to true
    // when it does and never to false, so the caller initialises it. False
    // only when the cleanup itself failed.
    [[nodiscard]] virtual bool PerformCleanup(bool& enoughSpace) = 0;

private:
    unsigned int freeSpace_ = 0;
    const unsigned int requiredFreeSpace_;
};

// The i.MX6ULL stage list: measure, delete unused static files, then the
// stages for modules, logs and extra files (each one announcement and a
// new measurement). Prints its progress on standard output.
class CleanupIMX6ULL : public CleanupBase {
public:
    explicit CleanupIMX6ULL(unsigned int requiredFreeSpace);
    [[nodiscard]] bool PerformCleanup(bool& enoughSpace) override;
};

namespace utils {

// The oldest rotated file of each log family: the lowest index of
// /home/logs/log-NNNNN.txt.gz, the highest (50 down to 1) of
// /var/log/messages.N.gz and /var/log/sys.log.N.gz. The Find operations
// store its modification time; the Unlink operations delete it. All return
// false, touching nothing, when the family has no file.
[[nodiscard]] bool FindEarliestHomeLogTime(long& time);
bool UnlinkEarliestHomeLogFile();
[[nodiscard]] bool FindEarliestVarLogMessageTime(long& time);
bool UnlinkEarliestVarLogMessage();
[[nodiscard]] bool FindEarliestVarLogSyslogTime(long& time);
bool UnlinkEarliestVarLogSyslogTime();

// Whether `version` occurs in the first 128 bytes of /proc/version. False,
// with `matches` untouched, when the file cannot be read.
[[nodiscard]] bool MatchesKernelVersion(const std::string& version, bool& matches);

}  // namespace utils
}  // namespace vorn::upgrader::cleanup
