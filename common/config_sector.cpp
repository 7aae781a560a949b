#include "common/config_sector.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include "common/flash.h"
#include "common/handles.h"
#include "common/paths.h"

namespace vorn::upgrader::utils::config {
namespace {

constexpr const char* kValidationCopy = paths::kConfigValidationCopy;
constexpr const char* kMoveSourceCopy = paths::kConfigMoveSource;
constexpr const char* kMoveReadBackCopy = paths::kConfigMoveReadBack;
constexpr unsigned int kHeaderLength = 4;
constexpr unsigned int kCrcLength = 4;

std::uint32_t LittleEndian32(const unsigned char* bytes) {
    // Each byte is widened before its shift, because a plain byte promotes to signed int, where
    // 0x80 or more shifted by 24 does not fit. Bytes 78 56 34 12 give 0x12345678.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

UniqueFd OpenForReading(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Reads the block into copyPath, validates it, removes the copy.
bool ReadBlockAndValidate(const std::string& device, unsigned int offset, const char* copyPath,
                          bool& valid) {
    if (!ReadFromNORPart(device, offset, copyPath, kConfigSectorBlockSize)) {
        ::unlink(copyPath);
        return false;
    }
    // The verdict travels through valid alone: a damaged sector still returns true, so callers
    // must look at both results.
    valid = ValidateConfigSectorFile(copyPath);
    ::unlink(copyPath);
    return true;
}

}  // namespace

std::uint32_t ConfigSectorCrc(const unsigned char* data, std::size_t coveredLength) {
    return static_cast<std::uint32_t>(::crc32(0L, data, static_cast<uInt>(coveredLength)));
}

bool ReadFullConfigSectorLength(const std::string& filePath, unsigned int& fullLength) {
    UniqueFd fd = OpenForReading(filePath);
    if (!fd) return false;
    unsigned char header[kHeaderLength] = {};
    const ssize_t got = ::read(fd.get(), header, sizeof header);
    fd.reset();
    if (got < static_cast<ssize_t>(sizeof header)) return false;
    // Header bytes 2 and 3 holding 10 01 give 0x0110 = 272, so fullLength becomes 276. The largest
    // result is 65535 + 4 = 65539, so a caller must bound it before using it as a read size.
    const unsigned int covered = static_cast<unsigned int>(header[2]) |
                                 static_cast<unsigned int>(header[3]) << 8;
    fullLength = covered + kCrcLength;
    return true;
}

bool ValidateConfigSectorFile(const std::string& filePath) {
    unsigned char block[kConfigSectorBlockSize];
    std::memset(block, 0, sizeof block);
    unsigned int fullLength = 0;
    if (!ReadFullConfigSectorLength(filePath, fullLength)) return false;
    // This limit keeps the read below inside block. A covered length of 1020 is the largest
    // accepted, since 1020 + 4 fills the 1024 bytes exactly.
    if (fullLength > kConfigSectorBlockSize) {
        syslog(LOG_ERR, "Config Sector Length is too long - %d", static_cast<int>(fullLength));
        return false;
    }
    // A covered length below the header's own four bytes frames nothing: an
    // all-zero block would otherwise pass with a CRC of zero bytes.
    if (fullLength < kHeaderLength + kCrcLength) {
        syslog(LOG_ERR, "Config Sector Length is too short - %d", static_cast<int>(fullLength));
        return false;
    }
    UniqueFd fd = OpenForReading(filePath);
    if (!fd) {
        syslog(LOG_ERR, "Unable to open file %s", filePath.c_str());
        return false;
    }
    // The file was opened again, so this read starts at byte 0 and brings in the header, which the
    // CRC also covers.
    const ssize_t got = ::read(fd.get(), block, fullLength);
    fd.reset();
    if (got < static_cast<ssize_t>(fullLength)) {
        syslog(LOG_ERR, "Unable to read enough bytes. Read %d/%d", static_cast<int>(got),
               static_cast<int>(fullLength));
        return false;
    }
    const unsigned int covered = fullLength - kCrcLength;
    const std::uint32_t computed = ConfigSectorCrc(block, covered);
    const std::uint32_t stored = LittleEndian32(block + covered);
    if (computed != stored) {
        syslog(LOG_ERR, "CRC's do not match: Calculated %#08x Read %#08x\n",
               static_cast<unsigned int>(computed), static_cast<unsigned int>(stored));
        return false;
    }
    return true;
}

bool ValidateConfigSector(const std::string& device, unsigned int offset, bool& valid) {
    return ReadBlockAndValidate(device, offset, kValidationCopy, valid);
}

bool MoveConfigSector(const std::string& device, unsigned int sourceOffset,
                      unsigned int destinationOffset) {
    if (!ReadFromNORPart(device, sourceOffset, kMoveSourceCopy, kConfigSectorBlockSize)) {
        ::unlink(kMoveSourceCopy);
        return false;
    }
    const bool copied = WriteFileToNORPart(device, destinationOffset, kMoveSourceCopy,
                                           kConfigSectorBlockSize);
    ::unlink(kMoveSourceCopy);
    if (!copied) return false;
    bool intact = false;
    return ReadBlockAndValidate(device, destinationOffset, kMoveReadBackCopy, intact) && intact;
}

}  // namespace vorn::upgrader::utils::config
