// Board identity and boot image selection: which kernel, device tree,
// bootloader and environment of the manifest belong to this board, decoded
// into /tmp, and whether the installed ones differ from them.
#include <unistd.h>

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
constexpr int kUnusableBoardValue = SQLITE_MISMATCH;

struct BoardIdentity {
    std::string mainId, mainRev, mainMod;
    std::string subId, subRev, subMod;
    bool subboardPresent = false;
};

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

// A query on the boot image tables with its parameters in the order of the
// "?" placeholders. Board values are bound as integers, the type word as text.
struct BoardQuery {
    std::string sql;
    std::vector<std::string> boardValues;
    std::string typeWord;  // empty: no type condition
};

BoardQuery MatchingRowsQuery(const std::string& columns, const BoardIdentity& board,
                             const std::string& typeWord) {
    BoardQuery query;
    query.sql = "SELECT " + columns +
                " FROM systemMap"
                " JOIN systemFile ON systemMap.systemFileID = systemFile.id"
                " JOIN fileType ON systemMap.file_type = fileType.id"
                " WHERE systemMap.mainboard_id = ?";
    query.boardValues.push_back(board.mainId);
    if (board.subboardPresent) {
        query.sql += " AND systemMap.subboard_id = ?"
                     " AND (systemMap.subboard_rev = ? OR systemMap.subboard_rev IS NULL)"
                     " AND (systemMap.subboard_mod = ? OR systemMap.subboard_mod IS NULL)";
        query.boardValues.insert(query.boardValues.end(),
                                 {board.subId, board.subRev, board.subMod});
    } else {
        query.sql += " AND (systemMap.mainboard_rev = ? OR systemMap.mainboard_rev IS NULL)"
                     " AND (systemMap.mainboard_mod = ? OR systemMap.mainboard_mod IS NULL)"
                     " AND (systemMap.subboard_id = 0 OR systemMap.subboard_id IS NULL)";
        query.boardValues.insert(query.boardValues.end(), {board.mainRev, board.mainMod});
    }
    if (!typeWord.empty()) {
        query.sql += " AND fileType.type = ?";
        query.typeWord = typeWord;
    }
    return query;
}

// The query as the log shows it: each placeholder replaced by its value.
std::string QueryTextWithValues(const BoardQuery& query) {
    std::vector<std::string> values = query.boardValues;
    if (!query.typeWord.empty()) values.push_back("'" + query.typeWord + "'");
    std::string text;
    std::size_t next = 0;
    for (char c : query.sql) {
        if (c == '?' && next < values.size()) {
            text += utils::EscapeForLog(values[next++]);
        } else {
            text += c;
        }
    }
    return text;
}

// A board value as the integer it must hold: decimal digits with an optional
// leading minus, nothing else.
bool ParseBoardValue(const std::string& text, sqlite3_int64& value) {
    const std::size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
    if (text.size() == start || text.size() - start > 18) return false;
    sqlite3_int64 parsed = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        parsed = parsed * 10 + (text[i] - '0');
    }
    value = start ? -parsed : parsed;
    return true;
}

// Logs the query, then prepares it and binds its values. False with
// resultCode set when the query cannot be prepared or a board value is not a
// number.
bool PrepareBoardQuery(sqlite3* database, const BoardQuery& query, utils::SqliteStmt& statement,
                       int& resultCode) {
    LogToUpgradeLog(QueryTextWithValues(query));
    std::vector<sqlite3_int64> numbers;
    for (const std::string& text : query.boardValues) {
        sqlite3_int64 number = 0;
        if (!ParseBoardValue(text, number)) {
            resultCode = kUnusableBoardValue;
            return false;
        }
        numbers.push_back(number);
    }
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(database, query.sql.c_str(), -1, &raw, nullptr);
    utils::SqliteStmt owned(raw);
    if (prepared != SQLITE_OK || !owned) {
        resultCode = prepared != SQLITE_OK ? prepared : SQLITE_ERROR;
        return false;
    }
    int index = 1;
    for (sqlite3_int64 number : numbers) {
        const int bound = sqlite3_bind_int64(owned.get(), index++, number);
        if (bound != SQLITE_OK) {
            resultCode = bound;
            return false;
        }
    }
    if (!query.typeWord.empty()) {
        const int bound = sqlite3_bind_text(owned.get(), index, query.typeWord.c_str(), -1,
                                            SQLITE_TRANSIENT);
        if (bound != SQLITE_OK) {
            resultCode = bound;
            return false;
        }
    }
    statement = std::move(owned);
    return true;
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
    const BoardQuery query =
        MatchingRowsQuery("systemFile.name, systemFile.sha1sum, systemFile.file, systemFile.size",
                          board, kind.typeWord);
    utils::SqliteStmt statement;
    int resultCode = SQLITE_OK;
    if (!PrepareBoardQuery(database, query, statement, resultCode)) {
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
        if (sqlite3_column_count(statement.get()) < 4) {
            LogToUpgradeLog("Not enough columns returned");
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
    const BoardQuery query = MatchingRowsQuery(
        "systemFile.name, systemFile.sha1sum, systemFile.size", ReadBoardIdentity(), typeWord);
    utils::SqliteStmt statement;
    int resultCode = SQLITE_OK;
    if (!PrepareBoardQuery(database, query, statement, resultCode)) return false;
    BootImageRow found;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        if (found.rows++ != 0) continue;
        found.name = manifest::Text(statement.get(), 0);
        found.sha1sum = manifest::Text(statement.get(), 1);
        found.size = static_cast<unsigned int>(sqlite3_column_int(statement.get(), 2));
    }
    if (step != SQLITE_DONE) return false;
    row = std::move(found);
    return true;
}

bool DecodedBootImageLength(sqlite3* database, const std::string& typeWord, std::uint64_t limit,
                            std::uint64_t& length) {
    const BoardQuery query = MatchingRowsQuery("systemFile.file", ReadBoardIdentity(), typeWord);
    utils::SqliteStmt statement;
    int resultCode = SQLITE_OK;
    if (!PrepareBoardQuery(database, query, statement, resultCode) ||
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
    const BoardQuery query = MatchingRowsQuery("fileType.type", board, std::string());
    utils::SqliteStmt statement;
    int resultCode = SQLITE_OK;
    if (!PrepareBoardQuery(database, query, statement, resultCode)) {
        LogToUpgradeLog("systemMap select query failed with result code: " +
                        std::to_string(resultCode));
        return false;
    }
    std::vector<std::string> seen;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        if (sqlite3_column_count(statement.get()) < 1) {
            LogToUpgradeLog("Not enough columns returned");
            return false;
        }
        const std::string type = manifest::Text(statement.get(), 0);
        const char* duplicateMessage = DuplicateTypeMessage(type);
        if (!duplicateMessage) {
            LogToUpgradeLog("Unexpected file type found in db");
            continue;
        }
        for (const std::string& earlier : seen) {
            if (earlier == type) {
                LogToUpgradeLog(duplicateMessage);
                return false;
            }
        }
        seen.push_back(type);
    }
    return seen.size() == 4;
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
