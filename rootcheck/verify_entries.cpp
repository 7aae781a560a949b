/*
 * Turns the lists of paths a Validator has filled into Difference records that set what the
 * manifest wants against what the device holds. For a listed path the code looks at the tree again
 * through a no-follow walk, in most cases reads the path's manifest row, and appends what it finds
 * to the caller's VerifyReport. The validator's passes must have run first, since an entry they
 * did not list is not looked at here. The attribute list is worked through before the permission
 * lists, which skip paths whose whole mode is already reported. Dropped entries come from a
 * separate examination and become either differences or kept entries.
 */
#include "rootcheck/verify_entries.h"

#include <fcntl.h>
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
#include "common/files.h"
#include "common/handles.h"
#include "common/json.h"
#include "common/log.h"
#include "common/safe_path.h"
#include "common/sha1.h"
#include "manifest/difference.h"
#include "manifest/schema.h"
#include "manifest/statements.h"
#include "rootcheck/dropped.h"
#include "rootcheck/validator.h"

namespace vorn::upgrader::verify {

// The kind of an entry as the reports name it.
std::string KindWord(unsigned int mode) {
    // Only the type bits count: 0100644 masked with S_IFMT is 0100000, a regular file, whatever
    // its permissions. Devices and fifos keep separate words because DescribeNode compares the
    // result with the kind in the manifest row.
    switch (mode & S_IFMT) {
        case S_IFDIR: return manifest::kEntryDirectory;
        case S_IFREG: return manifest::kEntryFile;
        case S_IFLNK: return manifest::kEntryLink;
        case S_IFCHR: return manifest::kNodeKindChar;
        case S_IFBLK: return manifest::kNodeKindBlock;
        case S_IFIFO: return manifest::kNodeKindFifo;
        case S_IFSOCK: return "socket";
        default: return "unknown";
    }
}

namespace {

// The entry word of a report for a kind as KindWord names it: every node
// kind is a node.
std::string EntryWordOf(const std::string& kind) {
    // The "socket" spelling must stay the one KindWord returns. Other words pass through
    // unchanged, the empty one included, which DescribeDroppedEntries tests for.
    const bool node = kind == manifest::kNodeKindChar || kind == manifest::kNodeKindBlock ||
                      kind == manifest::kNodeKindFifo || kind == "socket";
    return node ? manifest::kEntryNode : kind;
}

}  // namespace

std::string ErrorText(int error) { return std::strerror(error); }

// The outcome is in look.state: absent and unknown are kept apart because the first is a
// difference and the second only something not checked. The caller must keep look alive while it
// uses look.entry, whose parent descriptor belongs to look.walker.
void LookAt(const std::string& path, Look& look) {
    if (path == "/") {
        if (::lstat("/", &look.st) != 0) {
            look.state = Look::kUnknown;
            look.error = errno;
            return;
        }
        // The root has no parent to walk to. An absolute name makes openat ignore its directory
        // descriptor, so this pair lets OpenEntry open "/" like any other entry.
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
        // Other errors, such as EACCES or EIO, say nothing about whether the entry exists, so they
        // must not be reported as a missing entry.
        look.state = (error == ENOENT || error == ENOTDIR || error == ELOOP) ? Look::kAbsent
                                                                             : Look::kUnknown;
        look.error = error;
        return;
    }
    // The walk can succeed and still find no last component; entry.present tells the two apart.
    look.state = look.entry.present ? Look::kPresent : Look::kAbsent;
}

// Needs a look in state kPresent that is still alive. Opening by parent and leaf avoids resolving
// the whole path a second time. On failure the descriptor is empty and errno holds the reason,
// which DescribeFileContent reads.
utils::UniqueFd OpenEntry(const Look& look, int flags) {
    return utils::UniqueFd(::openat(look.entry.parent, look.entry.leaf.c_str(), flags));
}

namespace {

constexpr char kSharedInode[] = "its inode has names the manifest does not give";
constexpr char kFlagSet[] = "set";
constexpr char kFlagNotSet[] = "not set";

using utils::kOpenDirectoryFlags;
using utils::kOpenNodeFlags;

// Pads to four digits, so 0644 gives "0644" and 04755 gives "4755". A 32-bit value needs at most
// 11 octal digits, which fits the buffer.
std::string Octal(unsigned int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", value);
    return text;
}

// A manifest row of dirs, files, links or nodes, with the extension's
// columns (absent when not carried).
struct Row {
    bool found = false;
    // Compared with the low nine mode bits only; attributes.mode is the whole mode and may be
    // absent, in which case perm is all there is to compare.
    unsigned int perm = 0;
    utils::OwnerMode attributes;
    std::string sha1sum;
    unsigned long long size = 0;
    std::string target;
    std::string nodeKind;
    unsigned int major = 0, minor = 0;
};

// Lives for one DescribeEntries call and holds references, so the database, validator and report
// must outlive it. Its one piece of state of its own is the set of paths whose whole mode was
// reported, which carries from the earlier passes to the later ones.
class Check {
public:
    Check(sqlite3* db, Validator& validator, VerifyReport& report)
        : db_(db), validator_(validator), ext_(validator.ManifestExtensions()), report_(report) {}

    bool DescribeEntries();

private:
    // The side that is left out carries meaning: expected alone stands for something the device
    // lacks, actual alone for something the manifest does not give.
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
    void DescribeAttributesOfReplacedFile(const std::string& path, const Look& look,
                                          const Row& row);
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

// These wrap the S_IS macros in functions because Present and the table in DescribeAttributes take
// a function pointer.
bool IsDirectoryMode(unsigned int mode) { return S_ISDIR(mode); }
bool IsFileMode(unsigned int mode) { return S_ISREG(mode); }
bool IsLinkMode(unsigned int mode) { return S_ISLNK(mode); }

// Adds exactly one difference whenever it returns false, so a caller can simply return. The state
// is tested before the kind because the mode means something only for a present entry. A directory
// where a file is wanted gives a kind difference, file expected and directory found.
bool Check::Present(const std::string& path, const char* entry, const std::string& wantedKind,
                    Look& look, bool (*isKind)(unsigned int)) {
    LookAt(path, look);
    if (look.state == Look::kAbsent) {
        Add(path, entry, manifest::kAspectMissing, wantedKind, std::nullopt);
        return false;
    }
    if (look.state == Look::kUnknown) {
        Add(path, entry, manifest::kAspectNotChecked, std::nullopt, std::nullopt,
            "cannot be examined: " + ErrorText(look.error));
        return false;
    }
    if (!isKind(look.entry.mode)) {
        Add(path, entry, manifest::kAspectKind, wantedKind, KindWord(look.entry.mode));
        return false;
    }
    return true;
}

// Each query puts perm, mode, uid and gid in columns 0 to 3 and what is special to the table from
// column 4 on, so one reader serves all tables. A new query must keep that order. On failure row
// is left untouched.
bool Check::ReadRow(const char* table, const std::string& path, Row& row) {
    // Naming a column the table lacks would make the whole statement fail to prepare. A literal
    // NULL takes its place instead, which keeps the later column numbers the same: without owners,
    // files still has sha1sum at 4 and size at 5.
    const auto column = [](bool carried, const char* name) {
        return std::string(carried ? name : "NULL");
    };
    std::string query;
    // As a std::string the table name is compared by its text; comparing two char pointers would
    // compare addresses.
    const std::string t = table;
    if (t == manifest::kDirsTable) {
        query = "SELECT perm, " + column(ext_.dirMode, manifest::kModeColumn) + ", " +
                column(ext_.dirOwner, manifest::kUidColumn) + ", " +
                column(ext_.dirOwner, manifest::kGidColumn) + " FROM " + t + " WHERE path = ?1";
    } else if (t == manifest::kFilesTable) {
        query = "SELECT perm, " + column(ext_.fileMode, manifest::kModeColumn) + ", " +
                column(ext_.fileOwner, manifest::kUidColumn) + ", " +
                column(ext_.fileOwner, manifest::kGidColumn) + ", sha1sum, size FROM " + t +
                " WHERE path = ?1";
    } else if (t == manifest::kLinksTable) {
        query = "SELECT 0, NULL, " + column(ext_.linkOwner, manifest::kUidColumn) + ", " +
                column(ext_.linkOwner, manifest::kGidColumn) + ", target FROM " + t +
                " WHERE path = ?1";
    } else if (t == manifest::kNodesTable) {
        // A manifest without this table is treated like one without a row for the path.
        if (!ext_.nodes) return false;
        query = "SELECT 0, mode, uid, gid, kind, major, minor FROM " + t + " WHERE path = ?1";
    } else if (t == manifest::kHardlinksTable) {
        if (!ext_.hardlinks) return false;
        query = "SELECT 0, NULL, NULL, NULL, target FROM " + t + " WHERE path = ?1";
    } else {
        return false;
    }
    utils::SqliteStmt statement;
    // No row and a failed statement both end here, so a caller cannot tell them apart from the
    // false it gets.
    if (!manifest::PrepareLookup(db_, query.c_str(), path, statement) ||
        sqlite3_step(statement.get()) != SQLITE_ROW) {
        return false;
    }
    sqlite3_stmt* s = statement.get();
    Row found;
    found.found = true;
    found.perm = static_cast<unsigned int>(sqlite3_column_int64(s, 0));
    found.attributes.mode = manifest::OptionalUnsigned(s, 1);
    found.attributes.uid = manifest::OptionalUnsigned(s, 2);
    found.attributes.gid = manifest::OptionalUnsigned(s, 3);
    if (t == manifest::kFilesTable) {
        found.sha1sum = manifest::Text(s, 4);
        found.size = static_cast<unsigned long long>(sqlite3_column_int64(s, 5));
    } else if (t == manifest::kLinksTable || t == manifest::kHardlinksTable) {
        found.target = manifest::Text(s, 4);
    } else if (t == manifest::kNodesTable) {
        found.nodeKind = manifest::Text(s, 4);
        found.major = static_cast<unsigned int>(sqlite3_column_int64(s, 5));
        found.minor = static_cast<unsigned int>(sqlite3_column_int64(s, 6));
    }
    row = std::move(found);
    return true;
}

// The flag itself is not read again: that it is not set rests on the validator's list. The second
// look makes sure that a directory still stands there.
void Check::DescribeDirectory(const std::string& path) {
    Look look;
    if (!Present(path, manifest::kEntryDirectory, manifest::kEntryDirectory, look, IsDirectoryMode))
        return;
    // Only the compression flag can still be missing here.
    Add(path, manifest::kEntryDirectory, manifest::kAspectCompression, kFlagSet, kFlagNotSet);
}

void Check::DescribePermissionBits(const std::string& path, const char* entry, const char* table) {
    // If 0644 against 0600 was already reported as the whole mode, the same pair would appear a
    // second time.
    if (wholeModeReported_.count(path) != 0) return;
    Row row;
    Look look;
    LookAt(path, look);
    if (!ReadRow(table, path, row) || look.state != Look::kPresent) {
        Add(path, entry, manifest::kAspectNotChecked, std::nullopt, std::nullopt,
            "changed while checked");
        return;
    }
    // The type bits are cut off to match what perm holds: a mode of 0100640 is shown as "0640".
    Add(path, entry, manifest::kAspectMode, Octal(row.perm), Octal(look.entry.mode & 0777));
}

// The list gives the path but not why it is there, so the reason is worked out here by
// elimination: missing or of another kind, unreadable, an inode with too many names, a flag not
// set, or other content.
void Check::DescribeFileContent(const std::string& path) {
    Row row;
    if (!ReadRow(manifest::kFilesTable, path, row)) return;
    Look look;
    if (!Present(path, manifest::kEntryFile, manifest::kEntryFile, look, IsFileMode)) return;
    const utils::UniqueFd fd = OpenEntry(look, kOpenFileFlags);
    std::string digest;
    // The errno of the open is saved at once, before another call can change it. The same variable
    // then goes to DigestOfDescriptor, so one message serves a failed open and a failed read.
    int error = fd ? 0 : errno;
    if (!fd || !utils::sha1::DigestOfDescriptor(fd.get(), digest, error)) {
        Add(path, manifest::kEntryFile, manifest::kAspectNotChecked, row.sha1sum, std::nullopt,
            "cannot be read: " + ErrorText(error));
        return;
    }
    const auto size = static_cast<unsigned long long>(look.st.st_size);
    // Tested before the flag case, whose condition also holds for such a file and would hide the
    // extra names. If the manifest gives the inode 2 names and the device counts 3, the report
    // shows 2 expected and 3 found.
    if (digest == row.sha1sum && size == row.size &&
        validator_.HasNamesBeyondItsGroup(path, look.st)) {
        // The run would replace it to give it an inode of its own.
        Add(path, manifest::kEntryFile, manifest::kAspectNames,
            std::to_string(validator_.NamesInGroup(path)), std::to_string(look.st.st_nlink),
            std::string(kSharedInode));
    } else if (digest == row.sha1sum && size == row.size) {
        // The content is right: the run would replace it for its flag.
        Add(path, manifest::kEntryFile, manifest::kAspectCompression, kFlagSet, kFlagNotSet);
    } else {
        std::optional<std::string> detail;
        // A file of 1200 bytes where the manifest says 1000 gets "size 1200, manifest 1000". With
        // equal sizes the two digests alone show the difference.
        if (size != row.size) {
            detail = "size " + std::to_string(size) + ", manifest " + std::to_string(row.size);
        }
        Add(path, manifest::kEntryFile, manifest::kAspectContent, row.sha1sum, digest, detail);
    }
    DescribeAttributesOfReplacedFile(path, look, row);
}

// A file the run replaces gets its attributes with its new content, so the
// validation lists it once; the report still names every way it differs.
void Check::DescribeAttributesOfReplacedFile(const std::string& path, const Look& look,
                                             const Row& row) {
    // Paths on the attribute list were compared in the first pass, and doing it again would double
    // their lines. The result is dropped because finding nothing is fine here: the file already
    // has a difference of its own.
    if (validator_.Lists().attributesToRepair.count(path) == 0) {
        (void)CompareAttributes(path, manifest::kEntryFile, look, row, ext_.xattrs);
    }
    const unsigned int perm = look.entry.mode & 0777;
    // With a whole mode in the row, CompareAttributes has covered these bits. A path on the
    // permission list is left to DescribePermissionBits, which runs later.
    if (!row.attributes.mode && perm != row.perm &&
        validator_.Lists().filesWithIncorrectPermissions.count(path) == 0) {
        Add(path, manifest::kEntryFile, manifest::kAspectMode, Octal(row.perm), Octal(perm));
    }
}

void Check::DescribeLink(const std::string& path) {
    Row row;
    if (!ReadRow(manifest::kLinksTable, path, row)) return;
    Look look;
    if (!Present(path, manifest::kEntryLink, manifest::kEntryLink, look, IsLinkMode)) return;
    std::string target;
    // Reads the link through the parent that the walk opened, so the path to it is not resolved
    // again. If that fails, the wanted target is still reported as the expected side.
    if (!utils::path::ReadLinkAt(look.entry.parent, look.entry.leaf, target)) {
        Add(path, manifest::kEntryLink, manifest::kAspectNotChecked, row.target, std::nullopt,
            "cannot be read: " + ErrorText(errno));
        return;
    }
    Add(path, manifest::kEntryLink, manifest::kAspectTarget, row.target, target);
}

// Accepts each node kind the manifest can name, so a block device in place of a character device
// gets past Present and is caught by the comparison of kind words in DescribeNode.
bool IsNodeMode(unsigned int mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode); }

void Check::DescribeNode(const std::string& path) {
    Row row;
    if (!ReadRow(manifest::kNodesTable, path, row)) return;
    Look look;
    if (!Present(path, manifest::kEntryNode, row.nodeKind, look, IsNodeMode)) return;
    if (KindWord(look.entry.mode) != row.nodeKind) {
        Add(path, manifest::kEntryNode, manifest::kAspectKind, row.nodeKind,
            KindWord(look.entry.mode));
        return;
    }
    // A fifo has no device number, so its st_rdev is not compared. For a device, 1:3 in the
    // manifest and 1:5 on the device are reported in just that form.
    if (row.nodeKind != manifest::kNodeKindFifo &&
        (major(look.st.st_rdev) != row.major || minor(look.st.st_rdev) != row.minor)) {
        Add(path, manifest::kEntryNode, manifest::kAspectContent,
            std::to_string(row.major) + ":" + std::to_string(row.minor),
            std::to_string(major(look.st.st_rdev)) + ":" + std::to_string(minor(look.st.st_rdev)));
        return;
    }
    // Kind and number are right at this point, so attributes are what is left to explain the
    // listing. If none can be told to differ, a not-checked entry is added, or the path would drop
    // out and the report could count as a match.
    if (!CompareAttributes(path, manifest::kEntryNode, look, row, ext_.xattrs)) {
        Add(path, manifest::kEntryNode, manifest::kAspectNotChecked, std::nullopt, std::nullopt,
            "owner, mode or extended attributes cannot be read");
    }
}

void Check::DescribeHardlink(const std::string& path) {
    Row row;
    if (!ReadRow(manifest::kHardlinksTable, path, row)) return;
    Look look;
    // A hard link is a name of a regular file, so the wanted kind is the file word although the
    // entry is reported as a hard link.
    if (!Present(path, manifest::kEntryHardlink, manifest::kEntryFile, look, IsFileMode)) return;
    Add(path, manifest::kEntryHardlink, manifest::kAspectTarget, row.target, std::nullopt,
        "not the same inode as its target");
}

bool Check::CompareAttributes(const std::string& path, const char* entry, const Look& look,
                              const Row& row, bool withXattrs) {
    // The result is whether the list grew, which covers the mode, owner and xattr checks without a
    // flag in each.
    const std::size_t before = report_.differences.size();
    const utils::OwnerMode& want = row.attributes;
    const unsigned int whole = look.entry.mode & utils::kWholeModeBits;
    if (want.mode && whole != (*want.mode & utils::kWholeModeBits)) {
        Add(path, entry, manifest::kAspectMode, Octal(*want.mode & utils::kWholeModeBits),
            Octal(whole));
        wholeModeReported_.insert(path);
    }
    const auto uid = static_cast<unsigned int>(look.st.st_uid);
    const auto gid = static_cast<unsigned int>(look.st.st_gid);
    // A half the manifest leaves out is not compared and is shown as "*": uid 0 with no gid
    // against 1000:1000 gives "0:*" expected and "1000:1000" found.
    if ((want.uid && *want.uid != uid) || (want.gid && *want.gid != gid)) {
        const auto part = [](const std::optional<unsigned int>& value) {
            return value ? std::to_string(*value) : std::string("*");
        };
        Add(path, entry, manifest::kAspectOwner, part(want.uid) + ":" + part(want.gid),
            std::to_string(uid) + ":" + std::to_string(gid));
    }
    if (withXattrs) {
        const utils::Xattrs* wanted = validator_.WantedXattrs(path);
        utils::Xattrs present;
        // The open must suit the kind: a plain open of a fifo can block, and one of a device can
        // set off its driver.
        const int flags = S_ISDIR(look.entry.mode)   ? kOpenDirectoryFlags
                          : S_ISREG(look.entry.mode) ? kOpenFileFlags
                                                     : kOpenNodeFlags;
        const utils::UniqueFd fd = OpenEntry(look, flags);
        // Compares only when both sets are at hand. Going on after a failed read would report the
        // wanted attributes as missing; instead nothing is added, and a caller that sees false
        // reports not checked.
        if (wanted && fd && utils::ReadCarriedXattrs(fd.get(), present)) {
            const auto shown = [](const std::string& name, const std::string& value) {
                return name + "=" + utils::json::HexValue(value);
            };
            // This loop finds missing and changed attributes, the next one those the manifest does
            // not give. Values are shown in hex because they may hold arbitrary bytes.
            for (const auto& [name, value] : *wanted) {
                const auto it = present.find(name);
                if (it == present.end()) {
                    Add(path, entry, manifest::kAspectXattr, shown(name, value), std::nullopt);
                } else if (it->second != value) {
                    Add(path, entry, manifest::kAspectXattr, shown(name, value),
                        shown(name, it->second));
                }
            }
            for (const auto& [name, value] : present) {
                if (wanted->count(name) == 0)
                    Add(path, entry, manifest::kAspectXattr, std::nullopt, shown(name, value));
            }
        }
    }
    return report_.differences.size() != before;
}

// The list does not say which table a path is from, so the tables are tried in turn and the first
// with a row decides. Xattrs are not compared for links, whatever the manifest carries.
void Check::DescribeAttributes(const std::string& path) {
    static const struct {
        const char* table;
        const char* entry;
        bool (*isKind)(unsigned int);
        bool xattrs;
    } kTables[] = {
        {manifest::kFilesTable, manifest::kEntryFile, IsFileMode, true},
        {manifest::kDirsTable, manifest::kEntryDirectory, IsDirectoryMode, true},
        {manifest::kLinksTable, manifest::kEntryLink, IsLinkMode, false},
    };
    for (const auto& table : kTables) {
        Row row;
        if (!ReadRow(table.table, path, row)) continue;
        Look look;
        if (!Present(path, table.entry, table.entry, look, table.isKind)) return;
        if (!CompareAttributes(path, table.entry, look, row, table.xattrs && ext_.xattrs)) {
            Add(path, table.entry, manifest::kAspectNotChecked, std::nullopt, std::nullopt,
                "owner, mode or extended attributes cannot be read");
        }
        return;
    }
}

bool Check::DescribeEntries() {
    // The whole mode first: where it differs, the permission bits are part
    // of that one difference.
    for (const std::string& path : validator_.Lists().attributesToRepair) DescribeAttributes(path);
    // Kept at hand because a missing directory can also be on the compression list, where it would
    // be reported missing a second time.
    const RepairList& missingDirectories = validator_.Lists().directoriesToRepair;
    for (const std::string& path : missingDirectories) {
        Look look;
        (void)Present(path, manifest::kEntryDirectory, manifest::kEntryDirectory, look,
                      IsDirectoryMode);
    }
    for (const std::string& path : validator_.Lists().directoriesWithIncorrectPermissions) {
        DescribePermissionBits(path, manifest::kEntryDirectory, manifest::kDirsTable);
    }
    for (const std::string& path : validator_.Lists().directoriesWithNoCompression) {
        if (missingDirectories.count(path) == 0) DescribeDirectory(path);
    }
    // Runs before the permission pass, since a whole mode reported for a replaced file also has to
    // keep that pass from repeating it.
    for (const std::string& path : validator_.Lists().filesToRepair) DescribeFileContent(path);
    for (const std::string& path : validator_.Lists().filesWithIncorrectPermissions) {
        DescribePermissionBits(path, manifest::kEntryFile, manifest::kFilesTable);
    }
    for (const std::string& path : validator_.Lists().linksToRepair) DescribeLink(path);
    for (const std::string& path : validator_.Lists().nodesToRepair) DescribeNode(path);
    for (const std::string& path : validator_.Lists().hardlinksToRepair) DescribeHardlink(path);
    // What a run cut short left under a staging name: the upgrade removes it.
    for (const std::string& path : validator_.Lists().leftoverStaging) {
        Look look;
        LookAt(path, look);
        // A leftover that has gone since the validation is no longer a difference.
        if (look.state != Look::kPresent) continue;
        const std::string kind = KindWord(look.entry.mode);
        report_.differences.push_back(Difference{path, EntryWordOf(kind), manifest::kAspectExtra,
                                                 std::nullopt, kind, std::nullopt,
                                                 std::string(manifest::kLeftoverDetail)});
    }
    return true;
}

}  // namespace

bool DescribeEntries(sqlite3* db, Validator& validator, VerifyReport& report) {
    return Check(db, validator, report).DescribeEntries();
}

// What the release dropped and the device still has: a difference where the
// upgrade would remove it, kept where it would not.
bool DescribeDroppedEntries(sqlite3* db, VerifyReport& report) {
    std::vector<DroppedFinding> findings;
    // The findings are gathered in a local list first, so a failure leaves the report as it was.
    if (!ExamineDroppedEntries(db, false, findings)) return false;
    for (const DroppedFinding& f : findings) {
        const std::string entry = EntryWordOf(f.kind);
        if (f.state == DroppedFinding::kAsShipped) {
            report.differences.push_back(Difference{f.path, entry, manifest::kAspectExtra,
                                                    std::nullopt, f.kind, std::nullopt,
                                                    std::string(manifest::kDroppedDetail)});
        } else if (f.state == DroppedFinding::kUnknown) {
            // A finding that could not be examined may come without a kind, and then the entry is
            // called a file so that the word is not empty.
            report.differences.push_back(
                Difference{f.path, entry.empty() ? std::string(manifest::kEntryFile) : entry,
                           manifest::kAspectNotChecked, std::nullopt, std::nullopt, std::nullopt,
                           "cannot be examined: " + ErrorText(f.error)});
        } else {
            report.kept.push_back(KeptEntry{f.path, entry, KeptReason(f.state)});
        }
    }
    // Sorts the whole kept list, including entries that were in it before this call, so its order
    // does not depend on the order of the findings.
    std::sort(report.kept.begin(), report.kept.end(),
              [](const KeptEntry& a, const KeptEntry& b) { return a.path < b.path; });
    return true;
}

}  // namespace vorn::upgrader::verify
