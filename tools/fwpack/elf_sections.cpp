/*
 * Lists an ELF file's sections by name and type, then picks out the ones that show the file still
 * carries symbols or debug information. ReadElfSections goes from the identification bytes to the
 * ELF header, the section header table and the name table, and each step relies on figures the
 * previous one has checked. Offsets and sizes taken from the file go through Inside before ReadAt
 * allocates or reads anything for them. UnstrippedSections works purely on the resulting list and
 * touches no file.
 */
#include "tools/fwpack/elf_sections.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn::fwpack {

namespace {

// Where the fields this reader needs lie in the two classes of ELF file.
struct Layout {
    std::size_t headerSize;
    std::size_t sectionTableOffset;  // e_shoff and its width
    std::size_t offsetWidth;
    std::size_t entrySizeField;   // e_shentsize; e_shnum and e_shstrndx follow
    std::size_t entrySize;        // the smallest section header of the class
    std::size_t nameOffsetField;  // sh_offset, sh_size (offsetWidth wide), sh_link after them
};
constexpr Layout kElf32{sizeof(Elf32_Ehdr), 0x20, 4, 0x2e, sizeof(Elf32_Shdr), 0x10};
constexpr Layout kElf64{sizeof(Elf64_Ehdr), 0x28, 8, 0x3a, sizeof(Elf64_Shdr), 0x18};

// Assembles width bytes, least significant first, by starting at the last byte and shifting
// upward: the bytes 34 12 with width 2 give 0x1234. Width must be at most 8, or the high bytes are
// shifted out.
std::uint64_t Little(const unsigned char* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

// Reads exactly length bytes or fails; out is replaced only on success. The buffer is allocated
// before the first read, so a length taken from the file has to be bounded by the caller.
bool ReadAt(int fd, std::uint64_t offset, std::size_t length, std::vector<unsigned char>& out) {
    std::vector<unsigned char> bytes(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, bytes.data() + done, length - done,
                                  static_cast<off_t>(offset + done));
        // A signal may interrupt the read, which is simply retried. A return of 0 means the end of
        // the file came before length bytes, and counts as failure.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    out = std::move(bytes);
    return true;
}

// True when [offset, offset + length) lies inside a file of size bytes.
bool Inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // Subtracting instead of adding offset and length keeps huge values from wrapping round. With
    // size 100, offset 90 and length 10 pass, while length 11 fails because only 10 bytes remain.
    return offset <= size && length <= size - offset;
}

struct Header {
    std::uint64_t offset, size;
    std::uint32_t name, type, link;
};

// Decodes one raw section header. Name and type are the first two 4-byte fields in both classes;
// the rest is found from nameOffsetField, so for 64-bit files the offset is at 0x18, the size at
// 0x20 and the link at 0x28. h must point to at least l.entrySize readable bytes.
Header SectionHeader(const Layout& l, const unsigned char* h) {
    const unsigned char* at = h + l.nameOffsetField;
    return {Little(at, l.offsetWidth), Little(at + l.offsetWidth, l.offsetWidth),
            static_cast<std::uint32_t>(Little(h, 4)), static_cast<std::uint32_t>(Little(h + 4, 4)),
            static_cast<std::uint32_t>(Little(at + 2 * l.offsetWidth, 4))};
}

}  // namespace

bool ReadElfSections(int fd, std::vector<ElfSection>& sections, std::string& error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::string("cannot read it: ") + std::strerror(errno);
        return false;
    }
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
    std::vector<unsigned char> ident;
    if (!ReadAt(fd, 0, EI_NIDENT, ident) || std::memcmp(ident.data(), ELFMAG, SELFMAG) != 0) {
        error = "it is not an ELF file";
        return false;
    }
    if (ident[EI_DATA] != ELFDATA2LSB) {
        error = "it is not a little-endian ELF file";
        return false;
    }
    if (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) {
        error = "its ELF class " + std::to_string(ident[EI_CLASS]) + " is neither 32- nor 64-bit";
        return false;
    }
    const Layout& l = ident[EI_CLASS] == ELFCLASS32 ? kElf32 : kElf64;
    std::vector<unsigned char> header;
    if (!ReadAt(fd, 0, l.headerSize, header)) {
        error = "its ELF header is cut short";
        return false;
    }
    const std::uint64_t tableOffset = Little(header.data() + l.sectionTableOffset, l.offsetWidth);
    const std::uint64_t entrySize = Little(header.data() + l.entrySizeField, 2);
    std::uint64_t count = Little(header.data() + l.entrySizeField + 2, 2);
    std::uint64_t namesIndex = Little(header.data() + l.entrySizeField + 4, 2);
    if (tableOffset == 0) {
        sections.clear();  // no section headers at all: nothing to carry
        return true;
    }
    // Entries larger than the known header are accepted, since the table is stepped through by
    // entrySize and the extra bytes are ignored. Smaller ones would make SectionHeader read past
    // an entry, and ruling them out also keeps entrySize from being zero in the division below.
    if (entrySize < l.entrySize) {
        error = "its section headers are " + std::to_string(entrySize) +
                " bytes, fewer than an ELF section header";
        return false;
    }
    std::vector<unsigned char> first;
    if (!Inside(tableOffset, entrySize, fileSize) || !ReadAt(fd, tableOffset, entrySize, first)) {
        error = "its section headers lie outside the file";
        return false;
    }
    // More than 0xff00 sections: the real figures are in the first header.
    const Header zero = SectionHeader(l, first.data());
    // The ELF header's count and index are only 16 bits wide. A count of 0 beside a table that
    // exists means the real count is in the first entry's size field, and SHN_XINDEX means the
    // real name table index is in its link field.
    if (count == 0) count = zero.size;
    if (namesIndex == SHN_XINDEX) namesIndex = zero.link;
    std::vector<unsigned char> table;
    // The division comes first so that count * entrySize cannot overflow: a 6400-byte file with
    // 64-byte entries can hold at most 100 headers, so a count of 101 is refused before any
    // multiplication.
    if (count > fileSize / entrySize || !Inside(tableOffset, count * entrySize, fileSize) ||
        !ReadAt(fd, tableOffset, count * entrySize, table)) {
        error = "its " + std::to_string(count) + " section headers lie outside the file";
        return false;
    }
    // This also catches a count that is still 0, so the table has at least one entry when it is
    // indexed below.
    if (namesIndex >= count) {
        error = "its section name table (" + std::to_string(namesIndex) +
                ") is not one of its sections";
        return false;
    }
    const Header namesHeader = SectionHeader(l, table.data() + namesIndex * entrySize);
    std::vector<unsigned char> names;
    if (!Inside(namesHeader.offset, namesHeader.size, fileSize) ||
        !ReadAt(fd, namesHeader.offset, namesHeader.size, names)) {
        error = "its section name table lies outside the file";
        return false;
    }
    std::vector<ElfSection> found;
    for (std::uint64_t i = 0; i < count; ++i) {
        const Header h = SectionHeader(l, table.data() + i * entrySize);
        ElfSection section;
        section.type = h.type;
        // A name offset beyond the name table leaves the section listed with an empty name instead
        // of failing the whole read. strnlen stops at the end of the table, so a last name without
        // a terminating zero is still read within bounds.
        if (h.name < names.size()) {
            const char* start = reinterpret_cast<const char*>(names.data()) + h.name;
            section.name.assign(start, strnlen(start, names.size() - h.name));
        }
        found.push_back(std::move(section));
    }
    // The caller's list is replaced only here, once everything has been read, which is what leaves
    // it untouched on failure.
    sections = std::move(found);
    return true;
}

std::vector<std::string> UnstrippedSections(const std::vector<ElfSection>& sections) {
    std::vector<std::string> symbols, debug;
    for (const ElfSection& s : sections) {
        // Symbol tables are recognised by type, so one with an unusual name or none is still
        // found, and the dynamic symbol table, which has a different type, is not reported. The
        // placeholder gives a nameless table something to show in the result.
        if (s.type == SHT_SYMTAB) {
            symbols.push_back(s.name.empty() ? "(unnamed symbol table)" : s.name);
        } else if (s.name.rfind(".debug_", 0) == 0 || s.name.rfind(".zdebug_", 0) == 0) {
            debug.push_back(s.name);
        }
    }
    symbols.insert(symbols.end(), debug.begin(), debug.end());
    return symbols;
}

}  // namespace vorn::fwpack
