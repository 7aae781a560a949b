#include "common/attributes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/handles.h"
#include "common/log.h"
#include "common/safe_path.h"

namespace vorn::upgrader::utils {

namespace {

constexpr unsigned int kPermissionBits = 0777;

// The flag word is an int whatever the request macro's size says: that is
// what the kernel reads and writes for these two requests.
bool ReadFlagWord(int fd, int& flags) {
    int word = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &word) != 0) return false;
    flags = word;
    return true;
}

// A file system without inode flags answers the request with an error; the
// flag is then unknown, and the callers treat "unknown" as nothing to repair.
// Nothing is logged for it because the validator asks for every file.
bool ReadCompressionFlag(const std::string& path, bool& compressed,
                         void (*reportOpenFailure)(const std::string&)) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        reportOpenFailure(path);
        return false;
    }
    int flags = 0;
    if (!ReadFlagWord(fd.get(), flags)) return false;
    compressed = (flags & FS_COMPR_FL) != 0;
    return true;
}

}  // namespace

bool VerifyPermissions(const std::string& path, unsigned int mode, bool report) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (report) LogToUpgradeLog("Unable to stat " + path);
        return false;
    }
    return VerifyPermissionBits(static_cast<unsigned int>(st.st_mode), mode, report);
}

bool ReadCompressionFlagOf(int fd, bool& compressed) {
    int flags = 0;
    if (!ReadFlagWord(fd, flags)) return false;
    compressed = (flags & FS_COMPR_FL) != 0;
    return true;
}

bool VerifyPermissionBits(unsigned int stMode, unsigned int mode, bool report) {
    // A set-user-ID regular file with st_mode 0104755 gives 0755 here and therefore matches a mode
    // of 0755.
    const unsigned int actual = stMode & kPermissionBits;
    if (actual == mode) return true;
    if (report) {
        // Both numbers are logged in decimal: 0755 appears as 493 and 0644 as 420.
        LogToUpgradeLog("Expected permissions " + std::to_string(mode) + "\n" +
                        "Actual permissions " + std::to_string(actual));
    }
    return false;
}

bool LinkExists(const std::string& path, bool report) {
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and fail for a dangling one.
    if (::lstat(path.c_str(), &st) != 0) {
        if (report) LogToUpgradeLog("Unable to lstat " + path);
        return false;
    }
    if (S_ISLNK(st.st_mode)) return true;
    if (report) {
        // This is the whole st_mode in decimal, type bits included: a regular file with 0644 is
        // 0100644 and shows as 33188.
        LogToUpgradeLog("Link " + path + " has mode " +
                        std::to_string(static_cast<unsigned int>(st.st_mode)));
    }
    return false;
}

bool VerifyLink(const std::string& linkPath, const std::string& expectedTarget, bool report) {
    UniqueFd parent;
    std::string leaf;
    if (!path::OpenParent(linkPath, parent, leaf)) {
        if (report) LogToUpgradeLog("Unable to read link from " + linkPath);
        return false;
    }
    // VerifyLinkAt only borrows the descriptor, so parent has to stay in scope until the call
    // returns.
    return VerifyLinkAt(parent.get(), leaf, linkPath, expectedTarget, report);
}

bool VerifyLinkAt(int directoryFd, const std::string& leaf, const std::string& linkPath,
                  const std::string& expectedTarget, bool report) {
    std::string target;
    // An empty target counts as unreadable, so an empty expectedTarget never matches.
    if (!path::ReadLinkAt(directoryFd, leaf, target) || target.empty()) {
        if (report) LogToUpgradeLog("Unable to read link from " + linkPath);
        return false;
    }
    if (target == expectedTarget) return true;
    if (report) {
        LogToUpgradeLog("Current Target is " + target + "\n" + "Expected Target is " +
                        expectedTarget);
    }
    return false;
}

bool CheckForCompressionFlag(const std::string& path, bool& compressed) {
    // A lambda without captures converts to the plain function pointer ReadCompressionFlag takes.
    // The choice of logs is the only difference from the function of the same name in the
    // filesystem namespace.
    return ReadCompressionFlag(path, compressed, [](const std::string& p) {
        LogToBoth(LOG_ERR, "Unable to open file path : " + p);
    });
}

namespace {

constexpr char kSecurityPrefix[] = "security.";
constexpr char kUserPrefix[] = "user.";
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";

// An O_PATH descriptor refuses the f* calls with EBADF; its inode is then
// reached through its /proc/self/fd name, which names exactly that inode.
std::string ProcName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

ssize_t ListNames(int fd, char* buffer, size_t size) {
    // With size 0 the call writes nothing and returns the length needed, which ListAllNames relies
    // on. A descriptor that is not open gives EBADF as well; its /proc name then does not exist,
    // so the second call fails too.
    const ssize_t n = ::flistxattr(fd, buffer, size);
    if (n >= 0 || errno != EBADF) return n;
    return ::listxattr(ProcName(fd).c_str(), buffer, size);
}

ssize_t GetValue(int fd, const char* name, void* buffer, size_t size) {
    const ssize_t n = ::fgetxattr(fd, name, buffer, size);
    if (n >= 0 || errno != EBADF) return n;
    return ::getxattr(ProcName(fd).c_str(), name, buffer, size);
}

int SetValue(int fd, const std::string& name, const std::string& value) {
    // Flags of 0 create the attribute or replace an existing one. The value goes by pointer and
    // size because it may contain NUL bytes.
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0) return 0;
    if (errno != EBADF) return -1;
    return ::setxattr(ProcName(fd).c_str(), name.c_str(), value.data(), value.size(), 0);
}

int RemoveValue(int fd, const std::string& name) {
    if (::fremovexattr(fd, name.c_str()) == 0) return 0;
    if (errno != EBADF) return -1;
    return ::removexattr(ProcName(fd).c_str(), name.c_str());
}

// Most inodes carry no xattrs or a short list: one call into this fills it.
constexpr std::size_t kNamesOnStack = 1024;

// The whole list, read again while it grows between the two calls.
bool ListAllNames(int fd, std::vector<char>& names) {
    // The number of attempts is bounded so that an inode whose list keeps changing cannot hold the
    // loop forever.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = ListNames(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP ? (names.clear(), true) : false;
        std::vector<char> buffer(static_cast<size_t>(size));
        // A buffer of size 0 would turn the second call into another length query. If a name were
        // added in between, it would return, say, 20, and the resize below would make up 20 zero
        // bytes as a list.
        const ssize_t n = size == 0 ? 0 : ListNames(fd, buffer.data(), buffer.size());
        if (n >= 0) {
            // The list may also have shrunk since the length query; only the n bytes really
            // written are kept.
            buffer.resize(static_cast<size_t>(n));
            names = std::move(buffer);
            return true;
        }
        // ERANGE means the list outgrew the buffer, so the next attempt asks for the length again.
        // Other errors are final.
        if (errno != ERANGE) return false;
    }
    return false;
}

// The name list of fd: in stack when it fits, else in heap. list and length
// describe it afterwards (a file system without xattrs gives an empty list).
bool ListNamesOf(int fd, char (&stack)[kNamesOnStack], std::vector<char>& heap, const char*& list,
                 std::size_t& length) {
    const ssize_t n = ListNames(fd, stack, sizeof stack);
    if (n >= 0) {
        list = stack;
        length = static_cast<std::size_t>(n);
        return true;
    }
    if (errno == ENOTSUP) {
        list = stack;
        length = 0;
        return true;
    }
    // Names totalling 1500 bytes, for example, do not fit the 1024 on the stack and fail with
    // ERANGE; only then is the heap used.
    if (errno != ERANGE || !ListAllNames(fd, heap)) return false;
    // list points into one of the caller's two buffers, so both must outlive its use. If the list
    // became empty meanwhile, data() may be null, but length is then 0 and the loops never touch
    // it.
    list = heap.data();
    length = heap.size();
    return true;
}

bool IsCarriedName(const char* name) {
    // sizeof counts the terminating NUL, hence the - 1: 9 characters are compared for "security."
    // and 5 for "user.". The dot is part of the comparison, so "user.a" is carried and "userdata"
    // is not.
    return std::strncmp(name, kSecurityPrefix, sizeof kSecurityPrefix - 1) == 0 ||
           std::strncmp(name, kUserPrefix, sizeof kUserPrefix - 1) == 0;
}

// Works like ListAllNames: ask for the length, read, and start over on ERANGE. An attribute with
// an empty value is a success with an empty string, while a missing one fails with ENODATA, which
// ReadCarriedValues tells apart.
bool ReadValue(int fd, const char* name, std::string& value) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = GetValue(fd, name, nullptr, 0);
        if (size < 0) return false;
        std::string buffer(static_cast<size_t>(size), '\0');
        const ssize_t n = size == 0 ? 0 : GetValue(fd, name, buffer.data(), buffer.size());
        if (n >= 0) {
            buffer.resize(static_cast<size_t>(n));
            value = std::move(buffer);
            return true;
        }
        if (errno != ERANGE) return false;
    }
    return false;
}

// The carried attributes among the names of list (NUL-terminated names).
bool ReadCarriedValues(int fd, const char* list, std::size_t length, Xattrs& xattrs) {
    Xattrs found;
    for (std::size_t start = 0; start < length;) {
        const char* name = list + start;
        // start moves on before the name is judged, so that the continue statements below cannot
        // loop on the same name. For "user.a" followed by "security.b" it goes from 0 to 7 to 18,
        // which is the length of the list.
        start += std::strlen(name) + 1;
        if (!IsCarriedName(name)) continue;
        std::string value;
        if (!ReadValue(fd, name, value)) {
            // Removed between the list and the read: it is not there.
            if (errno == ENODATA) continue;
            return false;
        }
        found.emplace(name, std::move(value));
    }
    // Handed over only after every value was read, so a failure part way leaves the caller's map
    // as it was.
    xattrs = std::move(found);
    return true;
}

bool HasCarriedName(const char* list, std::size_t length) {
    for (std::size_t start = 0; start < length; start += std::strlen(list + start) + 1) {
        if (IsCarriedName(list + start)) return true;
    }
    return false;
}

// True when the carried attributes of fd are exactly wanted. An inode with
// none, where none are wanted, costs the one list call.
bool HasCarriedXattrs(int fd, const Xattrs& wanted) {
    char stack[kNamesOnStack];
    std::vector<char> heap;
    const char* list = nullptr;
    std::size_t length = 0;
    // A list that cannot be read gives the same answer as a difference.
    if (!ListNamesOf(fd, stack, heap, list, length)) return false;
    // When nothing is wanted the names alone decide, and no value has to be read.
    if (wanted.empty()) return !HasCarriedName(list, length);
    Xattrs present;
    return ReadCarriedValues(fd, list, length, present) && present == wanted;
}

}  // namespace

bool IsCarriedXattr(const std::string& name) { return IsCarriedName(name.c_str()); }

bool ReadCarriedXattrs(int fd, Xattrs& xattrs) {
    char stack[kNamesOnStack];
    std::vector<char> heap;
    const char* list = nullptr;
    std::size_t length = 0;
    return ListNamesOf(fd, stack, heap, list, length) &&
           ReadCarriedValues(fd, list, length, xattrs);
}

bool SetCarriedXattrs(int fd, const Xattrs& wanted) {
    Xattrs present;
    if (!ReadCarriedXattrs(fd, present)) return false;
    bool done = true;
    for (const auto& [name, value] : present) {
        // ENODATA means the attribute is already gone, which is the result wanted.
        if (wanted.count(name) == 0 && RemoveValue(fd, name) != 0 && errno != ENODATA) done = false;
    }
    for (const auto& [name, value] : wanted) {
        const auto it = present.find(name);
        if (it != present.end() && it->second == value) continue;
        if (SetValue(fd, name, value) != 0) done = false;
    }
    return done;
}

bool SetOwner(int fd, const OwnerMode& attributes) {
    // With neither member carried this succeeds without a system call.
    if (!attributes.uid && !attributes.gid) return true;
    // An id of -1 tells the kernel to leave that one unchanged, so a row with only a uid keeps the
    // group.
    const auto uid = attributes.uid ? static_cast<uid_t>(*attributes.uid) : static_cast<uid_t>(-1);
    const auto gid = attributes.gid ? static_cast<gid_t>(*attributes.gid) : static_cast<gid_t>(-1);
    // AT_EMPTY_PATH: the inode of fd itself, for O_PATH descriptors too.
    return ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) == 0;
}

bool SetWholeMode(int fd, unsigned int mode) {
    // Type bits are dropped, so a full st_mode such as 0104755 can be passed and sets 04755.
    const auto bits = static_cast<mode_t>(mode & kWholeModeBits);
    if (::fchmod(fd, bits) == 0) return true;
    if (errno != EBADF) return false;
    // chmod follows the /proc name to the inode, which makes the change possible for O_PATH
    // descriptors.
    return ::chmod(ProcName(fd).c_str(), bits) == 0;
}

bool RemoveAcls(int fd, bool& removed) {
    bool done = true;
    bool found = false;
    for (const char* name : {kAccessAcl, kDefaultAcl}) {
        if (RemoveValue(fd, name) == 0) {
            found = true;
        } else if (errno != ENODATA && errno != EOPNOTSUPP) {
            done = false;
        }
    }
    removed = found;
    return done;
}

bool ClearInheritedAcls(int fd, unsigned int requested) {
    bool removed = false;
    if (!RemoveAcls(fd, removed)) return false;
    if (!removed) return true;
    // A default ACL takes the place of the umask when an inode is created.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return SetWholeMode(fd, requested & ~static_cast<unsigned int>(mask));
}

bool SetOwnerModeXattrs(int fd, const OwnerMode& attributes, const Xattrs* xattrs) {
    bool done = SetOwner(fd, attributes);
    if (xattrs != nullptr) done = SetCarriedXattrs(fd, *xattrs) && done;
    // A link holds no ACL, and a name through /proc would lead past it.
    struct stat st {};
    bool aclRemoved = false;
    if (::fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode)) done = RemoveAcls(fd, aclRemoved) && done;
    if (attributes.mode) done = SetWholeMode(fd, *attributes.mode) && done;
    return done;
}

bool HasOwnerModeXattrs(int fd, const struct stat& st, const OwnerMode& attributes,
                        const Xattrs* xattrs) {
    if (attributes.mode && (static_cast<unsigned int>(st.st_mode) & kWholeModeBits) !=
                               (*attributes.mode & kWholeModeBits)) {
        return false;
    }
    if (attributes.uid && static_cast<unsigned int>(st.st_uid) != *attributes.uid) return false;
    if (attributes.gid && static_cast<unsigned int>(st.st_gid) != *attributes.gid) return false;
    return xattrs == nullptr || HasCarriedXattrs(fd, *xattrs);
}

}  // namespace vorn::upgrader::utils

namespace vorn::upgrader::utils::filesystem {

namespace {

void ReportOpenFailure(const std::string& path) {
    LogToUpgradeLog("Unable to open file path: " + path);
}

}  // namespace

bool CheckForCompressionFlag(const std::string& path, bool& compressed) {
    return ReadCompressionFlag(path, compressed, ReportOpenFailure);
}

bool ModifyCompressionFlag(const std::string& path, bool enable) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        ReportOpenFailure(path);
        return false;
    }
    int flags = 0;
    if (!ReadFlagWord(fd.get(), flags)) {
        // Taken first: building the message may itself change errno.
        const int error = errno;
        LogToUpgradeLog("Unable to read inode flags of " + path + ": Error " +
                        std::to_string(error));
        return false;
    }
    if (enable) {
        flags |= FS_COMPR_FL;
    } else {
        flags &= ~FS_COMPR_FL;
    }
    if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) {
        const int error = errno;
        LogToUpgradeLog("Unable to write inode flags of " + path + ": Error " +
                        std::to_string(error));
        return false;
    }
    return true;
}

bool EnableCompressionFlagOf(int fd, const std::string& path) {
    int flags = 0;
    // Unlike ModifyCompressionFlag, this logs nothing when the word cannot be read; only a failed
    // write is reported.
    if (!ReadFlagWord(fd, flags)) return false;
    if ((flags & FS_COMPR_FL) != 0) return true;
    flags |= FS_COMPR_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
        const int error = errno;
        LogToUpgradeLog("Unable to write inode flags of " + path + ": Error " +
                        std::to_string(error));
        return false;
    }
    return true;
}

bool EnableCompressionFlag(const std::string& path) {
    bool compressed = false;
    // This finds the version in this namespace, so an open failure is logged once, to the upgrade
    // log. ModifyCompressionFlag then opens the path again and reads the word afresh rather than
    // using the result of this check.
    if (!CheckForCompressionFlag(path, compressed)) return false;
    if (compressed) return true;
    return ModifyCompressionFlag(path, true);
}

namespace {

// The answers of the flag requests that mean the file system has no such flag.
bool FlagNotSupported(int error) {
    return error == EOPNOTSUPP || error == ENOTTY || error == EINVAL;
}

}  // namespace

CompressionFlagSupport ProbeCompressionFlag(int directoryFd, int& error) {
    int flags = 0;
    if (!ReadFlagWord(directoryFd, flags)) {
        const int answer = errno;
        if (!FlagNotSupported(answer)) return CompressionFlagSupport::kUnknown;
        error = answer;
        return CompressionFlagSupport::kNotKept;
    }
    if ((flags & FS_COMPR_FL) != 0) return CompressionFlagSupport::kKept;
    const UniqueFd probe(::openat(directoryFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!probe) return CompressionFlagSupport::kUnknown;
    int word = 0;
    bool set = ReadFlagWord(probe.get(), word);
    if (set) {
        word |= FS_COMPR_FL;
        set = ::ioctl(probe.get(), FS_IOC_SETFLAGS, &word) == 0;
    }
    if (!set) {
        const int answer = errno;
        if (!FlagNotSupported(answer)) return CompressionFlagSupport::kUnknown;
        error = answer;
        return CompressionFlagSupport::kNotKept;
    }
    if (!ReadFlagWord(probe.get(), word)) return CompressionFlagSupport::kUnknown;
    if ((word & FS_COMPR_FL) != 0) return CompressionFlagSupport::kKept;
    error = 0;
    return CompressionFlagSupport::kNotKept;
}

}  // namespace vorn::upgrader::utils::filesystem
