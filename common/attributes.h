// Permission bits, symbolic links and the inode compression flag
// (FS_COMPR_FL, read and written through FS_IOC_GETFLAGS/FS_IOC_SETFLAGS on a
// read-only descriptor). With report = true the reason for a false result
// goes to the upgrade log; with false nothing is logged.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>

namespace vorn::upgrader::utils {

// True when the nine access bits (links followed) equal mode. Set-id, sticky
// and type bits of the file are not compared; a mode with bits outside 0777
// never matches.
[[nodiscard]] bool VerifyPermissions(const std::string& path, unsigned int mode, bool report);

// As VerifyPermissions for a mode already examined (st_mode of an lstat or
// fstat); the same lines are logged with report.
[[nodiscard]] bool VerifyPermissionBits(unsigned int stMode, unsigned int mode, bool report);

// As VerifyLink for the link leaf under directoryFd (linkPath names it in
// the messages).
[[nodiscard]] bool VerifyLinkAt(int directoryFd, const std::string& leaf,
                                const std::string& linkPath, const std::string& expectedTarget,
                                bool report);

// The compression flag of the inode fd refers to; false when the file
// system keeps no inode flags.
[[nodiscard]] bool ReadCompressionFlagOf(int fd, bool& compressed);

// True when the path itself is a symbolic link (a dangling one included).
[[nodiscard]] bool LinkExists(const std::string& path, bool report);

// True when the link's stored target (of any length, not resolved) equals
// expectedTarget as text.
[[nodiscard]] bool VerifyLink(const std::string& linkPath, const std::string& expectedTarget,
                              bool report);

// Reads the compression flag of a file or directory. False, compressed
// untouched, when the path cannot be opened ("Unable to open file path : "
// to both logs) or the file system keeps no inode flags.
[[nodiscard]] bool CheckForCompressionFlag(const std::string& path, bool& compressed);

// -- owner, whole mode and extended attributes on a descriptor ---------------
//
// The descriptor may be an ordinary one (a regular file or a directory
// opened O_RDONLY | O_NOFOLLOW) or an O_PATH one (a device node or FIFO,
// which must not be opened for reading); nothing here resolves a path, so
// nothing goes through a link. errno is left as the failing call set it.

// What a manifest row carries; an empty member is not carried (neither
// compared nor changed).
struct OwnerMode {
    std::optional<unsigned int> mode;  // st_mode & 07777
    std::optional<unsigned int> uid;
    std::optional<unsigned int> gid;
};

// Extended attributes by name (value as bytes).
using Xattrs = std::map<std::string, std::string>;

inline constexpr unsigned int kWholeModeBits = 07777;

// True when name lies in a namespace the manifest carries (security., user.).
bool IsCarriedXattr(const std::string& name);

// The carried attributes of the inode (names of other namespaces left out).
[[nodiscard]] bool ReadCarriedXattrs(int fd, Xattrs& xattrs);

// Makes the carried attributes exactly wanted: missing or different ones
// are written, ones wanted does not hold are removed.
[[nodiscard]] bool SetCarriedXattrs(int fd, const Xattrs& wanted);

// fchown with the members carried (-1 for the others).
[[nodiscard]] bool SetOwner(int fd, const OwnerMode& attributes);

// Sets st_mode & 07777 to exactly mode.
[[nodiscard]] bool SetWholeMode(int fd, unsigned int mode);

// Removes the POSIX ACLs of the inode (the access ACL, and a directory's
// default ACL), which no manifest carries: an entry made in a directory
// with a default ACL inherits it, and a user the ACL names could then reach
// what the row gives to nobody but its owner and group. The mode bits stay
// as they are (the group bits then hold the former mask): set them after.
// removed says whether there was one. True when none is left.
[[nodiscard]] bool RemoveAcls(int fd, bool& removed);

// For an inode just created with requested (the mode given to open, mkdir
// or mknod): removes the ACLs it inherited (RemoveAcls) and then gives it
// the mode it would have had without them, requested less the umask. False
// when an ACL could not be removed or the mode not set.
[[nodiscard]] bool ClearInheritedAcls(int fd, unsigned int requested);

// Applies attributes and (when not null) xattrs in the order that holds:
// owner first (a change of owner clears set-id bits and file
// capabilities), then the extended attributes, then the ACLs go, then the
// mode, so set-id bits and capabilities are the last to go on. Call only
// once the content is final. True when every step succeeded; later steps
// are still tried after a failure.
[[nodiscard]] bool SetOwnerModeXattrs(int fd, const OwnerMode& attributes, const Xattrs* xattrs);

// True when the inode already has what attributes and xattrs (when not
// null) carry. st is its fstat or lstat; fd is read only for the xattrs
// (any value when xattrs is null).
[[nodiscard]] bool HasOwnerModeXattrs(int fd, const struct stat& st, const OwnerMode& attributes,
                                      const Xattrs* xattrs);

}  // namespace vorn::upgrader::utils

namespace vorn::upgrader::utils::filesystem {

// As utils::CheckForCompressionFlag; an open failure is logged as
// "Unable to open file path: <path>" to the upgrade log only.
[[nodiscard]] bool CheckForCompressionFlag(const std::string& path, bool& compressed);

// Sets (enable) or clears FS_COMPR_FL, writing every other bit back as read.
// False when the path cannot be opened or when the flag word cannot be read
// or written; a word that was not read is never written.
[[nodiscard]] bool ModifyCompressionFlag(const std::string& path, bool enable);

// True when the flag is already set (no write is issued) or could be set.
[[nodiscard]] bool EnableCompressionFlag(const std::string& path);

// As EnableCompressionFlag on a descriptor of the file or directory (path
// names it in the messages); nothing is resolved, so no link is followed.
[[nodiscard]] bool EnableCompressionFlagOf(int fd, const std::string& path);

// Whether the file system holding a directory keeps FS_COMPR_FL.
enum class CompressionFlagSupport {
    kKept,
    // The flag requests answer that the file system does not support the
    // flag (EOPNOTSUPP, ENOTTY or EINVAL), or a flag that was set is gone.
    kNotKept,
    // Neither could be told (the directory cannot be opened, or no unnamed
    // file can be made in it: a read-only mount).
    kUnknown,
};

// Asks about the file system of the directory open as directoryFd, without
// a change anyone can see: the directory's own flag word, and when it lacks
// the flag, the flag set on an unnamed file made in that directory
// (O_TMPFILE, never linked, gone when closed). error: the errno of the
// request that answered "not supported" (0 when a set flag was dropped).
// Logs nothing.
[[nodiscard]] CompressionFlagSupport ProbeCompressionFlag(int directoryFd, int& error);

}  // namespace vorn::upgrader::utils::filesystem
