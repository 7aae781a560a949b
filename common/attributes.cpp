#include "common/attributes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "common/handles.h"
#include "common/log.h"

namespace vorn::upgrader::utils {

namespace {

constexpr unsigned int kPermissionBits = 0777;
constexpr size_t kLinkTargetSize = 128;

// The flag word is an int whatever the request macro's size says: that is
// what the kernel reads and writes for these two requests.
bool ReadFlagWord(int fd, int& flags) {
    int word = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &word) != 0) return false;
    flags = word;
    return true;
}

// A file system without inode flags answers the request with an error; the
// flag is then unknown, and the callers treat "unknown" as nothing to repair.
// Nothing is logged for it because the validator asks for every file.
bool ReadCompressionFlag(const std::string& path, bool& compressed, void (*reportOpenFailure)(const std::string&)) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        reportOpenFailure(path);
        return false;
    }
    int flags = 0;
    if (!ReadFlagWord(fd.get(), flags)) return false;
    compressed = (flags & FS_COMPR_FL) != 0;
    return true;
}

}  // namespace

bool VerifyPermissions(const std::string& path, unsigned int mode, bool report) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (report) LogToUpgradeLog("Unable to stat " + path);
        return false;
    }
    const unsigned int actual = static_cast<unsigned int>(st.st_mode) & kPermissionBits;
    if (actual == mode) return true;
    if (report) {
        LogToUpgradeLog("Expected permissions " + std::to_string(mode) + "\n" +
                        "Actual permissions " + std::to_string(actual));
    }
    return false;
}

bool LinkExists(const std::string& path, bool report) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (report) LogToUpgradeLog("Unable to lstat " + path);
        return false;
    }
    if (S_ISLNK(st.st_mode)) return true;
    if (report) {
        LogToUpgradeLog("Link " + path + " has mode " +
                        std::to_string(static_cast<unsigned int>(st.st_mode)));
    }
    return false;
}

bool VerifyLink(const std::string& linkPath, const std::string& expectedTarget, bool report) {
    char buffer[kLinkTargetSize];
    const ssize_t n = ::readlink(linkPath.c_str(), buffer, sizeof buffer);
    if (n <= 0) {
        if (report) LogToUpgradeLog("Unable to read link from " + linkPath);
        return false;
    }
    const std::string target(buffer, static_cast<size_t>(n));
    if (target == expectedTarget) return true;
    if (report) {
        LogToUpgradeLog("Current Target is " + target + "\n" + "Expected Target is " +
                        expectedTarget);
    }
    return false;
}

bool CheckForCompressionFlag(const std::string& path, bool& compressed) {
    return ReadCompressionFlag(path, compressed, [](const std::string& p) {
        LogToBoth(LOG_ERR, "Unable to open file path : " + p);
    });
}

}  // namespace vorn::upgrader::utils

namespace vorn::upgrader::utils::filesystem {

namespace {

void ReportOpenFailure(const std::string& path) {
    LogToUpgradeLog("Unable to open file path: " + path);
}

}  // namespace

bool CheckForCompressionFlag(const std::string& path, bool& compressed) {
    return ReadCompressionFlag(path, compressed, ReportOpenFailure);
}

bool ModifyCompressionFlag(const std::string& path, bool enable) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        ReportOpenFailure(path);
        return false;
    }
    int flags = 0;
    if (!ReadFlagWord(fd.get(), flags)) {
        // Taken first: building the message may itself change errno.
        const int error = errno;
        LogToUpgradeLog("Unable to read inode flags of " + path + ": Error " +
                        std::to_string(error));
        return false;
    }
    if (enable) {
        flags |= FS_COMPR_FL;
    } else {
        flags &= ~FS_COMPR_FL;
    }
    if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) {
        const int error = errno;
        LogToUpgradeLog("Unable to write inode flags of " + path + ": Error " +
                        std::to_string(error));
        return false;
    }
    return true;
}

bool EnableCompressionFlag(const std::string& path) {
    bool compressed = false;
    if (!CheckForCompressionFlag(path, compressed)) return false;
    if (compressed) return true;
    return ModifyCompressionFlag(path, true);
}

}  // namespace vorn::upgrader::utils::filesystem
