#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/attributes.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/safe_path.h"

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
    // The type is checked as well because stat also succeeds on directories and device nodes,
    // whose st_size is not a file length.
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

bool MountFreeSpace(std::string path, std::uint64_t& bytes) {
    FlushMountedFileSystems();
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return false;
    bytes = static_cast<std::uint64_t>(vfs.f_bsize) * vfs.f_bavail;
    return true;
}

bool MountFreeSpace(std::string path, unsigned int& bytes) {
    std::uint64_t free = 0;
    if (!MountFreeSpace(std::move(path), free)) return false;
    // 4 GiB or more does not fit the 32-bit count: report the largest value
    // instead of a wrapped, much smaller one.
    bytes = static_cast<unsigned int>(
        std::min<std::uint64_t>(free, std::numeric_limits<unsigned int>::max()));
    return true;
}

namespace {

// The directory of path, opened without being read (links on the way
// followed), and its last component ("" for a path ending in "/").
bool OpenDirectoryOf(const std::string& path, UniqueFd& directory, std::string& leaf) {
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    UniqueFd opened(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return false;
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    directory = std::move(opened);
    return true;
}

// What the plain unlink left at name: a directory tree goes, as far as it
// lies on the directory's file system. True when nothing stands there.
bool RemoveTreeAt(int directoryFd, const std::string& name) {
    (void)path::RemoveEntry(directoryFd, name);
    struct stat status {};
    return ::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == ENOENT;
}

bool ClearName(int directoryFd, const std::string& name, anew::Clear clear) {
    switch (clear) {
        case anew::Clear::kAnything:
            return ::unlinkat(directoryFd, name.c_str(), 0) == 0 || errno == ENOENT ||
                   RemoveTreeAt(directoryFd, name);
        case anew::Clear::kAnythingButADirectory:
            // A directory is left alone; the exclusive creation then fails on it.
            (void)::unlinkat(directoryFd, name.c_str(), 0);
            return true;
        case anew::Clear::kOnTheSameFileSystem: return path::RemoveEntry(directoryFd, name);
    }
    return false;
}

}  // namespace

bool RemoveWhateverIsAt(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    UniqueFd directory;
    std::string name;
    return OpenDirectoryOf(path, directory, name) && !name.empty() &&
           RemoveTreeAt(directory.get(), name);
}

bool CreateAnewAt(int directoryFd, const std::string& leaf, unsigned int mode,
                  const anew::Options& how, UniqueFd& fd) {
    if (!ClearName(directoryFd, leaf, how.clear)) return false;
    const auto bits = static_cast<mode_t>(mode & 07777);
    UniqueFd created(::openat(directoryFd, leaf.c_str(), kCreateFlags, bits));
    if (!created) return false;
    const bool settled = (!how.clearInheritedAcls || ClearInheritedAcls(created.get(), mode)) &&
                         (how.mode != anew::Mode::kExact || ::fchmod(created.get(), bits) == 0);
    if (!settled) {
        const int error = errno;
        created.reset();
        ::unlinkat(directoryFd, leaf.c_str(), 0);
        errno = error;
        return false;
    }
    fd = std::move(created);
    return true;
}

bool CreateAnew(const std::string& path, unsigned int mode, const anew::Options& how,
                UniqueFd& fd) {
    UniqueFd directory;
    std::string leaf;
    if (!OpenDirectoryOf(path, directory, leaf)) return false;
    if (leaf.empty()) {
        errno = EISDIR;
        return false;
    }
    return CreateAnewAt(directory.get(), leaf, mode, how, fd);
}

bool WriteBufferToFile(const std::string& path, const unsigned char* data, unsigned int length) {
    UniqueFd fd;
    if (!CreateAnew(path, 0700, anew::kFixedName, fd)) {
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
    // An attribute that reads as zero bytes is a failure, whereas one holding just a newline
    // succeeds with an empty value.
    if (n <= 0) {
        LogToBoth(LOG_ERR, "Unsuccessful read from " + path);
        return false;
    }
    // A read that fills all 128 bytes leaves no terminator in buffer, so the search for the NUL is
    // bounded by the count read.
    const size_t length = ::strnlen(buffer, static_cast<size_t>(n));
    value.assign(buffer, length);
    const size_t newline = value.find('\n');
    if (newline != std::string::npos) value.erase(newline);
    return true;
}

namespace {

using paths::kMountTable;
// Opening its mount point may start a mount and wait for it; what it mounts
// is listed as a mount of its own.
constexpr char kAutomountType[] = "autofs";

// One file system to flush: device is its identity, and mountPoint is the first place where the
// table lists it.
struct MountedFileSystem {
    dev_t device = 0;
    std::string mountPoint;
};

// A mountinfo path field: space, tab, newline and backslash come as \ooo
// (three octal digits).
bool IsOctalEscape(const std::string& field, std::size_t at) {
    // Three more characters must follow the backslash; a shorter tail is kept as literal text.
    if (field[at] != '\\' || at + 3 >= field.size()) return false;
    for (std::size_t i = at + 1; i <= at + 3; ++i) {
        if (field[i] < '0' || field[i] > '7') return false;
    }
    return true;
}

std::string UnescapeMountPath(const std::string& field) {
    std::string path;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (IsOctalEscape(field, i)) {
            // For "\040" the digits give 0 << 6 | 4 << 3 | 0 = 32, a space, so "/my\040disk"
            // becomes "/my disk". The extra step of 3 plus the loop's own increment passes over
            // all four characters.
            path += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                      (field[i + 3] - '0'));
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

// The space-separated fields of one line.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        // Empty pieces between repeated spaces are dropped, so they do not shift the field
        // positions that ParseMountLine relies on.
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

bool ParseDecimal(const std::string& text, unsigned int& value) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = static_cast<unsigned int>(std::stoul(text));
    return true;
}

// One line: id, parent id, major:minor, root, mount point, options, optional
// fields up to "-", then the file system type. False for a line of another
// form.
bool ParseMountLine(const std::string& line, MountedFileSystem& mount, std::string& type) {
    const std::vector<std::string> fields = Fields(line);
    constexpr std::size_t kNumbers = 2, kMountPoint = 4, kFirstOptional = 6;
    if (fields.size() < kFirstOptional + 2) return false;
    // "25 1 8:2 / /data rw - ext4" has its separator at index 6 and yields device 8:2, mount point
    // /data and type ext4. Starting the search at index 6 keeps an earlier field from being taken
    // for the separator, whose position varies with the number of optional fields.
    const auto separator = std::find(fields.begin() + kFirstOptional, fields.end(), "-");
    if (separator == fields.end() || separator + 1 == fields.end()) return false;
    const std::string& numbers = fields[kNumbers];
    const std::size_t colon = numbers.find(':');
    unsigned int major = 0, minor = 0;
    if (colon == std::string::npos || !ParseDecimal(numbers.substr(0, colon), major) ||
        !ParseDecimal(numbers.substr(colon + 1), minor)) {
        return false;
    }
    mount.device = makedev(major, minor);
    mount.mountPoint = UnescapeMountPath(fields[kMountPoint]);
    type = *(separator + 1);
    return true;
}

// The whole table; it is a few KiB.
bool ReadMountTable(const std::string& mountTable, std::string& text) {
    UniqueFd fd(::open(mountTable.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::string read;
    char piece[4096];
    for (;;) {
        // One read may return only part of the table, so the loop goes on until end of file and
        // retries when a signal interrupts it.
        const ssize_t got = ::read(fd.get(), piece, sizeof piece);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        read.append(piece, static_cast<std::size_t>(got));
    }
    text = std::move(read);
    return true;
}

// Every file system of the mount table once (bind mounts share one).
bool ListMountedFileSystems(const std::string& mountTable, std::vector<MountedFileSystem>& mounts) {
    std::string text;
    if (!ReadMountTable(mountTable, text)) return false;
    std::vector<MountedFileSystem> found;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        MountedFileSystem mount;
        std::string type;
        // A single line that cannot be parsed fails the whole listing. Skipping it could leave a
        // file system unflushed, whereas failing makes the caller use sync().
        if (!ParseMountLine(line, mount, type)) return false;
        if (type == kAutomountType) continue;
        const bool known = std::any_of(found.begin(), found.end(), [&](const MountedFileSystem& m) {
            return m.device == mount.device;
        });
        if (!known) found.push_back(std::move(mount));
    }
    // A table that is empty or holds nothing but autofs entries is not accepted as "nothing to
    // flush".
    if (found.empty()) return false;
    mounts = std::move(found);
    return true;
}

// syncfs on the file system mounted at the mount point, when the mount point
// still leads to it (another mount on top would hide it).
bool FlushFileSystem(const MountedFileSystem& mount) {
    // The first mount listed for a device may be a bind mount on a plain file. O_DIRECTORY then
    // fails the open, and the caller falls back to sync().
    UniqueFd dir(::open(mount.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    return dir && ::fstat(dir.get(), &st) == 0 && st.st_dev == mount.device &&
           ::syncfs(dir.get()) == 0;
}

}  // namespace

void FlushMountedFileSystems() { FlushFileSystemsListedIn(kMountTable); }

void FlushFileSystemsListedIn(const std::string& mountTable) {
    std::vector<MountedFileSystem> mounts;
    bool flushed = ListMountedFileSystems(mountTable, mounts);
    for (const MountedFileSystem& mount : mounts) {
        // The first failure ends the loop, because the sync() that follows covers the remaining
        // file systems as well.
        if (!flushed) break;
        flushed = FlushFileSystem(mount);
    }
    if (!flushed) ::sync();
}

}  // namespace vorn::upgrader::utils
