// The read-only check. The Validator's own passes decide what differs (the
// same comparisons the upgrade run makes, run on a read-only database
// handle, with its log lines dropped); verify_entries.cpp then looks once
// more, read only, at each listed entry to say how it differs; this file
// compares the boot images by digest and runs it all.
#include "rootcheck/verify.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sqlite3.h>

#include "common/command.h"
#include "common/files.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/safe_path.h"
#include "common/sha1.h"
#include "manifest/check.h"
#include "manifest/difference.h"
#include "manifest/open.h"
#include "rootcheck/fs_validator.h"
#include "rootcheck/validator.h"
#include "rootcheck/verify_entries.h"

namespace vorn::upgrader {

namespace {

constexpr char kUsage[] = "usage: rootcheck --verify [--json] DB";

constexpr char kNorReadTool[] = "mtd_debug";
constexpr char kDiscardOutput[] = "/dev/null";
// The descriptor's number is appended to this prefix. The child resolves "self" to itself, which
// works because it inherits the descriptor under the same number.
constexpr char kOwnDescriptors[] = "/proc/self/fd/";

using verify::ErrorText;
using verify::KindWord;
using verify::kOpenFileFlags;
using verify::Look;
using verify::LookAt;
using verify::OpenEntry;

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
    const int status = utils::RunChildProcess({kNorReadTool, "read", device, std::to_string(offset),
                                               std::to_string(length),
                                               kOwnDescriptors + std::to_string(buffer.get())},
                                              utils::CommandLog::kQuiet, options);
    struct stat st {};
    if (!utils::CommandSucceeded(status) || ::fstat(buffer.get(), &st) != 0 ||
        static_cast<unsigned long long>(st.st_size) != length) {
        problem = "the flash read failed";
        return false;
    }
    int error = 0;
    if (::lseek(buffer.get(), 0, SEEK_SET) != 0 ||
        !utils::sha1::DigestOfDescriptor(buffer.get(), digest, error)) {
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
                      "could be had to mount it: " +
                      ErrorText(errno);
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
        report_.differences.push_back(Difference{path, manifest::kEntryBootImage, aspect,
                                                 std::move(expected), std::move(actual),
                                                 std::string(image), std::move(detail)});
    }

    // The row to compare with; false when there is nothing to compare
    // (DoNotChange: whatever the device holds is kept, an environment that a
    // new bootloader's install left erased too; or reported as not checked).
    bool Wanted(const std::string& path, const char* image, BootImageRow& row) {
        if (!FindBootImageRow(database_, image, row)) {
            Add(path, image, manifest::kAspectNotChecked, std::nullopt, std::nullopt,
                "the board identity or the boot image tables cannot be read");
            return false;
        }
        if (row.rows == 0 || row.rows > 1) {
            Add(path, image, manifest::kAspectNotChecked, std::nullopt, std::nullopt,
                row.rows == 0 ? "the manifest names no image of this type for this board"
                              : "the manifest names more than one image of this type for this "
                                "board");
            return false;
        }
        if (row.name == manifest::kDoNotChange && row.size == 0) {
            ++report_.bootImagesKept;
            return false;
        }
        if (row.name.empty() || row.name == manifest::kDoNotChange || row.size == 0) {
            Add(path, image, manifest::kAspectNotChecked, row.sha1sum, std::nullopt,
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
            Add(device, image, manifest::kAspectNotChecked, row.sha1sum, std::nullopt,
                "the flash partitions are not the device's layout");
            return;
        }
        std::uint64_t length = 0;
        if (!DecodedBootImageLength(database_, image, limit, length)) {
            Add(device, image, manifest::kAspectNotChecked, row.sha1sum, std::nullopt,
                "the manifest's image cannot be decoded within " + std::to_string(limit) +
                    " bytes");
            return;
        }
        std::string digest, problem;
        if (!DigestOfNorRange(device, offset, static_cast<unsigned int>(length), digest, problem)) {
            Add(device, image, manifest::kAspectNotChecked, row.sha1sum, std::nullopt, problem);
            return;
        }
        ++report_.bootImagesCompared;
        if (digest != row.sha1sum) {
            Add(device, image, manifest::kAspectContent, row.sha1sum, digest,
                std::to_string(length) + " bytes at offset " + std::to_string(offset));
        }
    }

    void CompareFile(const char* image, const char* path, const BootImageRow& row, bool bootMounted,
                     const std::string& problem) {
        if (!bootMounted) {
            Add(path, image, manifest::kAspectNotChecked, row.sha1sum, std::nullopt, problem);
            return;
        }
        Look look;
        LookAt(path, look);
        if (look.state == Look::kAbsent) {
            Add(path, image, manifest::kAspectMissing, manifest::kEntryFile, std::nullopt,
                std::nullopt);
            return;
        }
        if (look.state == Look::kUnknown || !S_ISREG(look.entry.mode)) {
            if (look.state == Look::kUnknown) {
                Add(path, image, manifest::kAspectNotChecked, row.sha1sum, std::nullopt,
                    "cannot be examined: " + ErrorText(look.error));
            } else {
                Add(path, image, manifest::kAspectKind, manifest::kEntryFile,
                    KindWord(look.entry.mode), std::nullopt);
            }
            return;
        }
        const utils::UniqueFd fd = OpenEntry(look, kOpenFileFlags);
        std::string digest;
        int error = fd ? 0 : errno;
        if (!fd || !utils::sha1::DigestOfDescriptor(fd.get(), digest, error)) {
            Add(path, image, manifest::kAspectNotChecked, row.sha1sum, std::nullopt,
                "cannot be read: " + ErrorText(error));
            return;
        }
        ++report_.bootImagesCompared;
        if (digest != row.sha1sum)
            Add(path, image, manifest::kAspectContent, row.sha1sum, digest, std::nullopt);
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

// Accepts the option and the database in either order, but exactly one database: "--json a.db" and
// "a.db --json" mean the same, while "a.db b.db" is refused. The caller's structure is written
// only on success.
bool ParseVerifyArguments(int argc, char* argv[], VerifyArguments& parsed) {
    VerifyArguments found;
    bool haveDatabase = false;
    // Starts at 2 because the program name and the word that selected this mode come before.
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i] ? argv[i] : "";
        if (word == kJsonOption) {
            found.json = true;
        } else if (!word.empty() && word[0] == '-') {
            // Any other word with a leading dash is refused as an unknown option; a database whose
            // name begins with a dash has to be given as "./-name".
            return false;
        } else if (haveDatabase) {
            return false;
        } else {
            found.database = word;
            haveDatabase = true;
        }
    }
    // An empty argument is taken as a database name above, so it is refused here together with a
    // missing one.
    if (!haveDatabase || found.database.empty()) return false;
    parsed = found;
    return true;
}

int Unusable(const std::string& message) {
    // Goes to standard error, so standard output holds only a report. The message may contain a
    // path, hence the escaping.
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
            return Unusable("the manifest cannot be read: " +
                            std::string(sqlite3_errmsg(db.get())));
        }
        report.entriesChecked = validator.CheckedCount();
        (void)verify::DescribeEntries(db.get(), validator, report);
    }
    if (!verify::DescribeDroppedEntries(db.get(), report)) {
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
