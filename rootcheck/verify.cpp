// The read-only check. The Validator's own passes decide what differs (the
// same comparisons the upgrade run makes, run on a read-only database
// handle, with its log lines dropped); this file then looks once more, read
// only, at each listed entry to say how it differs, and compares the boot
// images by digest.
#include "rootcheck/verify.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include <sqlite3.h>

#include "common/attributes.h"
#include "common/command.h"
#include "common/files.h"
#include "common/handles.h"
#include "common/json.h"
#include "common/log.h"
#include "common/safe_path.h"
#include "common/sha1.h"
#include "manifest/check.h"
#include "manifest/open.h"
#include "manifest/schema.h"
#include "rootcheck/dropped.h"
#include "rootcheck/fs_validator.h"
#include "rootcheck/sql.h"
#include "rootcheck/validator.h"

namespace vorn::upgrader {

namespace {

namespace json = utils::json;

constexpr char kUsage[] = "usage: rootcheck --verify [--json] DB";
constexpr char kReportFormat[] = "vorn-report";
constexpr unsigned int kReportVersion = 1;

// Entry and aspect words of docs/json.md.
constexpr char kDirectory[] = "directory";
constexpr char kFile[] = "file";
constexpr char kLink[] = "link";
constexpr char kNode[] = "node";
constexpr char kHardlink[] = "hardlink";
constexpr char kBootImage[] = "boot-image";
constexpr char kMissing[] = "missing";
constexpr char kContent[] = "content";
constexpr char kMode[] = "mode";
constexpr char kOwner[] = "owner";
constexpr char kTarget[] = "target";
constexpr char kXattr[] = "xattr";
constexpr char kKind[] = "kind";
constexpr char kNames[] = "names";
constexpr char kSharedInode[] = "its inode has names the manifest does not give";
constexpr char kCompression[] = "compression";
constexpr char kNotChecked[] = "not-checked";
constexpr char kExtra[] = "extra";
constexpr char kDroppedDetail[] = "an earlier release shipped it and this one dropped it: the upgrade removes it";
constexpr char kFlagSet[] = "set";
constexpr char kFlagNotSet[] = "not set";

constexpr char kInstalledKernel[] = "/boot/kernel";
constexpr char kInstalledFdt[] = "/boot/dtb";
constexpr char kDoNotChange[] = "DoNotChange";
constexpr char kNorReadTool[] = "mtd_debug";
constexpr char kDiscardOutput[] = "/dev/null";
constexpr char kOwnDescriptors[] = "/proc/self/fd/";

constexpr int kOpenDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kOpenFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// A node is never opened for reading (a FIFO would block, a device act).
constexpr int kOpenNodeFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

std::string Octal(unsigned int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", value);
    return text;
}


// The kind of an entry as the reports name it.
std::string KindWord(unsigned int mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return kDirectory;
        case S_IFREG: return kFile;
        case S_IFLNK: return kLink;
        case S_IFCHR: return manifest::kNodeKindChar;
        case S_IFBLK: return manifest::kNodeKindBlock;
        case S_IFIFO: return manifest::kNodeKindFifo;
        case S_IFSOCK: return "socket";
        default: return "unknown";
    }
}

std::string ErrorText(int error) { return std::strerror(error); }


// What stands at a manifest path, looked at through the no-follow walk.
struct Look {
    enum State { kAbsent, kPresent, kUnknown } state = kAbsent;
    utils::path::Walker walker;  // owns entry.parent
    utils::path::Entry entry;
    struct stat st {};
    int error = 0;  // kUnknown: why
};

void LookAt(const std::string& path, Look& look) {
    if (path == "/") {
        if (::lstat("/", &look.st) != 0) {
            look.state = Look::kUnknown;
            look.error = errno;
            return;
        }
        look.entry.parent = AT_FDCWD;
        look.entry.leaf = "/";
        look.entry.present = true;
        look.entry.mode = static_cast<unsigned int>(look.st.st_mode);
        look.state = Look::kPresent;
        return;
    }
    if (!look.walker.Open(path, look.entry, look.st)) {
        // A directory missing on the way, or one that is no directory (a
        // link included): nothing stands at the path as the walk sees it.
        const int error = errno;
        look.state = (error == ENOENT || error == ENOTDIR || error == ELOOP) ? Look::kAbsent
                                                                            : Look::kUnknown;
        look.error = error;
        return;
    }
    look.state = look.entry.present ? Look::kPresent : Look::kAbsent;
}

utils::UniqueFd OpenEntry(const Look& look, int flags) {
    return utils::UniqueFd(::openat(look.entry.parent, look.entry.leaf.c_str(), flags));
}

// A manifest row of dirs, files, links or nodes, with the extension's
// columns (absent when not carried).
struct Row {
    bool found = false;
    unsigned int perm = 0;
    utils::OwnerMode attributes;
    std::string sha1sum;
    unsigned long long size = 0;
    std::string target;
    std::string nodeKind;
    unsigned int major = 0, minor = 0;
};

std::optional<unsigned int> OptionalColumn(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) == SQLITE_NULL) return std::nullopt;
    return static_cast<unsigned int>(sqlite3_column_int64(row, column));
}

class Check {
public:
    Check(sqlite3* db, Validator& validator, VerifyReport& report)
        : db_(db), validator_(validator), ext_(validator.ManifestExtensions()), report_(report) {}

    bool DescribeEntries();

private:
    void Add(const std::string& path, const char* entry, const char* aspect,
             std::optional<std::string> expected = std::nullopt,
             std::optional<std::string> actual = std::nullopt,
             std::optional<std::string> detail = std::nullopt) {
        report_.differences.push_back(Difference{path, entry, aspect, std::move(expected),
                                                 std::move(actual), std::nullopt,
                                                 std::move(detail)});
    }
    // Reports a path that is not there, or not of the kind wanted; true when
    // it is there and of that kind (look then describes it).
    bool Present(const std::string& path, const char* entry, const std::string& wantedKind,
                 Look& look, bool (*isKind)(unsigned int));

    bool ReadRow(const char* table, const std::string& path, Row& row);
    void DescribeDirectory(const std::string& path);
    void DescribeFileContent(const std::string& path);
    void DescribeAttributesOfReplacedFile(const std::string& path, const Look& look, const Row& row);
    void DescribePermissionBits(const std::string& path, const char* entry, const char* table);
    void DescribeLink(const std::string& path);
    void DescribeNode(const std::string& path);
    void DescribeHardlink(const std::string& path);
    void DescribeAttributes(const std::string& path);
    // Owner, whole mode and xattrs of a present entry against row; false
    // when none of them could be told to differ.
    bool CompareAttributes(const std::string& path, const char* entry, const Look& look,
                           const Row& row, bool withXattrs);

    sqlite3* db_;
    Validator& validator_;
    const manifest::Extensions& ext_;
    VerifyReport& report_;
    // Paths whose whole mode was reported: their permission bits are part of it.
    std::set<std::string> wholeModeReported_;
};

bool IsDirectoryMode(unsigned int mode) { return S_ISDIR(mode); }
bool IsFileMode(unsigned int mode) { return S_ISREG(mode); }
bool IsLinkMode(unsigned int mode) { return S_ISLNK(mode); }

bool Check::Present(const std::string& path, const char* entry, const std::string& wantedKind,
                    Look& look, bool (*isKind)(unsigned int)) {
    LookAt(path, look);
    if (look.state == Look::kAbsent) {
        Add(path, entry, kMissing, wantedKind, std::nullopt);
        return false;
    }
    if (look.state == Look::kUnknown) {
        Add(path, entry, kNotChecked, std::nullopt, std::nullopt,
            "cannot be examined: " + ErrorText(look.error));
        return false;
    }
    if (!isKind(look.entry.mode)) {
        Add(path, entry, kKind, wantedKind, KindWord(look.entry.mode));
        return false;
    }
    return true;
}

bool Check::ReadRow(const char* table, const std::string& path, Row& row) {
    const auto column = [](bool carried, const char* name) {
        return std::string(carried ? name : "NULL");
    };
    std::string query;
    const std::string t = table;
    if (t == manifest::kDirsTable) {
        query = "SELECT perm, " + column(ext_.dirMode, "mode") + ", " +
                column(ext_.dirOwner, "uid") + ", " + column(ext_.dirOwner, "gid") +
                " FROM dirs WHERE path = ?1";
    } else if (t == manifest::kFilesTable) {
        query = "SELECT perm, " + column(ext_.fileMode, "mode") + ", " +
                column(ext_.fileOwner, "uid") + ", " + column(ext_.fileOwner, "gid") +
                ", sha1sum, size FROM files WHERE path = ?1";
    } else if (t == manifest::kLinksTable) {
        query = "SELECT 0, NULL, " + column(ext_.linkOwner, "uid") + ", " +
                column(ext_.linkOwner, "gid") + ", target FROM links WHERE path = ?1";
    } else if (t == manifest::kNodesTable) {
        if (!ext_.nodes) return false;
        query = "SELECT 0, mode, uid, gid, kind, major, minor FROM nodes WHERE path = ?1";
    } else if (t == manifest::kHardlinksTable) {
        if (!ext_.hardlinks) return false;
        query = "SELECT 0, NULL, NULL, NULL, target FROM hardlinks WHERE path = ?1";
    } else {
        return false;
    }
    utils::SqliteStmt statement;
    if (!sql::PrepareLookup(db_, query.c_str(), path, statement) ||
        sqlite3_step(statement.get()) != SQLITE_ROW) {
        return false;
    }
    sqlite3_stmt* s = statement.get();
    Row found;
    found.found = true;
    found.perm = static_cast<unsigned int>(sqlite3_column_int64(s, 0));
    found.attributes.mode = OptionalColumn(s, 1);
    found.attributes.uid = OptionalColumn(s, 2);
    found.attributes.gid = OptionalColumn(s, 3);
    if (t == manifest::kFilesTable) {
        found.sha1sum = sql::Text(s, 4);
        found.size = static_cast<unsigned long long>(sqlite3_column_int64(s, 5));
    } else if (t == manifest::kLinksTable || t == manifest::kHardlinksTable) {
        found.target = sql::Text(s, 4);
    } else if (t == manifest::kNodesTable) {
        found.nodeKind = sql::Text(s, 4);
        found.major = static_cast<unsigned int>(sqlite3_column_int64(s, 5));
        found.minor = static_cast<unsigned int>(sqlite3_column_int64(s, 6));
    }
    row = std::move(found);
    return true;
}

void Check::DescribeDirectory(const std::string& path) {
    Look look;
    if (!Present(path, kDirectory, kDirectory, look, IsDirectoryMode)) return;
    // Only the compression flag can still be missing here.
    Add(path, kDirectory, kCompression, kFlagSet, kFlagNotSet);
}

void Check::DescribePermissionBits(const std::string& path, const char* entry, const char* table) {
    if (wholeModeReported_.count(path) != 0) return;
    Row row;
    Look look;
    LookAt(path, look);
    if (!ReadRow(table, path, row) || look.state != Look::kPresent) {
        Add(path, entry, kNotChecked, std::nullopt, std::nullopt, "changed while checked");
        return;
    }
    Add(path, entry, kMode, Octal(row.perm), Octal(look.entry.mode & 0777));
}

void Check::DescribeFileContent(const std::string& path) {
    Row row;
    if (!ReadRow(manifest::kFilesTable, path, row)) return;
    Look look;
    if (!Present(path, kFile, kFile, look, IsFileMode)) return;
    const utils::UniqueFd fd = OpenEntry(look, kOpenFileFlags);
    std::string digest;
    int error = fd ? 0 : errno;
    if (!fd || !utils::sha1::DigestOfDescriptor(fd.get(), digest, error)) {
        Add(path, kFile, kNotChecked, row.sha1sum, std::nullopt,
            "cannot be read: " + ErrorText(error));
        return;
    }
    const auto size = static_cast<unsigned long long>(look.st.st_size);
    if (digest == row.sha1sum && size == row.size && validator_.HasNamesBeyondItsGroup(path, look.st)) {
        // The run would replace it to give it an inode of its own.
        Add(path, kFile, kNames, std::to_string(validator_.NamesInGroup(path)),
            std::to_string(look.st.st_nlink), std::string(kSharedInode));
    } else if (digest == row.sha1sum && size == row.size) {
        // The content is right: the run would replace it for its flag.
        Add(path, kFile, kCompression, kFlagSet, kFlagNotSet);
    } else {
        std::optional<std::string> detail;
        if (size != row.size) {
            detail = "size " + std::to_string(size) + ", manifest " + std::to_string(row.size);
        }
        Add(path, kFile, kContent, row.sha1sum, digest, detail);
    }
    DescribeAttributesOfReplacedFile(path, look, row);
}

// A file the run replaces gets its attributes with its new content, so the
// validation lists it once; the report still names every way it differs.
void Check::DescribeAttributesOfReplacedFile(const std::string& path, const Look& look, const Row& row) {
    if (validator_.AttributesToRepairList().count(path) == 0) {
        (void)CompareAttributes(path, kFile, look, row, ext_.xattrs);
    }
    const unsigned int perm = look.entry.mode & 0777;
    if (!row.attributes.mode && perm != row.perm &&
        validator_.FilesWithIncorrectPermissionsList().count(path) == 0) {
        Add(path, kFile, kMode, Octal(row.perm), Octal(perm));
    }
}

void Check::DescribeLink(const std::string& path) {
    Row row;
    if (!ReadRow(manifest::kLinksTable, path, row)) return;
    Look look;
    if (!Present(path, kLink, kLink, look, IsLinkMode)) return;
    std::string target;
    if (!utils::path::ReadLinkAt(look.entry.parent, look.entry.leaf, target)) {
        Add(path, kLink, kNotChecked, row.target, std::nullopt,
            "cannot be read: " + ErrorText(errno));
        return;
    }
    Add(path, kLink, kTarget, row.target, target);
}

bool IsNodeMode(unsigned int mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode); }

void Check::DescribeNode(const std::string& path) {
    Row row;
    if (!ReadRow(manifest::kNodesTable, path, row)) return;
    Look look;
    if (!Present(path, kNode, row.nodeKind, look, IsNodeMode)) return;
    if (KindWord(look.entry.mode) != row.nodeKind) {
        Add(path, kNode, kKind, row.nodeKind, KindWord(look.entry.mode));
        return;
    }
    if (row.nodeKind != manifest::kNodeKindFifo &&
        (major(look.st.st_rdev) != row.major || minor(look.st.st_rdev) != row.minor)) {
        Add(path, kNode, kContent, std::to_string(row.major) + ":" + std::to_string(row.minor),
            std::to_string(major(look.st.st_rdev)) + ":" + std::to_string(minor(look.st.st_rdev)));
        return;
    }
    if (!CompareAttributes(path, kNode, look, row, ext_.xattrs)) {
        Add(path, kNode, kNotChecked, std::nullopt, std::nullopt,
            "owner, mode or extended attributes cannot be read");
    }
}

void Check::DescribeHardlink(const std::string& path) {
    Row row;
    if (!ReadRow(manifest::kHardlinksTable, path, row)) return;
    Look look;
    if (!Present(path, kHardlink, kFile, look, IsFileMode)) return;
    Add(path, kHardlink, kTarget, row.target, std::nullopt, "not the same inode as its target");
}

bool Check::CompareAttributes(const std::string& path, const char* entry, const Look& look,
                              const Row& row, bool withXattrs) {
    const std::size_t before = report_.differences.size();
    const utils::OwnerMode& want = row.attributes;
    const unsigned int whole = look.entry.mode & utils::kWholeModeBits;
    if (want.mode && whole != (*want.mode & utils::kWholeModeBits)) {
        Add(path, entry, kMode, Octal(*want.mode & utils::kWholeModeBits), Octal(whole));
        wholeModeReported_.insert(path);
    }
    const auto uid = static_cast<unsigned int>(look.st.st_uid);
    const auto gid = static_cast<unsigned int>(look.st.st_gid);
    if ((want.uid && *want.uid != uid) || (want.gid && *want.gid != gid)) {
        const auto part = [](const std::optional<unsigned int>& value) {
            return value ? std::to_string(*value) : std::string("*");
        };
        Add(path, entry, kOwner, part(want.uid) + ":" + part(want.gid),
            std::to_string(uid) + ":" + std::to_string(gid));
    }
    if (withXattrs) {
        const utils::Xattrs* wanted = validator_.WantedXattrs(path);
        utils::Xattrs present;
        const int flags = S_ISDIR(look.entry.mode)   ? kOpenDirectoryFlags
                          : S_ISREG(look.entry.mode) ? kOpenFileFlags
                                                     : kOpenNodeFlags;
        const utils::UniqueFd fd = OpenEntry(look, flags);
        if (wanted && fd && utils::ReadCarriedXattrs(fd.get(), present)) {
            const auto shown = [](const std::string& name, const std::string& value) {
                return name + "=" + utils::json::HexValue(value);
            };
            for (const auto& [name, value] : *wanted) {
                const auto it = present.find(name);
                if (it == present.end()) {
                    Add(path, entry, kXattr, shown(name, value), std::nullopt);
                } else if (it->second != value) {
                    Add(path, entry, kXattr, shown(name, value), shown(name, it->second));
                }
            }
            for (const auto& [name, value] : present) {
                if (wanted->count(name) == 0) Add(path, entry, kXattr, std::nullopt, shown(name, value));
            }
        }
    }
    return report_.differences.size() != before;
}

void Check::DescribeAttributes(const std::string& path) {
    static const struct {
        const char* table;
        const char* entry;
        bool (*isKind)(unsigned int);
        bool xattrs;
    } kTables[] = {
        {manifest::kFilesTable, kFile, IsFileMode, true},
        {manifest::kDirsTable, kDirectory, IsDirectoryMode, true},
        {manifest::kLinksTable, kLink, IsLinkMode, false},
    };
    for (const auto& table : kTables) {
        Row row;
        if (!ReadRow(table.table, path, row)) continue;
        Look look;
        if (!Present(path, table.entry, table.entry, look, table.isKind)) return;
        if (!CompareAttributes(path, table.entry, look, row, table.xattrs && ext_.xattrs)) {
            Add(path, table.entry, kNotChecked, std::nullopt, std::nullopt,
                "owner, mode or extended attributes cannot be read");
        }
        return;
    }
}

bool Check::DescribeEntries() {
    // The whole mode first: where it differs, the permission bits are part
    // of that one difference.
    for (const std::string& path : validator_.AttributesToRepairList()) DescribeAttributes(path);
    const RepairList& missingDirectories = validator_.DirectoriesToRepairList();
    for (const std::string& path : missingDirectories) {
        Look look;
        (void)Present(path, kDirectory, kDirectory, look, IsDirectoryMode);
    }
    for (const std::string& path : validator_.DirectoriesWithIncorrectPermissionsList()) {
        DescribePermissionBits(path, kDirectory, manifest::kDirsTable);
    }
    for (const std::string& path : validator_.DirectoriesWithNoCompressionList()) {
        if (missingDirectories.count(path) == 0) DescribeDirectory(path);
    }
    for (const std::string& path : validator_.FilesToRepairList()) DescribeFileContent(path);
    for (const std::string& path : validator_.FilesWithIncorrectPermissionsList()) {
        DescribePermissionBits(path, kFile, manifest::kFilesTable);
    }
    for (const std::string& path : validator_.LinksToRepairList()) DescribeLink(path);
    for (const std::string& path : validator_.NodesToRepairList()) DescribeNode(path);
    for (const std::string& path : validator_.HardlinksToRepairList()) DescribeHardlink(path);
    return true;
}

// What the release dropped and the device still has: a difference where the
// upgrade would remove it, kept where it would not.
bool DescribeDroppedEntries(sqlite3* db, VerifyReport& report) {
    std::vector<DroppedFinding> findings;
    if (!ExamineDroppedEntries(db, false, findings)) return false;
    for (const DroppedFinding& f : findings) {
        const bool node = f.kind == manifest::kNodeKindChar || f.kind == manifest::kNodeKindBlock ||
                          f.kind == manifest::kNodeKindFifo || f.kind == "socket";
        const std::string entry = node ? kNode : f.kind;
        if (f.state == DroppedFinding::kAsShipped) {
            report.differences.push_back(
                Difference{f.path, entry, kExtra, std::nullopt, f.kind, std::nullopt, std::string(kDroppedDetail)});
        } else if (f.state == DroppedFinding::kUnknown) {
            report.differences.push_back(Difference{f.path, entry.empty() ? std::string(kFile) : entry, kNotChecked,
                                                    std::nullopt, std::nullopt, std::nullopt,
                                                    "cannot be examined: " + ErrorText(f.error)});
        } else {
            report.kept.push_back(KeptEntry{f.path, entry, KeptReason(f.state)});
        }
    }
    std::sort(report.kept.begin(), report.kept.end(),
              [](const KeptEntry& a, const KeptEntry& b) { return a.path < b.path; });
    return true;
}

// -- boot images --------------------------------------------------------------

// The digest of length bytes at offset of a NOR partition, read with the
// device's flash tool into an anonymous memory file: nothing is created in
// any file system. The tool reaches that memory through /proc/self/fd, so
// this one descriptor is inherited on purpose (the program is one thread:
// no other child can start meanwhile).
bool DigestOfNorRange(const std::string& device, unsigned int offset, unsigned int length,
                      std::string& digest, std::string& problem) {
    const utils::UniqueFd buffer(::memfd_create("rootcheck-verify", 0));
    if (!buffer) {
        problem = "no memory for the read: " + ErrorText(errno);
        return false;
    }
    utils::ChildOptions options;
    options.stdoutPath = kDiscardOutput;  // the tool's progress line is not ours to print
    const int status = utils::RunChildProcess(
        {kNorReadTool, "read", device, std::to_string(offset), std::to_string(length),
         kOwnDescriptors + std::to_string(buffer.get())},
        utils::CommandLog::kQuiet, options);
    struct stat st {};
    if (!utils::CommandSucceeded(status) || ::fstat(buffer.get(), &st) != 0 ||
        static_cast<unsigned long long>(st.st_size) != length) {
        problem = "the flash read failed";
        return false;
    }
    int error = 0;
    if (::lseek(buffer.get(), 0, SEEK_SET) != 0 || !utils::sha1::DigestOfDescriptor(buffer.get(), digest, error)) {
        problem = "the flash read failed";
        return false;
    }
    return true;
}

// Shows the boot volume at /boot to this process alone, for as long as the
// object lives: a mount namespace of its own (nothing mounted in it reaches
// any other process), the kernel partition attached when it was not (and
// detached again at the end, so its attach state is left as found), the
// volume mounted read only.
class PrivateBootVolume {
public:
    PrivateBootVolume() = default;
    PrivateBootVolume(const PrivateBootVolume&) = delete;
    PrivateBootVolume& operator=(const PrivateBootVolume&) = delete;
    ~PrivateBootVolume() { Hide(); }

    // True when /boot then shows the volume; otherwise problem says why
    // (what was done so far is undone at the end all the same).
    bool Show(std::string& problem) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            problem = "/boot is not the mounted boot volume, and no mount namespace of its own "
                      "could be had to mount it: " + ErrorText(errno);
            return false;
        }
        if (!utils::FileExists(boot_volume::kVolumeCountFile)) {
            (void)RunTool({"ubiattach", "-m", "0"});
            if (!utils::FileExists(boot_volume::kVolumeCountFile)) {
                problem = "the boot volume is not attached and cannot be attached";
                return false;
            }
            attachedHere_ = true;
        }
        (void)RunTool({"mount", "-t", "ubifs", "-o", "ro", boot_volume::kVolumeNode,
                       boot_volume::kMountPoint});
        if (!BootIsMounted()) {
            problem = "the boot volume cannot be mounted";
            return false;
        }
        mounted_ = true;
        // Read only in this namespace, whatever the mount tool made of "ro".
        if (::mount(nullptr, boot_volume::kMountPoint, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                    nullptr) != 0) {
            problem = "the boot volume cannot be mounted read only: " + ErrorText(errno);
            return false;
        }
        return true;
    }

private:
    static bool RunTool(const std::vector<std::string>& argv) {
        utils::ChildOptions options;
        options.stdoutPath = kDiscardOutput;  // the tools' progress lines are not ours to print
        return utils::CommandSucceeded(
            utils::RunChildProcess(argv, utils::CommandLog::kQuiet, options));
    }

    void Hide() {
        if (mounted_ && ::umount2(boot_volume::kMountPoint, 0) != 0) {
            (void)::umount2(boot_volume::kMountPoint, MNT_DETACH);
        }
        mounted_ = false;
        if (attachedHere_ && !RunTool({"ubidetach", "-m", "0"})) {
            std::fprintf(stderr, "rootcheck: the boot volume attached for the check could not be "
                                 "detached again\n");
        }
        attachedHere_ = false;
    }

    bool mounted_ = false;
    bool attachedHere_ = false;
};

// The boot images against the flash layout the run uses (the device's, with
// its devices selected as the run selects them).
class BootImageCheck {
public:
    BootImageCheck(sqlite3* database, VerifyReport& report)
        : flash_(DeviceFlashLayout()), database_(database), report_(report) {
        SelectFlashDevices(flash_);
    }

    void Compare() {
        using boot_volume::kInstalledFdt;
        using boot_volume::kInstalledKernel;
        const bool layoutMatches = ValidateFlashLayout(flash_);
        CompareNor("bootloader", flash_.bootloaderDevice, flash_.bootloaderOffset,
                   flash_.bootloaderPartitionSize, layoutMatches);
        CompareNor("bootloader_env", flash_.bootloaderEnvDevice, flash_.bootloaderEnvOffset,
                   flash_.bootloaderEnvPartitionSize, layoutMatches);
        BootImageRow kernelRow, fdtRow;
        const bool kernelWanted = Wanted(kInstalledKernel, "kernel", kernelRow);
        const bool fdtWanted = Wanted(kInstalledFdt, "fdt", fdtRow);
        if (!kernelWanted && !fdtWanted) return;
        // Between upgrades the boot volume need not be mounted: it is then
        // shown to this process alone for the comparison.
        PrivateBootVolume shown;
        std::string problem;
        const bool bootMounted = BootIsMounted() || shown.Show(problem);
        if (kernelWanted) CompareFile("kernel", kInstalledKernel, kernelRow, bootMounted, problem);
        if (fdtWanted) CompareFile("fdt", kInstalledFdt, fdtRow, bootMounted, problem);
    }

private:
    void Add(const std::string& path, const char* image, const char* aspect,
             std::optional<std::string> expected, std::optional<std::string> actual,
             std::optional<std::string> detail) {
        report_.differences.push_back(Difference{path, kBootImage, aspect, std::move(expected),
                                                 std::move(actual), std::string(image),
                                                 std::move(detail)});
    }

    // The row to compare with; false when there is nothing to compare
    // (DoNotChange: whatever the device holds is kept, an environment that a
    // new bootloader's install left erased too; or reported as not checked).
    bool Wanted(const std::string& path, const char* image, BootImageRow& row) {
        if (!FindBootImageRow(database_, image, row)) {
            Add(path, image, kNotChecked, std::nullopt, std::nullopt,
                "the board identity or the boot image tables cannot be read");
            return false;
        }
        if (row.rows == 0 || row.rows > 1) {
            Add(path, image, kNotChecked, std::nullopt, std::nullopt,
                row.rows == 0 ? "the manifest names no image of this type for this board"
                              : "the manifest names more than one image of this type for this "
                                "board");
            return false;
        }
        if (row.name == boot_images::kDoNotChange && row.size == 0) {
            ++report_.bootImagesKept;
            return false;
        }
        if (row.name.empty() || row.name == boot_images::kDoNotChange || row.size == 0) {
            Add(path, image, kNotChecked, row.sha1sum, std::nullopt,
                "invalid file configuration in the manifest");
            return false;
        }
        return true;
    }

    // The installed image is compared over the length of the manifest's
    // image (at most limit bytes, as the run decodes it), not over the size
    // column, which only tells an image from "DoNotChange".
    void CompareNor(const char* image, const std::string& device, unsigned int offset,
                    unsigned int limit, bool layoutMatches) {
        BootImageRow row;
        if (!Wanted(device, image, row)) return;
        if (!layoutMatches) {
            Add(device, image, kNotChecked, row.sha1sum, std::nullopt,
                "the flash partitions are not the device's layout");
            return;
        }
        std::uint64_t length = 0;
        if (!DecodedBootImageLength(database_, image, limit, length)) {
            Add(device, image, kNotChecked, row.sha1sum, std::nullopt,
                "the manifest's image cannot be decoded within " + std::to_string(limit) +
                    " bytes");
            return;
        }
        std::string digest, problem;
        if (!DigestOfNorRange(device, offset, static_cast<unsigned int>(length), digest,
                              problem)) {
            Add(device, image, kNotChecked, row.sha1sum, std::nullopt, problem);
            return;
        }
        ++report_.bootImagesCompared;
        if (digest != row.sha1sum) {
            Add(device, image, kContent, row.sha1sum, digest,
                std::to_string(length) + " bytes at offset " + std::to_string(offset));
        }
    }

    void CompareFile(const char* image, const char* path, const BootImageRow& row,
                     bool bootMounted, const std::string& problem) {
        if (!bootMounted) {
            Add(path, image, kNotChecked, row.sha1sum, std::nullopt, problem);
            return;
        }
        Look look;
        LookAt(path, look);
        if (look.state == Look::kAbsent) {
            Add(path, image, kMissing, kFile, std::nullopt, std::nullopt);
            return;
        }
        if (look.state == Look::kUnknown || !S_ISREG(look.entry.mode)) {
            if (look.state == Look::kUnknown) {
                Add(path, image, kNotChecked, row.sha1sum, std::nullopt,
                    "cannot be examined: " + ErrorText(look.error));
            } else {
                Add(path, image, kKind, kFile, KindWord(look.entry.mode), std::nullopt);
            }
            return;
        }
        const utils::UniqueFd fd = OpenEntry(look, kOpenFileFlags);
        std::string digest;
        int error = fd ? 0 : errno;
        if (!fd || !utils::sha1::DigestOfDescriptor(fd.get(), digest, error)) {
            Add(path, image, kNotChecked, row.sha1sum, std::nullopt,
                "cannot be read: " + ErrorText(error));
            return;
        }
        ++report_.bootImagesCompared;
        if (digest != row.sha1sum) Add(path, image, kContent, row.sha1sum, digest, std::nullopt);
    }

    FlashLayout flash_;
    sqlite3* database_;
    VerifyReport& report_;
};

// -- the run ------------------------------------------------------------------

struct VerifyArguments {
    bool json = false;
    std::string database;
};

bool ParseVerifyArguments(int argc, char* argv[], VerifyArguments& parsed) {
    VerifyArguments found;
    bool haveDatabase = false;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i] ? argv[i] : "";
        if (word == kJsonOption) {
            found.json = true;
        } else if (!word.empty() && word[0] == '-') {
            return false;
        } else if (haveDatabase) {
            return false;
        } else {
            found.database = word;
            haveDatabase = true;
        }
    }
    if (!haveDatabase || found.database.empty()) return false;
    parsed = found;
    return true;
}

int Unusable(const std::string& message) {
    std::fprintf(stderr, "rootcheck: %s\n", utils::EscapeForLog(message).c_str());
    return kVerifyUnusable;
}

// The sealed read; SQLite keeps its temporary tables in memory, so no query
// leaves a file behind either.
bool OpenManifest(const std::string& path, utils::SqliteDb& db, std::string& problem) {
    if (!utils::FileExists(path)) {
        problem = "no manifest database at " + path;
        return false;
    }
    utils::SqliteDb opened;
    if (!manifest::OpenManifest(path, opened, problem)) return false;
    if (sqlite3_exec(opened.get(), "PRAGMA temp_store = MEMORY;", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        problem = "cannot read " + path + ": " + sqlite3_errmsg(opened.get());
        return false;
    }
    db = std::move(opened);
    return true;
}

}  // namespace

unsigned int VerifyReport::NotChecked() const {
    return static_cast<unsigned int>(
        std::count_if(differences.begin(), differences.end(),
                      [](const Difference& d) { return d.aspect == kNotChecked; }));
}

namespace {

std::string AspectText(const std::string& aspect) {
    if (aspect == kMissing) return "missing";
    if (aspect == kContent) return "content differs";
    if (aspect == kMode) return "mode differs";
    if (aspect == kOwner) return "owner differs";
    if (aspect == kTarget) return "target differs";
    if (aspect == kXattr) return "extended attribute differs";
    if (aspect == kKind) return "of another kind";
    if (aspect == kCompression) return "compression flag not set";
    if (aspect == kNotChecked) return "not checked";
    if (aspect == kExtra) return "still here";
    return aspect;
}

std::string Shown(const std::optional<std::string>& value) {
    return value ? utils::EscapeForLog(*value) : std::string("nothing");
}

std::string DifferenceLine(const Difference& d) {
    std::string line = d.entry + " " + utils::EscapeForLog(d.path);
    if (d.image) line += " (" + *d.image + ")";
    line += ": " + AspectText(d.aspect);
    const bool values = d.aspect != kMissing && d.aspect != kNotChecked && d.aspect != kExtra;
    // An attribute lacking on one side shows as "nothing"; a hard link's
    // other inode has no value of its own, its detail says what is wrong.
    if (values && (d.actual || d.aspect == kXattr)) {
        line += ": expected " + Shown(d.expected) + ", actual " + Shown(d.actual);
    } else if (values && d.expected) {
        line += ": expected " + Shown(d.expected);
    }
    if (d.detail) line += " (" + utils::EscapeForLog(*d.detail) + ")";
    return line;
}

std::string Counts(const VerifyReport& report) {
    return std::to_string(report.entriesChecked) + " entries checked, " +
           std::to_string(report.bootImagesCompared) + " boot images compared, " +
           std::to_string(report.bootImagesKept) +
           " kept, not compared: whatever the device holds counts, erased or not";
}

}  // namespace

std::string VerifyText(const VerifyReport& report) {
    std::string text;
    for (const Difference& d : report.differences) text += DifferenceLine(d) + "\n";
    for (const KeptEntry& k : report.kept) {
        text += "kept " + k.entry + " " + utils::EscapeForLog(k.path) + ": " + k.detail + "\n";
    }
    const unsigned int notChecked = report.NotChecked();
    const std::size_t differing = report.differences.size() - notChecked;
    if (report.Matches()) {
        text += "Device matches the manifest: " + Counts(report) + "\n";
    } else {
        text += std::string(differing != 0 ? "Device differs from the manifest: "
                                           : "Device not shown intact: ") +
                std::to_string(differing) + " differences, " + std::to_string(notChecked) +
                " not checked (" + Counts(report) + ")\n";
    }
    return text;
}

std::string VerifyJson(const VerifyReport& report) {
    json::Writer w;
    w.BeginObject()
        .Key("format").String(kReportFormat)
        .Key("version").Number(kReportVersion)
        .Key("command").String("verify")
        .Key("manifest").String(report.manifestPath)
        .Key("matches").Bool(report.Matches())
        .Key("checked").BeginObject()
        .Key("entries").Number(report.entriesChecked)
        .Key("bootImagesCompared").Number(report.bootImagesCompared)
        .Key("bootImagesKept").Number(report.bootImagesKept)
        .EndObject()
        .Key("notChecked").Number(report.NotChecked())
        .Key("differences").BeginArray();
    for (const Difference& d : report.differences) {
        w.BeginObject()
            .Key("path").String(d.path)
            .Key("entry").String(d.entry)
            .Key("aspect").String(d.aspect)
            .Key("expected").String(d.expected)
            .Key("actual").String(d.actual)
            .Key("image").String(d.image)
            .Key("detail").String(d.detail)
            .EndObject();
    }
    w.EndArray().Key("kept").BeginArray();
    for (const KeptEntry& k : report.kept) {
        w.BeginObject()
            .Key("path").String(k.path)
            .Key("entry").String(k.entry)
            .Key("detail").String(k.detail)
            .EndObject();
    }
    w.EndArray().EndObject();
    return w.Text();
}

int VerifyMain(int argc, char* argv[]) {
    VerifyArguments args;
    if (!ParseVerifyArguments(argc, argv, args)) {
        std::fprintf(stderr, "%s\n", kUsage);
        return kVerifyUnusable;
    }
    // Every line the shared operations would log is dropped: the check
    // writes nothing but its report on standard output.
    utils::LogDiversion quiet(nullptr);

    utils::SqliteDb db;
    std::string problem;
    if (!OpenManifest(args.database, db, problem)) return Unusable(problem);
    if (!manifest::CheckManifestDatabase(db.get(), problem)) return Unusable(problem);

    VerifyReport report;
    report.manifestPath = args.database;
    {
        Validator validator(db.get(), false);
        (void)validator.Init();
        if (!(validator.ValidateDirectories() && validator.ValidateFiles() &&
              validator.ValidateLinks() && validator.ValidateExtension())) {
            return Unusable("the manifest cannot be read: " + std::string(sqlite3_errmsg(db.get())));
        }
        report.entriesChecked = validator.CheckedCount();
        Check check(db.get(), validator, report);
        (void)check.DescribeEntries();
    }
    if (!DescribeDroppedEntries(db.get(), report)) {
        return Unusable("the manifest cannot be read: " + std::string(sqlite3_errmsg(db.get())));
    }
    BootImageCheck(db.get(), report).Compare();
    std::stable_sort(report.differences.begin(), report.differences.end(),
                     [](const Difference& a, const Difference& b) { return a.path < b.path; });

    const std::string output = args.json ? VerifyJson(report) : VerifyText(report);
    std::fwrite(output.data(), 1, output.size(), stdout);
    std::fflush(stdout);
    if (report.Matches()) return kVerifyMatches;
    return report.differences.size() > report.NotChecked() ? kVerifyDiffers : kVerifyNotChecked;
}

}  // namespace vorn::upgrader
