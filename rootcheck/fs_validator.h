// FSValidator: the driver of rootcheck. Run checks its preconditions, opens
// the manifest database and calls the phases of the upgrade in their fixed
// order; some failures end the run, the others are logged and the run goes on.
//
// Where the members are defined:
//   run.cpp           Main, construction, the origin marks, Run and its
//                     exits, SelectBootImages, the repair loops
//   board.cpp         CheckFilesAvailableForBoard and the four boot image
//                     selections (flash layer)
//   flash_layout.*    the flash layout value: its devices and partition checks
//   boot_volume.cpp   BuildUbinizeCfgFile, MountBootVolumeEarly,
//                     UpdateBootVolume, InstallKernelAndFdt (flash layer)
//   bootloader.cpp    UpdateBootloader (flash layer)
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <sqlite3.h>

#include "common/handles.h"
#include "rootcheck/flash_layout.h"
#include "rootcheck/validator.h"

namespace vorn::upgrader {

// The program. With "--verify" first (verify.h) the read-only check;
// otherwise it logs its start, runs one FSValidator on the database named by
// the first argument, and gives the exit status (0 when Run succeeded: the
// device matches the manifest; 1 otherwise).
int Main(int argc, char* argv[]);

// One boot image type as the manifest names it for this board (identity
// from sysfs), read without decoding or writing anything. rows counts the
// matching rows; name, sha1sum and size are those of the first.
struct BootImageRow {
    unsigned int rows = 0;
    std::string name;
    std::string sha1sum;
    unsigned int size = 0;
};
// False (row untouched) when the query cannot be run.
[[nodiscard]] bool FindBootImageRow(sqlite3* database, const std::string& typeWord,
                                    BootImageRow& row);

// The length the first matching row's image of typeWord decodes to, decoded
// in memory (nothing written), at most limit bytes. False when there is no
// row or the image does not decode within limit.
[[nodiscard]] bool DecodedBootImageLength(sqlite3* database, const std::string& typeWord,
                                          std::uint64_t limit, std::uint64_t& length);

// Whether /boot is a mount point of its own: the boot volume is mounted
// there rather than /boot being a plain directory of the root filesystem.
bool BootIsMounted();

// A boot image decoded from the database into /tmp, and whether the image
// installed on the device differs from it. An empty path means none was
// written (no row, or "DoNotChange").
struct BootImage {
    std::string path;
    bool updateRequired = false;
    // Set once the image is in place on the device (boot volume or NOR).
    bool installed = false;
};

class FSValidator {
public:
    // flash: the sizes and offsets (origin marks and devices as well; Run
    // selects the devices anew). Without it Run stops at its preconditions.
    FSValidator(const std::string& databasePath, bool debug, const FlashLayout& flash = {});
    virtual ~FSValidator();
    FSValidator(const FSValidator&) = delete;
    FSValidator& operator=(const FSValidator&) = delete;

    // Neither mark clears the other; with both set the 1.8.8.9 layout applies.
    void MarkAsV1889();
    void MarkAsV19XX();

    // True when the run got to its end and the device then holds what the
    // manifest says: nothing left in the repair lists, every boot image that
    // was to be installed installed. False otherwise, the last line logged
    // saying what remains wrong.
    bool Run();

    // Writes the boot volume description "/tmp/boot.cfg".
    bool BuildUbinizeCfgFile();

    // Board check and boot image selection.
    bool CheckFilesAvailableForBoard(sqlite3* database);
    bool GetBootloaderFromDB(sqlite3* database, const std::string& device, unsigned int offset,
                             std::string& imagePath, bool& updateRequired);
    bool GetBootloaderEnvFromDB(sqlite3* database, const std::string& device, unsigned int offset,
                                std::string& imagePath, bool& updateRequired);
    bool GetKernelFromDB(sqlite3* database, const std::string& installedPath,
                         std::string& imagePath, bool& updateRequired);
    bool GetFdtFromDB(sqlite3* database, const std::string& installedPath, std::string& imagePath,
                      bool& updateRequired);

protected:
    // True when every decision follows the 1.8.8.9 flash layout.
    bool FromV1889() const { return flash.FromV1889(); }

    // Phases of Run, in the order it calls them. The flash devices, the
    // flash layout preflight and the configuration sector check between them
    // are flash_layout.h's free functions on flash.
    // Early mount, origin 1.9 only: attach and mount the boot volume. Never fails.
    void MountBootVolumeEarly();
    // Boot image selection: the four selections into bootloader,
    // bootloaderEnv, kernel, fdt.
    bool SelectBootImages();
    // Boot volume: rebuild (1.8.8.9) or make sure of (1.9) the boot volume;
    // false (after its message) ends the run.
    bool UpdateBootVolume();
    // Kernel and device tree install into /boot. Never ends the run; an
    // image not installed fails it at its end.
    void InstallKernelAndFdt();
    // Bootloader and environment update with its attempts. Never ends
    // the run; an image it did not install (too large for its range, or
    // unwritten after five attempts) fails the run at its end.
    void UpdateBootloader();
    // After the second repairs: true when nothing the manifest describes is
    // still wrong; otherwise logs one line saying what is.
    bool DeviceMatchesManifest() const;

    // Deletes the four boot image paths: bootloader, environment, kernel, FDT.
    void RemoveImageFiles();
    // Deletes the verified copies (path + ".tmp") the update maps still hold:
    // a run that ends before putting them in place must not leave them
    // taking the space the next attempt needs.
    void RemoveVerifiedCopies();
    // prefix + sqlite3_errmsg(db) + "\n".
    void LogSqlError(const std::string& prefix) const;

    bool debug;
    std::string databasePath;
    // The flash layout and origin, set before Run; Run selects its devices.
    FlashLayout flash;

    // State of one run.
    utils::SqliteDb db;
    BootImage bootloader;
    BootImage bootloaderEnv;
    BootImage kernel;
    BootImage fdt;
    std::unique_ptr<Validator> validator;
    UpdateMap modulesUpdates;
    UpdateMap rootfsUpdates;
    UpdateMap secondPassUpdates;
    // File names in /tmp the boot image selections of this run have taken.
    std::set<std::string> usedImageNames;
    // Entries the manifest lists as dropped that this run failed to remove.
    unsigned int droppedNotRemoved = 0;

private:
    // The steps of Run after the boot image selection; false ends the run
    // (its exit messages already logged).
    bool ValidateAndRepair();
    // Its steps, in order: the Validator made and the first validation; the
    // space checks; directories, /lib/modules and the root filesystem's
    // extraction; the repairs after the boot images; the second validation.
    // A false ends the run, its messages logged.
    bool FirstValidation();
    bool SpaceSuffices();
    bool UpdateTreeStructure();
    void FirstRepairs();
    bool SecondValidation();
    // The four validation passes in order, stopping at the first false.
    bool ValidateTree();
    void RepairFilesLoop();
    void SecondRepairs();
    void RepairFilesUntilDone();
    // After the new entries are in place: what earlier releases shipped and
    // this one dropped goes while it is still as shipped (rootcheck/dropped.h).
    void RemoveDroppedEntries();
};

}  // namespace vorn::upgrader
