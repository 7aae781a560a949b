// Runs one flash operation of the validator's library and prints its result,
// so that the sandbox tests can exercise the operations that no step of the
// run calls, and the ones that work on fixed paths, one at a time.
//
//   rootcheck-flash-probe [--debug] OPERATION ARGS...
//
//   validate-mtd MTD NAME SIZE EXACT(0|1) TYPE
//   erase-nand DEV START COUNT          erase-nor DEV START LENGTH
//   write-nand-file DEV OFF FILE LEN    write-nor-file DEV OFF FILE LEN
//   write-nand-buffer DEV OFF FILE      write-nor-buffer DEV OFF FILE  (FILE's bytes as the buffer)
//   read-nand DEV OFF OUT LEN           read-nor DEV OFF OUT LEN
//   validate-nand-part DEV OFF LEN DIGEST
//   validate-nor-part DEV OFF LEN DIGEST
//   config-sector DEV OFF               config-file FILE
//   config-move DEV FROM TO
//   validate-nand-partition DB DEV OFF NAME MISMATCH(0|1: the value it starts with)
//   validate-nor-partition DB DEV OFF NAME MISMATCH
//   repair-nand-partition DB DEV OFF MAX NAME
//   repair-kernel-partition DB DEV OFF MAX      repair-fdt-partition DB DEV OFF MAX
//   write-bootloader DB DEV MAX
//   write-split-bootloader DB DEV1 SIZE1 DEV2 SIZE2
//   write-split-bootloader-files DB SIZE1 SIZE2
//   repair-nand-from-file DB DEV OFF MAX FILE
//   write-nor-from-file DB DEV OFF MAX FILE
//   run ORIGIN DB KERNEL DTB BOOTLOADER BL_OFFSET ENV ENV_OFFSET CONFIG
//       a whole validator run as the program makes it, but with the origin
//       marks given (1.9, 1.8.8.9 or both) and the seven layout sizes given;
//       exits with the program's status
//   rebuild-boot-volume KERNEL FDT
//       the 1.8.8.9 boot volume step alone, with these image files (which it
//       deletes, as the run does)
//
// Prints "result=0|1", plus the out-values where the operation has them
// (" valid=-1" when it was left untouched; " mismatch=... checked=..."). Exit status 0 when the
// operation ran, 2 for a usage error.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/config_sector.h"
#include "common/flash.h"
#include "common/handles.h"
#include "common/log.h"
#include "manifest/open.h"
#include "rootcheck/fs_validator.h"
#include "rootcheck/partitions.h"

namespace {

namespace utils = vorn::upgrader::utils;
using Args = std::vector<std::string>;

int Usage() {
    std::fprintf(stderr, "usage: rootcheck-flash-probe [--debug] OPERATION ARGS...\n");
    return 2;
}

unsigned int Number(const std::string& text) {
    return static_cast<unsigned int>(std::strtoul(text.c_str(), nullptr, 0));
}

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Print(bool result) {
    std::printf("result=%d\n", result ? 1 : 0);
    return 0;
}

int PrintWith(bool result, const char* name, int value) {
    std::printf("result=%d %s=%d\n", result ? 1 : 0, name, value);
    return 0;
}

const unsigned char* Bytes(const std::string& data) {
    return reinterpret_cast<const unsigned char*>(data.data());
}

// Operations of the utility library: no database.
bool RunLibraryOperation(const std::string& op, const Args& a, int& status) {
    const auto need = [&](std::size_t n) { return a.size() == n; };
    if (op == "validate-mtd" && need(5)) {
        status = Print(utils::ValidateMTD(a[0], a[1], Number(a[2]), a[3] == "1", a[4]));
    } else if (op == "erase-nand" && need(3)) {
        status = Print(utils::EraseNANDPart(a[0], Number(a[1]), Number(a[2])));
    } else if (op == "erase-nor" && need(3)) {
        status = Print(utils::EraseNORPart(a[0], Number(a[1]), Number(a[2])));
    } else if (op == "write-nand-file" && need(4)) {
        status = Print(utils::WriteFileToNANDPart(a[0], Number(a[1]), a[2], Number(a[3])));
    } else if (op == "write-nor-file" && need(4)) {
        status = Print(utils::WriteFileToNORPart(a[0], Number(a[1]), a[2], Number(a[3])));
    } else if (op == "write-nand-buffer" && need(3)) {
        const std::string data = Contents(a[2]);
        status = Print(utils::WriteBufferToNANDPart(a[0], Number(a[1]), Bytes(data),
                                                    static_cast<unsigned int>(data.size())));
    } else if (op == "write-nor-buffer" && need(3)) {
        const std::string data = Contents(a[2]);
        status = Print(utils::WriteBufferToNORPart(a[0], Number(a[1]), Bytes(data),
                                                   static_cast<unsigned int>(data.size())));
    } else if (op == "read-nand" && need(4)) {
        status = Print(utils::ReadFromNANDPart(a[0], Number(a[1]), a[2], Number(a[3])));
    } else if (op == "read-nor" && need(4)) {
        status = Print(utils::ReadFromNORPart(a[0], Number(a[1]), a[2], Number(a[3])));
    } else if (op == "validate-nand-part" && need(4)) {
        status = Print(utils::sha1::ValidateNANDPart(a[0], Number(a[1]), Number(a[2]), a[3]));
    } else if (op == "validate-nor-part" && need(4)) {
        status = Print(utils::sha1::ValidateNORPart(a[0], Number(a[1]), Number(a[2]), a[3]));
    } else if (op == "config-sector" && need(2)) {
        int valid = -1;
        bool flag = false;
        const bool read = utils::config::ValidateConfigSector(a[0], Number(a[1]), flag);
        if (read) valid = flag ? 1 : 0;
        status = PrintWith(read, "valid", valid);
    } else if (op == "config-file" && need(1)) {
        status = Print(utils::config::ValidateConfigSectorFile(a[0]));
    } else if (op == "config-move" && need(3)) {
        status = Print(utils::config::MoveConfigSector(a[0], Number(a[1]), Number(a[2])));
    } else {
        return false;
    }
    return true;
}

// The partition image operations on the database named by the first argument.
bool RunValidatorOperation(const std::string& op, const Args& all, bool debug, int& status) {
    if (all.empty()) return false;
    utils::SqliteDb db;
    std::string problem;
    if (!vorn::manifest::OpenManifest(all[0], db, problem)) {
        std::fprintf(stderr, "cannot open %s\n", all[0].c_str());
        status = 1;
        return true;
    }
    namespace upgrader = vorn::upgrader;
    sqlite3* const database = db.get();
    const Args a(all.begin() + 1, all.end());
    const auto need = [&](std::size_t n) { return a.size() == n; };
    if ((op == "validate-nand-partition" || op == "validate-nor-partition") && need(4)) {
        bool mismatch = a[3] == "1";
        unsigned int checked = 0;
        const bool result = op == "validate-nand-partition"
                                ? upgrader::ValidateNANDPartition(database, a[0], Number(a[1]),
                                                                  a[2], mismatch, checked)
                                : upgrader::ValidateNORPartition(database, a[0], Number(a[1]), a[2],
                                                                 mismatch, checked);
        std::printf("result=%d mismatch=%d checked=%u\n", result ? 1 : 0, mismatch ? 1 : 0,
                    checked);
    } else if (op == "repair-nand-partition" && need(4)) {
        status = Print(
            upgrader::RepairNANDPartition(database, a[0], Number(a[1]), Number(a[2]), a[3]));
    } else if (op == "repair-kernel-partition" && need(3)) {
        status = Print(upgrader::RepairKernelPartition(database, a[0], Number(a[1]), Number(a[2])));
    } else if (op == "repair-fdt-partition" && need(3)) {
        status = Print(upgrader::RepairFDTPartition(database, a[0], Number(a[1]), Number(a[2])));
    } else if (op == "write-bootloader" && need(2)) {
        status = Print(upgrader::WriteBootloader(database, a[0], Number(a[1]), debug));
    } else if (op == "write-split-bootloader" && need(4)) {
        status = Print(upgrader::WriteSplitBootloader(database, a[0], Number(a[1]), a[2],
                                                      Number(a[3]), debug));
    } else if (op == "write-split-bootloader-files" && need(2)) {
        status = Print(
            upgrader::WriteSplitBootloaderToFiles(database, Number(a[0]), Number(a[1]), debug));
    } else if (op == "repair-nand-from-file" && need(4)) {
        status = Print(
            upgrader::RepairNANDPartitionFromFile(a[0], Number(a[1]), Number(a[2]), a[3], debug));
    } else if (op == "write-nor-from-file" && need(4)) {
        status = Print(
            upgrader::WriteNORFlashFromFile(a[0], Number(a[1]), Number(a[2]), a[3], debug));
    } else {
        return false;
    }
    return true;
}

// Reaches the boot volume step of the driver without a whole run.
class BootVolumeStep : public vorn::upgrader::FSValidator {
public:
    BootVolumeStep() : FSValidator("", true) { MarkAsV1889(); }
    bool Rebuild(const std::string& kernelImage, const std::string& fdtImage) {
        kernel = {kernelImage, true};
        fdt = {fdtImage, true};
        return UpdateBootVolume();
    }
};

bool RebuildBootVolume(const Args& a, int& status) {
    if (a.size() != 2) return false;
    BootVolumeStep step;
    status = Print(step.Rebuild(a[0], a[1]));
    return true;
}

// The program's own sequence around Run, with the origin chosen by the test.
bool RunValidator(const Args& a, int& status) {
    if (a.size() != 9) return false;
    vorn::upgrader::FlashLayout flash;
    flash.kernelPartitionSize = Number(a[2]);
    flash.dtbPartitionSize = Number(a[3]);
    flash.bootloaderPartitionSize = Number(a[4]);
    flash.bootloaderOffset = Number(a[5]);
    flash.bootloaderEnvPartitionSize = Number(a[6]);
    flash.bootloaderEnvOffset = Number(a[7]);
    flash.configPartitionSize = Number(a[8]);
    flash.originV1889 = a[0] == "1.8.8.9" || a[0] == "both";
    flash.originV19XX = a[0] == "1.9" || a[0] == "both";
    vorn::upgrader::FSValidator validator(a[1], true, flash);
    const bool succeeded = validator.Run();
    utils::LogToUpgradeLog(succeeded ? "IMX6 FSValidator finished successfully"
                                     : "IMX6 FSValidator incomplete");
    status = succeeded ? 0 : 1;
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    Args words(argv + 1, argv + argc);
    bool debug = false;
    if (!words.empty() && words[0] == "--debug") {
        debug = true;
        words.erase(words.begin());
    }
    if (words.empty()) return Usage();
    const std::string op = words[0];
    const Args args(words.begin() + 1, words.end());
    int status = 0;
    if (op == "run") return RunValidator(args, status) ? status : Usage();
    if (op == "rebuild-boot-volume") return RebuildBootVolume(args, status) ? status : Usage();
    if (RunLibraryOperation(op, args, status)) return status;
    if (RunValidatorOperation(op, args, debug, status)) return status;
    return Usage();
}
