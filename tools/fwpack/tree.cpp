// Reading a root filesystem folder, and what both tree readers share.
#include "tools/fwpack/tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "manifest/schema.h"
#include "tools/fwpack/support.h"

namespace vorn::fwpack {

// Walks a host folder into a Tree and supplies the finishing steps that the tarball reader uses
// too. CaptureFolder starts FolderWalk, where Walk lists a folder and Visit turns each name into a
// TreeEntry, calling Walk again for directories. Link groups stay provisional while reading:
// FinishTree needs the entries still in reading order, then sorts them and settles which name of
// an inode becomes the file. Functions that can fail fill a local result and move it to the caller
// at the end, or report through a bool and an error text.
const char* const kDefaultMountPoints[6] = {"/dev", "/proc", "/sys", "/run", "/tmp", "/boot"};

namespace {

// A file of 4 GiB or more cannot be described: size is read as 32 bits on
// the device.
using manifest::kLargestFileBytes;

// Counts next to printing, so that the finished Tree itself tells how many things were left out.
void WarnTree(Tree& tree, const std::string& text) {
    Warn(text);
    ++tree.warnings;
}

// A text shorter than the prefix compares unequal, so no length check is needed first.
bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool ReadLinkTarget(const std::string& hostPath, std::string& target, std::string& error) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(hostPath.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            error = "cannot read the link " + hostPath + ": " + std::strerror(errno);
            return false;
        }
        // readlink cuts a long target without an error and adds no terminator, so a completely
        // filled buffer may hold only part of it. A 255-byte target is accepted on the first pass;
        // one of 256 bytes is read again with 512.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Every extended attribute of hostPath itself (never of a link's target);
// none where the file system keeps none.
bool ReadXattrs(const std::string& hostPath,
                std::vector<std::pair<std::string, std::string>>& xattrs, std::string& error) {
    std::vector<char> names;
    for (;;) {
        // The size is asked for first and the list fetched second. If the list grows between the
        // two calls the second fails with ERANGE, and the loop starts again with a fresh size.
        const ssize_t need = ::llistxattr(hostPath.c_str(), nullptr, 0);
        if (need < 0 && (errno == ENOTSUP || errno == ENOSYS)) return true;
        if (need == 0) return true;
        if (need > 0) {
            names.resize(static_cast<std::size_t>(need));
            const ssize_t got = ::llistxattr(hostPath.c_str(), names.data(), names.size());
            if (got >= 0) {
                names.resize(static_cast<std::size_t>(got));
                break;
            }
        }
        // Reached when either of the two calls failed; errno belongs to the one that did.
        if (errno != ERANGE) {
            error = "cannot list the extended attributes of " + hostPath + ": " +
                    std::strerror(errno);
            return false;
        }
    }
    std::vector<std::pair<std::string, std::string>> found;
    // The list is a run of names that each end in a zero byte: for "user.a" and "user.b" it is 14
    // bytes long, and at goes 0, 7, 14.
    for (std::size_t at = 0; at < names.size();) {
        const std::string name(names.data() + at);
        at += name.size() + 1;
        if (name.empty()) continue;
        std::string value;
        for (;;) {
            const ssize_t need = ::lgetxattr(hostPath.c_str(), name.c_str(), nullptr, 0);
            if (need < 0) {
                // Leaves only the inner loop: this attribute is skipped and the remaining names
                // are still read.
                if (errno == ENODATA) break;  // removed meanwhile
                error = "cannot read the extended attribute " + name + " of " + hostPath + ": " +
                        std::strerror(errno);
                return false;
            }
            value.resize(static_cast<std::size_t>(need));
            const ssize_t got = ::lgetxattr(hostPath.c_str(), name.c_str(), value.data(),
                                            value.size());
            if (got >= 0) {
                // The value may have shrunk since its size was asked for, so the length actually
                // read decides.
                value.resize(static_cast<std::size_t>(got));
                found.emplace_back(name, value);
                break;
            }
            if (errno != ERANGE) {
                error = "cannot read the extended attribute " + name + " of " + hostPath + ": " +
                        std::strerror(errno);
                return false;
            }
        }
    }
    xattrs = std::move(found);
    return true;
}

// Visit asks only after folders, files, links, devices and FIFOs have been dealt with, so those
// kinds need no names here.
const char* UncarriedKind(mode_t mode) {
    if (S_ISSOCK(mode)) return "socket";
    return "special file";
}

// State of one folder capture. It refers to the caller's options and tree, which must outlive it,
// and its link groups are valid for a single walk.
struct FolderWalk {
    const CaptureOptions& options;
    Tree& tree;
    // Maps an inode to its link group. The device is part of the key because inode numbers are
    // unique only within one file system.
    std::map<std::pair<dev_t, ino_t>, long long> groups;

    // An exact comparison of strings, which is why mount points must be spelled in the same
    // normalised form as the paths built by Walk.
    bool IsMountPoint(const std::string& path) const {
        return std::find(options.mountPoints.begin(), options.mountPoints.end(), path) !=
               options.mountPoints.end();
    }

    bool Attributes(const std::string& host, TreeEntry& entry, const struct stat& st,
                    std::string& error) {
        // Drops the file type and keeps the permissions with the setuid, setgid and sticky bits:
        // 0104755 becomes 04755. The path must already be set, since the warnings about attributes
        // name it.
        entry.mode = st.st_mode & 07777;
        entry.uid = st.st_uid;
        entry.gid = st.st_gid;
        if (!ReadXattrs(host, entry.xattrs, error)) return false;
        KeepCarriedXattrs(entry.path, entry.xattrs, tree);
        return true;
    }

    // Depth first, never following links; each folder's names in byte order.
    // hostDir is empty for the host's own root, so that names join as "/name".
    bool Walk(const std::string& hostDir, const std::string& devDir, std::string& error) {
        const std::string listed = hostDir.empty() ? "/" : hostDir;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(listed.c_str()), ::closedir);
        if (!dir) {
            error = "cannot read the folder " + listed + ": " + std::strerror(errno);
            return false;
        }
        std::vector<std::string> names;
        // readdir returns null both at the end and on failure. Only errno tells them apart, so it
        // has to be cleared before the loop.
        errno = 0;
        while (const dirent* e = ::readdir(dir.get())) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        if (errno != 0) {
            error = "cannot read the folder " + listed + ": " + std::strerror(errno);
            return false;
        }
        // Closed before descending; otherwise a deep tree would hold one open descriptor per
        // level.
        dir.reset();
        // readdir promises no order. Sorting makes the warnings, the group numbers and the choice
        // of the first-read hard link the same for each run over the same tree.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (!Visit(hostDir + "/" + name, devDir + "/" + name, error)) return false;
        }
        return true;
    }

    bool Visit(const std::string& host, const std::string& path, std::string& error) {
        struct stat st {};
        // lstat describes a symbolic link itself, where stat would describe its target.
        if (::lstat(host.c_str(), &st) != 0) {
            error = "cannot examine " + host + ": " + std::strerror(errno);
            return false;
        }
        TreeEntry entry;
        entry.path = path;
        if (S_ISDIR(st.st_mode)) {
            entry.kind = TreeEntry::kDir;
            if (!Attributes(host, entry, st, error)) return false;
            tree.entries.push_back(std::move(entry));
            // The folder's own entry is already stored, so a mount point is kept while its
            // contents are never listed.
            return IsMountPoint(path) || Walk(host, path, error);
        }
        if (S_ISREG(st.st_mode)) {
            entry.kind = TreeEntry::kFile;
            entry.size = static_cast<std::uint64_t>(st.st_size);
            if (entry.size > kLargestFileBytes) {
                error = host +
                        " is larger than 4294967295 bytes, which the manifest cannot describe";
                return false;
            }
            // Only the host path is recorded. The content is not read here, so the file has to
            // stay in place until it is.
            entry.content = host;
            if (st.st_nlink > 1) {
                // The size is taken before the insertion, so new inodes get 0, 1, 2 and so on. For
                // an inode seen before, emplace changes nothing and hands back the number already
                // given.
                auto [it, first] = groups.emplace(std::make_pair(st.st_dev, st.st_ino),
                                                  static_cast<long long>(groups.size()));
                entry.linkGroup = it->second;
                // The inode's attributes are its first name's; the others
                // need no second read.
                if (!first) {
                    // Stored with default mode and owner. FinishTree either overwrites these with
                    // the attributes of the first member or turns the entry into a hard link,
                    // which carries none.
                    tree.entries.push_back(std::move(entry));
                    return true;
                }
            }
            if (!Attributes(host, entry, st, error)) return false;
            tree.entries.push_back(std::move(entry));
            return true;
        }
        if (S_ISLNK(st.st_mode)) {
            entry.kind = TreeEntry::kLink;
            // Links do not go through Attributes: their mode stays 0, and their extended
            // attributes are read only to warn about each of them.
            entry.uid = st.st_uid;
            entry.gid = st.st_gid;
            if (!ReadLinkTarget(host, entry.target, error)) return false;
            std::vector<std::pair<std::string, std::string>> xattrs;
            if (!ReadXattrs(host, xattrs, error)) return false;
            for (const auto& x : xattrs) {
                WarnTree(tree,
                         path + ": extended attribute " + x.first +
                             " of a symbolic link cannot be carried by the manifest; left out");
            }
            tree.entries.push_back(std::move(entry));
            return true;
        }
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) {
            entry.kind = TreeEntry::kNode;
            entry.nodeKind = S_ISCHR(st.st_mode)   ? manifest::kNodeKindChar
                             : S_ISBLK(st.st_mode) ? manifest::kNodeKindBlock
                                                   : manifest::kNodeKindFifo;
            // A FIFO has no device number, so major and minor stay 0.
            if (!S_ISFIFO(st.st_mode)) {
                entry.major = major(st.st_rdev);
                entry.minor = minor(st.st_rdev);
            }
            if (!Attributes(host, entry, st, error)) return false;
            tree.entries.push_back(std::move(entry));
            return true;
        }
        // Costs a warning, not the capture: the walk goes on with the next name.
        WarnTree(tree, path + ": " + UncarriedKind(st.st_mode) +
                           " cannot be carried by the manifest; left out");
        return true;
    }
};

}  // namespace

// Paths are later compared byte by byte with tree paths, so a spelling such as "/dev/" or
// "/a/../dev" is refused instead of normalised. An empty text gives an empty list, but "/dev,"
// fails because the piece after the comma is empty. On failure paths is left as it was.
bool ParseMountPoints(const std::string& text, std::vector<std::string>& paths,
                      std::string& error) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (!text.empty() && start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string path = text.substr(start, end - start);
        // The length test comes first because the comparisons further on subtract from the size.
        // Names that merely contain dots, such as "/a..b" or "/.cache", pass.
        const bool normal = path.size() > 1 && path[0] == '/' && path.back() != '/' &&
                            path.find("//") == std::string::npos &&
                            path.find("/./") == std::string::npos &&
                            path.find("/../") == std::string::npos &&
                            path.compare(path.size() - 2, 2, "/.") != 0 &&
                            (path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0);
        if (!normal) {
            error = "--mount-points takes absolute paths below / separated by commas, not \"" +
                    path + "\"";
            return false;
        }
        // Repeats are dropped; FinishTree would otherwise list the same mount point twice.
        if (std::find(found.begin(), found.end(), path) == found.end()) found.push_back(path);
        start = end + 1;
    }
    paths = std::move(found);
    return true;
}

// Case matters, and something must precede the ending: "rootfs.tar.gz" matches, ".tar" alone does
// not.
bool IsTarballName(const std::string& path) {
    static const char* const kEndings[] = {".tar", ".tar.gz",  ".tgz", ".tar.xz",
                                           ".txz", ".tar.zst", ".tzst"};
    for (const char* ending : kEndings) {
        const std::size_t n = std::strlen(ending);
        if (path.size() > n && path.compare(path.size() - n, n, ending) == 0) return true;
    }
    return false;
}

// The slash test keeps similar names apart: with "/dev" as mount point, "/dev/null" is below it,
// while "/device" and "/dev" itself are not.
bool BelowMountPoint(const std::string& path, const std::vector<std::string>& mountPoints) {
    for (const std::string& mount : mountPoints) {
        if (path.size() > mount.size() + 1 && path.compare(0, mount.size(), mount) == 0 &&
            path[mount.size()] == '/') {
            return true;
        }
    }
    return false;
}

void KeepCarriedXattrs(const std::string& path,
                       std::vector<std::pair<std::string, std::string>>& xattrs, Tree& tree) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& x : xattrs) {
        if (StartsWith(x.first, manifest::kSecurityXattrPrefix) ||
            StartsWith(x.first, manifest::kUserXattrPrefix)) {
            kept.push_back(std::move(x));
        } else {
            WarnTree(tree, path + ": extended attribute " + x.first +
                               " cannot be carried by the manifest; left out");
        }
    }
    // Sorted by name so that both readers give the same order, whatever order the file system or
    // the tarball had.
    std::sort(kept.begin(), kept.end());
    xattrs = std::move(kept);
}

// Runs once, after the last entry is read. The order of steps matters: the first member of each
// group is noted by index, copied, and only then are the entries sorted, which makes the indexes
// meaningless.
void FinishTree(Tree& tree, const CaptureOptions& options) {
    std::vector<TreeEntry>& entries = tree.entries;
    // The member read first carries the inode's attributes: remember it
    // before the order changes.
    std::map<long long, std::size_t> firstRead;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // emplace does not replace an existing key, so the lowest index of each group wins.
        if (entries[i].linkGroup >= 0) firstRead.emplace(entries[i].linkGroup, i);
    }
    std::map<long long, TreeEntry> inode;
    std::map<long long, std::size_t> members;
    // Whole copies, because the loop after the sort overwrites entries while other members of the
    // group still have to be settled.
    for (const auto& [group, index] : firstRead) inode.emplace(group, entries[index]);
    for (const TreeEntry& e : entries) {
        if (e.linkGroup >= 0) ++members[e.linkGroup];
    }
    // Needed even after a sorted walk. The walk gives /a, /a/x, /a-b, but as whole paths /a-b
    // comes before /a/x because '-' is a lower byte than '/'.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
    std::map<long long, std::string> filesRow;
    for (TreeEntry& e : entries) {
        if (e.linkGroup < 0) continue;
        const long long group = e.linkGroup;
        // Happens when an inode has two names and the second lies outside the root or below a
        // mount point. The one name left is an ordinary file and already holds the attributes.
        if (members[group] < 2) {
            e.linkGroup = -1;  // the inode's other names are outside the tree
            continue;
        }
        // Entries now come in path order, so the first of a group has its lowest path. If /bin/z
        // was read first and /bin/a second, /bin/a becomes the file with the attributes and
        // content of /bin/z, and /bin/z becomes a hard link to /bin/a.
        auto [it, first] = filesRow.emplace(group, e.path);
        if (first) {
            std::string path = e.path;
            e = inode[group];
            e.path = std::move(path);
            e.kind = TreeEntry::kFile;
        } else {
            TreeEntry link;
            link.kind = TreeEntry::kHardlink;
            link.path = e.path;
            link.target = it->second;
            link.linkGroup = group;
            e = std::move(link);
        }
    }
    tree.mountPoints.clear();
    for (const std::string& mount : options.mountPoints) {
        // The binary search relies on the sort by path above.
        auto it = std::lower_bound(entries.begin(), entries.end(), mount,
                                   [](const TreeEntry& e, const std::string& p) {
                                       return e.path < p;
                                   });
        // A mount point that the tree lacks, or holds as something other than a folder, is passed
        // over without a warning.
        if (it != entries.end() && it->path == mount && it->kind == TreeEntry::kDir) {
            tree.mountPoints.push_back(mount);
        }
    }
    std::sort(tree.mountPoints.begin(), tree.mountPoints.end());
}

bool CaptureFolder(const std::string& root, const CaptureOptions& options, Tree& tree,
                   std::string& error) {
    Tree found;
    FolderWalk walk{options, found, {}};
    // Host and device paths grow side by side: with root "/srv/r", "/srv/r/etc" is recorded as
    // "/etc". The root folder itself gets no entry.
    if (!walk.Walk(root == "/" ? "" : root, "", error)) return false;
    FinishTree(found, options);
    // Keeps the warnings the caller's tree had already counted, since the assignment below
    // replaces that tree.
    found.warnings += tree.warnings;
    tree = std::move(found);
    return true;
}

}  // namespace vorn::fwpack
