// Bootloader and environment: erase and write attempts in NOR flash.
#include <string>

#include "common/files.h"
#include "common/flash.h"
#include "common/log.h"
#include "rootcheck/fs_validator.h"
#include "rootcheck/partitions.h"
#include "rootcheck/pause.h"

namespace vorn::upgrader {
namespace {

constexpr unsigned int kMaximumAttempts = 5;
// Completion later than this attempt counter is still reported as a failure.
constexpr unsigned int kLastCleanAttempt = 2;

// The texts that differ between the two layouts.
struct BootloaderMessages {
    const char* bootloaderEraseFailed;
    const char* environmentErased;
    const char* environmentEraseFailed;
};

constexpr BootloaderMessages kV19Messages{"Error erasing bootloader partitions",
                                          "Successfully erased bootloader config",
                                          "Unable to erase bootloader config"};
constexpr BootloaderMessages kV1889Messages{"Unable to write new bootloader",
                                            "Successfully erased bootloader partition",
                                            "Unable to write new bootloader"};

constexpr char kBootloaderErased[] = "Successfully erased bootloader partition";
constexpr char kWritten[] = "Successfully wrote new bootloader";
constexpr char kWriteFailed[] = "Unable to write new bootloader";

// Whether the image file fits the bytes its range holds; logs when not.
bool ImageFits(const std::string& imagePath, unsigned int maximum, const char* what) {
    unsigned int size = 0;
    if (!utils::FileSize(imagePath, size)) {
        utils::LogToUpgradeLog(std::string(what) + " image " + imagePath + " cannot be read");
        return false;
    }
    if (size <= maximum) return true;
    utils::LogToUpgradeLog(std::string(what) + " image of " + std::to_string(size) +
                           " bytes exceeds the " + std::to_string(maximum) +
                           " bytes of its flash range");
    return false;
}

// Where the bootloader and its environment go. From 1.9 the first
// bootloaderOffset bytes of the partition stay erased; from 1.8.8.9 the
// image fills the partition from its start, and the environment lies inside
// the same partition.
struct BootloaderRanges {
    const BootloaderMessages& messages;
    unsigned int bootloaderWriteOffset;
    unsigned int bootloaderMaximum;
    const std::string& envEraseDevice;
    unsigned int envOffset;
};

BootloaderRanges RangesFor(bool v1889, const FlashLayout& flash) {
    return {v1889 ? kV1889Messages : kV19Messages, v1889 ? 0 : flash.bootloaderOffset,
            v1889 ? flash.bootloaderPartitionSize
                  : flash.bootloaderPartitionSize - flash.bootloaderOffset,
            v1889 ? flash.bootloaderDevice : flash.bootloaderEnvDevice,
            v1889 ? flash.bootloaderEnvOffset : 0};
}

// A NOR range and what is logged when it is erased or cannot be.
struct EraseRange {
    const std::string& device;
    unsigned int offset, length;
    const char* erased;
    const char* eraseFailed;
};

// Where an image is written, and whether there is one to write.
struct ImageWrite {
    bool wanted;
    const std::string& device;
    unsigned int offset, maximum;
    const std::string& image;
};

// One attempt: the range erased, then, when wanted and the erase held, the
// image written; true when it was written.
bool EraseAndWrite(const EraseRange& erase, const ImageWrite& write, bool debug) {
    bool written = false;
    if (utils::EraseNORPart(erase.device, erase.offset, erase.length)) {
        utils::LogToUpgradeLog(erase.erased);
        PauseBetweenFlashOperations();
        if (write.wanted) {
            written = WriteNORFlashFromFile(write.device, write.offset, write.maximum, write.image,
                                            debug);
            utils::LogToUpgradeLog(written ? kWritten : kWriteFailed);
        }
    } else {
        utils::LogToUpgradeLog(erase.eraseFailed);
    }
    PauseBetweenFlashOperations();
    return written;
}

// The bootloader's partition is erased whole.
bool WriteBootloaderOnce(const FlashLayout& flash, const BootloaderRanges& ranges,
                         const std::string& image, bool debug) {
    return EraseAndWrite({flash.bootloaderDevice, 0, flash.bootloaderPartitionSize,
                          kBootloaderErased, ranges.messages.bootloaderEraseFailed},
                         {true, flash.bootloaderDevice, ranges.bootloaderWriteOffset,
                          ranges.bootloaderMaximum, image},
                         debug);
}

// Without write the environment's range is erased and left so.
bool WriteEnvironmentOnce(const FlashLayout& flash, const BootloaderRanges& ranges, bool write,
                          const std::string& image, bool debug) {
    return EraseAndWrite({ranges.envEraseDevice, ranges.envOffset, flash.bootloaderEnvPartitionSize,
                          ranges.messages.environmentErased,
                          ranges.messages.environmentEraseFailed},
                         {write, flash.bootloaderEnvDevice, ranges.envOffset,
                          flash.bootloaderEnvPartitionSize, image},
                         debug);
}

}  // namespace

void FSValidator::UpdateBootloader() {
    if (!bootloader.updateRequired && !bootloaderEnv.updateRequired) return;
    utils::LogToUpgradeLog("Update required for bootloader");
    const BootloaderRanges ranges = RangesFor(FromV1889(), flash);

    // The write would refuse an image larger than its range only after the
    // erase: the device would be left with nothing. Refuse it before.
    const bool bootloaderFits = !bootloader.updateRequired ||
                                ImageFits(bootloader.path, ranges.bootloaderMaximum, "Bootloader");
    const bool environmentFits = !bootloaderEnv.updateRequired ||
                                 ImageFits(bootloaderEnv.path, flash.bootloaderEnvPartitionSize,
                                           "Bootloader environment");
    if (!bootloaderFits || !environmentFits) {
        utils::LogToUpgradeLog("Bootloader and environment not updated: nothing erased");
        return;
    }

    unsigned int attempts = 0;
    bool bootloaderWritten = false;
    bool environmentWritten = false;
    for (;;) {
        PauseBetweenFlashOperations();
        if (bootloader.updateRequired && !bootloaderWritten) {
            bootloaderWritten = WriteBootloaderOnce(flash, ranges, bootloader.path, debug);
        }
        // With no environment image at all the range is erased and left so.
        if (!environmentWritten && (bootloaderEnv.updateRequired || bootloaderEnv.path.empty())) {
            environmentWritten = WriteEnvironmentOnce(flash, ranges, bootloaderEnv.updateRequired,
                                                      bootloaderEnv.path, debug);
        }
        const bool complete = (bootloaderWritten || !bootloader.updateRequired) &&
                              (environmentWritten || !bootloaderEnv.updateRequired);
        if (complete && attempts <= kLastCleanAttempt) break;
        if (!complete && ++attempts < kMaximumAttempts) continue;
        utils::LogToUpgradeLog("Failed multiple times to write bootloader to partition " +
                               flash.bootloaderDevice);
        break;
    }
    bootloader.installed = bootloaderWritten;
    bootloaderEnv.installed = environmentWritten;
}

}  // namespace vorn::upgrader
