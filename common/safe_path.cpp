/*
 * Checks paths as text, then opens them one directory at a time, each relative to the descriptor
 * before it, and hands back a parent descriptor with a leaf name. Removal, replacement and reading
 * of entries work on such a pair, so a directory renamed or swapped meanwhile does not redirect
 * them. Walker does the same walk but keeps its descriptors for the next path. Replacing an entry
 * relies on the recursive removal to clear away the old one, while joining a link target is pure
 * text work that touches no file.
 */
#include "common/safe_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace vorn::upgrader::utils::path {

namespace {

constexpr int kWalkFlags = kOpenDirectoryFlags;

// Opens "/" and then every component of path[1, end) in turn.
bool Walk(const std::string& path, std::string::size_type end, UniqueFd& directory) {
    UniqueFd current(::open("/", kWalkFlags));
    if (!current) return false;
    std::string::size_type start = 1;
    // end limits the walk: for "/a/b/c" with end 4, "a" and "b" are opened and "c" is left to the
    // caller. With end 0, as for the parent of "/c", the loop does not run and the result is "/"
    // itself.
    while (start < end) {
        std::string::size_type slash = path.find('/', start);
        if (slash == std::string::npos || slash > end) slash = end;
        const std::string component = path.substr(start, slash - start);
        UniqueFd next(::openat(current.get(), component.c_str(), kWalkFlags));
        if (!next) return false;
        current = std::move(next);
        start = slash + 1;
    }
    // Handed over only after the last component has opened, so a failed walk leaves the caller's
    // descriptor as it was.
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
        // Two slashes in a row end up here: in "/a//b" the second component starts at 3 and the
        // next slash is at 3 too.
        if (length == 0) return false;
        if (length == 1 && path[start] == '.') return false;
        if (length == 2 && path[start] == '.' && path[start + 1] == '.') return false;
        // The system calls take c_str(), which ends at a NUL, so a name holding one would be
        // checked in full but opened cut short.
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

namespace vorn::upgrader::utils::path {

namespace {

// Link targets are read into a buffer that grows until the whole text fits;
// the kernel bounds them (PATH_MAX on every Linux file system) and so does
// this, so a broken file system cannot make the read go on for ever.
constexpr std::size_t kFirstLinkBuffer = 256;
// Doubling from 256 reaches this size on the ninth try. As a result must be shorter than its
// buffer to count as whole, the longest text accepted is 65535 bytes.
constexpr std::size_t kLargestLinkBuffer = 1u << 16;

#ifndef RENAME_EXCHANGE
constexpr unsigned int kRenameExchange = 1u << 1;
#else
constexpr unsigned int kRenameExchange = RENAME_EXCHANGE;
#endif

// Through syscall(): the static armhf C library may lack the wrapper.
int ExchangeAt(int directoryFd, const char* first, const char* second) {
    return static_cast<int>(
        ::syscall(SYS_renameat2, directoryFd, first, directoryFd, second, kRenameExchange));
}

// Declared ahead because the two removal functions call each other, one level of directories at a
// time.
bool RemoveContents(int directoryFd, unsigned long long device);

// Removes one name under directoryFd; a directory is emptied first. Nothing
// on another file system than device is touched.
bool RemoveEntryOn(int directoryFd, const std::string& leaf, unsigned long long device) {
    struct stat st {};
    if (::fstatat(directoryFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    // Tested before anything is removed. A directory with another file system mounted on it
    // reports the device of the mounted one, so it is refused here with its contents untouched.
    if (static_cast<unsigned long long>(st.st_dev) != device) {
        errno = EXDEV;
        return false;
    }
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(directoryFd, leaf.c_str(), 0) == 0 || errno == ENOENT;
    // If the name has become a link since the status call, the no-follow flags make this open fail
    // instead of emptying the link's target.
    UniqueFd subdirectory(::openat(directoryFd, leaf.c_str(), kWalkFlags));
    if (!subdirectory) return false;
    if (!RemoveContents(subdirectory.get(), device)) return false;
    return ::unlinkat(directoryFd, leaf.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Expects a freshly opened directoryFd: the duplicate shares its read position, so a second
// listing through the same descriptor would start where the first one ended.
bool RemoveContents(int directoryFd, unsigned long long device) {
    // fdopendir takes the descriptor it is given; the walk keeps its own.
    const int listing = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return false;
    DIR* stream = ::fdopendir(listing);
    if (stream == nullptr) {
        ::close(listing);
        return false;
    }
    // The names are gathered before the first removal, because deleting entries while readdir is
    // still running may upset the listing. It also lets the stream be closed before the recursion,
    // so deep trees hold fewer descriptors.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; errno, cleared beforehand, tells the
    // two apart. It is looked at before closedir, which may change it.
    errno = 0;
    while (const dirent* item = ::readdir(stream)) {
        const std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const bool listed = errno == 0;
    ::closedir(stream);
    if (!listed) return false;
    bool removed = true;
    // The removal stands before the && so that it still runs after an earlier failure: one entry
    // that cannot go does not keep the others, but the result stays false.
    for (const std::string& name : names)
        removed = RemoveEntryOn(directoryFd, name, device) && removed;
    return removed;
}

}  // namespace

bool Walker::Open(const std::string& path, Entry& entry, struct stat& st) {
    if (!IsNormalisedAbsolute(path) || path == "/") {
        errno = EINVAL;
        return false;
    }
    std::vector<std::string> wanted;
    const std::string::size_type lastSlash = path.rfind('/');
    for (std::string::size_type start = 1; start < lastSlash;) {
        const std::string::size_type slash = path.find('/', start);
        wanted.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    // Counts the leading directories shared with the previous path. After "/a/b/c" the walker
    // holds "/", "a" and "b"; for "/a/d/e" kept is 1, so "b" is dropped and "d" is opened below
    // "a".
    std::size_t kept = 0;
    if (!opened.empty()) {
        while (kept < wanted.size() && kept < components.size() &&
               wanted[kept] == components[kept]) {
            ++kept;
        }
    }
    components.resize(kept);
    // One more than components, for "/" at index 0. Shrinking closes the descriptors cut off,
    // which is why an earlier Entry's parent must not be used after this call.
    opened.resize(opened.empty() ? 0 : kept + 1);
    devices.resize(opened.size());
    // The device is read before either vector grows, so opened and devices keep the same length
    // even when fstat fails.
    const auto push = [this](UniqueFd fd) {
        struct stat openedStat {};
        if (::fstat(fd.get(), &openedStat) != 0) return false;
        opened.push_back(std::move(fd));
        devices.push_back(static_cast<unsigned long long>(openedStat.st_dev));
        return true;
    };
    if (opened.empty()) {
        UniqueFd root(::open("/", kWalkFlags));
        if (!root || !push(std::move(root))) return false;
    }
    for (std::size_t i = kept; i < wanted.size(); ++i) {
        UniqueFd next(::openat(opened.back().get(), wanted[i].c_str(), kWalkFlags));
        if (!next || !push(std::move(next))) return false;
        // Added only once its directory is open. A walk that fails halfway thus leaves names and
        // descriptors in step, and the next call can build on what was reached.
        components.push_back(wanted[i]);
    }
    const int parent = opened.back().get();
    const std::string leaf = path.substr(lastSlash + 1);
    struct stat leafSt {};
    CompressionFlag compression = CompressionFlag::kUnknown;
    const bool present = EntryStatusAt(parent, leaf.c_str(), leafSt, compression);
    // An absent leaf is a valid answer, reported through present; other errors end the call before
    // entry is touched.
    if (!present && errno != ENOENT) return false;
    entry.parent = parent;
    entry.leaf = leaf;
    entry.present = present;
    entry.mode = present ? static_cast<unsigned int>(leafSt.st_mode) : 0;
    entry.device = present ? static_cast<unsigned long long>(leafSt.st_dev) : 0;
    // Comparing this with device shows whether a present leaf lies on another file system than its
    // parent, as a mount point does.
    entry.parentDevice = devices.back();
    entry.compression = compression;
    if (present) st = leafSt;
    return true;
}

bool Walker::Open(const std::string& path, Entry& entry) {
    struct stat st {};
    return Open(path, entry, st);
}

unsigned long long RootDevice() {
    struct stat st {};
    if (::lstat("/", &st) != 0) return 0;
    return static_cast<unsigned long long>(st.st_dev);
}

UniqueFd OpenRegularAt(int directoryFd, const std::string& leaf) {
    UniqueFd fd(::openat(directoryFd, leaf.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd) return fd;
    // The type is taken from the open descriptor, not from the name, so it describes the very file
    // the caller will read.
    if (::fstat(fd.get(), &st) != 0) return UniqueFd();
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    return fd;
}

bool ReadLinkAt(int directoryFd, const std::string& leaf, std::string& target) {
    for (std::size_t size = kFirstLinkBuffer; size <= kLargestLinkBuffer; size *= 2) {
        std::vector<char> buffer(size);
        const ssize_t n = ::readlinkat(directoryFd, leaf.c_str(), buffer.data(), size);
        if (n < 0) return false;
        // A result that fills the buffer may have been cut: read again.
        if (static_cast<std::size_t>(n) < size) {
            target.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
    }
    errno = ENAMETOOLONG;
    return false;
}

bool RemoveEntry(int directoryFd, const std::string& leaf) {
    struct stat parentSt {};
    // The directory's own device sets the limit for the whole removal, so a leaf that is itself a
    // mount point is refused as well.
    if (::fstat(directoryFd, &parentSt) != 0) return false;
    return RemoveEntryOn(directoryFd, leaf, static_cast<unsigned long long>(parentSt.st_dev));
}

bool ReplaceEntry(int directoryFd, const std::string& staging, const std::string& leaf,
                  bool& replaced) {
    struct stat newSt {};
    // A missing staging entry fails here, before leaf is touched.
    if (::fstatat(directoryFd, staging.c_str(), &newSt, AT_SYMLINK_NOFOLLOW) != 0) return false;
    struct stat oldSt {};
    if (::fstatat(directoryFd, leaf.c_str(), &oldSt, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return false;
        // With nothing at leaf, a plain rename will do even when the new entry is a directory.
        if (::renameat(directoryFd, staging.c_str(), directoryFd, leaf.c_str()) != 0) return false;
        replaced = false;
        return true;
    }
    // rename cannot put a file over a directory, a directory over a file, or anything over a
    // populated directory. Those cases need the exchange below.
    if (!S_ISDIR(newSt.st_mode) && !S_ISDIR(oldSt.st_mode)) {
        if (::renameat(directoryFd, staging.c_str(), directoryFd, leaf.c_str()) != 0) return false;
        replaced = true;
        return true;
    }
    if (ExchangeAt(directoryFd, staging.c_str(), leaf.c_str()) != 0) return false;
    // Set before the removal, so it is true even when the old entry cannot be cleared away. After
    // the exchange, staging names that old entry.
    replaced = true;
    return RemoveEntry(directoryFd, staging);
}

bool JoinLinkTarget(const std::string& linkPath, const std::string& target, std::string& resolved) {
    if (target.empty() || target.find('\0') != std::string::npos ||
        !IsNormalisedAbsolute(linkPath) || linkPath == "/") {
        return false;
    }
    // For a link "/a/b/l" with target "../c" this gives "/a/b/../c"; the loop then keeps "a" and
    // "b", drops "b" at ".." and ends with "/a/c".
    const std::string joined = target[0] == '/'
                                   ? target
                                   : linkPath.substr(0, linkPath.rfind('/') + 1) + target;
    std::vector<std::string> kept;
    std::string::size_type start = 0;
    while (start <= joined.size()) {
        std::string::size_type slash = joined.find('/', start);
        if (slash == std::string::npos) slash = joined.size();
        const std::string component = joined.substr(start, slash - start);
        if (component == "..") {
            // At the top there is nothing to take away, so "/../x" becomes "/x", as the kernel
            // would resolve it.
            if (!kept.empty()) kept.pop_back();
        } else if (!component.empty() && component != ".") {
            kept.push_back(component);
        }
        start = slash + 1;
    }
    std::string path;
    for (const std::string& component : kept) path += "/" + component;
    resolved = path.empty() ? "/" : path;
    return true;
}

bool OpenParentBelow(int directoryFd, const std::string& relative, UniqueFd& parent,
                     std::string& leaf) {
    // The leading slash lets the absolute check judge a relative path. An empty one needs its own
    // test, since it would turn into "/", which that check accepts.
    if (relative.empty() || relative[0] == '/' || !IsNormalisedAbsolute("/" + relative)) {
        errno = EINVAL;
        return false;
    }
    // A duplicate, because current is replaced at each step while the caller's descriptor must
    // stay open. For a bare "c" the duplicate itself becomes the parent.
    UniqueFd current(::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0));
    if (!current) return false;
    std::string::size_type start = 0;
    for (std::string::size_type slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', start)) {
        UniqueFd next(
            ::openat(current.get(), relative.substr(start, slash - start).c_str(), kWalkFlags));
        if (!next) return false;
        current = std::move(next);
        start = slash + 1;
    }
    leaf = relative.substr(start);
    parent = std::move(current);
    return true;
}

bool ReplacePath(const std::string& staging, const std::string& path) {
    UniqueFd parent;
    std::string leaf;
    if (!OpenParent(path, parent, leaf)) return false;
    const std::string::size_type slash = staging.rfind('/');
    // Both names must share the text up to and including the last slash: for "/a/b/f" staging has
    // to begin with "/a/b/" and have no further slash. The rename below uses one directory
    // descriptor for both names, so a staging name elsewhere would be looked up in the wrong
    // place.
    if (slash == std::string::npos ||
        staging.compare(0, slash + 1, path, 0, path.size() - leaf.size()) != 0) {
        errno = EINVAL;
        return false;
    }
    bool replaced = false;
    return ReplaceEntry(parent.get(), staging.substr(slash + 1), leaf, replaced);
}

}  // namespace vorn::upgrader::utils::path
