// The device's flash layout as one value: the partition sizes and offsets the
// program gives, the origin release that decides the layout, and the flash
// devices chosen for that origin. The upgrade run and the read-only check
// select and check it through the same free functions, so both see the same
// partitions.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::upgrader {

// The device's flash layout, as the program gives it.
namespace layout {
inline constexpr unsigned int kKernelPartitionSize = 0x2000000;
inline constexpr unsigned int kDtbPartitionSize = 0x100000;
inline constexpr unsigned int kBootloaderPartitionSize = 0xFE000;
inline constexpr unsigned int kBootloaderOffset = 0x400;
inline constexpr unsigned int kBootloaderEnvPartitionSize = 0x2000;
inline constexpr unsigned int kBootloaderEnvOffset = 0;
inline constexpr unsigned int kConfigPartitionSize = 0x80000;
}  // namespace layout

// The boot volume: UBI device 1 on the kernel partition, mounted at /boot,
// one dynamic volume of kSizeMiB holding the kernel and the device tree.
namespace boot_volume {
inline constexpr char kVolumeCountFile[] = "/sys/class/ubi/ubi1/volumes_count";
inline constexpr char kVolumeNode[] = "/dev/ubi1_0";
inline constexpr char kMountPoint[] = "/boot";
inline constexpr char kInstalledKernel[] = "/boot/kernel";
inline constexpr char kInstalledFdt[] = "/boot/dtb";
inline constexpr unsigned int kSizeMiB = 12;
// Neither boot image may decode to more than the volume holds.
inline constexpr std::uint64_t kSizeBytes = std::uint64_t{kSizeMiB} << 20;
}  // namespace boot_volume

struct FlashLayout {
    unsigned int kernelPartitionSize = 0;
    unsigned int dtbPartitionSize = 0;
    // Also the length erased before a bootloader write.
    unsigned int bootloaderPartitionSize = 0;
    // Where the bootloader image lies inside its partition.
    unsigned int bootloaderOffset = 0;
    unsigned int bootloaderEnvPartitionSize = 0;
    // Where the environment lies inside its partition.
    unsigned int bootloaderEnvOffset = 0;
    unsigned int configPartitionSize = 0;
    // Neither mark clears the other; with both set the 1.8.8.9 layout applies.
    bool originV1889 = false;
    bool originV19XX = false;
    // Chosen by SelectFlashDevices; empty before.
    std::string bootloaderDevice;
    std::string bootloaderEnvDevice;
    std::string configDevice;

    // True when every decision follows the 1.8.8.9 flash layout.
    bool FromV1889() const { return originV1889; }
};

// The sizes and offsets of the layout namespace, origin 1.9: what the
// program runs with. No devices selected yet.
FlashLayout DeviceFlashLayout();

// Whether the sizes a run cannot do without (kernel, bootloader and
// configuration partitions) are set; the other four are not tested.
bool FlashLayoutInitialised(const FlashLayout& flash);

// bootloaderDevice, bootloaderEnvDevice and configDevice by origin.
void SelectFlashDevices(FlashLayout& flash);

// The MTD partition checks made before anything is written; false (after
// the failed partition's message) when one does not match.
bool ValidateFlashLayout(const FlashLayout& flash);

// The configuration sector on configDevice is readable and valid.
bool ValidateConfiguration(const FlashLayout& flash);

}  // namespace vorn::upgrader
