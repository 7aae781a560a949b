#include "common/staged_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/attributes.h"
#include "common/safe_path.h"
#include "common/sha1.h"

namespace vorn::upgrader::utils::staged {

std::string StagingName(const std::string& leaf, const char* suffix) {
    const std::string plain = leaf + suffix;
    if (plain.size() <= kMaxNameBytes) return plain;
    std::string digest;
    (void)sha1::GenerateSHA1HashFromBuffer(reinterpret_cast<const unsigned char*>(leaf.data()),
                                           static_cast<unsigned int>(leaf.size()), digest);
    return "." + digest + suffix;
}

std::string StagingPath(const std::string& path, const char* suffix) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return StagingName(path, suffix);
    return path.substr(0, slash + 1) + StagingName(path.substr(slash + 1), suffix);
}

bool CreateExclusive(int parentFd, const std::string& name, unsigned int mode, UniqueFd& fd) {
    if (!path::ClearStaging(parentFd, name)) return false;
    UniqueFd created(::openat(parentFd, name.c_str(), kCreateFlags, static_cast<mode_t>(mode)));
    if (!created) return false;
    if (!ClearInheritedAcls(created.get(), mode)) {
        const int error = errno;
        ::unlinkat(parentFd, name.c_str(), 0);
        errno = error;
        return false;
    }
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

}  // namespace vorn::upgrader::utils::staged
