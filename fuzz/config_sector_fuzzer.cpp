// The configuration sector check on arbitrary file contents, judged against
// the framing rule written out independently here with zlib's crc32.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <zlib.h>

#include "common/config_sector.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace config = vorn::upgrader::utils::config;

std::uint32_t ReadLittle32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// Covered length L at offset 2; the CRC-32 of bytes 0..L-1 at offset L; the
// whole sector, L + 4 bytes, within 1024 and present in the file.
bool IntactSector(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return false;
    const std::size_t covered = std::size_t{data[2]} | (std::size_t{data[3]} << 8);
    const std::size_t full = covered + 4;
    if (covered < 4 || full > config::kConfigSectorBlockSize || size < full) return false;
    const auto crc = static_cast<std::uint32_t>(::crc32(0L, data, static_cast<uInt>(covered)));
    return crc == ReadLittle32(data + covered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vorn::fuzz::MemoryFile file("sector");
    file.Set(data, size);

    unsigned int fullLength = 12345;
    const bool lengthRead = config::ReadFullConfigSectorLength(file.Path(), fullLength);
    if (lengthRead != (size >= 4)) std::abort();
    if (lengthRead && fullLength != (std::size_t{data[2]} | (std::size_t{data[3]} << 8)) + 4)
        std::abort();
    if (!lengthRead && fullLength != 12345) std::abort();  // out-parameter touched on failure

    if (config::ValidateConfigSectorFile(file.Path()) != IntactSector(data, size)) std::abort();
    return 0;
}
