// The UBI boot volume on the NAND kernel partition: early mount, rebuild
// (from 1.8.8.9) or make sure of it (from 1.9), and the kernel and device
// tree install into /boot.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/command.h"
#include "common/files.h"
#include "common/filesystem.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/paths.h"
#include "rootcheck/fs_validator.h"
#include "rootcheck/pause.h"

namespace vorn::upgrader {

using utils::LogToUpgradeLog;

namespace {

constexpr char kUbiDeviceDir[] = "/sys/class/ubi/ubi1";
// The build tree as a directory (mkfs.ubifs -r takes its contents).
const std::string kBuildDir = std::string(paths::kBootBuildDir) + "/";
constexpr const char* kBuildDirName = paths::kBootBuildDir;
constexpr const char* kBuildKernel = paths::kBootBuildKernel;
constexpr const char* kBuildFdt = paths::kBootBuildFdt;
constexpr const char* kUbifsImage = paths::kBootUbifsImage;
constexpr const char* kUbiImage = paths::kBootUbiImage;
constexpr const char* kUbinizeConfig = paths::kBootUbinizeConfig;
constexpr unsigned int kUbinizeConfigMode = 0700;
using boot_volume::kVolumeCountFile;
constexpr const char* kBootDir = boot_volume::kMountPoint;
constexpr const char* kMountInfo = paths::kMountTable;
using boot_volume::kInstalledFdt;
using boot_volume::kInstalledKernel;
// Beside the installed image, so that the rename stays on the boot volume.
constexpr char kInstallSuffix[] = ".new";

// The kernel partition, its UBI device and the one volume on it.
constexpr char kKernelMtdNumber[] = "0";
constexpr char kKernelMtdDevice[] = "/dev/mtd0";
constexpr char kUbiDevice[] = "/dev/ubi1";
constexpr char kVolumeName[] = "kernel";
// The NAND geometry the volume is built for: 2 KiB pages (also the smallest
// write and the sub-page), 128 KiB physical erase blocks, of which 126,976
// bytes hold data, and room for 100 of them in the file system.
constexpr unsigned int kPageBytes = 2048;
constexpr unsigned int kPhysicalEraseBlockKiB = 128;
constexpr unsigned int kLogicalEraseBlockBytes = 126976;
constexpr unsigned int kMaximumEraseBlocks = 100;

std::string Number(unsigned int value) { return std::to_string(value); }

const std::string kAttach = std::string("ubiattach -m ") + kKernelMtdNumber;
const std::string kDetach = std::string("ubidetach -m ") + kKernelMtdNumber;
const std::string kUnmount = std::string("umount ") + boot_volume::kMountPoint;
const std::string kRemoveBuildDir = std::string("rm -rf ") + kBuildDir;
const std::string kMakeFileSystem = std::string("mkfs.ubifs -r ") + kBuildDir + " -m " +
                                    Number(kPageBytes) + " -e " + Number(kLogicalEraseBlockBytes) +
                                    " -c " + Number(kMaximumEraseBlocks) + " -o " + kUbifsImage;
const std::string kUbinize = "ubinize -p " + Number(kPhysicalEraseBlockKiB) + "KiB -m " +
                             Number(kPageBytes) + " -s " + Number(kPageBytes) + " -o " + kUbiImage +
                             " " + kUbinizeConfig;
const std::string kFormatWithImage = std::string("ubiformat ") + kKernelMtdDevice + " -y -f " +
                                     kUbiImage;
const std::string kFormatEmpty = std::string("ubiformat ") + kKernelMtdDevice + " -y";
const std::string kMakeVolume = "ubimkvol -s " + Number(boot_volume::kSizeMiB) + "MiB -N " +
                                kVolumeName + " " + kUbiDevice;
// The early mount names /boot, the later one /boot/ (the same mount).
const std::string kMount = std::string("mount -t ubifs ") + boot_volume::kVolumeNode + " " +
                           boot_volume::kMountPoint;
const std::string kMountAgain = kMount + "/";

const std::string kUbinizeConfigLines[] = {
    "[boot-volume]\n",
    "mode=ubi\n",
    std::string("image=") + kUbifsImage + "\n",
    "vol_id=0\n",
    "vol_size=" + Number(boot_volume::kSizeMiB) + "MiB\n",
    "vol_type=dynamic\n",
    std::string("vol_name=") + kVolumeName + "\n",
};

bool Succeeded(const std::string& commandText) {
    return utils::CommandSucceeded(utils::RunShellCommand(commandText));
}

// volumes_count as a number (text without digits counts as 0).
bool ReadVolumeCount(unsigned long& count) {
    std::string text;
    if (!utils::ReadStringFromSysFSHandle(kVolumeCountFile, text)) return false;
    count = std::strtoul(text.c_str(), nullptr, 10);
    return true;
}

// mkdir that accepts a directory left from before (its removal may have been
// skipped after a failed detach); the copies then go into it all the same.
// Anything else standing at the name (a link, a file) is removed first, and
// the copies' own names inside it are cleared, so no copy is written through
// a link.
bool MakeBuildDirectory() {
    if (::mkdir(kBuildDir.c_str(), 0755) != 0) {
        struct stat status {};
        const bool realDirectory = errno == EEXIST && ::lstat(kBuildDirName, &status) == 0 &&
                                   S_ISDIR(status.st_mode);
        if (!realDirectory &&
            !(utils::RemoveWhateverIsAt(kBuildDirName) && ::mkdir(kBuildDir.c_str(), 0755) == 0)) {
            return false;
        }
    }
    return utils::RemoveWhateverIsAt(kBuildKernel) && utils::RemoveWhateverIsAt(kBuildFdt);
}

bool FlushFile(const std::string& path) {
    utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

void FlushDirectory(const char* path) {
    utils::UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

// Puts a boot image in place so that the old, bootable one stays until the
// new one is complete: copy beside it, flush, rename over it. Only when the
// volume cannot hold both does it fall back to removing the old image first;
// any other failure leaves the old image as it was.
bool InstallBootImage(const std::string& image, const std::string& installed) {
    const std::string staged = installed + kInstallSuffix;
    unsigned int imageSize = 0;
    if (!utils::FileSize(image, imageSize)) return false;
    ::unlink(staged.c_str());
    if (utils::filesystem::DuplicateFile(image, staged) && FlushFile(staged) &&
        ::rename(staged.c_str(), installed.c_str()) == 0) {
        FlushDirectory(kBootDir);
        return true;
    }
    ::unlink(staged.c_str());
    // Only lack of room justifies removing the bootable image first, and only
    // when the new one fits once the old is gone.
    unsigned int freeBytes = 0;
    unsigned int installedSize = 0;
    if (!utils::MountFreeSpace(kBootDir, freeBytes) || freeBytes >= imageSize ||
        !utils::FileSize(installed, installedSize) ||
        static_cast<unsigned long long>(freeBytes) + installedSize < imageSize) {
        return false;
    }
    LogToUpgradeLog("Not enough space in " + std::string(kBootDir) + " for a second copy of " +
                    installed + ", replacing it in place");
    ::unlink(installed.c_str());
    return utils::filesystem::DuplicateFile(image, installed) && FlushFile(installed);
}

// From 1.8.8.9: builds a new volume from the selected images and formats
// the kernel partition with it. Deletes the image files on the way.
bool RebuildBootVolume(FSValidator& validator, BootImage& kernel, BootImage& fdt) {
    bool success = true;
    if (utils::DirectoryExists(kUbiDeviceDir)) {
        (void)utils::RunShellCommand(kUnmount);
        if (!Succeeded(kDetach)) {
            LogToUpgradeLog("CreateUBIFS: Unable to detach UBIFS Volume");
            success = false;
        }
    }
    if (utils::DirectoryExists(kBuildDir)) {
        if (!success || !Succeeded(kRemoveBuildDir)) {
            LogToUpgradeLog("CreateUBIFS: Unable to remove boot.ubifs build directory");
            success = false;
        }
    }
    bool built = false;
    if (MakeBuildDirectory()) {
        if (!utils::filesystem::DuplicateFile(kernel.path, kBuildKernel)) success = false;
        ::unlink(kernel.path.c_str());
        if (!utils::filesystem::DuplicateFile(fdt.path, kBuildFdt)) success = false;
        ::unlink(fdt.path.c_str());
        if (!success) LogToUpgradeLog("CreateUBIFS: Unable to copy images to boot directory");
        utils::FlushMountedFileSystems();
        built = success && validator.BuildUbinizeCfgFile() &&
                utils::RemoveWhateverIsAt(kUbifsImage) && Succeeded(kMakeFileSystem);
    }
    ::unlink(kBuildKernel);
    ::unlink(kBuildFdt);
    ::rmdir(kBuildDir.c_str());
    built = built && utils::RemoveWhateverIsAt(kUbiImage) && Succeeded(kUbinize);
    ::unlink(kUbifsImage);
    if (!built) {
        LogToUpgradeLog("CreateUBIFS: Unable to create UBIFS Volume");
        ::unlink(kUbiImage);
        return false;
    }
    const bool formatted = Succeeded(kFormatWithImage);
    ::unlink(kUbiImage);
    if (!formatted) {
        LogToUpgradeLog("CreateUBIFS: Unable to create UBIFS Volume");
        return false;
    }
    kernel.updateRequired = false;
    fdt.updateRequired = false;
    kernel.installed = true;
    fdt.installed = true;
    LogToUpgradeLog("CreateUBIFS: Created UBIFS Volume");
    return true;
}


// Formatting the kernel partition loses the kernel and device tree it holds:
// only allowed when both are installed anew into the new volume.
bool FormatAllowed(const BootImage& kernel, const BootImage& fdt) {
    return kernel.updateRequired && fdt.updateRequired;
}

// Whether the kernel or the device tree is to go into /boot in this run.
bool InstallingIntoBoot(const BootImage& kernel, const BootImage& fdt) {
    return kernel.updateRequired || fdt.updateRequired;
}

// From 1.9: the partition attached, holding its volume, and mounted. With
// nothing to install into /boot the volume is left as found when it cannot
// be attached, and /boot need not be the mounted volume: the run goes on.
bool EnsureBootVolume(const BootImage& kernel, const BootImage& fdt) {
    const bool installing = InstallingIntoBoot(kernel, fdt);
    if (!utils::FileExists(kVolumeCountFile)) {
        // An attach that failed early may succeed now; only a partition that
        // still cannot be attached, and holds nothing to keep, is formatted.
        (void)utils::RunShellCommand(kAttach);
    }
    if (!utils::FileExists(kVolumeCountFile)) {
        if (!installing) {
            LogToUpgradeLog("Mount Boot: Unable to attach UBI Partition; left as found, as "
                            "nothing is to be installed in /boot");
            return true;
        }
        if (!FormatAllowed(kernel, fdt)) {
            LogToUpgradeLog("CreateUBIFS: Unable to attach UBI Partition; not formatted, as the "
                            "kernel or device tree on it is to be kept");
            LogToUpgradeLog("CreateUBIFS: Unable to write UBIFS Volume to flash");
            return false;
        }
        const bool formatted = Succeeded(kFormatEmpty);
        const bool attached = Succeeded(kAttach);
        if (!formatted || !attached) {
            LogToUpgradeLog("CreateUBIFS: Unable to write UBIFS Volume to flash");
            return false;
        }
    }
    unsigned long count = 0;
    if (!ReadVolumeCount(count)) {
        LogToUpgradeLog("Mount Boot: Unable to read UBI Volume count");
        return false;
    }
    if (count == 0) {
        (void)utils::RunShellCommand(kMakeVolume);
        if (!ReadVolumeCount(count) || count == 0) {
            LogToUpgradeLog("Mount Boot: Unable to create UBIFS Volume");
            return false;
        }
    }
    // Already mounted by the early mount, the command fails as busy: the
    // mount table decides.
    (void)utils::RunShellCommand(kMountAgain);
    if (installing && !BootIsMounted()) {
        LogToUpgradeLog("Mount Boot: /boot is not the mounted boot volume; kernel and device "
                        "tree not installed");
        return false;
    }
    return true;
}

}  // namespace

// Whether /boot is a mount point of its own: the last mount on /boot in the
// mount table is the file system /boot shows, and that is not the root's.
// When the boot volume's mount failed, /boot is a plain directory of the
// root filesystem and anything written there misses the flash.
bool BootIsMounted() {
    struct stat boot {};
    struct stat root {};
    if (::stat(kBootDir, &boot) != 0 || ::stat("/", &root) != 0 || boot.st_dev == root.st_dev) {
        return false;
    }
    std::FILE* table = std::fopen(kMountInfo, "re");
    if (table == nullptr) return false;
    bool shown = false;
    char line[4096];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        unsigned int deviceMajor = 0;
        unsigned int deviceMinor = 0;
        char mountPoint[1024];
        if (std::sscanf(line, "%*u %*u %u:%u %*s %1023s", &deviceMajor, &deviceMinor, mountPoint) ==
                3 &&
            std::string(mountPoint) == kBootDir) {
            shown = deviceMajor == major(boot.st_dev) && deviceMinor == minor(boot.st_dev);
        }
    }
    std::fclose(table);
    return shown;
}

bool FSValidator::BuildUbinizeCfgFile() {
    utils::UniqueFd fd;
    if (!utils::CreateAnew(kUbinizeConfig, kUbinizeConfigMode, utils::anew::kFixedName, fd)) {
        LogToUpgradeLog(std::string("Unable to open temp file : ") + kUbinizeConfig);
        return false;
    }
    for (const std::string& line : kUbinizeConfigLines) {
        if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return false;
        }
    }
    return fd.close();
}

void FSValidator::MountBootVolumeEarly() {
    if (FromV1889()) return;
    (void)utils::RunShellCommand(kAttach);
    if (!utils::FileExists(kVolumeCountFile)) {
        LogToUpgradeLog("Mount Boot: Unable to mount UBI Partition");
        return;
    }
    LogToUpgradeLog("Mount Boot: Attached UBI Partition");
    unsigned long count = 0;
    if (ReadVolumeCount(count) && count != 0) {
        (void)utils::RunShellCommand(kMount);
        LogToUpgradeLog("Mount Boot: Mounted kernel UBIFS partition");
    }
}

bool FSValidator::UpdateBootVolume() {
    return FromV1889() ? RebuildBootVolume(*this, kernel, fdt) : EnsureBootVolume(kernel, fdt);
}

void FSValidator::InstallKernelAndFdt() {
    if (kernel.updateRequired) {
        LogToUpgradeLog("Update required for kernel");
        kernel.installed = InstallBootImage(kernel.path, kInstalledKernel);
        LogToUpgradeLog(kernel.installed ? "Updated kernel" : "Failed to update kernel");
    }
    PauseBetweenFlashOperations();
    if (fdt.updateRequired) {
        LogToUpgradeLog("Update required for DTB/FDT");
        fdt.installed = InstallBootImage(fdt.path, kInstalledFdt);
        LogToUpgradeLog(fdt.installed ? "Updated DTB/FDT" : "Failed to update DTB/FDT");
    }
    utils::FlushMountedFileSystems();
    PauseBetweenFlashOperations();
}

}  // namespace vorn::upgrader
