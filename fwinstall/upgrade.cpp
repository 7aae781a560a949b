#include "fwinstall/upgrade.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/files.h"
#include "common/filesystem.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/safe_path.h"
#include "fwinstall/cleanup.h"
#include "fwinstall/unique_dir.h"
#include "fwinstall/watchdog_program.h"
#include "package/signature.h"
#include "package/upgrade_file.h"

namespace vorn::upgrader {
namespace {

using utils::CommandLog;
using utils::LogToSystemLog;
using utils::LogToUpgradeLog;
using utils::RunShellCommand;
using utils::UniqueFd;

constexpr unsigned int kRequiredFreeSpace = 157286400;
constexpr unsigned int kMinimumFreeSpace = 52428800;
constexpr auto kMinimumPackageSize = static_cast<off_t>(upgradeFile::kSmallestAcceptedPackage);
constexpr size_t kCandidatePathBufferSize = upgradeFile::kLongestPackagePath + 1;
constexpr std::time_t kStaleTimeDivisor = 1000;
using upgradeFile::kManifestInnerFile;
using upgradeFile::kValidatorInnerFile;
constexpr mode_t kExtractedFileMode = 0755;
constexpr const char kStagingSuffix[] = ".new";
constexpr size_t kLogCopyPieceSize = 64 * 1024;
constexpr mode_t kLogFileMode = 0666;  // less the umask, as the copy back makes it

const std::string kRamdiskDir = std::string(paths::kRamdiskDir) + "/";
constexpr const char kTmpDir[] = "/tmp/";
constexpr const char kLogDir[] = "/var/log";

// Copied, not moved: /tmp is RAM, and the history must survive a power cut
// during the upgrade; the move back at the end replaces the persistent copy.
const std::string kFetchUpgradeLog = std::string("cp ") + paths::kPersistentUpgradeLog + " " +
                                     paths::kUpgradeLog;
const std::string kReturnUpgradeLog = std::string("mv ") + paths::kUpgradeLog + " " +
                                      paths::kPersistentUpgradeLog;
const std::string kMarkUpgradeStarted = std::string("touch ") + paths::kUpgradeStartedMarker;
const std::string kMarkWaitDuringStartup = std::string("touch ") + paths::kWaitDuringStartupMarker;
constexpr const char kInterruptServiceManager[] = "pkill -SIGINT service-manager";
constexpr const char kPresetUnits[] = "systemctl preset-all";
constexpr const char kMaskConsoleLogin[] = "systemctl mask user@example.com";
constexpr const char kStartSystemWatchdog[] = "watchdog /dev/watchdog -T 5";

bool IsDotOrDotDot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool BeginsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The names in a directory stream, read to the end before anything is
// removed, so that removals cannot make the reading skip entries.
std::vector<std::string> EntryNames(DIR* dir) {
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        if (!IsDotOrDotDot(entry->d_name)) names.emplace_back(entry->d_name);
    }
    return names;
}

// The log goes back to /var/log on the exits before a package was checked.
int EndBeforeCheckedPackage(const std::string& watchdogPath, WatchdogProgram& watchdog) {
    RunShellCommand(kReturnUpgradeLog);
    return FinishUpgrade(watchdogPath, watchdog, 0);
}

// Puts a staged copy of the persistent log in place so that a power cut at
// any moment leaves either the old or the new history there: flushed,
// renamed over it, the folder flushed.
bool CommitStagedLog(UniqueFd& staged, const std::string& stagedPath) {
    if (fsync(staged.get()) != 0 || !staged.close() ||
        rename(stagedPath.c_str(), paths::kPersistentUpgradeLog) != 0) {
        unlink(stagedPath.c_str());
        return false;
    }
    UniqueFd dir(open(kLogDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)fsync(dir.get());
    return true;
}

// Copies `in` from its current offset to its end into `out`.
bool CopyToEnd(int in, int out, unsigned char* buffer) {
    for (;;) {
        const ssize_t got = read(in, buffer, kLogCopyPieceSize);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += put;
        }
    }
}

// Whether `kept` begins with all of `history` (both read from the start).
bool BeginsWithAllOf(int kept, int history, unsigned char* buffer, off_t& historySize) {
    std::unique_ptr<unsigned char[]> other(new (std::nothrow) unsigned char[kLogCopyPieceSize]);
    if (!other) return false;
    historySize = 0;
    for (;;) {
        const ssize_t got = read(history, buffer, kLogCopyPieceSize);
        if (got < 0) return false;
        if (got == 0) return true;
        for (ssize_t compared = 0; compared < got;) {
            const ssize_t seen = read(kept, other.get(), static_cast<size_t>(got - compared));
            if (seen <= 0 ||
                std::memcmp(buffer + compared, other.get(), static_cast<size_t>(seen)) != 0) {
                return false;
            }
            compared += seen;
        }
        historySize += got;
    }
}

// A log found in /tmp at the start is what an earlier run kept there when it
// could not copy its log back (or what a run without a watchdog path left):
// it may hold the only record of that run. What it holds beyond the
// persistent history (all of it, when it does not begin with the history) is
// added to the history, before anything else, so that fetching the history
// into /tmp loses nothing. False when there was more and it could not be added.
bool AddKeptLogToHistory() {
    UniqueFd kept(open(paths::kUpgradeLog, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd history(open(paths::kPersistentUpgradeLog, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!kept || !history) return false;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kLogCopyPieceSize]);
    if (!buffer) return false;
    struct stat keptStatus {};
    if (fstat(kept.get(), &keptStatus) != 0) return false;
    off_t historySize = 0;
    const bool continuesHistory = BeginsWithAllOf(kept.get(), history.get(), buffer.get(),
                                                  historySize);
    if (continuesHistory && keptStatus.st_size == historySize) return true;
    const off_t addFrom = continuesHistory ? historySize : 0;

    const std::string stagedPath = std::string(paths::kPersistentUpgradeLog) + kStagingSuffix;
    UniqueFd staged;
    if (!utils::CreateAnew(stagedPath, kLogFileMode, utils::anew::kFreshFile, staged)) return false;
    if (lseek(history.get(), 0, SEEK_SET) != 0 || lseek(kept.get(), addFrom, SEEK_SET) != addFrom ||
        !CopyToEnd(history.get(), staged.get(), buffer.get()) ||
        !CopyToEnd(kept.get(), staged.get(), buffer.get())) {
        unlink(stagedPath.c_str());
        return false;
    }
    return CommitStagedLog(staged, stagedPath);
}

// The copy in /tmp is made anew: whatever stands there is removed first, so
// that nothing planted (a link) is written through. Without a persistent log
// to copy, a regular file left in /tmp stays, as the move would leave it, and
// the copy is not run: on a device's first upgrade it would only complain on
// standard error about the missing file. A kept log that could not join the
// history stays too, and the run goes on appending to it.
void FetchUpgradeLog() {
    struct stat status {};
    const bool persistentLog = lstat(paths::kPersistentUpgradeLog, &status) == 0;
    const bool regularInTmp = lstat(paths::kUpgradeLog, &status) == 0 && S_ISREG(status.st_mode);
    if (persistentLog && regularInTmp && !AddKeptLogToHistory()) {
        LogToUpgradeLog("Unable to add the upgrade_log kept in /tmp to /var/log/upgrade_log");
        return;
    }
    if (persistentLog || !regularInTmp) (void)utils::RemoveWhateverIsAt(paths::kUpgradeLog);
    if (persistentLog) RunShellCommand(kFetchUpgradeLog);
}

// The log back to persistent storage through a staged copy.
bool ReturnUpgradeLog() {
    const std::string staged = std::string(paths::kPersistentUpgradeLog) + kStagingSuffix;
    (void)utils::RemoveWhateverIsAt(staged);
    if (!utils::filesystem::DuplicateFile(paths::kUpgradeLog, staged)) {
        unlink(staged.c_str());
        return false;
    }
    UniqueFd copy(open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!copy) {
        unlink(staged.c_str());
        return false;
    }
    return CommitStagedLog(copy, staged);
}

// /var/log must be a real directory when the validator runs.
void ReplaceLogDirLink() {
    struct stat status {};
    if (lstat(kLogDir, &status) != 0 || !S_ISLNK(status.st_mode)) return;
    unlink(kLogDir);
    mkdir(kLogDir, 0777);
}

void RunValidator(const std::string& packagePath) {
    unlink(packagePath.c_str());
    utils::FlushMountedFileSystems();
    ReplaceLogDirLink();
    const int status = RunShellCommand(std::string(paths::kValidatorProgram) + " " +
                                       paths::kManifestDatabase);
    unlink(paths::kValidatorProgram);
    unlink(paths::kManifestDatabase);
    utils::FlushMountedFileSystems();
    if (!utils::CommandSucceeded(status)) {
        LogToUpgradeLog("Unsuccessful firmware upgrade\n");
        return;
    }
    LogToUpgradeLog("Successful firmware upgrade\n");
    unlink(paths::kUpgradeStartedMarker);
}

bool FindPackage(std::string& packagePath) {
    if (LocateUpgradeFile(kRamdiskDir, packagePath)) return true;
    LogToUpgradeLog("Unable to locate upgrade file in ramdisk");
    if (LocateUpgradeFile(kTmpDir, packagePath)) return true;
    LogToUpgradeLog("Unable to locate upgrade file");
    return false;
}

// Whether the trusted key folder holds any key file at all. A folder whose
// key files are all unusable, or that is there but cannot be read, still
// counts as holding keys, so that a damaged key refuses packages instead of
// letting unsigned ones through.
bool TrustedKeysInstalled() {
    UniqueDir dir(opendir(kTrustedPackageKeyDir));
    if (!dir) return errno != ENOENT && errno != ENOTDIR;
    using upgradeFile::kKeyFileSuffix;
    constexpr size_t kKeySuffixLength = sizeof kKeyFileSuffix - 1;
    while (const dirent* entry = readdir(dir.get())) {
        const size_t length = std::strlen(entry->d_name);
        if (length > kKeySuffixLength &&
            std::strcmp(entry->d_name + length - kKeySuffixLength, kKeyFileSuffix) == 0) {
            return true;
        }
    }
    return false;
}

// With trusted keys installed, only a package signed by one of them passes.
bool CheckAuthenticity(const upgradeFile::UpgradeFile& reader, bool keysInstalled,
                       std::string& reason) {
    if (!keysInstalled) {
        LogToUpgradeLog(std::string("Warning: no trusted package key in ") + kTrustedPackageKeyDir +
                        "/, package signature not checked");
        return true;
    }
    const upgradeFile::SignatureCheck check = upgradeFile::VerifySignature(reader,
                                                                           kTrustedPackageKeyDir);
    if (check.status == upgradeFile::SignatureStatus::kValid) {
        LogToUpgradeLog("Package signature verified with " + utils::EscapeForLog(check.keyFile));
        return true;
    }
    reason = check.detail.empty() ? upgradeFile::SignatureStatusText(check.status) : check.detail;
    return false;
}

// The package's form and digests, then its signature.
bool CheckPackage(upgradeFile::UpgradeFile& reader) {
    // Decided once, so the parse takes the signature's digest exactly when
    // the signature will be checked.
    const bool keysInstalled = TrustedKeysInstalled();
    reader.SetSignatureDigestWanted(keysInstalled);
    if (!reader.ParseFile()) {
        LogToUpgradeLog("Unable to parse file: " + reader.ErrorMessage());
        return false;
    }
    std::string reason;
    if (!CheckAuthenticity(reader, keysInstalled, reason)) {
        reader.RemoveExtracted();
        LogToUpgradeLog("Unable to parse file: " + reason);
        return false;
    }
    return true;
}

}  // namespace

bool IsStalePackageName(const std::string& name, std::time_t now) {
    if (!BeginsWith(name, upgradeFile::kPackageNamePrefix)) return false;
    const unsigned long long t = static_cast<unsigned long long>(now) / kStaleTimeDivisor;
    for (const unsigned long long kept : {t, t - 1, t + 1}) {
        if (BeginsWith(name, upgradeFile::kPackageNamePrefix + std::to_string(kept))) return false;
    }
    return true;
}

void RemoveStalePackages(const std::string& directory, std::time_t now) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    UniqueDir dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        return;
    }
    for (const std::string& name : EntryNames(dir.get())) {
        if (IsStalePackageName(name, now)) (void)utils::path::RemoveEntry(dirfd(dir.get()), name);
    }
}

bool LocateUpgradeFile(const std::string& directory, std::string& packagePath) {
    UniqueDir dir(opendir(directory.c_str()));
    if (!dir) return false;
    while (const dirent* entry = readdir(dir.get())) {
        if (!BeginsWith(entry->d_name, upgradeFile::kPackageNamePrefix)) continue;
        // The candidate is formatted into a fixed buffer: longer paths are cut.
        const std::string full = directory + "/" + entry->d_name;
        const std::string candidate = full.substr(0, kCandidatePathBufferSize - 1);
        LogToSystemLog(LOG_ERR, "Checking " + utils::EscapeForLog(candidate));
        struct stat status {};
        const bool examined = stat(candidate.c_str(), &status) == 0;
        if (examined && status.st_size > kMinimumPackageSize) {
            packagePath = candidate;
            return true;
        }
        // Said in the upgrade log, where whoever put the file there looks.
        const int error = errno;
        std::string why = examined ? std::to_string(status.st_size) +
                                         " bytes, a package is larger than " +
                                         std::to_string(kMinimumPackageSize) + " bytes"
                                   : std::string("cannot be examined: ") + std::strerror(error);
        if (candidate.size() < full.size()) {
            why += " (its path cut to " + std::to_string(kCandidatePathBufferSize - 1) +
                   " characters)";
        }
        LogToUpgradeLog("Passed over " + utils::EscapeForLog(candidate) + ": " + why);
    }
    return false;
}

int FinishUpgrade(const std::string& watchdogPath, WatchdogProgram& watchdog, int exitStatus) {
    utils::FlushMountedFileSystems();
    const pid_t program = watchdog.Pid();
    if (program > 0) {
        unsigned int ended = 0;
        const bool allEnded = watchdog.End(ended);
        LogToSystemLog(LOG_DEBUG,
                       (allEnded ? "Killed the watchdog program "
                                 : "Unable to end every process of the watchdog program ") +
                           watchdogPath + " (pid " + std::to_string(program) +
                           ") and what it started, " + std::to_string(ended) + " processes in all");
    }
    if (!watchdogPath.empty()) unlink(watchdogPath.c_str());
    RunShellCommand(kStartSystemWatchdog);
    return exitStatus;
}

namespace {

// Space reclamation until the upgrade fits; false (logged) when it cannot.
bool MakeRoomForUpgrade() {
    cleanup::CleanupIMX6ULL cleanup(kRequiredFreeSpace);
    LogToUpgradeLog("Running cleanup to allow for upgrade");
    bool enoughSpace = false;
    if (!cleanup.PerformCleanup(enoughSpace)) {
        LogToUpgradeLog("Failed during OS cleanup");
        return false;
    }
    if (!enoughSpace && cleanup.FreeSpace() < kMinimumFreeSpace) {
        LogToUpgradeLog("Unable to sufficiently cleanup the OS");
        return false;
    }
    return true;
}

// The two inner files the check writes out, and their names in /tmp cleared.
void PrepareExtraction(upgradeFile::UpgradeFile& reader) {
    // A package may hold any number of inner files: only the records of the
    // two written out are kept.
    reader.SetInnerFileRecords(upgradeFile::InnerFileRecords::kNeeded);
    // Whatever stands at the inner files' names in /tmp (a directory
    // included) goes; the extraction then creates them exclusively.
    (void)utils::RemoveWhateverIsAt(paths::kValidatorProgram);
    (void)utils::RemoveWhateverIsAt(paths::kManifestDatabase);
    // A journal left beside the new database would be taken for its own by
    // any reader that looks for one.
    for (const char* side : {paths::kManifestJournal, paths::kManifestWal, paths::kManifestShm}) {
        (void)utils::RemoveWhateverIsAt(side);
    }
    // Written while the package is checked, from the very bytes checked.
    reader.SetExtractions({{kValidatorInnerFile, paths::kValidatorProgram, kExtractedFileMode},
                           {kManifestInnerFile, paths::kManifestDatabase, kExtractedFileMode}});
}

}  // namespace

int Main(int argc, char** argv) {
    FetchUpgradeLog();
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "fwinstall";
    LogToSystemLog(LOG_ERR, "Upg: V0.1.0: Beginning upgrade " + program);
    if (argc < 2) {
        LogToSystemLog(LOG_ERR, program + ": No watchdog provided");
        WatchdogProgram none;
        return FinishUpgrade("", none, 0);
    }
    const std::string watchdogPath = argv[1];

    RunShellCommand(kMarkUpgradeStarted);
    RunShellCommand(kMarkWaitDuringStartup);
    sleep(1);
    utils::FlushMountedFileSystems();
    RunShellCommand(kInterruptServiceManager);
    RemoveStalePackages(kTmpDir, std::time(nullptr));
    // Like any command's outcome, a failed start is logged at debug priority
    // only, and the upgrade goes on.
    WatchdogProgram watchdog;
    (void)watchdog.Start(watchdogPath);

    if (!MakeRoomForUpgrade()) return EndBeforeCheckedPackage(watchdogPath, watchdog);

    std::string packagePath;
    if (!FindPackage(packagePath)) return EndBeforeCheckedPackage(watchdogPath, watchdog);
    upgradeFile::UpgradeFile reader(packagePath);
    PrepareExtraction(reader);
    if (!CheckPackage(reader)) return EndBeforeCheckedPackage(watchdogPath, watchdog);

    if (reader.Extracted()) {
        RunValidator(packagePath);
    } else {
        LogToUpgradeLog("Unable to extract files: " + reader.ExtractionError());
    }

    RunShellCommand(kPresetUnits);
    RunShellCommand(kMaskConsoleLogin);
    // A log that could not be copied back stays in /tmp, with the line that
    // says so: deleting it would lose the whole history.
    if (ReturnUpgradeLog()) {
        unlink(paths::kUpgradeLog);
    } else {
        LogToUpgradeLog("Unable to move upgrade_log back to /var/log/");
    }
    utils::FlushMountedFileSystems();
    return FinishUpgrade(watchdogPath, watchdog, 1);
}

}  // namespace vorn::upgrader
