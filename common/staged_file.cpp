/*
 * Clears and then creates a staging name relative to a directory descriptor; the path overload
 * opens the parent first and passes its descriptor to the other overload.
 */
#include "common/staged_file.h"

#include <fcntl.h>

#include <cerrno>

#include "common/safe_path.h"

namespace vorn::upgrader::utils::staged {

namespace {

// With O_EXCL, a name that reappears after ClearStaging makes the open fail with EEXIST instead of
// being reused.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

bool CreateExclusive(int parentFd, const std::string& name, unsigned int mode, UniqueFd& fd) {
    if (!path::ClearStaging(parentFd, name)) return false;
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
    // The outputs are assigned only here, so a failure leaves parent, leaf and fd as the caller
    // had them.
    parent = std::move(directory);
    leaf = std::move(name);
    fd = std::move(created);
    return true;
}

}  // namespace vorn::upgrader::utils::staged
