#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/handles.h"
#include "common/log.h"

namespace vorn::upgrader::utils {

namespace {

constexpr unsigned int kWritePieceSize = 1024;
constexpr size_t kSysFSValueSize = 128;

bool StatFollowingLinks(const std::string& path, struct stat& st) {
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return StatFollowingLinks(path, st) && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return StatFollowingLinks(path, st) && S_ISREG(st.st_mode);
}

bool FileSize(const std::string& path, unsigned int& size) {
    struct stat st {};
    if (!StatFollowingLinks(path, st) || !S_ISREG(st.st_mode)) return false;
    // A size that does not fit the 32-bit count is refused rather than wrapped.
    if (static_cast<std::uintmax_t>(st.st_size) > std::numeric_limits<unsigned int>::max()) {
        return false;
    }
    size = static_cast<unsigned int>(st.st_size);
    return true;
}

long FileModificationTime(const std::string& path) {
    struct stat st {};
    if (!StatFollowingLinks(path, st)) return 0;
    return static_cast<long>(st.st_mtime);
}

bool SetPermissions(const std::string& path, unsigned int mode) {
    return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool MountFreeSpace(std::string path, unsigned int& bytes) {
    ::sync();
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return false;
    const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bsize) * vfs.f_bavail;
    // 4 GiB or more does not fit the 32-bit count: report the largest value
    // instead of a wrapped, much smaller one.
    bytes = static_cast<unsigned int>(
        std::min<std::uint64_t>(free, std::numeric_limits<unsigned int>::max()));
    return true;
}

bool WriteBufferToFile(const std::string& path, const unsigned char* data, unsigned int length) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
    if (!fd) {
        ::syslog(LOG_ERR, "Unable to open temp file : %s", path.c_str());
        return false;
    }
    unsigned long long written = 0;
    for (unsigned int offset = 0; offset < length; offset += kWritePieceSize) {
        const unsigned int piece = std::min(kWritePieceSize, length - offset);
        const ssize_t n = ::write(fd.get(), data + offset, piece);
        if (n < 0) {
            ::syslog(LOG_ERR, "Error writing to file \"%s\": Error %d", path.c_str(), errno);
            return false;
        }
        written += static_cast<unsigned long long>(n);
    }
    if (!fd.close()) {
        ::syslog(LOG_ERR, "Error writing to file \"%s\": Error %d", path.c_str(), errno);
        return false;
    }
    if (written < length) {
        ::syslog(LOG_ERR, "Did not write enough data to the temp file - %d/%d bytes",
                 static_cast<int>(written), static_cast<int>(length));
        return false;
    }
    return true;
}

bool ReadStringFromSysFSHandle(const std::string& path, std::string& value) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        LogToBoth(LOG_ERR, "Unable to open device path: " + path);
        return false;
    }
    char buffer[kSysFSValueSize] = {};
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    fd.reset();
    if (n <= 0) {
        LogToBoth(LOG_ERR, "Unsuccessful read from " + path);
        return false;
    }
    const size_t length = ::strnlen(buffer, static_cast<size_t>(n));
    value.assign(buffer, length);
    const size_t newline = value.find('\n');
    if (newline != std::string::npos) value.erase(newline);
    return true;
}

bool CreateFreshFile(const std::string& path, mode_t mode, UniqueFd& fd) {
    // A directory at the name is left alone; the exclusive creation then
    // fails on it.
    ::unlink(path.c_str());
    UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!created) return false;
    fd = std::move(created);
    return true;
}

}  // namespace vorn::upgrader::utils
