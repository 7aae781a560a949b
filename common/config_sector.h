// The configuration sector in NOR flash: a 16-bit covered length L at
// offset 2 (little-endian, the four header bytes included), contents, and the
// CRC-32 (zlib's crc32 from 0) of bytes 0..L-1 stored little-endian at offset
// L. The whole sector, L + 4 bytes, fits a 1024-byte block; flash is always
// read in such blocks and bytes after the CRC field are ignored. Reports go
// to the system log only (LOG_ERR).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn::upgrader::utils::config {

inline constexpr unsigned int kConfigSectorBlockSize = 1024;

// The CRC-32 of the first coveredLength bytes, as the sector stores it.
std::uint32_t ConfigSectorCrc(const unsigned char* data, std::size_t coveredLength);

// fullLength := L + 4, read from the file's first four bytes (one read).
// False, fullLength untouched, when the file cannot be opened or is shorter.
[[nodiscard]] bool ReadFullConfigSectorLength(const std::string& filePath,
                                              unsigned int& fullLength);

// True when the file holds an intact sector: 4 <= L and L + 4 <= 1024, that
// many bytes present, and the stored CRC equals the computed one.
[[nodiscard]] bool ValidateConfigSectorFile(const std::string& filePath);

// Reads the 1024-byte block at offset of the NOR device (through
// /tmp/tmpConfigFile, always removed). True when it could be read; valid is
// then whether it holds an intact sector, and is left untouched otherwise.
[[nodiscard]] bool ValidateConfigSector(const std::string& device, unsigned int offset,
                                        bool& valid);

// Copies the 1024-byte block from sourceOffset to destinationOffset of the
// same NOR device (not erased first) and checks that the copy reads back as
// an intact sector. The source is copied as raw bytes, intact or not.
[[nodiscard]] bool MoveConfigSector(const std::string& device, unsigned int sourceOffset,
                                    unsigned int destinationOffset);

}  // namespace vorn::upgrader::utils::config
