// Replacing files: ExtractFiles decodes the listed files from the manifest
// into verified copies beside them (path + ".tmp"), UpdateFiles renames the
// copies into place.
//
// A copy is created at its directory's descriptor, reached without following
// links, after whatever stood under the copy's name is removed, and
// exclusively; its content is decoded to at most the row's size and digested
// as it is written, so it is never read back. With the root-filesystem
// extension the copy gets its owner, mode and extended attributes on the
// descriptor before the rename, so the path never shows the new content with
// wrong attributes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "common/attributes.h"
#include "common/files.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/safe_path.h"
#include "common/sha1.h"
#include "common/staged_file.h"
#include "common/xz.h"
#include "manifest/open.h"
#include "manifest/schema.h"
#include "manifest/statements.h"
#include "rootcheck/validator.h"

namespace vorn::upgrader {

namespace {

using utils::LogToUpgradeLog;
using utils::UniqueFd;

// The content itself is not selected: it is read from its row in pieces
// through an incremental blob handle, so a large file is never held whole.
// typeof(file) loads no content but still makes a table without the column
// fail to prepare, as a query that selected the content would.
constexpr const char kFilesColumns[] = "SELECT path, perm, sha1sum, size, rowid, typeof(file)";
// A table without rowids cannot be read incrementally; its content is then
// selected with the row.
constexpr const char kFilesWholeContentColumns[] = "SELECT path, perm, sha1sum, size, file";
const std::string kFilesFrom = std::string(" FROM ") + manifest::kFilesTable;
// Progress is logged, and the file systems flushed, every this many files.
constexpr unsigned int kExtractedBatch = 1000;

bool HasPrefix(const std::string& path, const std::string& prefix) {
    return path.compare(0, prefix.size(), prefix) == 0;
}

// The extension's attribute columns of a row, NULL (absent) when the column
// is missing or the row carries none.
std::string AttributeColumns(const manifest::Extensions& extensions) {
    std::string columns = extensions.fileMode ? ", mode" : ", NULL";
    columns += extensions.fileOwner ? ", uid, gid" : ", NULL, NULL";
    return columns;
}

std::optional<unsigned int> OptionalUnsigned(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) == SQLITE_NULL) return std::nullopt;
    return static_cast<unsigned int>(sqlite3_column_int64(row, column));
}

// What one files row asks for.
struct FileRow {
    std::string path;
    unsigned int perm = 0;
    std::string sha1sum;
    unsigned int size = 0;
    std::optional<unsigned int> mode, uid, gid;
};

// The rows' compressed contents for one pass: an incremental blob handle
// moved from row to row (sqlite3_blob_reopen costs no statement), or the
// column's value held with the row when the table has no rowids.
class ContentReader {
public:
    ContentReader(sqlite3* db, bool incremental) : db_(db), incremental_(incremental) {}
    bool Incremental() const { return incremental_; }

    // The content of the current row of statement (its column 4).
    utils::xz::Input Content(sqlite3_stmt* row) {
        if (!incremental_) {
            return utils::xz::BufferInput(sqlite3_column_blob(row, 4),
                                          static_cast<std::size_t>(sqlite3_column_bytes(row, 4)));
        }
        return utils::xz::BlobInput(Open(sqlite3_column_int64(row, 4)));
    }

private:
    // Null when the row holds no blob (NULL), which decodes as empty input
    // and fails.
    sqlite3_blob* Open(sqlite3_int64 rowid) {
        if (blob_ && sqlite3_blob_reopen(blob_.get(), rowid) == SQLITE_OK) return blob_.get();
        // A failed reopen leaves the handle aborted: start again.
        blob_.reset();
        sqlite3_blob* opened = nullptr;
        if (sqlite3_blob_open(db_, "main", manifest::kFilesTable, "file", rowid, 0, &opened) !=
            SQLITE_OK) {
            sqlite3_blob_close(opened);
            return nullptr;
        }
        blob_.reset(opened);
        return opened;
    }

    sqlite3* db_;
    bool incremental_;
    utils::SqliteBlob blob_;
};

// With the root-filesystem extension: owner first, then the whole mode (a
// chown clears set-id bits), then the xattrs (a chown clears
// security.capability), all on the copy's descriptor before it is put in
// place. Without a mode column the permission bits are still the row's, not
// the process mask's. Logs what could not be set.
bool ApplyAttributes(int fd, const FileRow& row, const utils::Xattrs* xattrs,
                     const std::string& copy) {
    const auto failed = [&copy](const char* what) {
        const int error = errno;
        LogToUpgradeLog(std::string("Unable to set the ") + what + " of \"" + copy + "\": Error " +
                        std::to_string(error));
        return false;
    };
    utils::OwnerMode owner;
    owner.uid = row.uid;
    owner.gid = row.gid;
    if (!utils::SetOwner(fd, owner)) return failed("owner");
    if (!utils::SetWholeMode(fd, row.mode ? *row.mode : (row.perm & 0777))) return failed("mode");
    if (xattrs && !utils::SetCarriedXattrs(fd, *xattrs)) return failed("extended attributes");
    return true;
}

enum class CopyResult { kWritten, kWriteFailed, kVerifyFailed };

// Decodes the row's content into the copy leaf + ".tmp" in the directory
// parent and records the pair in updates. kWritten: the copy is complete, its
// digest matched and its attributes (rootfs: the extension is in effect) are
// set; copyStatus and digest describe it then. Otherwise the copy is removed
// and nothing is added to updates.
CopyResult DecompressBlobToFile(const FileRow& row, int parentFd, const std::string& leaf,
                                utils::xz::Input content, bool rootfs, const utils::Xattrs* xattrs,
                                bool compressionFlag, bool debug, UpdateMap& updates,
                                struct stat& copyStatus, std::string& digest) {
    const std::string copy = utils::staged::StagingPath(row.path, kCopySuffix);
    const auto existing = updates.find(row.path);
    if (existing != updates.end()) {
        LogToUpgradeLog(row.path + " already exists in map of files to update.\nExisting combo: " +
                        existing->first + "/" + existing->second);
        LogToUpgradeLog("Unexpected exit from decompression code");
        return CopyResult::kWriteFailed;
    }
    const std::string copyLeaf = utils::staged::StagingName(leaf, kCopySuffix);
    UniqueFd fd;
    if (!utils::CreateAnewAt(parentFd, copyLeaf, row.perm, utils::anew::kStagingFile, fd)) {
        const int error = errno;
        LogToUpgradeLog("Unable to open \"" + copy + "\": Error " + std::to_string(error));
        return CopyResult::kWriteFailed;
    }
    // A copy that fails any later step is of no use and takes room the next
    // files need.
    const auto discard = [parentFd, &copyLeaf](CopyResult result) {
        ::unlinkat(parentFd, copyLeaf.c_str(), 0);
        return result;
    };
    // A file system that keeps no such flag was reported once for the root.
    if (compressionFlag) (void)utils::filesystem::EnableCompressionFlagOf(fd.get(), copy);

    utils::sha1::StreamDigest stream;
    utils::xz::Failure failure;
    if (!utils::xz::DecodeToFd(fd.get(), content, row.size, &stream, failure)) {
        utils::xz::LogFailure(failure, copy, row.size);
        return discard(CopyResult::kWriteFailed);
    }
    std::string computed;
    if (!stream.Finish(computed)) {
        if (debug) LogToUpgradeLog("Unable to generate hash for " + copy);
        return discard(CopyResult::kVerifyFailed);
    }
    if (computed != row.sha1sum) {
        if (debug) {
            LogToUpgradeLog("Hash mismatch for " + copy);
            LogToUpgradeLog("  Expected: " + row.sha1sum);
            LogToUpgradeLog("  Local: " + computed);
        }
        return discard(CopyResult::kVerifyFailed);
    }
    if (rootfs && !ApplyAttributes(fd.get(), row, xattrs, copy)) {
        return discard(CopyResult::kWriteFailed);
    }
    // The copy's data must be on the medium before a rename makes it the
    // file, so a power cut leaves the old file or the whole new one:
    // UpdateFiles flushes the file systems (sync) before its first rename,
    // once for all the copies of the pass rather than once per copy.
    if (::fstat(fd.get(), &copyStatus) != 0) {
        const int error = errno;
        LogToUpgradeLog("Unable to write \"" + copy + "\": Error " + std::to_string(error));
        return discard(CopyResult::kWriteFailed);
    }
    if (!fd.close()) {
        const int error = errno;
        LogToUpgradeLog("Unable to write \"" + copy + "\": Error " + std::to_string(error));
        return discard(CopyResult::kWriteFailed);
    }
    updates.emplace(row.path, copy);
    digest = computed;
    return CopyResult::kWritten;
}

// The directory of path, opened through the no-follow walk, its last
// component and the file system it lies on. Logs a failure as the copy
// that could not be opened.
bool OpenCopyDirectory(const std::string& path, UniqueFd& parent, std::string& leaf,
                       unsigned long long& device) {
    struct stat st {};
    if (!utils::path::OpenParent(path, parent, leaf) || ::fstat(parent.get(), &st) != 0) {
        const int error = errno;
        LogToUpgradeLog("Unable to open \"" + utils::staged::StagingPath(path, kCopySuffix) +
                        "\": Error " + std::to_string(error));
        return false;
    }
    device = static_cast<unsigned long long>(st.st_dev);
    return true;
}

void LogExtracted(unsigned int count, std::size_t total) {
    LogToUpgradeLog("Extracted " + std::to_string(count) + " of " + std::to_string(total) +
                    " updated files");
}

std::string LeafOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool SameInode(int a, int b) {
    struct stat sa {
    }, sb{};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Removes the regular file copyLeaf in the directory directoryFd.
void RemoveCopyAt(int directoryFd, const std::string& copyLeaf) {
    struct stat st {};
    if (::fstatat(directoryFd, copyLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
        ::unlinkat(directoryFd, copyLeaf.c_str(), 0);
    }
}

// Renames the copy of path over it, found again without following links.
// madeIn: the directory the copy was made in (-1 when not known); when the
// walk no longer reaches that directory, the copy is removed there instead.
void InstallCopy(const std::string& path, const std::string& copy, int madeIn,
                 DigestCache& digests) {
    UniqueFd parent;
    std::string leaf;
    struct stat before {};
    const bool walked = utils::path::OpenParent(path, parent, leaf);
    if (madeIn >= 0 && !(walked && SameInode(madeIn, parent.get()))) {
        RemoveCopyAt(madeIn, utils::staged::StagingName(LeafOf(path), kCopySuffix));
        LogToUpgradeLog("Unable to put \"" + copy + "\" in place of \"" + path +
                        "\": the directory it was made in is no longer there");
        return;
    }
    const bool found = walked &&
                       ::fstatat(parent.get(),
                                 utils::staged::StagingName(leaf, kCopySuffix).c_str(), &before,
                                 AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISREG(before.st_mode);
    if (!found) {
        LogToUpgradeLog("Unable to find " + copy);
        return;
    }
    // One rename replaces the old file: the path names the old or the new
    // file at every moment, never nothing (it may be the shell or the C
    // library). A link standing at the path is replaced, not followed; a
    // directory standing there is exchanged with the copy and removed.
    const std::string copyLeaf = utils::staged::StagingName(leaf, kCopySuffix);
    bool replaced = false;
    if (!utils::path::ReplaceEntry(parent.get(), copyLeaf, leaf, replaced)) {
        const int error = errno;
        LogToUpgradeLog("Unable to put \"" + copy + "\" in place of \"" + path + "\": Error " +
                        std::to_string(error));
        return;
    }
    // The rename moved the change time: the digest taken while the copy was
    // written now belongs to the installed file's new status.
    struct stat after {};
    if (::fstatat(parent.get(), leaf.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0) {
        digests.Refresh(before, after);
    }
}

}  // namespace

// What one extraction pass carries from row to row.
struct Validator::ExtractionPass {
    ExtractionPass(sqlite3* db, bool incremental, UpdateMap& copies, std::size_t listed)
        : contents(db, incremental),
          firstAttribute(incremental ? 6 : 5),
          updates(copies),
          total(listed) {}

    ContentReader contents;
    int firstAttribute;  // the attribute columns follow the content column(s)
    UpdateMap& updates;
    std::size_t total;
    unsigned int count = 0;
    bool verifyFailed = false;
    // The directory of the previous copy, for the next copy made in it.
    std::pair<std::string, std::shared_ptr<const UniqueFd>> lastDirectory;
};

bool Validator::ExtractFiles(UpdateMap& updates, const std::string& prefix) {
    if (!CheckFreeSpace()) return false;
    // With nothing listed the scan would find nothing, yet read every row
    // up to the extension's columns, which lie beyond the content.
    if (filesToRepair.empty()) {
        utils::FlushMountedFileSystems();
        return true;
    }
    const std::string attributes = AttributeColumns(extensions);
    utils::SqliteStmt statement;
    bool incremental = manifest::PrepareSelect(db, kFilesColumns + attributes + kFilesFrom, prefix,
                                               statement);
    if (!incremental &&
        !manifest::PrepareSelect(db, kFilesWholeContentColumns + attributes + kFilesFrom, prefix,
                                 statement)) {
        return false;
    }
    ExtractionPass pass(db, incremental, updates, filesToRepair.size());
    std::optional<manifest::WholeContent> wholeContents;
    if (!incremental) wholeContents.emplace(db);
    const int step = manifest::EachRow(statement.get(), manifest::kFilesContentRow,
                                       [&](sqlite3_stmt* row) { return ExtractRow(row, pass); });
    // A row past the space measured ends the pass early, and successfully.
    if (pass.verifyFailed || (step != SQLITE_ROW && step != SQLITE_DONE)) return false;
    statement.reset();
    if (pass.count % kExtractedBatch != 0) LogExtracted(pass.count, pass.total);
    utils::FlushMountedFileSystems();
    return true;
}

bool Validator::ExtractRow(sqlite3_stmt* result, ExtractionPass& pass) {
    FileRow row;
    row.path = manifest::Text(result, 0);
    const auto listed = filesToRepair.find(row.path);
    if (listed == filesToRepair.end()) return true;
    row.perm = static_cast<unsigned int>(sqlite3_column_int(result, 1));
    row.sha1sum = manifest::Text(result, 2);
    row.size = static_cast<unsigned int>(sqlite3_column_int(result, 3));

    // Measured once at the start of the pass: the update that follows
    // frees the old files' space, and the next pass goes on from here.
    // Only files that are to be extracted are measured against it.
    if (space.available <= row.size) return false;

    row.mode = OptionalUnsigned(result, pass.firstAttribute);
    row.uid = OptionalUnsigned(result, pass.firstAttribute + 1);
    row.gid = OptionalUnsigned(result, pass.firstAttribute + 2);
    if (debug) LogToUpgradeLog("Attempting to write " + row.path);
    struct stat copyStatus {};
    std::string digest;
    UniqueFd parent;
    std::string leaf;
    unsigned long long parentDevice = 0;
    CopyResult copied = CopyResult::kWriteFailed;
    const bool opened = OpenCopyDirectory(row.path, parent, leaf, parentDevice);
    if (opened && AcrossMountBoundary(parentDevice)) {
        LogAcrossMount(row.path);
    } else if (opened) {
        copied = DecompressBlobToFile(row, parent.get(), leaf, pass.contents.Content(result),
                                      extensions.rootfs, WantedXattrs(row.path),
                                      FlagMatters(parent.get(), parentDevice), debug, pass.updates,
                                      copyStatus, digest);
    }
    if (copied == CopyResult::kWriteFailed) {
        // The file stays listed for the next pass; the others go on.
        LogToUpgradeLog("Failed to write " + row.path);
        return true;
    }
    if (copied == CopyResult::kVerifyFailed) {
        LogToUpgradeLog("Failed to verify " + row.path);
        pass.verifyFailed = true;
        return false;
    }
    HoldCopyDirectory(row.path, pass.updates, parent, pass.lastDirectory);
    // Carried over to the installed file by UpdateFiles' Refresh, so the
    // second validation need not read it again.
    digests.Remember(copyStatus, digest);
    filesToRepair.erase(listed);
    if (++pass.count % kExtractedBatch == 0) {
        LogExtracted(pass.count, pass.total);
        utils::FlushMountedFileSystems();
    }
    return true;
}

void Validator::HoldCopyDirectory(const std::string& path, const UpdateMap& updates,
                                  UniqueFd& parent,
                                  std::pair<std::string, std::shared_ptr<const UniqueFd>>& last) {
    const auto copy = updates.find(path);
    if (copy == updates.end()) return;
    const std::string directory = path.substr(0, path.rfind('/') + 1);
    // The same directory as the previous copy's, by path and by inode.
    if (last.first != directory || !last.second || !SameInode(last.second->get(), parent.get())) {
        if (heldCopyDirectories >= kHeldCopyDirectories) return;
        ++heldCopyDirectories;
        std::size_t* held = &heldCopyDirectories;
        last = {directory, std::shared_ptr<const UniqueFd>(new UniqueFd(std::move(parent)),
                                                           [held](const UniqueFd* fd) {
                                                               --*held;
                                                               delete fd;
                                                           })};
    }
    copyDirectories[copy->second] = last.second;
}

bool Validator::UpdateFiles(UpdateMap& updates, const std::string& prefix) {
    LogToUpgradeLog("Starting to update required upgrade files");
    utils::FlushMountedFileSystems();
    for (auto it = updates.begin(); it != updates.end();) {
        if (!prefix.empty() && !HasPrefix(it->first, prefix)) {
            ++it;
            continue;
        }
        const auto made = copyDirectories.find(it->second);
        const int madeIn = made == copyDirectories.end() ? -1 : made->second->get();
        InstallCopy(it->first, it->second, madeIn, digests);
        if (made != copyDirectories.end()) copyDirectories.erase(made);
        it = updates.erase(it);
    }
    utils::FlushMountedFileSystems();
    LogToUpgradeLog("Finished updating required upgrade files");
    return true;
}

void Validator::RemoveCopies(UpdateMap& updates) {
    for (const auto& [path, copy] : updates) {
        const auto made = copyDirectories.find(copy);
        if (made != copyDirectories.end()) {
            RemoveCopyAt(made->second->get(),
                         utils::staged::StagingName(LeafOf(path), kCopySuffix));
            copyDirectories.erase(made);
            continue;
        }
        // Through the directory the no-follow walk reaches: a link swapped in
        // on the way leads nowhere.
        UniqueFd parent;
        std::string leaf;
        if (utils::path::OpenParent(copy, parent, leaf)) RemoveCopyAt(parent.get(), leaf);
    }
    updates.clear();
}

}  // namespace vorn::upgrader
