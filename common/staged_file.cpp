#include "common/staged_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/safe_path.h"

namespace vorn::upgrader::utils::staged {

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr char kCapabilityXattr[] = "security.capability";
constexpr const char* kExactNamespaces[] = {"security.", "user."};

bool InExactNamespace(const std::string& name) {
    return std::any_of(std::begin(kExactNamespaces), std::end(kExactNamespaces),
                       [&name](const char* prefix) { return name.rfind(prefix, 0) == 0; });
}

// The names of the inode's attributes (all namespaces the kernel shows).
bool ListXattrs(int fd, std::vector<std::string>& names) {
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP;  // none can exist
        std::string buffer(static_cast<std::size_t>(size), '\0');
        const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == ERANGE) continue;  // grew meanwhile
        if (got < 0) return false;
        std::vector<std::string> found;
        for (std::size_t start = 0; start < static_cast<std::size_t>(got);) {
            const std::size_t end = buffer.find('\0', start);
            if (end == std::string::npos) break;
            found.emplace_back(buffer, start, end - start);
            start = end + 1;
        }
        names = std::move(found);
        return true;
    }
}

bool SetXattr(int fd, const Xattr& xattr) {
    return ::fsetxattr(fd, xattr.name.c_str(), xattr.value.data(), xattr.value.size(), 0) == 0;
}

}  // namespace

bool CreateExclusive(int parentFd, const std::string& name, unsigned int mode, UniqueFd& fd) {
    // A link, a file or a node planted under the name goes; a directory
    // stays and makes the creation fail.
    if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) return false;
    UniqueFd created(::openat(parentFd, name.c_str(), kCreateFlags, static_cast<mode_t>(mode)));
    if (!created) return false;
    fd = std::move(created);
    return true;
}

bool CreateExclusive(const std::string& path, unsigned int mode, UniqueFd& parent,
                     std::string& leaf, UniqueFd& fd) {
    UniqueFd directory;
    std::string name;
    UniqueFd created;
    if (!path::OpenParent(path, directory, name) ||
        !CreateExclusive(directory.get(), name, mode, created)) {
        return false;
    }
    parent = std::move(directory);
    leaf = std::move(name);
    fd = std::move(created);
    return true;
}

bool EnableCompressionFlag(int fd) {
    int word = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &word) != 0) return false;
    if ((word & FS_COMPR_FL) != 0) return true;
    word |= FS_COMPR_FL;
    return ::ioctl(fd, FS_IOC_SETFLAGS, &word) == 0;
}

bool SetOwner(int fd, std::optional<unsigned int> uid, std::optional<unsigned int> gid) {
    if (!uid && !gid) return true;
    const uid_t owner = uid ? static_cast<uid_t>(*uid) : static_cast<uid_t>(-1);
    const gid_t group = gid ? static_cast<gid_t>(*gid) : static_cast<gid_t>(-1);
    return ::fchown(fd, owner, group) == 0;
}

bool SetMode(int fd, unsigned int mode) {
    return ::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0;
}

bool SetExactXattrs(int fd, const std::vector<Xattr>& xattrs, std::string& failedName) {
    std::vector<std::string> present;
    if (!ListXattrs(fd, present)) {
        failedName.clear();
        return false;
    }
    for (const std::string& name : present) {
        if (!InExactNamespace(name)) continue;
        const bool wanted = std::any_of(xattrs.begin(), xattrs.end(),
                                        [&name](const Xattr& x) { return x.name == name; });
        if (!wanted && ::fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) {
            failedName = name;
            return false;
        }
    }
    const Xattr* capability = nullptr;
    for (const Xattr& xattr : xattrs) {
        if (xattr.name == kCapabilityXattr) {
            capability = &xattr;
        } else if (!SetXattr(fd, xattr)) {
            failedName = xattr.name;
            return false;
        }
    }
    if (capability && !SetXattr(fd, *capability)) {
        failedName = capability->name;
        return false;
    }
    return true;
}

bool RenameInPlace(int parentFd, const std::string& name, const std::string& target) {
    return ::renameat(parentFd, name.c_str(), parentFd, target.c_str()) == 0;
}

}  // namespace vorn::upgrader::utils::staged
