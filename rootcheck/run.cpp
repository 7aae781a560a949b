#include "rootcheck/fs_validator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/attributes.h"
#include "common/files.h"
#include "common/legacy_cleanup.h"
#include "common/log.h"
#include "common/safe_path.h"
#include "manifest/check.h"
#include "manifest/open.h"
#include "rootcheck/dropped.h"
#include "rootcheck/verify.h"

namespace vorn::upgrader {

namespace {

using utils::LogToUpgradeLog;

using boot_volume::kInstalledFdt;
using boot_volume::kInstalledKernel;

constexpr const char kModulesPrefix[] = "/lib/modules/";
constexpr const char kRootFilesystem[] = "/";

// "Space Free: <free>\n<label><value>\n"
std::string FiguresMessage(std::uint64_t free, const std::string& label, std::uint64_t value) {
    return "Space Free: " + std::to_string(free) + "\n" + label + std::to_string(value) + "\n";
}

// A database path never begins with a dash: "--help" and "-h" ask for the
// usage, which is printed instead of a run that would log and fail on it.
constexpr const char kHelpOption[] = "--help";
constexpr const char kShortHelpOption[] = "-h";
constexpr const char kUsageText[] =
    "usage: rootcheck DB                    bring the device into line with the manifest DB\n"
    "       rootcheck --verify [--json] DB  check the device against DB, changing nothing\n";

}  // namespace

int Main(int argc, char* argv[]) {
    if (argc > 1 && argv[1] != nullptr &&
        (std::string(argv[1]) == kHelpOption || std::string(argv[1]) == kShortHelpOption)) {
        return std::fputs(kUsageText, stdout) < 0 ? 1 : 0;
    }
    // Before anything is logged: the check leaves no trace in the log.
    if (argc > 1 && argv[1] != nullptr && std::string(argv[1]) == kVerifyOption) {
        return VerifyMain(argc, argv);
    }
    LogToUpgradeLog("IMX6 FSValidator: V0.1.3: FS Validator started");
    if (argc <= 1) {
        LogToUpgradeLog(std::string(argc > 0 && argv[0] ? argv[0] : "") +
                        ": No filesystem db specified");
        return 1;
    }
    bool succeeded = false;
    {
        FSValidator validator(argv[1], true, DeviceFlashLayout());
        succeeded = validator.Run();
        LogToUpgradeLog(succeeded ? "IMX6 FSValidator finished successfully"
                                  : "IMX6 FSValidator incomplete");
    }
    return succeeded ? 0 : 1;
}

FSValidator::FSValidator(const std::string& database, bool verbose, const FlashLayout& layout)
    : debug(verbose), databasePath(database), flash(layout) {}

FSValidator::~FSValidator() = default;

void FSValidator::MarkAsV1889() { flash.originV1889 = true; }

void FSValidator::MarkAsV19XX() { flash.originV19XX = true; }

void FSValidator::RemoveImageFiles() {
    for (const BootImage* image : {&bootloader, &bootloaderEnv, &kernel, &fdt}) {
        ::unlink(image->path.c_str());
    }
}

void FSValidator::LogSqlError(const std::string& prefix) const {
    LogToUpgradeLog(prefix + sqlite3_errmsg(db.get()) + "\n");
}

bool FSValidator::Run() {
    LogToUpgradeLog("FSUpg: V0.1.3: FS Upgrader started");
    if (databasePath.empty()) {
        LogToUpgradeLog("FSValidator: No filesystem db specified");
        return false;
    }
    if (!FlashLayoutInitialised(flash)) {
        LogToUpgradeLog("FSValidator: Filesystem details not yet initialised");
        return false;
    }
    if (!flash.originV1889 && !flash.originV19XX) {
        LogToUpgradeLog("Unable to determine origin version");
        return false;
    }
    bootloader = bootloaderEnv = kernel = fdt = BootImage{};
    usedImageNames.clear();
    droppedNotRemoved = 0;
    SelectFlashDevices(flash);

    if (!utils::FileExists(databasePath)) {
        LogToUpgradeLog("Unable to find database");
        return false;
    }
    LogToUpgradeLog("sleep before opening db to determine it is correct");
    std::string manifestProblem;
    if (!manifest::OpenManifest(databasePath, db, manifestProblem)) {
        const bool refused = manifestProblem.compare(0, std::strlen(manifest::kRejected),
                                                     manifest::kRejected) == 0;
        LogToUpgradeLog(refused ? manifestProblem : "Error opening packageDB");
        return false;
    }
    if (!manifest::CheckManifestDatabase(db.get(), manifestProblem)) {
        LogToUpgradeLog(manifestProblem);
        db.reset();
        return false;
    }

    const bool result = [this] {
        if (!CheckFilesAvailableForBoard(db.get())) {
            LogToUpgradeLog("Error finding files for board types, exiting");
            return false;
        }
        if (!ValidateFlashLayout(flash)) return false;
        if (!FromV1889()) MountBootVolumeEarly();
        const bool selected = SelectBootImages();
        if (!selected) {
            RemoveImageFiles();
            LogToUpgradeLog("Error retrieving system files");
            return false;
        }
        const bool repaired = ValidateAndRepair();
        RemoveImageFiles();
        RemoveVerifiedCopies();
        return repaired;
    }();

    // Every exit from here on: the Validator and the update maps go, the
    // database is closed (the finish of a complete run already did, and
    // flushed).
    validator.reset();
    modulesUpdates.clear();
    rootfsUpdates.clear();
    secondPassUpdates.clear();
    db.reset();
    return result;
}

bool FSValidator::SelectBootImages() {
    // A selection may report an update with no image to install: that is a
    // failure of the selection as well.
    const auto usable = [](const BootImage& image) {
        return !(image.updateRequired && image.path.empty());
    };
    return GetBootloaderFromDB(db.get(), flash.bootloaderDevice, flash.bootloaderOffset,
                               bootloader.path, bootloader.updateRequired) &&
           usable(bootloader) &&
           GetBootloaderEnvFromDB(db.get(), flash.bootloaderEnvDevice, flash.bootloaderEnvOffset,
                                  bootloaderEnv.path, bootloaderEnv.updateRequired) &&
           usable(bootloaderEnv) &&
           GetKernelFromDB(db.get(), kInstalledKernel, kernel.path, kernel.updateRequired) &&
           usable(kernel) && GetFdtFromDB(db.get(), kInstalledFdt, fdt.path, fdt.updateRequired) &&
           usable(fdt);
}

bool FSValidator::ValidateAndRepair() {
    if (!ValidateConfiguration(flash)) {
        LogToUpgradeLog("Unable to validate config on filesystem");
        return false;
    }
    LogToUpgradeLog(bootloader.path + " " + kernel.path + " " + fdt.path);
    if (!FirstValidation() || !SpaceSuffices() || !UpdateTreeStructure()) return false;
    if (!UpdateBootVolume()) return false;
    InstallKernelAndFdt();
    UpdateBootloader();
    if (FromV1889()) {
        (void)utils::Post1_9UpgradeCleanup();
        LogToUpgradeLog("Removed V1.8 files");
    }
    FirstRepairs();
    if (!SecondValidation()) return false;
    SecondRepairs();

    db.reset();
    RemoveImageFiles();
    utils::FlushMountedFileSystems();
    LogToUpgradeLog("Updated system");
    if (debug) validator->Report();
    return DeviceMatchesManifest();
}

bool FSValidator::ValidateTree() {
    return validator->ValidateDirectories() && validator->ValidateFiles() &&
           validator->ValidateLinks() && validator->ValidateExtension();
}

bool FSValidator::FirstValidation() {
    validator = std::make_unique<Validator>(db.get(), debug);
    (void)validator->Init();
    (void)utils::filesystem::EnableCompressionFlag(kRootFilesystem);

    LogToUpgradeLog("Beginning filesystem validation");
    if (!ValidateTree()) {
        LogToUpgradeLog("Unable to validate filesystem for repair");
        LogSqlError("SQL Error: ");
        return false;
    }
    return true;
}

bool FSValidator::SpaceSuffices() {
    std::uint64_t freeBytes = 0;
    if (!utils::MountFreeSpace(kRootFilesystem, freeBytes)) {
        LogToUpgradeLog("Unable to calculate free space");
        return false;
    }
    const SpaceFigures& space = validator->Space();
    if (!EnoughSpace(space)) {
        LogToUpgradeLog("Not enough free space to update file system");
        LogToUpgradeLog(FiguresMessage(space.available, "Space Required: ", space.required));
        return false;
    }
    if (!EnoughSpaceForExtraction(space)) {
        LogToUpgradeLog("Not enough free space to extract the new file system");
        LogToUpgradeLog(FiguresMessage(space.available, "Space Required for extraction: ",
                                       space.requiredForExtraction));
    }
    LogToUpgradeLog("Beginning filesystem update");
    if (debug) {
        LogToUpgradeLog(
            "Space Free: " + std::to_string(space.available) + "\n" +
            "Minimum Space Required: " + std::to_string(space.required) + "\n" +
            "Extraction Space Required: " + std::to_string(space.requiredForExtraction) + "\n");
    }
    return true;
}

bool FSValidator::UpdateTreeStructure() {
    if (!validator->RepairDirectories()) {
        LogSqlError("SQL Error: ");
        return false;
    }
    LogToUpgradeLog("Updated directory structure");

    if (!(validator->ExtractFiles(modulesUpdates, kModulesPrefix) &&
          validator->UpdateFiles(modulesUpdates, kModulesPrefix) &&
          validator->RepairFilePermissions(kModulesPrefix))) {
        LogSqlError("SQL Error: ");
        return false;
    }
    LogToUpgradeLog("Updated /lib/modules");

    if (!validator->ExtractFiles(rootfsUpdates)) LogSqlError("RepairFiles: SQL Error: ");
    LogToUpgradeLog("Extracted rootfs");
    return true;
}

void FSValidator::FirstRepairs() {
    RepairFilesLoop();
    LogToUpgradeLog("Updated filesystem");
    if (!validator->RepairLinks()) LogSqlError("RepairLinks: SQL Error: ");
    LogToUpgradeLog("Repaired Links");
    if (!validator->RepairExtension()) LogSqlError("RepairExtension: SQL Error: ");
    validator->RemoveLeftoverStaging();
    RemoveDroppedEntries();
    if (debug) {
        LogToUpgradeLog("Initial validation pass complete");
        validator->Report();
    }
}

bool FSValidator::SecondValidation() {
    validator->ClearRepairList();
    if (!ValidateTree()) {
        LogToUpgradeLog("Unable to validate filesystem for repair on second run");
        LogSqlError("SQL Error: ");
        db.reset();
        RemoveImageFiles();
        utils::FlushMountedFileSystems();
        return false;
    }
    LogToUpgradeLog("Revalidated the system");
    return true;
}

bool FSValidator::DeviceMatchesManifest() const {
    std::vector<std::string> wrong;
    const RemainingRepairs remaining = validator->Lists().Remaining();
    if (remaining.directories != 0 || remaining.files != 0 || remaining.links != 0) {
        wrong.push_back(
            "Device differs from the manifest: " + std::to_string(remaining.directories) +
            " directories, " + std::to_string(remaining.files) + " files, " +
            std::to_string(remaining.links) + " links");
    }
    const std::pair<const BootImage*, const char*> images[] = {
        {&kernel, "Kernel image not installed"},
        {&fdt, "Device tree image not installed"},
        {&bootloader, "Bootloader image not installed"},
        {&bootloaderEnv, "Bootloader environment image not installed"},
    };
    for (const auto& [image, message] : images) {
        if (image->updateRequired && !image->installed) wrong.push_back(message);
    }
    if (droppedNotRemoved != 0) {
        wrong.push_back(std::to_string(droppedNotRemoved) +
                        " entries the release dropped not removed");
    }
    if (wrong.empty()) return true;
    std::string line;
    for (const std::string& part : wrong) line += (line.empty() ? "" : "; ") + part;
    LogToUpgradeLog(line);
    return false;
}

void FSValidator::RemoveDroppedEntries() {
    std::vector<DroppedFinding> findings;
    if (!ExamineDroppedEntries(db.get(), true, findings)) {
        LogSqlError("RemoveDroppedEntries: SQL Error: ");
        droppedNotRemoved = 1;
        return;
    }
    for (const DroppedFinding& finding : findings) {
        if (finding.state == DroppedFinding::kUnknown) ++droppedNotRemoved;
    }
}

void FSValidator::RemoveVerifiedCopies() {
    for (UpdateMap* updates : {&modulesUpdates, &rootfsUpdates, &secondPassUpdates}) {
        if (validator) {
            validator->RemoveCopies(*updates);
            continue;
        }
        // Through the directory the no-follow walk reaches, and only the
        // file made there: a link swapped in on the way leads nowhere.
        for (const auto& entry : *updates) {
            utils::UniqueFd parent;
            std::string leaf;
            struct stat st {};
            if (utils::path::OpenParent(entry.second, parent, leaf) &&
                ::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode)) {
                ::unlinkat(parent.get(), leaf.c_str(), 0);
            }
        }
        updates->clear();
    }
}

namespace {

// What is still to be done for the files: listed entries plus verified copies
// not yet in place. A repair pass that does not lower it can never finish, so
// the loops stop there instead of holding up the upgrade.
std::size_t PendingFileWork(const Validator& validator, const UpdateMap& updates) {
    return validator.Lists().FileEntriesToRepair() + updates.size();
}

void LogRepairsStopped(const Validator& validator) {
    LogToUpgradeLog("File repairs stopped without progress: " +
                    std::to_string(validator.Lists().FileEntriesToRepair()) + " entries left");
}

}  // namespace

void FSValidator::RepairFilesLoop() {
    // The copies that the root filesystem extraction verified are put in
    // place here even when nothing is left listed: otherwise they would wait,
    // holding their space, until the second repairs extract them once more.
    while (validator->Lists().FilesToRepair() || !rootfsUpdates.empty()) {
        const std::size_t before = PendingFileWork(*validator, rootfsUpdates);
        if (rootfsUpdates.empty() && !validator->ExtractFiles(rootfsUpdates)) {
            LogSqlError("ExtractFiles: SQL Error: ");
        }
        if (!validator->UpdateFiles(rootfsUpdates)) LogSqlError("UpdateFiles: SQL Error: ");
        if (!validator->RepairFilePermissions()) {
            LogSqlError("RepairFilePermissions: SQL Error: ");
        }
        if (validator->Lists().FilesToRepair() &&
            PendingFileWork(*validator, rootfsUpdates) >= before) {
            LogRepairsStopped(*validator);
            return;
        }
    }
}

void FSValidator::SecondRepairs() {
    if (validator->Lists().DirsToRepair()) {
        if (!validator->RepairDirectories()) LogSqlError("RepairDirectories: SQL Error: ");
        LogToUpgradeLog("Repaired directory structure");
    }
    if (validator->Lists().FilesToRepair()) RepairFilesUntilDone();
    if (validator->Lists().LinksToRepair()) {
        if (!validator->RepairLinks()) LogSqlError("RepairLinks: SQL Error: ");
        LogToUpgradeLog("Repaired links");
    }
    if (!validator->RepairExtension()) LogSqlError("RepairExtension: SQL Error: ");
    validator->RemoveLeftoverStaging();
}

void FSValidator::RepairFilesUntilDone() {
    secondPassUpdates.clear();
    while (validator->Lists().FilesToRepair()) {
        const std::size_t before = PendingFileWork(*validator, secondPassUpdates);
        if (!(validator->ExtractFiles(secondPassUpdates) &&
              validator->UpdateFiles(secondPassUpdates) && validator->RepairFilePermissions())) {
            LogSqlError("RepairFiles: SQL Error: ");
        }
        if (validator->Lists().FilesToRepair() &&
            PendingFileWork(*validator, secondPassUpdates) >= before) {
            // Copies that were verified before the pass failed are sound:
            // put them in place rather than leave them beside their files.
            if (!secondPassUpdates.empty()) (void)validator->UpdateFiles(secondPassUpdates);
            LogRepairsStopped(*validator);
            return;
        }
    }
    LogToUpgradeLog("Repaired file system");
}

}  // namespace vorn::upgrader
