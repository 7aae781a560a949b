#include "common/safe_path.h"

#include <fcntl.h>

#include <cerrno>

namespace vorn::upgrader::utils::path {

namespace {

constexpr int kWalkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens "/" and then every component of path[1, end) in turn.
bool Walk(const std::string& path, std::string::size_type end, UniqueFd& directory) {
    UniqueFd current(::open("/", kWalkFlags));
    if (!current) return false;
    std::string::size_type start = 1;
    while (start < end) {
        std::string::size_type slash = path.find('/', start);
        if (slash == std::string::npos || slash > end) slash = end;
        const std::string component = path.substr(start, slash - start);
        UniqueFd next(::openat(current.get(), component.c_str(), kWalkFlags));
        if (!next) return false;
        current = std::move(next);
        start = slash + 1;
    }
    directory = std::move(current);
    return true;
}

}  // namespace

bool IsNormalisedAbsolute(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    if (path == "/") return true;
    if (path.back() == '/') return false;
    std::string::size_type start = 1;
    while (start <= path.size()) {
        std::string::size_type slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string::size_type length = slash - start;
        if (length == 0) return false;
        if (length == 1 && path[start] == '.') return false;
        if (length == 2 && path[start] == '.' && path[start + 1] == '.') return false;
        if (path.find('\0', start) < slash) return false;
        start = slash + 1;
    }
    return true;
}

bool OpenParent(const std::string& path, UniqueFd& parent, std::string& leaf) {
    if (!IsNormalisedAbsolute(path) || path == "/") {
        errno = EINVAL;
        return false;
    }
    const std::string::size_type lastSlash = path.rfind('/');
    UniqueFd directory;
    if (!Walk(path, lastSlash, directory)) return false;
    leaf = path.substr(lastSlash + 1);
    parent = std::move(directory);
    return true;
}

bool OpenDirectory(const std::string& path, UniqueFd& directory) {
    if (!IsNormalisedAbsolute(path)) {
        errno = EINVAL;
        return false;
    }
    return Walk(path, path.size(), directory);
}

}  // namespace vorn::upgrader::utils::path
