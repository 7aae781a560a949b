// A root filesystem as fwpack reads it, from a folder or from a tarball:
// every entry with the attributes the manifest carries, in path order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorn::fwpack {

// The usual virtual mount points of the device: their contents are left out
// by default, the directories themselves kept.
extern const char* const kDefaultMountPoints[6];

struct TreeEntry {
    enum Kind { kDir, kFile, kLink, kNode, kHardlink } kind = kFile;
    std::string path;       // on the device: "/etc/passwd"
    unsigned int mode = 0;  // st_mode & 07777 (dirs, files, nodes)
    std::uint32_t uid = 0, gid = 0;
    std::uint64_t size = 0;  // files
    std::string content;     // files: the host file holding the content
    std::string sha1;        // files read from a tarball: the content's digest
    std::string target;      // links: the target as given; hard links: the files row's path
    std::string nodeKind;    // nodes: kNodeKindChar, kNodeKindBlock or kNodeKindFifo
    std::uint32_t major = 0, minor = 0;
    std::vector<std::pair<std::string, std::string>> xattrs;  // security. and user., by name
    // Readers: files that are names of one inode share a group number (-1:
    // none), and the member read first holds the inode's attributes.
    long long linkGroup = -1;
};

struct Tree {
    std::vector<TreeEntry> entries;        // in path (byte) order
    std::vector<std::string> mountPoints;  // directories of the tree whose contents were left out
    unsigned int warnings = 0;
};

struct CaptureOptions {
    std::vector<std::string> mountPoints;  // absolute, normalised device paths
    // Tarballs only: the folder that receives each regular file's content
    // (TreeEntry::content); empty to read contents only for their digest.
    std::string spoolDir;
};

// Parses --mount-points: comma-separated absolute paths, "" for none.
[[nodiscard]] bool ParseMountPoints(const std::string& text, std::vector<std::string>& paths,
                                    std::string& error);

// True when path names a tarball fwpack reads (by its name: .tar, .tar.gz,
// .tgz, .tar.xz, .txz, .tar.zst, .tzst) rather than a folder.
bool IsTarballName(const std::string& path);

// Reads a folder without following links. Warns ("fwpack: warning: ...")
// for each path whose kind or attributes cannot be carried.
[[nodiscard]] bool CaptureFolder(const std::string& root, const CaptureOptions& options, Tree& tree,
                                 std::string& error);

// Reads a tarball (tar, gzip, xz, zstd; pax extended attributes, hard links,
// device nodes), giving the same entries as the folder it was made from.
[[nodiscard]] bool CaptureTarball(const std::string& path, const CaptureOptions& options,
                                  Tree& tree, std::string& error);

// Shared by both readers: sorts by path, turns each hard-link group into one
// file (the first path in byte order, with the attributes of the member
// read first) and kHardlink entries to it, and notes the mount points
// present as directories.
void FinishTree(Tree& tree, const CaptureOptions& options);

// True when path lies strictly below one of the mount points.
bool BelowMountPoint(const std::string& path, const std::vector<std::string>& mountPoints);

// Splits the xattrs of one entry into those carried and warns about the rest.
void KeepCarriedXattrs(const std::string& path,
                       std::vector<std::pair<std::string, std::string>>& xattrs, Tree& tree);

}  // namespace vorn::fwpack
