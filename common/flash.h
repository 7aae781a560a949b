// Raw flash partitions (Linux MTD devices) through the mtd-utils tools.
//
// Every tool runs as a child process with its arguments as separate words,
// so a path from the manifest database is never seen by a shell. A tool
// succeeds when its exit code is 0; the command text and its raw wait status
// ("retval", 256 for exit code 1) go to the logs. Offsets, lengths and block
// counts are handed to the tools in plain decimal.
//
// Temporary files (fixed names in /tmp, so two of these operations must never
// run at the same time): /tmp/nandBuffer (left after a successful
// WriteBufferToNANDPart), /tmp/norBuffer, /tmp/tmpNORFile, /tmp/tmpNANDFile
// and /tmp/tmpNANDFile.concat (always removed).
#pragma once

#include <string>

namespace vorn::upgrader::utils {

// True when /sys/class/mtd/<mtdName>/{name,size,type} hold expectedName, a
// size equal to (exact) or at least (!exact) expectedSize, and expectedType.
// Stops at the first attribute that differs and reports
// "failed to validate mtd <mtdName><attribute>" to both logs.
[[nodiscard]] bool ValidateMTD(const std::string& mtdName, const std::string& expectedName,
                               unsigned int expectedSize, bool exact,
                               const std::string& expectedType);

// flash_erase <device> <start> <blockCount>
[[nodiscard]] bool EraseNANDPart(const std::string& device, unsigned int start,
                                 unsigned int blockCount);
// nandwrite -p -m -s <offset> <device> <file>; the whole file is written,
// length is not used.
[[nodiscard]] bool WriteFileToNANDPart(const std::string& device, unsigned int offset,
                                       const std::string& filePath, unsigned int length);
// Stages the buffer in /tmp/nandBuffer, then WriteFileToNANDPart.
[[nodiscard]] bool WriteBufferToNANDPart(const std::string& device, unsigned int offset,
                                         const unsigned char* data, unsigned int length);
// nanddump -f <output> --omitoob -l <length> -s <offset> <device>; the dump
// holds whole pages and may be longer than length.
[[nodiscard]] bool ReadFromNANDPart(const std::string& device, unsigned int offset,
                                    const std::string& outputPath, unsigned int length);

// mtd_debug erase <device> <start> <length>
[[nodiscard]] bool EraseNORPart(const std::string& device, unsigned int start, unsigned int length);
// mtd_debug write <device> <offset> <length> <file>
[[nodiscard]] bool WriteFileToNORPart(const std::string& device, unsigned int offset,
                                      const std::string& filePath, unsigned int length);
// Stages the buffer in /tmp/norBuffer (always removed), then WriteFileToNORPart.
[[nodiscard]] bool WriteBufferToNORPart(const std::string& device, unsigned int offset,
                                        const unsigned char* data, unsigned int length);
// mtd_debug read <device> <offset> <length> <output>
[[nodiscard]] bool ReadFromNORPart(const std::string& device, unsigned int offset,
                                   const std::string& outputPath, unsigned int length);

}  // namespace vorn::upgrader::utils

namespace vorn::upgrader::utils::sha1 {

// Reads length bytes at offset and compares their digest text with
// expectedDigest (mismatches are logged with both digests).
[[nodiscard]] bool ValidateNORPart(const std::string& device, unsigned int offset,
                                   unsigned int length, const std::string& expectedDigest);
[[nodiscard]] bool ValidateNANDPart(const std::string& device, unsigned int offset,
                                    unsigned int length, const std::string& expectedDigest);

}  // namespace vorn::upgrader::utils::sha1
