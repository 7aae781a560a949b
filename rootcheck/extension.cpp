// The root-filesystem extension of the manifest: owner, whole mode and
// security./user. xattrs of dirs, files and links, device nodes and FIFOs,
// and hard links. Only in effect when the database carries the marker
// (manifest/schema.h); without it these passes do nothing at all. The base
// passes (tree_validation.cpp) select the extension's columns with their own rows
// and compare owner, mode and xattrs through the descriptor they hold.
//
// Repairs hold this order: the owner first (a change of owner clears set-id
// bits and file capabilities), then the xattrs, then the mode, and all of it
// only after the content is final (RepairExtension runs after the file and
// link repairs). Nodes and hard links are made under a staging name beside
// the path and put in its place, so the path is never absent.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <iterator>
#include <string>

#include "common/attributes.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/safe_path.h"
#include "common/sha1.h"
#include "common/staged_file.h"
#include "manifest/statements.h"
#include "rootcheck/validator.h"

namespace vorn::upgrader {

namespace {

using utils::LogToUpgradeLog;
namespace schema = manifest;

// LoadXattrs reads these columns by number (0 path, 1 name, 2 value), so their order here and the
// indexes there change together. The same holds for the two queries below and the passes that read
// them.
const std::string kXattrsQuery = std::string("SELECT path, name, value FROM ") +
                                 manifest::kXattrsTable;
const std::string kNodesQuery =
    std::string("SELECT path, kind, major, minor, mode, uid, gid FROM ") + manifest::kNodesTable;
const std::string kHardlinksQuery = std::string("SELECT path, target FROM ") +
                                    manifest::kHardlinksTable;
// Unlike the scans above, a complete statement with a parameter: Lookup fetches the digest of one
// path at a time with it.
const std::string kFileDigestQuery = std::string("SELECT sha1sum FROM ") + manifest::kFilesTable +
                                     " WHERE path = ?1;";

constexpr const char kDuplicateAttributes[] = " already exists in attributes to repair";
constexpr const char kDuplicateNode[] = " already exists in nodes to repair";
constexpr const char kDuplicateHardlink[] = " already exists in hard links to repair";


using utils::kOpenDirectoryFlags;
// A node is never opened for reading (a FIFO would block, a device act).
using utils::kOpenNodeFlags;
// Narrow until the wanted owner and mode are set on the staged node's descriptor, which
// PutNodeInPlace does before the node gets its real name.
constexpr mode_t kStagingNodeMode = 0600;

// A column the database lacks is selected as NULL, so the number and position of the columns stay
// the same whichever of them the manifest carries.
std::string Column(bool carried, const char* name) { return carried ? name : "NULL"; }

// For kNode this only says that the entry is some device or FIFO; which of the three, and which
// device, is SameNode's question. A socket matches no kind.
bool HasType(unsigned int mode, Validator::EntryKind kind) {
    switch (kind) {
        case Validator::EntryKind::kDirectory: return S_ISDIR(mode);
        case Validator::EntryKind::kFile: return S_ISREG(mode);
        case Validator::EntryKind::kLink: return S_ISLNK(mode);
        case Validator::EntryKind::kNode: return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode);
    }
    return false;
}

// The node type bits for a nodes.kind word; 0 for an unknown word.
mode_t NodeType(const std::string& kind) {
    if (kind == schema::kNodeKindChar) return S_IFCHR;
    if (kind == schema::kNodeKindBlock) return S_IFBLK;
    if (kind == schema::kNodeKindFifo) return S_IFIFO;
    return 0;
}

// The device number counts only for character and block nodes. A character node 1:3 where 1:5 is
// wanted differs, while two FIFOs are the same whatever numbers their rows carry.
bool SameNode(const struct stat& st, mode_t type, dev_t device) {
    if ((st.st_mode & S_IFMT) != type) return false;
    return type == S_IFIFO || st.st_rdev == device;
}

// Opens by leaf name at the parent descriptor of the walk, so the path is not resolved a second
// time. Links do not come here: RepairAttributes sends them to ApplyToLink. The descriptor can be
// invalid, and callers test it before use.
utils::UniqueFd OpenFor(const utils::path::Entry& entry, Validator::EntryKind kind) {
    if (kind == Validator::EntryKind::kFile)
        return utils::path::OpenRegularAt(entry.parent, entry.leaf);
    const int flags = kind == Validator::EntryKind::kDirectory ? kOpenDirectoryFlags
                                                               : kOpenNodeFlags;
    return utils::UniqueFd(::openat(entry.parent, entry.leaf.c_str(), flags));
}

}  // namespace

// Three answers: null when the manifest carries no xattrs, so none are compared or set; an empty
// set when it carries them but lists none for this path; otherwise the listed ones. The static
// empty set keeps the pointer valid after the return. A pointer into xattrsByPath lasts only until
// LoadXattrs replaces the map.
const utils::Xattrs* Validator::WantedXattrs(const std::string& path) const {
    if (!extensions.xattrs) return nullptr;
    static const utils::Xattrs kNone;
    const auto it = xattrsByPath.find(path);
    return it == xattrsByPath.end() ? &kNone : &it->second;
}

// The text is appended to a select list, hence the leading comma. For directories, files and links
// it adds exactly three columns, mode, uid and gid in that order, because CompareEntryAttributes
// reads them from one starting index. With a mode column but no owner columns, a file gets ",
// mode, NULL, NULL" in effect.
std::string Validator::ExtensionColumns(EntryKind kind) const {
    if (!extensions.rootfs) return "";
    switch (kind) {
        case EntryKind::kDirectory:
            return ", " + Column(extensions.dirMode, schema::kModeColumn) + ", " +
                   Column(extensions.dirOwner, schema::kUidColumn) + ", " +
                   Column(extensions.dirOwner, schema::kGidColumn);
        case EntryKind::kFile:
            return ", " + Column(extensions.fileMode, schema::kModeColumn) + ", " +
                   Column(extensions.fileOwner, schema::kUidColumn) + ", " +
                   Column(extensions.fileOwner, schema::kGidColumn);
        case EntryKind::kLink:
            // A link's mode is not compared, so its place is held by NULL.
            return ", NULL, " + Column(extensions.linkOwner, schema::kUidColumn) + ", " +
                   Column(extensions.linkOwner, schema::kGidColumn);
        // CompareNodes selects the mode and owner with its own query.
        case EntryKind::kNode: break;
    }
    return "";
}

// first is the index of the mode column, with uid and gid behind it. With first = 4 the row must
// hold at least 7 columns; a shorter row was selected without the extension's columns and has
// nothing to compare, which counts as right.
bool Validator::CompareEntryAttributes(const std::string& path, EntryKind kind, int fd,
                                       const struct stat& st, sqlite3_stmt* row, int first,
                                       bool xattrsKnownRight) {
    if (!extensions.rootfs || sqlite3_data_count(row) < first + 3) return true;
    return CompareEntryAttributes(path, kind, fd, st, manifest::OwnerModeAt(row, first),
                                  xattrsKnownRight);
}

// Returns true when the entry is right or nothing is asked of it. A difference is counted, listed
// in attributesToRepair and its wanted state kept in wantedByPath, from where RepairAttributes
// takes it later without reading the row again.
bool Validator::CompareEntryAttributes(const std::string& path, EntryKind kind, int fd,
                                       const struct stat& st, const utils::OwnerMode& attributes,
                                       bool xattrsKnownRight) {
    if (!extensions.rootfs) return true;
    Wanted wanted;
    wanted.kind = kind;
    wanted.attributes = attributes;
    // Xattrs are left out for links and where the caller already knows them to be right. That
    // spares only the comparison: RepairAttributes asks WantedXattrs again and sets them together
    // with owner and mode.
    const utils::Xattrs* xattrs = kind == EntryKind::kLink || xattrsKnownRight ? nullptr
                                                                               : WantedXattrs(path);
    // Must come before the comparison: an entry of which nothing is asked would otherwise be
    // examined for no reason.
    if (!wanted.attributes.mode && !wanted.attributes.uid && !wanted.attributes.gid && !xattrs) {
        return true;
    }
    // Without a descriptor (fd -1) the xattrs cannot be read: a difference.
    if (utils::HasOwnerModeXattrs(fd, st, wanted.attributes, xattrs)) return true;
    if (debug) LogToUpgradeLog("Incorrect owner, mode or extended attributes for " + path);
    ++requiredUpdateCount;
    InsertForRepair(attributesToRepair, path, kDuplicateAttributes);
    // One map serves the attribute, node and hard link repairs, with one wanted state per path; a
    // later assignment for the same path replaces the earlier one.
    wantedByPath[path] = wanted;
    return false;
}

// False means that a table could not be read to its end, not that something differs: differences
// go into the repair lists and requiredUpdateCount. A table the manifest does not carry counts as
// passed.
bool Validator::ValidateExtension() {
    if (!extensions.rootfs) return true;
    return (!extensions.nodes || CompareNodes()) && (!extensions.hardlinks || CompareHardlinks());
}

// The rows are collected in a local map that replaces xattrsByPath only after a complete read, so
// a failure halfway leaves the previous map whole. Of two rows with the same path and name, the
// later one holds.
bool Validator::LoadXattrs() {
    utils::SqliteStmt statement;
    if (!manifest::PrepareSelect(db, kXattrsQuery, "", statement)) return false;
    std::map<std::string, utils::Xattrs> found;
    const int step = manifest::EachRow(statement.get(), [&](sqlite3_stmt* row) {
        const std::string name = manifest::Text(row, 1);
        // Only these namespaces are carried; a row of another one is ignored
        // rather than applied.
        if (!utils::IsCarriedXattr(name)) return true;
        // Taken by pointer and length because a value such as security.capability is binary and
        // may contain zero bytes. SQLite returns a null pointer for a zero-length blob as well as
        // for NULL; both become an empty value.
        const auto* value = static_cast<const char*>(sqlite3_column_blob(row, 2));
        const auto length = static_cast<std::size_t>(sqlite3_column_bytes(row, 2));
        found[manifest::Text(row, 0)][name] = value ? std::string(value, length) : std::string();
        return true;
    });
    if (step != SQLITE_DONE) return false;
    xattrsByPath = std::move(found);
    return true;
}

// Counts the rows per target, which gives the number of further names each target file should
// have. Like LoadXattrs, it keeps the previous map unless the table was read to its end.
bool Validator::LoadHardlinkGroups() {
    utils::SqliteStmt statement;
    if (!manifest::PrepareSelect(db, kHardlinksQuery, "", statement)) return false;
    std::map<std::string, unsigned long> found;
    const int step = manifest::EachRow(statement.get(), [&](sqlite3_stmt* row) {
        ++found[manifest::Text(row, 1)];
        return true;
    });
    if (step != SQLITE_DONE) return false;
    otherNamesByFile = std::move(found);
    return true;
}

// A name left over from an interrupted run (a directory filled from where a
// link led) or made on the device would otherwise share the inode for good:
// a later change of one name's owner or mode would change the other's.
bool Validator::HasNamesBeyondItsGroup(const std::string& path, const struct stat& st) const {
    // With two rows naming the file as target, its group has 3 names: a link count of 3 is right,
    // 4 means a name the manifest does not know. Until the groups are known nothing can be said,
    // so the answer is false.
    return hardlinkGroupsKnown && st.st_nlink > 1 &&
           static_cast<unsigned long>(st.st_nlink) > NamesInGroup(path);
}

// The 1 is the file's own name. Groups are keyed by their target, so path has to be the target:
// for one of the other names the map has no entry and the result is 1.
unsigned long Validator::NamesInGroup(const std::string& path) const {
    const auto it = otherNamesByFile.find(path);
    return 1 + (it == otherNamesByFile.end() ? 0 : it->second);
}

// A node that is absent, of another type or device, or has wrong attributes goes into the same
// list; PutNodeInPlace decides later whether setting attributes is enough. The callback returns
// true for differences too, so one bad node does not end the scan.
bool Validator::CompareNodes() {
    utils::SqliteStmt statement;
    if (!manifest::PrepareSelect(db, kNodesQuery, "", statement)) return false;
    utils::path::Walker walker;
    const int step =
        manifest::EachRow(statement.get(), manifest::kNodesRow, [&](sqlite3_stmt* row) {
            const std::string path = manifest::Text(row, 0);
            ++checkedCount;
            Wanted wanted;
            wanted.kind = EntryKind::kNode;
            wanted.nodeType = NodeType(manifest::Text(row, 1));
            // A NULL number reads as 0. For a FIFO the value is computed all the same, but
            // SameNode does not look at it.
            wanted.device = makedev(static_cast<unsigned int>(sqlite3_column_int64(row, 2)),
                                    static_cast<unsigned int>(sqlite3_column_int64(row, 3)));
            wanted.attributes.mode = manifest::OptionalUnsigned(row, 4);
            wanted.attributes.uid = manifest::OptionalUnsigned(row, 5);
            wanted.attributes.gid = manifest::OptionalUnsigned(row, 6);
            // The row is counted as checked but not listed for repair. The type 0 must not reach
            // mknodat, which would take it as a request for a regular file.
            if (wanted.nodeType == 0) {
                LogToUpgradeLog("Unknown node kind " + manifest::Text(row, 1) + " for " + path +
                                ": not checked");
                return true;
            }
            utils::path::Entry entry;
            struct stat st {};
            // The type is settled from the walk's stat before anything is opened. The descriptor
            // is needed afterwards to read the xattrs, and a node that cannot be opened counts as
            // different.
            bool right = walker.Open(path, entry, st) && entry.present &&
                         SameNode(st, wanted.nodeType, wanted.device);
            if (right) {
                NoteLeftoverStaging(entry, path, kNodeStagingSuffix);
                const utils::UniqueFd fd = OpenFor(entry, EntryKind::kNode);
                right = fd && utils::HasOwnerModeXattrs(fd.get(), st, wanted.attributes,
                                                        WantedXattrs(path));
            }
            if (right) return true;
            if (debug) LogToUpgradeLog("Device node or FIFO differs: " + path);
            ++requiredUpdateCount;
            InsertForRepair(nodesToRepair, path, kDuplicateNode);
            wantedByPath[path] = wanted;
            return true;
        });
    return step == SQLITE_DONE;
}

// Two names are hard links of each other when device and inode both agree; inode numbers alone are
// unique only within one file system. A missing name or a missing target is a difference as well.
bool Validator::CompareHardlinks() {
    utils::SqliteStmt statement;
    if (!manifest::PrepareSelect(db, kHardlinksQuery, "", statement)) return false;
    utils::path::Walker walker;
    const int step =
        manifest::EachRow(statement.get(), manifest::kHardlinksRow, [&](sqlite3_stmt* row) {
            const std::string path = manifest::Text(row, 0);
            const std::string target = manifest::Text(row, 1);
            ++checkedCount;
            utils::path::Entry entry;
            struct stat linkSt {
            }, targetSt{};
            // The walk to the target below reuses entry, so whatever needs the link's own
            // directory and leaf, such as noting a leftover staging name, has to happen before it.
            const bool linkThere = walker.Open(path, entry, linkSt) && entry.present;
            if (linkThere && S_ISREG(linkSt.st_mode))
                NoteLeftoverStaging(entry, path, kHardlinkStagingSuffix);
            const bool targetThere = walker.Open(target, entry, targetSt) && entry.present;
            if (linkThere && targetThere && S_ISREG(linkSt.st_mode) &&
                linkSt.st_dev == targetSt.st_dev && linkSt.st_ino == targetSt.st_ino) {
                return true;
            }
            if (debug) LogToUpgradeLog(path + " is not a hard link of " + target);
            ++requiredUpdateCount;
            InsertForRepair(hardlinksToRepair, path, kDuplicateHardlink);
            // No attributes are recorded: the name will share the target's inode, and owner, mode
            // and xattrs belong to the inode.
            Wanted wanted;
            wanted.kind = EntryKind::kFile;
            wanted.target = target;
            wantedByPath[path] = wanted;
            return true;
        });
    return step == SQLITE_DONE;
}

// False only when the digest query cannot be prepared, and then none of the later repairs run. An
// entry that could not be repaired does not change the result. Hard links come after the
// attributes, so a new name joins an inode whose attributes have already been worked on.
bool Validator::RepairExtension() {
    if (!CountFilesOfAnotherKind()) return false;
    RepairAttributes();
    RepairNodes();
    RepairHardlinks();
    LogReplacedKinds();
    return true;
}

// Goes through the paths where something other than a regular file was found. If a regular file
// stands there now, the path is counted in replacedKinds and dropped from the list; a directory is
// exchanged with its copy here; anything else stays listed.
bool Validator::CountFilesOfAnotherKind() {
    manifest::Lookup lookup(db, kFileDigestQuery);
    for (auto it = filesOfAnotherKind.begin(); it != filesOfAnotherKind.end();) {
        const std::string& path = *it;
        utils::path::Walker walker;
        utils::path::Entry entry;
        struct stat st {};
        if (!walker.Open(path, entry, st) || !entry.present) {
            ++it;
            continue;
        }
        if (S_ISREG(entry.mode)) {
            ++replacedKinds;
            it = filesOfAnotherKind.erase(it);
            continue;
        }
        // A directory stands where the file belongs, and a plain rename of
        // the verified copy cannot take its place: the two are exchanged.
        const std::string copy = utils::staged::StagingName(entry.leaf, kCopySuffix);
        struct stat copySt {};
        // The exchange needs a directory at the path, a parent that is not across a mount
        // boundary, and a regular file under the copy's name, looked at without following a link.
        // Otherwise the path is left as it is and stays listed.
        if (!S_ISDIR(entry.mode) || AcrossMountBoundary(entry.parentDevice) ||
            ::fstatat(entry.parent, copy.c_str(), &copySt, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(copySt.st_mode)) {
            ++it;
            continue;
        }
        const int found = lookup.Find(path);
        // A query that cannot be prepared would fail for each further path too, so the whole pass
        // ends. A path merely without a row is only not verified.
        if (found == manifest::Lookup::kNotPrepared) return false;
        bool replaced = false;
        // The copy is digested again right before the exchange, since the directory is given up
        // for it.
        const bool verified = found == SQLITE_ROW &&
                              utils::sha1::VerifyFileHash(utils::staged::StagingPath(path,
                                                                                     kCopySuffix),
                                                          manifest::Text(lookup.Row(), 0), debug);
        // path refers to the list's own element, so the message has to be written before the
        // erase.
        if (verified && utils::path::ReplaceEntry(entry.parent, copy, entry.leaf, replaced)) {
            if (debug) LogToUpgradeLog("Replaced the directory " + path + " by its file");
            ++replacedKinds;
            it = filesOfAnotherKind.erase(it);
            continue;
        }
        LogToUpgradeLog("ERROR: Unable to replace the directory " + path + " by its file");
        ++it;
    }
    return true;
}

// Each path is walked anew, and its kind checked again, because the repairs before this may have
// changed what stands there. Success is judged by reading the attributes back, not by the result
// of setting them.
void Validator::RepairAttributes() {
    for (auto it = attributesToRepair.begin(); it != attributesToRepair.end();) {
        const std::string& path = *it;
        const auto wanted = wantedByPath.find(path);
        utils::path::Walker walker;
        utils::path::Entry entry;
        struct stat before {};
        bool repaired = false;
        if (wanted == wantedByPath.end() || !walker.Open(path, entry, before) || !entry.present ||
            !HasType(entry.mode, wanted->second.kind)) {
            // Gone or of another kind meanwhile: the next validation decides.
        } else if (AcrossMountBoundary(entry.parentDevice)) {
            LogAcrossMount(path);
        } else if (wanted->second.kind == EntryKind::kLink) {
            repaired = ApplyToLink(entry, wanted->second.attributes);
        } else {
            const utils::UniqueFd fd = OpenFor(entry, wanted->second.kind);
            const utils::Xattrs* xattrs = WantedXattrs(path);
            struct stat after {};
            if (fd && !utils::SetOwnerModeXattrs(fd.get(), wanted->second.attributes, xattrs)) {
                LogToUpgradeLog("Unable to set owner, mode or extended attributes of " + path);
            }
            repaired = fd && ::fstat(fd.get(), &after) == 0 &&
                       utils::HasOwnerModeXattrs(fd.get(), after, wanted->second.attributes,
                                                 xattrs);
            // Only metadata moved: a digest taken of the content still holds.
            if (repaired && wanted->second.kind == EntryKind::kFile) digests.Refresh(before, after);
        }
        // Both messages are built before Settle runs, while path still refers to an element of the
        // list.
        it = Settle(attributesToRepair, it, repaired, debug,
                    "Repaired owner, mode and extended attributes of " + path,
                    "Failed to repair owner, mode or extended attributes of " + path);
    }
}

// Works by name at the parent descriptor, without following the link. An id the manifest does not
// give is passed as -1, which leaves that id unchanged. The status read afterwards must still be
// that of a link with the wanted owner; the null xattrs mean no descriptor is needed.
bool Validator::ApplyToLink(const utils::path::Entry& entry, const utils::OwnerMode& attributes) {
    const auto uid = attributes.uid ? static_cast<uid_t>(*attributes.uid) : static_cast<uid_t>(-1);
    const auto gid = attributes.gid ? static_cast<gid_t>(*attributes.gid) : static_cast<gid_t>(-1);
    if (::fchownat(entry.parent, entry.leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    struct stat st {};
    return ::fstatat(entry.parent, entry.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(st.st_mode) && utils::HasOwnerModeXattrs(-1, st, attributes, nullptr);
}

// Unlike RepairAttributes this does not require the entry to be present: a node that is missing is
// created.
void Validator::RepairNodes() {
    for (auto it = nodesToRepair.begin(); it != nodesToRepair.end();) {
        const std::string& path = *it;
        const auto wanted = wantedByPath.find(path);
        utils::path::Walker walker;
        utils::path::Entry entry;
        struct stat st {};
        bool repaired = false;
        if (wanted != wantedByPath.end() && walker.Open(path, entry, st)) {
            if (AcrossMountBoundary(entry.parentDevice)) {
                LogAcrossMount(path);
            } else {
                repaired = PutNodeInPlace(entry, st, path, wanted->second);
            }
        }
        it = Settle(nodesToRepair, it, repaired, debug, "Created node " + path,
                    "ERROR: Unable to create node " + path);
    }
}

bool Validator::PutNodeInPlace(const utils::path::Entry& entry, const struct stat& st,
                               const std::string& path, const Wanted& wanted) {
    const utils::Xattrs* xattrs = WantedXattrs(path);
    // The right node with wrong attributes is corrected where it stands, which keeps its inode;
    // only another type or device number, or nothing at all, leads to a new node.
    if (entry.present && SameNode(st, wanted.nodeType, wanted.device)) {
        const utils::UniqueFd fd = OpenFor(entry, EntryKind::kNode);
        struct stat after {};
        return fd && utils::SetOwnerModeXattrs(fd.get(), wanted.attributes, xattrs) &&
               ::fstat(fd.get(), &after) == 0 &&
               utils::HasOwnerModeXattrs(fd.get(), after, wanted.attributes, xattrs);
    }
    const std::string staging = utils::staged::StagingName(entry.leaf, kNodeStagingSuffix);
    // A staging name left by an interrupted run has to go first, as mknodat fails when the name
    // exists.
    if (!utils::path::RemoveEntry(entry.parent, staging) ||
        ::mknodat(entry.parent, staging.c_str(), wanted.nodeType | kStagingNodeMode,
                  wanted.device) != 0) {
        return false;
    }
    // Only parent and leaf are filled in, which is all OpenFor reads for a node.
    utils::path::Entry made;
    made.parent = entry.parent;
    made.leaf = staging;
    const utils::UniqueFd fd = OpenFor(made, EntryKind::kNode);
    struct stat after {};
    bool replaced = false;
    const bool ready = fd && utils::SetOwnerModeXattrs(fd.get(), wanted.attributes, xattrs) &&
                       ::fstat(fd.get(), &after) == 0 &&
                       utils::HasOwnerModeXattrs(fd.get(), after, wanted.attributes, xattrs);
    // Until the replacement the path still names the old entry, so a failure only has to clear the
    // staging name away.
    if (!ready || !utils::path::ReplaceEntry(entry.parent, staging, entry.leaf, replaced)) {
        (void)utils::path::RemoveEntry(entry.parent, staging);
        return false;
    }
    // Counts changes of type only: a character node replaced by one with another device number, or
    // a node put where nothing stood, does not add to it.
    if (entry.present && (st.st_mode & S_IFMT) != wanted.nodeType) ++replacedKinds;
    return true;
}

void Validator::RepairHardlinks() {
    for (auto it = hardlinksToRepair.begin(); it != hardlinksToRepair.end();) {
        const std::string& path = *it;
        const auto wanted = wantedByPath.find(path);
        bool linked = false;
        std::string target;
        if (wanted != wantedByPath.end()) {
            target = wanted->second.target;
            linked = LinkToTarget(path, target);
        }
        it = Settle(hardlinksToRepair, it, linked, debug, "Linked " + path + " to " + target,
                    "ERROR: Unable to link " + path + " to " + target);
    }
}

// Links the target under a staging name, moves that over path and then confirms that path has the
// target's inode. While the target is still listed in filesToRepair it returns false.
bool Validator::LinkToTarget(const std::string& path, const std::string& target) {
    // The target's content must be final first: a target still to be
    // replaced would leave the path on the old inode.
    if (filesToRepair.count(target) != 0) return false;
    // Two walkers, because linkat needs both parent directories open at the same time;
    // CompareHardlinks gets by with one since it keeps only the two stat results.
    utils::path::Walker linkWalker, targetWalker;
    utils::path::Entry entry, targetEntry;
    struct stat st {
    }, targetSt{};
    if (!linkWalker.Open(path, entry, st) || !targetWalker.Open(target, targetEntry, targetSt) ||
        !targetEntry.present || !S_ISREG(targetSt.st_mode)) {
        return false;
    }
    if (AcrossMountBoundary(entry.parentDevice)) {
        LogAcrossMount(path);
        return false;
    }
    const std::string staging = utils::staged::StagingName(entry.leaf, kHardlinkStagingSuffix);
    bool replaced = false;
    // With flags 0 linkat does not follow a link at the target's name. Should one have taken the
    // target's place since the walk, the link itself gets the new name, and the inode comparison
    // at the end reports failure.
    if (!utils::path::RemoveEntry(entry.parent, staging) ||
        ::linkat(targetEntry.parent, targetEntry.leaf.c_str(), entry.parent, staging.c_str(), 0) !=
            0) {
        return false;
    }
    if (!utils::path::ReplaceEntry(entry.parent, staging, entry.leaf, replaced)) {
        (void)utils::path::RemoveEntry(entry.parent, staging);
        return false;
    }
    if (entry.present && !S_ISREG(st.st_mode)) ++replacedKinds;
    struct stat after {};
    return ::fstatat(entry.parent, entry.leaf.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 &&
           after.st_ino == targetSt.st_ino && after.st_dev == targetSt.st_dev;
}

}  // namespace vorn::upgrader
