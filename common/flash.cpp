#include "common/flash.h"

#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/sha1.h"

namespace vorn::upgrader::utils {
namespace {

constexpr const char kMtdSysfsDir[] = "/sys/class/mtd/";
constexpr const char* kNandBufferFile = paths::kNandWriteBuffer;
constexpr const char* kNorBufferFile = paths::kNorWriteBuffer;

// The leading decimal digits of text; conversion stops at the first
// non-digit, so "1048576\n" reads as 1048576 and text without digits as 0.
// Kept in 64 bits so that a partition of 4 GiB or more never wraps onto a
// small expected size.
unsigned long long LeadingDecimal(const std::string& text) {
    unsigned long long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        // Saturates before the multiplication could wrap. The limit leaves room for a digit of 9,
        // so value * 10 + 9 still fits in 64 bits. A saturated size never equals a 32-bit expected
        // size, but it does satisfy an "at least" check.
        if (value > (~0ULL - 9) / 10) return ~0ULL;
        value = value * 10 + static_cast<unsigned long long>(c - '0');
    }
    return value;
}

// The name and the attribute are joined without a separator: "mtd3" and "size" end the line with
// "mtd3size".
void ReportMtdMismatch(const std::string& mtdName, const char* attribute) {
    LogToBoth(LOG_ERR, "failed to validate mtd " + mtdName + attribute);
}

bool RunFlashTool(const std::vector<std::string>& argv) {
    return CommandSucceeded(RunChildProcess(argv, CommandLog::kBothLogs));
}

}  // namespace

bool ValidateMTD(const std::string& mtdName, const std::string& expectedName,
                 unsigned int expectedSize, bool exact, const std::string& expectedType) {
    const std::string dir = kMtdSysfsDir + mtdName;
    std::string value;
    // An attribute that cannot be read counts as a mismatch, so a missing MTD device fails here on
    // its name.
    if (!ReadStringFromSysFSHandle(dir + "/name", value) || value != expectedName) {
        ReportMtdMismatch(mtdName, "name");
        return false;
    }
    std::string sizeText;
    bool sizeMatches = false;
    if (ReadStringFromSysFSHandle(dir + "/size", sizeText)) {
        const unsigned long long size = LeadingDecimal(sizeText);
        // With an expected size of 1048576, a partition of 2097152 bytes passes when exact is
        // false and fails when it is true.
        sizeMatches = exact ? size == expectedSize : size >= expectedSize;
    }
    if (!sizeMatches) {
        ReportMtdMismatch(mtdName, "size");
        return false;
    }
    std::string type;
    if (!ReadStringFromSysFSHandle(dir + "/type", type) || type != expectedType) {
        ReportMtdMismatch(mtdName, "type");
        return false;
    }
    return true;
}

// The extent is a number of erase blocks, whereas EraseNORPart takes a length in bytes; the two
// cannot be swapped without converting.
bool EraseNANDPart(const std::string& device, unsigned int start, unsigned int blockCount) {
    const std::vector<std::string> argv{"flash_erase", device, std::to_string(start),
                                        std::to_string(blockCount)};
    return CommandSucceeded(RunChildProcess(argv, CommandLog::kSystemLogAndText));
}

bool WriteFileToNANDPart(const std::string& device, unsigned int offset,
                         const std::string& filePath, unsigned int /*length*/) {
    LogToBoth(LOG_INFO, "Writing to NAND");
    // -p pads the last page, since NAND is programmed in whole pages and the file may end inside
    // one. -m marks a block bad when writing to it fails. -s gives the start offset.
    const bool written = RunFlashTool(
        {"nandwrite", "-p", "-m", "-s", std::to_string(offset), device, filePath});
    // Logged after either outcome; the return value alone tells whether nandwrite succeeded.
    LogToBoth(LOG_INFO, "Updated filePath");
    return written;
}

// The length takes effect through the size of the staged file, because nandwrite writes that file
// to its end. A failure at either step removes the staged copy and returns false.
bool WriteBufferToNANDPart(const std::string& device, unsigned int offset,
                           const unsigned char* data, unsigned int length) {
    if (!WriteBufferToFile(kNandBufferFile, data, length)) {
        ::unlink(kNandBufferFile);
        LogToBoth(LOG_ERR, std::string("Unable to write temp file : ") + kNandBufferFile);
        return false;
    }
    // A successful write leaves the staged copy; the next call overwrites it.
    const bool written = WriteFileToNANDPart(device, offset, kNandBufferFile, length);
    if (!written) ::unlink(kNandBufferFile);
    return written;
}

bool ReadFromNANDPart(const std::string& device, unsigned int offset, const std::string& outputPath,
                      unsigned int length) {
    LogToBoth(LOG_INFO, "Reading from NAND");
    // The tool opens its output following links: nothing may stand there.
    if (!RemoveWhateverIsAt(outputPath)) return false;
    return RunFlashTool({"nanddump", "-f", outputPath, "--omitoob", "-l", std::to_string(length),
                         "-s", std::to_string(offset), device});
}

bool EraseNORPart(const std::string& device, unsigned int start, unsigned int length) {
    return RunFlashTool(
        {"mtd_debug", "erase", device, std::to_string(start), std::to_string(length)});
}

bool WriteFileToNORPart(const std::string& device, unsigned int offset, const std::string& filePath,
                        unsigned int length) {
    LogToBoth(LOG_INFO, "Writing to NOR");
    return RunFlashTool(
        {"mtd_debug", "write", device, std::to_string(offset), std::to_string(length), filePath});
}

bool WriteBufferToNORPart(const std::string& device, unsigned int offset, const unsigned char* data,
                          unsigned int length) {
    if (!WriteBufferToFile(kNorBufferFile, data, length)) {
        ::unlink(kNorBufferFile);
        LogToBoth(LOG_ERR, std::string("Unable to write temp file : ") + kNorBufferFile);
        return false;
    }
    const bool written = WriteFileToNORPart(device, offset, kNorBufferFile, length);
    ::unlink(kNorBufferFile);
    return written;
}

bool ReadFromNORPart(const std::string& device, unsigned int offset, const std::string& outputPath,
                     unsigned int length) {
    LogToBoth(LOG_INFO, "Reading from NOR");
    if (!RemoveWhateverIsAt(outputPath)) return false;
    return RunFlashTool(
        {"mtd_debug", "read", device, std::to_string(offset), std::to_string(length), outputPath});
}

}  // namespace vorn::upgrader::utils

namespace vorn::upgrader::utils::sha1 {
namespace {

constexpr const char* kNorReadBackFile = paths::kNorReadBack;
constexpr const char* kNandReadBackFile = paths::kNandReadBack;
constexpr const char* kNandReadBackCutFile = paths::kNandReadBackCut;

}  // namespace

// The region is read back through the device, so the digest covers what the flash holds now and
// not the file it was written from. A failed read returns false before any hashing, and its
// partial output is removed.
bool ValidateNORPart(const std::string& device, unsigned int offset, unsigned int length,
                     const std::string& expectedDigest) {
    if (!ReadFromNORPart(device, offset, kNorReadBackFile, length)) {
        LogToUpgradeLog("Failed reading from NOR partition");
        ::unlink(kNorReadBackFile);
        return false;
    }
    const bool matches = VerifyFileHash(kNorReadBackFile, expectedDigest, true);
    if (!matches) LogToUpgradeLog("Failed verifying hash of NOR partition");
    ::unlink(kNorReadBackFile);
    return matches;
}

// Works on two temporary files: the page-sized dump and its cut copy. With 2048-byte pages and a
// length of 5000, the dump has 6144 bytes; hashing it whole would include 1144 bytes that are not
// part of the image, so the digest would differ.
bool ValidateNANDPart(const std::string& device, unsigned int offset, unsigned int length,
                      const std::string& expectedDigest) {
    if (!ReadFromNANDPart(device, offset, kNandReadBackFile, length)) {
        LogToUpgradeLog("Failed reading from NAND partition");
        ::unlink(kNandReadBackFile);
        return false;
    }
    // The dump holds whole pages: cut it to the image's length before digesting.
    ChildOptions cut;
    (void)RemoveWhateverIsAt(kNandReadBackCutFile);
    cut.stdoutPath = kNandReadBackCutFile;
    // head writes the first length bytes to its standard output, which the options direct into the
    // cut file. No shell is involved, so a redirection in the arguments would not work.
    const int status = RunChildProcess({"head", "-c", std::to_string(length), kNandReadBackFile},
                                       CommandLog::kSystemLogAndText, cut);
    // A failed cut does not end the check; the digest comparison below decides the result.
    if (!CommandSucceeded(status)) LogToSystemLog(LOG_DEBUG, "Unable to truncate the temp file");
    ::unlink(kNandReadBackFile);
    const bool matches = VerifyFileHash(kNandReadBackCutFile, expectedDigest, true);
    if (!matches) LogToUpgradeLog("Failed verifying hash of NAND partition");
    ::unlink(kNandReadBackCutFile);
    return matches;
}

}  // namespace vorn::upgrader::utils::sha1
