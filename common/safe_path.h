// Resolving manifest paths without following symbolic links. Every
// directory on the way is opened with openat(O_NOFOLLOW | O_DIRECTORY) from
// "/", so a link planted anywhere on a path is a failure (ELOOP or ENOTDIR),
// never a way to another file. Works on kernels without openat2.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/entry_status.h"
#include "common/handles.h"

namespace vorn::upgrader::utils {

// The open flags of everything root reaches below a directory: no link is
// ever followed, no descriptor leaks into a child.
// A directory of a walk.
inline constexpr int kOpenDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// An entry opened to be read: neither a terminal that would become the
// controlling one nor a FIFO without a writer holds the open up.
inline constexpr int kOpenFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// An entry reached without being opened for reading (nodes, links).
inline constexpr int kOpenNodeFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
// A file created where nothing may stand (a planted name makes it fail).
inline constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

}  // namespace vorn::upgrader::utils

namespace vorn::upgrader::utils::path {

// Splits an absolute path into its parent directory, opened read-only
// through the no-follow walk, and its last component. The path must be
// absolute with no empty, "." or ".." component and no trailing slash ("/"
// itself has no parent). False, outputs untouched and errno set, when the
// path is malformed (EINVAL) or a directory on the way is missing (ENOENT),
// not a directory or a link (ENOTDIR, ELOOP).
[[nodiscard]] bool OpenParent(const std::string& path, UniqueFd& parent, std::string& leaf);

// Opens the directory path itself through the same walk; "/" is allowed.
[[nodiscard]] bool OpenDirectory(const std::string& path, UniqueFd& directory);

// True when path is absolute and normalised as OpenParent requires.
bool IsNormalisedAbsolute(const std::string& path);


// A manifest path's last component under its parent directory, both found
// through the no-follow walk. present says whether the leaf exists; st is
// its lstat (the entry itself, never a link's target) and parentDevice the
// file system its parent lies on.
struct Entry {
    int parent = -1;  // borrowed from the Walker that filled the entry
    std::string leaf;
    bool present = false;
    unsigned int mode = 0;  // st_mode of the leaf (type and all bits), 0 when absent
    unsigned long long device = 0;
    unsigned long long parentDevice = 0;
    // The leaf's compression flag, where its status query reported it.
    CompressionFlag compression = CompressionFlag::kUnknown;
};

// The no-follow walk with the directories of the last path kept open, so
// that a pass over many paths in path order opens each directory once. The
// descriptors stay valid until the next Open; a Walker must not outlive a
// change of the directories it holds (use a new one after a repair).
class Walker {
public:
    // Fills entry (and st, when the leaf is present) for path. False, entry
    // untouched and errno set, as OpenParent (a missing or non-directory
    // component on the way, ELOOP for a link), or when the leaf cannot be
    // examined for another reason than its absence.
    [[nodiscard]] bool Open(const std::string& path, Entry& entry, struct stat& st);
    [[nodiscard]] bool Open(const std::string& path, Entry& entry);

private:
    // components[i] names opened[i + 1]; opened[0] is "/"; devices[i] is
    // the file system opened[i] lies on.
    std::vector<std::string> components;
    std::vector<UniqueFd> opened;
    std::vector<unsigned long long> devices;
};

// The file-system device of "/" (0 when it cannot be examined).
unsigned long long RootDevice();

// Opens the regular file leaf under directoryFd read-only without following
// a link and without waiting: a FIFO or device node that another process
// put there after the caller looked is never waited on (O_NONBLOCK), and
// anything but a regular file is refused (EINVAL) once it is open, so that
// the caller goes on with the descriptor of the file it checked. An invalid
// descriptor on failure, errno set.
UniqueFd OpenRegularAt(int directoryFd, const std::string& leaf);

// The stored text of the link leaf under directoryFd, of any length.
[[nodiscard]] bool ReadLinkAt(int directoryFd, const std::string& leaf, std::string& target);

// Removes leaf under directoryFd whatever it is, a populated directory
// included, without following any link and without crossing into another
// file system (a mounted directory, or anything beneath one, stays and the
// result is false). True when leaf is gone (also when it was absent).
[[nodiscard]] bool RemoveEntry(int directoryFd, const std::string& leaf);

// Puts the entry staging in place of leaf (both names under directoryFd).
// leaf names the old or the new entry at every moment, never nothing: a
// non-directory over a non-directory is one rename; otherwise the two are
// exchanged (renameat2 RENAME_EXCHANGE) and the old entry, then at staging,
// is removed with RemoveEntry. replaced says that an entry stood at leaf.
// False when the new entry could not be put in place (staging then still
// holds it) or the old one could not be removed (leaf holds the new entry).
[[nodiscard]] bool ReplaceEntry(int directoryFd, const std::string& staging,
                                const std::string& leaf, bool& replaced);

// Path form of ReplaceEntry for two names in one directory (staging and
// path differ in their last component only).
[[nodiscard]] bool ReplacePath(const std::string& staging, const std::string& path);


// The absolute path a link at linkPath leads to when its stored target is
// read as text: a relative target is taken from linkPath's directory, then
// "." and empty components are dropped and ".." takes the previous one
// away ("/" stays "/"). Only right while every directory on the way is one
// (the walk's rule), which is where it is used. False, resolved untouched,
// for an empty target, a NUL in it or a malformed linkPath.
[[nodiscard]] bool JoinLinkTarget(const std::string& linkPath, const std::string& target,
                                  std::string& resolved);

// As OpenParent for a relative path below directoryFd ("a/b/c": parent is
// a/b, leaf "c"), every directory on the way opened without following a
// link. False, outputs untouched and errno set, for an empty, ".", ".." or
// empty component (EINVAL) or a component that is missing, not a directory
// or a link.
[[nodiscard]] bool OpenParentBelow(int directoryFd, const std::string& relative, UniqueFd& parent,
                                   std::string& leaf);

}  // namespace vorn::upgrader::utils::path
