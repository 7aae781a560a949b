#include "rootcheck/validator.h"

#include <sys/stat.h>

#include <initializer_list>
#include <iterator>

#include "common/attributes.h"
#include "common/files.h"
#include "common/log.h"
#include "common/safe_path.h"
#include "manifest/statements.h"

namespace vorn::upgrader {

namespace {

constexpr const char kRootFilesystem[] = "/";
// Room kept beyond a requirement: 20 %.
constexpr double kSpaceMargin = 1.2;
const std::string kMountPointsQuery = std::string("SELECT path FROM ") +
                                      manifest::kMountPointsTable;

// The listed mount points; an unreadable table leaves the set empty (only
// the device's own mounts are then recognised).
std::set<std::string> ReadMountPoints(sqlite3* db) {
    std::set<std::string> found;
    utils::SqliteStmt statement;
    if (!manifest::PrepareSelect(db, kMountPointsQuery, "", statement)) return found;
    const int step = manifest::EachRow(statement.get(), [&](sqlite3_stmt* row) {
        found.insert(manifest::Text(row, 0));
        return true;
    });
    if (step != SQLITE_DONE) found.clear();
    return found;
}

}  // namespace

bool EnoughSpaceFor(std::uint64_t available, std::uint64_t required) {
    return static_cast<double>(available) >= static_cast<double>(required) * kSpaceMargin;
}

bool EnoughSpace(const SpaceFigures& space) {
    return EnoughSpaceFor(space.available, space.required);
}

bool EnoughSpaceForExtraction(const SpaceFigures& space) {
    return EnoughSpaceFor(space.available, space.requiredForExtraction);
}

RepairList::iterator Settle(RepairList& list, RepairList::iterator it, bool confirmed, bool debug,
                            const std::string& done, const std::string& failed) {
    if (!confirmed) {
        utils::LogToUpgradeLog(failed);
        return std::next(it);
    }
    if (debug) utils::LogToUpgradeLog(done);
    return list.erase(it);
}

bool RepairLists::DirsToRepair() const {
    return !directoriesToRepair.empty() || !directoriesWithIncorrectPermissions.empty();
}

bool RepairLists::FilesToRepair() const {
    return !filesToRepair.empty() || !filesWithIncorrectPermissions.empty();
}

bool RepairLists::LinksToRepair() const { return !linksToRepair.empty(); }

bool RepairLists::ExtensionToRepair() const {
    return !attributesToRepair.empty() || !nodesToRepair.empty() || !hardlinksToRepair.empty();
}

std::size_t RepairLists::FileEntriesToRepair() const {
    return filesToRepair.size() + filesWithIncorrectPermissions.size();
}

namespace {

std::size_t DistinctEntries(std::initializer_list<const RepairList*> lists) {
    RepairList all;
    for (const RepairList* list : lists) all.insert(list->begin(), list->end());
    return all.size();
}

}  // namespace

RemainingRepairs RepairLists::Remaining() const {
    // An owner, mode or xattr counts with its directory, file or link; a
    // device node, FIFO or hard link among the files (entries that are no
    // directory and no symbolic link).
    RepairList directoryAttributes, fileEntryAttributes, linkAttributes;
    for (const std::string& path : attributesToRepair) {
        const auto wanted = wantedByPath.find(path);
        const EntryKind kind = wanted == wantedByPath.end() ? EntryKind::kFile
                                                            : wanted->second.kind;
        if (kind == EntryKind::kDirectory) {
            directoryAttributes.insert(path);
        } else if (kind == EntryKind::kLink) {
            linkAttributes.insert(path);
        } else {
            fileEntryAttributes.insert(path);
        }
    }
    RemainingRepairs remaining;
    remaining.directories = DistinctEntries({&directoriesToRepair,
                                             &directoriesWithIncorrectPermissions,
                                             &directoriesWithNoCompression, &directoryAttributes});
    remaining.files = DistinctEntries({&filesToRepair, &filesWithIncorrectPermissions,
                                       &fileEntryAttributes, &nodesToRepair, &hardlinksToRepair});
    remaining.links = DistinctEntries({&linksToRepair, &linkAttributes});
    return remaining;
}

void RepairLists::ClearForRevalidation() {
    directoriesToRepair.clear();
    directoriesWithIncorrectPermissions.clear();
    filesToRepair.clear();
    filesWithIncorrectPermissions.clear();
    linksToRepair.clear();
    attributesToRepair.clear();
    nodesToRepair.clear();
    hardlinksToRepair.clear();
    filesOfAnotherKind.clear();
    leftoverStaging.clear();
    wantedByPath.clear();
}

Validator::Validator(sqlite3* database, bool verbose) : debug(verbose), db(database) {}

Validator::~Validator() = default;

bool Validator::Init() {
    if (!manifest::DetectExtensions(db, extensions)) {
        utils::LogToUpgradeLog("Unable to read the manifest's extensions: read as a base manifest");
    }
    if (extensions.mountPoints) mountPoints = ReadMountPoints(db);
    if (extensions.xattrs && !LoadXattrs()) {
        utils::LogToUpgradeLog(std::string("Unable to read table ") + manifest::kXattrsTable +
                               ": extended attributes not compared");
        extensions.xattrs = false;
    }
    if (extensions.rootfs && extensions.hardlinks) {
        hardlinkGroupsKnown = LoadHardlinkGroups();
        if (!hardlinkGroupsKnown) {
            utils::LogToUpgradeLog(std::string("Unable to read table ") +
                                   manifest::kHardlinksTable +
                                   ": other names of files not compared");
        }
    }
    rootDevice = utils::path::RootDevice();
    return CheckFreeSpace();
}

bool Validator::CheckFreeSpace() {
    space.available = 0;
    std::uint64_t freeBytes = 0;
    if (!utils::MountFreeSpace(kRootFilesystem, freeBytes)) {
        utils::LogToUpgradeLog("Unable to calculate free space");
        return false;
    }
    space.available = freeBytes;
    return true;
}

void Validator::ClearRepairList() { ClearForRevalidation(); }

bool Validator::IsMountPoint(const std::string& path, unsigned int mode, unsigned long long device,
                             unsigned long long parentDevice) const {
    if (!S_ISDIR(mode)) return false;
    return device != parentDevice || mountPoints.count(path) != 0;
}

bool Validator::FlagMatters(int directoryFd, unsigned long long device) {
    if (device != rootDevice || rootKeepsFlag == FlagSupport::kKept) return true;
    if (rootKeepsFlag == FlagSupport::kNotKept) return false;
    int error = 0;
    const utils::filesystem::CompressionFlagSupport answer =
        utils::filesystem::ProbeCompressionFlag(directoryFd, error);
    if (answer == utils::filesystem::CompressionFlagSupport::kUnknown) return true;  // ask again
    if (answer == utils::filesystem::CompressionFlagSupport::kKept) {
        rootKeepsFlag = FlagSupport::kKept;
        return true;
    }
    rootKeepsFlag = FlagSupport::kNotKept;
    utils::LogToUpgradeLog("The file system of / does not keep the compression flag (Error " +
                           std::to_string(error) +
                           "): a missing flag is not counted as a difference");
    return false;
}

bool Validator::AcrossMountBoundary(unsigned long long parentDevice) const {
    return rootDevice != 0 && parentDevice != rootDevice;
}

void Validator::LogAcrossMount(const std::string& path) const {
    utils::LogToUpgradeLog("Not changed: " + path + " lies on another file system than /");
}

void Validator::LogReplacedKinds() {
    if (replacedKinds == 0) return;
    utils::LogToUpgradeLog("Replaced " + std::to_string(replacedKinds) +
                           " entries of another kind");
    replacedKinds = 0;
}

void Validator::Report() const {
    std::vector<std::string> lines{"Checked " + std::to_string(checkedCount) + " files, " +
                                   std::to_string(requiredUpdateCount) +
                                   " required updates. Extra space required was " +
                                   std::to_string(space.required)};
    const auto add = [&lines](const RepairList& list, const char* text) {
        if (!list.empty()) lines.push_back(std::to_string(list.size()) + text);
    };
    add(directoriesToRepair, " directories were not updated");
    add(directoriesWithIncorrectPermissions, " directory permissions were not updated");
    add(filesToRepair, " files were not updated");
    add(filesWithIncorrectPermissions, " file permissions were not updated");
    add(linksToRepair, " links were not updated");
    add(attributesToRepair, " owners, modes or extended attributes were not updated");
    add(nodesToRepair, " device nodes or FIFOs were not updated");
    add(hardlinksToRepair, " hard links were not updated");
    for (const std::string& line : lines) utils::LogToUpgradeLog(line);
}

void Validator::InsertForRepair(RepairList& list, const std::string& path,
                                const char* duplicateText) {
    if (!list.insert(path).second) utils::LogToUpgradeLog(path + duplicateText);
}

}  // namespace vorn::upgrader
