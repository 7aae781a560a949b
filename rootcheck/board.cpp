// Board identity and boot image selection: which kernel, device tree,
// bootloader and environment of the manifest belong to this board, decoded
// into /tmp, and whether the installed ones differ from them.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/flash.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/safe_path.h"
#include "common/sha1.h"
#include "common/staged_file.h"
#include "common/xz.h"
#include "manifest/board_query.h"
#include "manifest/open.h"
#include "manifest/statements.h"
#include "rootcheck/fs_validator.h"

namespace vorn::upgrader {

using utils::LogToUpgradeLog;

namespace {

constexpr const char kStagingSuffix[] = ".tmp";
constexpr unsigned int kStagingMode = 0666;
// The kernel and the device tree are installed as files into the boot
// volume, whatever the origin: neither may decode to more than it holds.
constexpr std::uint64_t kBootVolumeBytes = boot_volume::kSizeBytes;
using manifest::kDoNotChange;
// The result code shown when a board value cannot be bound as a number.

using BoardIdentity = manifest::BoardMatch;
using manifest::BoardQuery;
using manifest::MatchingRowsQuery;

bool ReadBoardValue(const char* name, std::string& value) {
    return utils::ReadStringFromSysFSHandle(std::string(paths::kBoardIdentityDir) + name, value);
}

// Reads id, revision and modification in this order, stopping at the first
// file that cannot be read; values not read stay empty.
void ReadMainboardIdentity(std::string& id, std::string& rev, std::string& mod) {
    (void)(ReadBoardValue("board", id) && ReadBoardValue("board_rev", rev) &&
           ReadBoardValue("board_mod", mod));
}

bool ReadSubboardIdentity(std::string& id, std::string& rev, std::string& mod) {
    return ReadBoardValue("sub_board", id) && ReadBoardValue("sub_board_rev", rev) &&
           ReadBoardValue("sub_board_mod", mod);
}

BoardIdentity ReadBoardIdentity() {
    BoardIdentity board;
    ReadMainboardIdentity(board.mainId, board.mainRev, board.mainMod);
    const bool subboardRead = ReadSubboardIdentity(board.subId, board.subRev, board.subMod);
    board.subboardPresent = subboardRead && !board.subId.empty() && board.subId != "0";
    return board;
}

// Logs the query with its values, then prepares it (manifest::PrepareBoardQuery).
bool PrepareLoggedBoardQuery(sqlite3* database, const BoardQuery& query,
                             utils::SqliteStmt& statement, int& resultCode) {
    LogToUpgradeLog(manifest::QueryTextWithValues(query));
    return manifest::PrepareBoardQuery(database, query, statement, resultCode);
}


// The image name becomes a file name in /tmp: a name that could point
// elsewhere (a separator, "." or "..") is not a usable configuration.
bool IsPlainFileName(const std::string& name) {
    if (name.find('/') != std::string::npos || name == "." || name == "..") return false;
    // A name that would need escaping in the log is no plain name either: the
    // lines about the image show its path as it is.
    return utils::EscapeForLog(name) == name;
}

// Whether name (or its staging name) is one the programs use in /tmp while
// an upgrade runs, or one that an image selected earlier in this run already
// uses: an image written there would destroy that file, and two images
// sharing a file would leave the later one in place of the earlier, whose
// read-back check would then pass against the wrong image.
bool NameTaken(const std::string& name, const std::set<std::string>& usedNames) {
    const std::string staging = name + kStagingSuffix;
    const std::string dir = paths::kBootImageDir;
    for (const char* owned : paths::kProgramOwnedPaths) {
        const std::string path = owned;
        if (path.compare(0, dir.size(), dir) != 0) continue;
        const std::string ownedName = path.substr(dir.size());
        if (name == ownedName || staging == ownedName) return true;
    }
    return usedNames.count(name) != 0 || usedNames.count(staging) != 0;
}

// Decodes the blob, at most limit bytes, into bootImagePath through
// bootImagePath + ".tmp". Whatever stands under the staging name (a file, a
// link planted in /tmp) is removed and the staging file created exclusively,
// so nothing but the new file is ever written; the rename then replaces
// whatever stands at bootImagePath without following it.
bool DecompressImageToFile(const std::string& bootImagePath, const void* blob,
                           unsigned int blobLength, std::uint64_t limit) {
    const std::string staging = bootImagePath + kStagingSuffix;
    utils::UniqueFd parent;
    std::string stagingLeaf;
    utils::UniqueFd fd;
    if (!utils::staged::CreateExclusive(staging, kStagingMode, parent, stagingLeaf, fd)) {
        const int error = errno;
        LogToUpgradeLog("Unable to open \"" + staging + "\": Error " + std::to_string(error));
        return false;
    }
    utils::xz::Failure failure;
    if (!utils::xz::DecodeToFd(fd.get(), utils::xz::BufferInput(blob, blobLength), limit, nullptr,
                               failure)) {
        utils::xz::LogFailure(failure, staging, limit);
        // A partial image in /tmp only takes memory.
        ::unlinkat(parent.get(), stagingLeaf.c_str(), 0);
        return false;
    }
    // A close that fails loses data the digest check would catch anyway.
    (void)fd.close();
    const std::string leaf = bootImagePath.substr(bootImagePath.rfind('/') + 1);
    bool replaced = false;
    (void)utils::path::ReplaceEntry(parent.get(), stagingLeaf, leaf, replaced);
    return true;
}

// How one selection differs from the others.
struct SelectionKind {
    const char* typeWord;
    const char* prefix;  // of the name rule messages
    const char* updateMessage;
    bool norImage;  // installed image read from NOR flash rather than a file
};

constexpr SelectionKind kKernelSelection{"kernel", "KernelFromDB: ",
                                         "Kernel hash does not match. Update required", false};
constexpr SelectionKind kFdtSelection{"fdt",
                                      "FDTFromDB: ", "FDT/DTB hash does not match. Update required",
                                      false};
constexpr SelectionKind kBootloaderSelection{
    "bootloader", "BootloaderFromDB: ", "Existing Bootloader hash does not match. Update required",
    true};
constexpr SelectionKind kBootloaderEnvSelection{
    "bootloader_env",
    "BootloaderEnvFromDB: ", "Existing BootloaderEnv hash does not match. Update required", true};

// Where the installed image is, for the comparison.
struct InstalledImage {
    std::string path;  // file, or NOR device
    unsigned int offset = 0;
};

void LogPrepareFailure(const SelectionKind& kind, int resultCode) {
    if (kind.norImage) {
        LogToUpgradeLog("bootloader select query failed with result code: " +
                        std::to_string(resultCode));
    } else {
        LogToUpgradeLog(std::string(kind.typeWord) + " select query failed");
    }
}

// limit: the size of the partition or volume the image must fit, which its
// decoded content may not exceed.
bool SelectBootImage(sqlite3* database, bool debug, const SelectionKind& kind,
                     const InstalledImage& installed, std::uint64_t limit,
                     std::set<std::string>& usedNames, std::string& imagePath,
                     bool& updateRequired) {
    const BoardIdentity board = ReadBoardIdentity();
    const BoardQuery query = MatchingRowsQuery(manifest::kImageRowColumns, board, kind.typeWord);
    utils::SqliteStmt statement;
    int resultCode = SQLITE_OK;
    if (!PrepareLoggedBoardQuery(database, query, statement, resultCode)) {
        LogPrepareFailure(kind, resultCode);
        return false;
    }
    std::string bootImagePath;
    std::string digest;
    unsigned int size = 0;
    // What the installed image is compared over: the decoded image's own
    // length (the size column only tells an image from "DoNotChange").
    unsigned int imageLength = 0;
    const manifest::WholeContent wholeImage(database);
    if (sqlite3_step(statement.get()) == SQLITE_ROW) {
        if (sqlite3_data_count(statement.get()) < manifest::kBootImageRow.columns) {
            manifest::ReportShortRow(manifest::kBootImageRow);
            return false;
        }
        const std::string name = manifest::Text(statement.get(), 0);
        digest = manifest::Text(statement.get(), 1);
        const void* blob = sqlite3_column_blob(statement.get(), 2);
        const unsigned int blobLength = static_cast<unsigned int>(
            sqlite3_column_bytes(statement.get(), 2));
        size = static_cast<unsigned int>(sqlite3_column_int(statement.get(), 3));

        if (name.empty()) {
            LogToUpgradeLog(std::string(kind.prefix) + "Name empty");
            return false;
        }
        if (name == kDoNotChange && size == 0) {
            updateRequired = false;
            imagePath.clear();
            LogToUpgradeLog(std::string(kind.prefix) + "Do Not Change");
            return true;
        }
        if (name == kDoNotChange || size == 0 || !IsPlainFileName(name) ||
            NameTaken(name, usedNames)) {
            LogToUpgradeLog(std::string(kind.prefix) + "Invalid File Configuration: " +
                            utils::EscapeForLog(name) + " with fileLength " + std::to_string(size));
            return false;
        }
        usedNames.insert(name);
        usedNames.insert(name + kStagingSuffix);
        bootImagePath = paths::kBootImageDir + name;
        if (debug) {
            LogToUpgradeLog("Attempting to write " + bootImagePath + " with fileLength " +
                            std::to_string(blobLength));
        }
        if (!DecompressImageToFile(bootImagePath, blob, blobLength, limit)) {
            LogToUpgradeLog("Failed to write " + bootImagePath);
            return false;
        }
        if (!utils::sha1::VerifyFileHash(bootImagePath, digest, debug) ||
            !utils::FileSize(bootImagePath, imageLength)) {
            LogToUpgradeLog("Failed to verify " + bootImagePath);
            return false;
        }
        if (debug) LogToUpgradeLog("Verified " + bootImagePath + " hash");
    }
    // Without a row the digest stays empty and never matches: an update is
    // reported with no image, which the caller treats as a failure.
    const bool installedMatches =
        kind.norImage
            ? utils::sha1::ValidateNORPart(installed.path, installed.offset, imageLength, digest)
            : utils::sha1::VerifyFileHash(installed.path, digest, true);
    updateRequired = !installedMatches;
    if (updateRequired) LogToUpgradeLog(kind.updateMessage);
    imagePath = bootImagePath;
    return true;
}

const char* DuplicateTypeMessage(const std::string& type) {
    if (type == "kernel") return "More than 1 kernel found found in db";
    if (type == "bootloader") return "More than 1 bootloader found found in db";
    if (type == "bootloader_env") return "More than 1 bootloader Env found found in db";
    if (type == "fdt") return "More than 1 fdt found found in db";
    return nullptr;
}

}  // namespace

bool FindBootImageRow(sqlite3* database, const std::string& typeWord, BootImageRow& row) {
    const BoardQuery query = MatchingRowsQuery(manifest::kImageFiguresColumns, ReadBoardIdentity(),
                                               typeWord);
    utils::SqliteStmt statement;
    int resultCode = SQLITE_OK;
    if (!PrepareLoggedBoardQuery(database, query, statement, resultCode)) return false;
    BootImageRow found;
    const int step = manifest::EachRow(statement.get(), [&](sqlite3_stmt* image) {
        if (found.rows++ != 0) return true;
        found.name = manifest::Text(image, 0);
        found.sha1sum = manifest::Text(image, 1);
        found.size = static_cast<unsigned int>(sqlite3_column_int(image, 2));
        return true;
    });
    if (step != SQLITE_DONE) return false;
    row = std::move(found);
    return true;
}

bool DecodedBootImageLength(sqlite3* database, const std::string& typeWord, std::uint64_t limit,
                            std::uint64_t& length) {
    const BoardQuery query = MatchingRowsQuery(manifest::kImageContentColumn, ReadBoardIdentity(),
                                               typeWord);
    utils::SqliteStmt statement;
    int resultCode = SQLITE_OK;
    if (!PrepareLoggedBoardQuery(database, query, statement, resultCode) ||
        sqlite3_step(statement.get()) != SQLITE_ROW) {
        return false;
    }
    const void* blob = sqlite3_column_blob(statement.get(), 0);
    const auto blobLength = static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0));
    std::string image;
    utils::xz::Failure failure;
    if (!utils::xz::DecodeToBuffer(blob, blobLength, limit, image, failure)) return false;
    length = image.size();
    return true;
}

bool FSValidator::CheckFilesAvailableForBoard(sqlite3* database) {
    const BoardIdentity board = ReadBoardIdentity();
    const BoardQuery query = MatchingRowsQuery(manifest::kImageTypeColumn, board, std::string());
    utils::SqliteStmt statement;
    int resultCode = SQLITE_OK;
    if (!PrepareLoggedBoardQuery(database, query, statement, resultCode)) {
        LogToUpgradeLog("systemMap select query failed with result code: " +
                        std::to_string(resultCode));
        return false;
    }
    std::vector<std::string> seen;
    const int step =
        manifest::EachRow(statement.get(), manifest::kBoardTypesRow, [&](sqlite3_stmt* row) {
            const std::string type = manifest::Text(row, 0);
            const char* duplicateMessage = DuplicateTypeMessage(type);
            if (!duplicateMessage) {
                LogToUpgradeLog("Unexpected file type found in db");
                return true;
            }
            if (std::find(seen.begin(), seen.end(), type) != seen.end()) {
                LogToUpgradeLog(duplicateMessage);
                return false;
            }
            seen.push_back(type);
            return true;
        });
    // Rows cut short by a failing step do not prove the four types.
    return step == SQLITE_DONE && seen.size() == 4;
}

bool FSValidator::GetKernelFromDB(sqlite3* database, const std::string& installedPath,
                                  std::string& imagePath, bool& updateRequired) {
    return SelectBootImage(database, debug, kKernelSelection, {installedPath, 0}, kBootVolumeBytes,
                           usedImageNames, imagePath, updateRequired);
}

bool FSValidator::GetFdtFromDB(sqlite3* database, const std::string& installedPath,
                               std::string& imagePath, bool& updateRequired) {
    return SelectBootImage(database, debug, kFdtSelection, {installedPath, 0}, kBootVolumeBytes,
                           usedImageNames, imagePath, updateRequired);
}

bool FSValidator::GetBootloaderFromDB(sqlite3* database, const std::string& device,
                                      unsigned int offset, std::string& imagePath,
                                      bool& updateRequired) {
    return SelectBootImage(database, debug, kBootloaderSelection, {device, offset},
                           flash.bootloaderPartitionSize, usedImageNames, imagePath,
                           updateRequired);
}

bool FSValidator::GetBootloaderEnvFromDB(sqlite3* database, const std::string& device,
                                         unsigned int offset, std::string& imagePath,
                                         bool& updateRequired) {
    return SelectBootImage(database, debug, kBootloaderEnvSelection, {device, offset},
                           flash.bootloaderEnvPartitionSize, usedImageNames, imagePath,
                           updateRequired);
}

}  // namespace vorn::upgrader
