// Flash layout by origin release: the device paths the later phases use, the
// MTD partition checks made before anything is written, and the
// configuration sector check.
#include "rootcheck/flash_layout.h"

#include <string>
#include <vector>

#include "common/config_sector.h"
#include "common/flash.h"
#include "common/log.h"

namespace vorn::upgrader {
namespace {

struct FlashDevices {
    const char* bootloader;
    const char* bootloaderEnv;
    const char* config;
};

// From 1.8.8.9 the environment lies inside the bootloader partition.
constexpr FlashDevices kV19Devices{"/dev/mtd3", "/dev/mtd4", "/dev/mtd5"};
constexpr FlashDevices kV1889Devices{"/dev/mtd2", "/dev/mtd2", "/dev/mtd3"};

struct PartitionCheck {
    const char* mtdName;
    const char* partitionName;
    unsigned int size;
    bool exact;
    const char* flashType;
    const char* failureMessage;
};

constexpr unsigned int kConfigSectorOffset = 0;

}  // namespace

FlashLayout DeviceFlashLayout() {
    FlashLayout flash;
    flash.kernelPartitionSize = layout::kKernelPartitionSize;
    flash.dtbPartitionSize = layout::kDtbPartitionSize;
    flash.bootloaderPartitionSize = layout::kBootloaderPartitionSize;
    flash.bootloaderOffset = layout::kBootloaderOffset;
    flash.bootloaderEnvPartitionSize = layout::kBootloaderEnvPartitionSize;
    flash.bootloaderEnvOffset = layout::kBootloaderEnvOffset;
    flash.configPartitionSize = layout::kConfigPartitionSize;
    flash.originV19XX = true;
    return flash;
}

bool FlashLayoutInitialised(const FlashLayout& flash) {
    return flash.kernelPartitionSize != 0 && flash.bootloaderPartitionSize != 0 &&
           flash.configPartitionSize != 0;
}

void SelectFlashDevices(FlashLayout& flash) {
    const FlashDevices& devices = flash.FromV1889() ? kV1889Devices : kV19Devices;
    flash.bootloaderDevice = devices.bootloader;
    flash.bootloaderEnvDevice = devices.bootloaderEnv;
    flash.configDevice = devices.config;
}

bool ValidateFlashLayout(const FlashLayout& flash) {
    static constexpr char kKernelFailure[] = "Unable to validate Kernel MTD Partition";
    static constexpr char kBootloaderFailure[] = "Unable to validate Bootloader MTD Partition";
    static constexpr char kConfigFailure[] = "Unable to validate config MTD Partition";
    const std::vector<PartitionCheck> checks =
        flash.FromV1889()
            ? std::vector<PartitionCheck>{
                  {"mtd0", "gpmi-nfc-0-kernel", flash.kernelPartitionSize, true, "nand", kKernelFailure},
                  {"mtd2", "bootloader", flash.bootloaderPartitionSize, true, "nor", kBootloaderFailure},
                  {"mtd3", "config", flash.configPartitionSize, false, "nor", kConfigFailure},
              }
            : std::vector<PartitionCheck>{
                  {"mtd0", "kernel", flash.kernelPartitionSize, true, "nand", kKernelFailure},
                  {"mtd1", "dtb", flash.dtbPartitionSize, true, "nand",
                   "Unable to validate DTB Partition"},
                  {"mtd3", "u-boot", flash.bootloaderPartitionSize, true, "nor", kBootloaderFailure},
                  {"mtd4", "u-boot-env", flash.bootloaderEnvPartitionSize, true, "nor",
                   kBootloaderFailure},
                  {"mtd5", "factory-config", flash.configPartitionSize, false, "nor", kConfigFailure},
              };
    for (const PartitionCheck& check : checks) {
        if (!utils::ValidateMTD(check.mtdName, check.partitionName, check.size, check.exact,
                                check.flashType)) {
            utils::LogToUpgradeLog(check.failureMessage);
            return false;
        }
    }
    return true;
}

bool ValidateConfiguration(const FlashLayout& flash) {
    bool valid = false;
    const bool read = utils::config::ValidateConfigSector(flash.configDevice, kConfigSectorOffset,
                                                          valid);
    return read && valid;
}

}  // namespace vorn::upgrader
