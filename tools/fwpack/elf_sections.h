// The section headers of an ELF file, read to tell whether a program is
// stripped. Little-endian files, 32- and 64-bit (the device and the build
// machine); anything else is refused with a reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::fwpack {

struct ElfSection {
    std::string name;
    std::uint32_t type = 0;
};

// The sections the file at fd lists, in header order (read with pread, so
// the descriptor's offset is unchanged). False with error saying why when
// the file is no little-endian ELF file or its section headers or their
// name table lie outside it; sections untouched then.
[[nodiscard]] bool ReadElfSections(int fd, std::vector<ElfSection>& sections, std::string& error);

// The names of the sections a stripped program no longer carries: the symbol
// tables first, then the debug information (.debug_*, .zdebug_*), each in
// header order.
std::vector<std::string> UnstrippedSections(const std::vector<ElfSection>& sections);

}  // namespace vorn::fwpack
