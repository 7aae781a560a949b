// The Validator: compares the live root filesystem with the manifest
// database, keeps the repair lists and the space figures, and repairs what
// differs. One object per run, created by FSValidator::Run on the database
// handle it opened; the handle is borrowed and never closed here.
//
// Where the members are defined:
//   repair_lists.cpp     state, Init, the free space, Report (and the
//                        repair lists' and space figures' own functions)
//   tree_validation.cpp  ValidateDirectories, ValidateFiles, ValidateLinks
//   tree_repair.cpp      RepairDirectories, RepairLinks, RepairFilePermissions
//   extension.cpp   ValidateExtension, RepairExtension (owner, whole mode,
//                   xattrs, device nodes and FIFOs, hard links)
//   extract.cpp     ExtractFiles, UpdateFiles (and the blob decoding helper)
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

#include "common/attributes.h"
#include "common/handles.h"
#include "common/safe_path.h"
#include "manifest/schema.h"
#include "manifest/statements.h"
#include "rootcheck/digest_cache.h"
#include "rootcheck/repair_lists.h"

namespace vorn::upgrader {

// The suffix of a file's extracted, verified copy, made beside it.
inline constexpr const char kCopySuffix[] = ".tmp";
// The staging names of the entries that replace one of another kind (or a
// link of another target): made beside the entry, exchanged with it, and
// then holding the replaced entry until it is removed.
inline constexpr const char kDirectoryStagingSuffix[] = ".tmpdir";
inline constexpr const char kLinkStagingSuffix[] = ".tmplink";
inline constexpr const char kNodeStagingSuffix[] = ".tmpnode";
inline constexpr const char kHardlinkStagingSuffix[] = ".tmphard";

// A file's path -> the path of its extracted, verified copy (path + kCopySuffix).
// Owned by the caller of ExtractFiles/UpdateFiles.
using UpdateMap = std::map<std::string, std::string>;

// The lists (repair_lists.h) are a base so that the passes fill them by
// their own names; callers read them through Lists().
class Validator : protected RepairLists {
public:
    using EntryKind = RepairLists::EntryKind;

    Validator(sqlite3* db, bool debug);
    ~Validator();
    Validator(const Validator&) = delete;
    Validator& operator=(const Validator&) = delete;

    // Finds out once which parts of the root-filesystem extension the
    // database carries and which directories are mount points, then
    // measures the free space: false when it cannot be measured
    // (CheckFreeSpace).
    bool Init();

    // What the passes found so far, and the space figures: available as
    // measured by Init or the last ExtractFiles, the requirements summed by
    // the files passes.
    const RepairLists& Lists() const { return *this; }
    const SpaceFigures& Space() const { return space; }
    // RepairLists::ClearForRevalidation; counters and space figures are kept.
    void ClearRepairList();
    // Never reset; they wrap modulo 2^32.
    unsigned int CheckedCount() const { return checkedCount; }
    unsigned int RequiredUpdateCount() const { return requiredUpdateCount; }

    // The summary lines, one upgrade log line each.
    void Report() const;

    // tree_validation.cpp: fill the repair lists; true when the pass ran to
    // its end. A prefix limits the files and links passes to the paths
    // beginning with it.
    bool ValidateDirectories();
    bool ValidateFiles(const std::string& prefix = "");
    bool ValidateLinks(const std::string& prefix = "");

    // extension.cpp: with the root-filesystem extension in effect, compares
    // the nodes and the hard links and lists what differs (the base passes
    // compare owner, whole mode and xattrs of their own rows). True at once
    // without the extension.
    bool ValidateExtension();
    // Applies what ValidateExtension listed, once the content is final:
    // owner, then xattrs, then mode per entry; nodes and hard links are made
    // under a staging name and put in place. Logs how many entries of
    // another kind were replaced since the last such line. True unless a
    // query could not be prepared.
    bool RepairExtension();

    // tree_repair.cpp: consume the repair lists (a prefix: only the entries
    // beneath it).
    bool RepairDirectories();
    // Removes what the validation passes found under a staging name beside
    // an entry already in place: what a run cut short between the exchange
    // and the removal left (tree_validation.cpp).
    void RemoveLeftoverStaging();
    bool RepairLinks(const std::string& prefix = "");
    bool RepairFilePermissions(const std::string& prefix = "");

    // extract.cpp: decode listed files into path + ".tmp" and put them in place.
    bool ExtractFiles(UpdateMap& updates, const std::string& prefix = "");
    bool UpdateFiles(UpdateMap& updates, const std::string& prefix = "");
    // Removes the copies updates still names (a run that ends before putting
    // them in place), each in the directory it was made in, and empties it.
    void RemoveCopies(UpdateMap& updates);

    // What the manifest says of an entry, for rootcheck --verify's
    // descriptions. With the manifest's hard-link groups: the file's inode
    // has more names than its group (a name the manifest does not give
    // shares it).
    bool HasNamesBeyondItsGroup(const std::string& path, const struct stat& st) const;
    // The names the manifest gives a files row's inode: its own and its hard links.
    unsigned long NamesInGroup(const std::string& path) const;
    // The xattrs wanted on path: null when the table is absent or unreadable
    // (not carried).
    const utils::Xattrs* WantedXattrs(const std::string& path) const;
    const manifest::Extensions& ManifestExtensions() const { return extensions; }

protected:
    // Inserts path into list; a duplicate is logged as path + duplicateText
    // (whatever debug says) and leaves the list as it was.
    void InsertForRepair(RepairList& list, const std::string& path, const char* duplicateText);

    // space.available := free bytes of "/" (0 when they cannot be measured;
    // then "Unable to calculate free space" is logged and the result is false).
    bool CheckFreeSpace();
    // False once the file system of "/" answered that it does not support
    // the compression flag: a missing flag is then no difference.
    bool CompressionFlagKept() const { return rootKeepsFlag != FlagSupport::kNotKept; }

    bool debug;
    unsigned int checkedCount = 0;
    unsigned int requiredUpdateCount = 0;
    SpaceFigures space;
    sqlite3* db;
    // Digests of files this run hashed or wrote (see digest_cache.h).
    DigestCache digests;
    // The directory each extracted copy was made in (the copy's path -> the
    // directory as opened then, shared by the copies made in it), so that a
    // copy is put in place or removed there, even when another directory
    // stands at its path by then. Beyond kHeldCopyDirectories directories a
    // copy is found again by its path.
    std::map<std::string, std::shared_ptr<const utils::UniqueFd>> copyDirectories;
    std::size_t heldCopyDirectories = 0;
    static constexpr std::size_t kHeldCopyDirectories = 256;
    // extract.cpp: one row of the extraction; false ends the pass (no room
    // for the row, or a copy that failed its check: pass.verifyFailed).
    struct ExtractionPass;
    bool ExtractRow(sqlite3_stmt* row, ExtractionPass& pass);
    void HoldCopyDirectory(const std::string& path, const UpdateMap& updates,
                           utils::UniqueFd& parent,
                           std::pair<std::string, std::shared_ptr<const utils::UniqueFd>>& last);

    // tree_validation.cpp: the digest of the file open as fd (st its fstat) against
    // expected, read only when this run holds no digest for that identity.
    bool VerifyContent(int fd, int openError, const struct stat& st, const std::string& path,
                       const std::string& expected);

    // Mount points: a directory on another file system than its parent, or
    // one listed in mountPoints, is checked for its existence only; nothing
    // whose parent lies on another file system than "/" is changed.
    bool IsMountPoint(const std::string& path, unsigned int mode, unsigned long long device,
                      unsigned long long parentDevice) const;
    bool AcrossMountBoundary(unsigned long long parentDevice) const;
    // Logs that path was left alone for lying on another file system.
    void LogAcrossMount(const std::string& path) const;
    // The directory (or regular file) at path opened for an attribute
    // repair; false when it lies beyond a mount point (logged).
    [[nodiscard]] bool OpenForRepair(const std::string& path, utils::path::Walker& walker,
                                     bool directory, utils::path::Entry& entry,
                                     utils::UniqueFd& handle) const;
    // Logs the count of kind replacements made since the last such line.
    void LogReplacedKinds();

    // tree_repair.cpp: put a new directory (perm; owner and whole mode with the
    // extension) or link (target) in place of what stands at entry,
    // counting a replaced entry of another kind.
    bool ReplaceWithDirectory(const utils::path::Entry& entry, const std::string& path,
                              unsigned int perm, const utils::OwnerMode& attributes);
    // The steps of RepairDirectories, in this order: the missing directories
    // made (or put in place of what stands there), the permission bits (and
    // owner) set, the compression flag set. False when the dirs row lookup
    // cannot be prepared.
    bool CreateMissingDirectories(utils::path::Walker& walker);
    bool RepairDirectoryPermissions(utils::path::Walker& walker);
    bool RepairDirectoryCompression(utils::path::Walker& walker);
    // The dirs row lookup by path: perm and the extension's columns.
    std::string DirectoryRowQuery() const;
    // mkdirat as a dirs row asks: perm for a base manifest; with the
    // extension 0700, then the owner, then the whole mode (perm when the
    // row carries none).
    bool MakeDirectory(int parent, const std::string& leaf, unsigned int perm,
                       const utils::OwnerMode& attributes);
    // Fills staging, the directory that is to replace the link at entry,
    // with the directories and links the manifest lists beneath path and,
    // for its files, another name of the file found where the link leads.
    bool FillFromLinkTarget(const utils::path::Entry& entry, const std::string& path, int staging);
    bool ReplaceWithLink(const utils::path::Entry& entry, const std::string& path,
                         const std::string& target);

    // extension.cpp
    bool LoadXattrs();
    bool LoadHardlinkGroups();
    // The extension's columns (mode, uid, gid; NULL for what the table
    // lacks) that the base passes select after their own; "" without it.
    std::string ExtensionColumns(EntryKind kind) const;
    // Lists path when its owner, whole mode or xattrs differ from the row's
    // columns first.. (fd: a descriptor of the entry, -1 for a link); false
    // then. xattrsKnownRight: a pass of this run found them right at this
    // identity (DigestCache::KnownRight), so they are not read.
    bool CompareEntryAttributes(const std::string& path, EntryKind kind, int fd,
                                const struct stat& st, sqlite3_stmt* row, int first,
                                bool xattrsKnownRight = false);
    // The same with the owner and mode the manifest gives already taken.
    bool CompareEntryAttributes(const std::string& path, EntryKind kind, int fd,
                                const struct stat& st, const utils::OwnerMode& attributes,
                                bool xattrsKnownRight = false);
    bool CompareNodes();
    bool CompareHardlinks();
    bool CountFilesOfAnotherKind();
    void RepairAttributes();
    void RepairNodes();
    void RepairHardlinks();
    bool ApplyToLink(const utils::path::Entry& entry, const utils::OwnerMode& attributes);
    bool PutNodeInPlace(const utils::path::Entry& entry, const struct stat& st,
                        const std::string& path, const Wanted& wanted);
    bool LinkToTarget(const std::string& path, const std::string& target);

    // tree_validation.cpp: the owner and mode columns of the files rows follow the
    // content column, so reading them walks the whole content of each row.
    // The first whole files pass keeps them by rowid; later passes take
    // them from here (the manifest is never written during a run).
    struct FileAttributes {
        sqlite3_int64 rowid = 0;
        utils::OwnerMode attributes;
    };
    enum class FileAttributeSource { kRow, kCollect, kKept };
    FileAttributeSource FileAttributeSourceFor(const std::string& prefix) const;
    bool KeptFileAttributes(sqlite3_int64 rowid, utils::OwnerMode& attributes);
    // One files pass: where the owner and mode come from, the walk and the
    // time the pass began (digest_cache.h), what the pass collects.
    struct FilesPass {
        FileAttributeSource source = FileAttributeSource::kRow;
        int rowidColumn = 0;
        std::vector<FileAttributes> collected;
        utils::path::Walker walker;
        timespec passStart{};
    };
    // A files row's base columns.
    struct FilesRowBase {
        std::string path;
        unsigned int perm = 0;
        std::string sha1sum;
        unsigned int size = 0;
    };
    // Reads one row of the pass and compares its file; false ends the pass.
    bool ValidateFileRow(sqlite3_stmt* row, FilesPass& pass);
    // Lists the entry under leaf's staging name beside entry (path), when
    // there is one and the manifest does not name it; with onlyDirectory,
    // only a directory (the one exchange that leaves one there).
    void NoteLeftoverStaging(const utils::path::Entry& entry, const std::string& path,
                             const char* suffix, bool onlyDirectory = false);
    bool IsManifestPath(const std::string& path);
    std::optional<manifest::Lookup> manifestPathLookup;
    bool ValidateDirectoryRow(sqlite3_stmt* row, utils::path::Walker& walker,
                              const timespec& passStart);
    bool CompareFile(const FilesRowBase& wanted, sqlite3_stmt* row, FilesPass& pass);
    // The steps of ValidateFiles. A row with no regular file at its path
    // (present: something of another kind stands there) is listed with its
    // whole size required.
    void ListAbsentFile(const std::string& path, bool present, unsigned int newSize);
    // Owner, mode and xattrs of a file whose content is right, from the row
    // or from what the first pass kept; false when the kept ones cannot be read.
    bool FileAttributesRight(const std::string& path, FileAttributeSource source, int fd,
                             const struct stat& st, sqlite3_stmt* row, int rowidColumn,
                             const std::vector<FileAttributes>& collected, bool knownRight,
                             bool& right);
    // A file whose content must be replaced: listed, with the space its
    // replacement needs beyond the current file.
    void ListFileToReplace(const std::string& path, std::uint64_t currentSize, unsigned int newSize,
                           bool otherNames, bool lacksFlag);
    void KeepFileAttributes(std::vector<FileAttributes>& collected);
    void LogFilesValidated() const;
    std::vector<FileAttributes> fileAttributes;  // ascending rowid
    bool fileAttributesKept = false;
    std::optional<manifest::Lookup> fileAttributesLookup;

    manifest::Extensions extensions;
    std::map<std::string, utils::Xattrs> xattrsByPath;
    // files path -> the number of hardlinks rows naming it
    std::map<std::string, unsigned long> otherNamesByFile;
    bool hardlinkGroupsKnown = false;
    std::set<std::string> mountPoints;
    unsigned long long rootDevice = 0;
    // Whether the file system of "/" keeps the compression flag: asked the
    // first time an entry there lacks it (or a copy is made there), through
    // a directory of that entry, and logged once when it does not.
    enum class FlagSupport { kNotAsked, kKept, kNotKept };
    FlagSupport rootKeepsFlag = FlagSupport::kNotAsked;
    // Whether a missing flag on an entry of the file system device (a
    // directory of it open as directoryFd) is a difference. Entries on other
    // file systems are never changed, so nothing is asked there.
    bool FlagMatters(int directoryFd, unsigned long long device);
    // Entries of another kind replaced by the right one since the last
    // "Replaced N entries of another kind" line.
    unsigned int replacedKinds = 0;
};

}  // namespace vorn::upgrader
