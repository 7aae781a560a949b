// The ELF section reader behind fwpack's stripped-validator warning, on
// images built here byte by byte: both classes, the extended numbering, and
// files whose headers point outside themselves. Real compilers and strip
// judge it in tests/system/test_fwpack.py.
#include "tools/fwpack/elf_sections.h"

#include <elf.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::fwpack {
namespace {

using Bytes = std::vector<unsigned char>;

// Stores v little-endian in width bytes and grows the image with zeros if it ends too early:
// 0x1234 in two bytes becomes 34 12.
void Put(Bytes& b, std::size_t at, std::uint64_t v, std::size_t width) {
    if (b.size() < at + width) b.resize(at + width);
    for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

struct Section {
    std::string name;
    std::uint32_t type;
};

// An image with a NULL section, the given ones and the name table last.
// extended: the section count and the name table's index in section 0.
Bytes Image(bool is64, const std::vector<Section>& sections, bool extended = false) {
    const std::size_t header = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    const std::size_t entry = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    const std::size_t width = is64 ? 8 : 4;
    std::string names(1, '\0');
    std::vector<std::size_t> nameAt;
    for (const Section& s : sections) {
        nameAt.push_back(names.size());
        names += s.name + '\0';
    }
    const std::size_t tableNameAt = names.size();
    names += std::string(".shstrtab") + '\0';
    const std::size_t count = sections.size() + 2;
    const std::size_t namesAt = header;
    const std::size_t tableAt = header + names.size();
    Bytes b(tableAt + count * entry, 0);
    std::memcpy(b.data(), ELFMAG, SELFMAG);
    b[EI_CLASS] = is64 ? ELFCLASS64 : ELFCLASS32;
    b[EI_DATA] = ELFDATA2LSB;
    b[EI_VERSION] = EV_CURRENT;
    Put(b, is64 ? 0x28 : 0x20, tableAt, width);
    const std::size_t fields = is64 ? 0x3a : 0x2e;
    Put(b, fields, entry, 2);
    Put(b, fields + 2, extended ? 0 : count, 2);
    Put(b, fields + 4, extended ? SHN_XINDEX : count - 1, 2);
    std::memcpy(b.data() + namesAt, names.data(), names.size());
    auto sectionHeader = [&](std::size_t i, std::uint32_t name, std::uint32_t type,
                             std::uint64_t offset, std::uint64_t size, std::uint32_t link) {
        const std::size_t at = tableAt + i * entry;
        const std::size_t offsetField = is64 ? 0x18 : 0x10;
        Put(b, at, name, 4);
        Put(b, at + 4, type, 4);
        Put(b, at + offsetField, offset, width);
        Put(b, at + offsetField + width, size, width);
        Put(b, at + offsetField + 2 * width, link, 4);
    };
    if (extended) sectionHeader(0, 0, SHT_NULL, 0, count, static_cast<std::uint32_t>(count - 1));
    for (std::size_t i = 0; i < sections.size(); ++i) {
        sectionHeader(i + 1, static_cast<std::uint32_t>(nameAt[i]), sections[i].type, 0, 0, 0);
    }
    sectionHeader(count - 1, static_cast<std::uint32_t>(tableNameAt), SHT_STRTAB, namesAt,
                  names.size(), 0);
    return b;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

bool Read(const Bytes& image, std::vector<ElfSection>& sections, std::string& error) {
    std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
    // The flush is needed because the reader gets the bare descriptor and would not see bytes
    // still held in the stdio buffer.
    if (!file || std::fwrite(image.data(), 1, image.size(), file.get()) != image.size() ||
        std::fflush(file.get()) != 0) {
        // Reported as a failure of its own, since the damage tests expect false and could
        // otherwise mistake a full disk for a refusal.
        ADD_FAILURE() << "cannot write the image";
        return false;
    }
    return ReadElfSections(fileno(file.get()), sections, error);
}

const std::vector<Section> kUnstripped = {
    {".text", SHT_PROGBITS}, {".debug_info", SHT_PROGBITS},  {".gnu_debuglink", SHT_PROGBITS},
    {".symtab", SHT_SYMTAB}, {".zdebug_line", SHT_PROGBITS}, {".strtab", SHT_STRTAB},
};

class BothClasses : public ::testing::TestWithParam<bool> {};

TEST_P(BothClasses, NamesTheSymbolTableFirstThenTheDebugSections) {
    for (bool extended : {false, true}) {
        std::vector<ElfSection> sections;
        std::string error;
        ASSERT_TRUE(Read(Image(GetParam(), kUnstripped, extended), sections, error)) << error;
        // The list includes the NULL section and the name table, so .symtab, fourth in
        // kUnstripped, is found at index 4.
        ASSERT_EQ(sections.size(), kUnstripped.size() + 2);
        EXPECT_EQ(sections[4].name, ".symtab");
        EXPECT_EQ(sections.back().name, ".shstrtab");
        EXPECT_EQ(UnstrippedSections(sections),
                  (std::vector<std::string>{".symtab", ".debug_info", ".zdebug_line"}))
            << "extended numbering: " << extended;
    }
}

TEST_P(BothClasses, StrippedProgramCarriesNothingToWarnAbout) {
    std::vector<ElfSection> sections;
    std::string error;
    ASSERT_TRUE(Read(Image(GetParam(), {{".text", SHT_PROGBITS},
                                        {".gnu_debuglink", SHT_PROGBITS},
                                        {".dynsym", SHT_DYNSYM}}),
                     sections, error))
        << error;
    EXPECT_EQ(sections.size(), 5u);
    EXPECT_TRUE(UnstrippedSections(sections).empty());
}

INSTANTIATE_TEST_SUITE_P(Elf, BothClasses, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Elf64" : "Elf32"; });

// One way to spoil a valid image: apply changes the bytes in place, and says is a part of the
// error text that must result.
struct Damage {
    const char* name;
    void (*apply)(Bytes&, bool is64);
    const char* says;
};

const Damage kDamage[] = {
    {"BigEndian", [](Bytes& b, bool) { b[EI_DATA] = ELFDATA2MSB; }, "little-endian"},
    {"UnknownClass", [](Bytes& b, bool) { b[EI_CLASS] = 3; }, "neither 32- nor 64-bit"},
    {"NotElf", [](Bytes& b, bool) { b[1] = 'X'; }, "not an ELF file"},
    {"HeaderCutShort", [](Bytes& b, bool) { b.resize(EI_NIDENT + 4); }, "cut short"},
    {"TableBeyondTheEnd",
     [](Bytes& b, bool is64) { Put(b, is64 ? 0x28 : 0x20, b.size() + 16, is64 ? 8 : 4); },
     "outside the file"},
    {"TooManySections", [](Bytes& b, bool is64) { Put(b, is64 ? 0x3c : 0x30, 0xfeff, 2); },
     "outside the file"},
    {"NameTableIndexTooLarge", [](Bytes& b, bool is64) { Put(b, is64 ? 0x3e : 0x32, 40, 2); },
     "is not one of its sections"},
    {"EntriesTooSmall", [](Bytes& b, bool is64) { Put(b, is64 ? 0x3a : 0x2e, 12, 2); },
     "fewer than"},
    {"NameTableBeyondTheEnd",
     [](Bytes& b, bool is64) {
         // The name table's header is the last one; its offset moves past the end.
         const std::size_t last = b.size() - (is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr));
         Put(b, last + (is64 ? 0x18 : 0x10), b.size() + 100, is64 ? 8 : 4);
     },
     "name table lies outside"},
};

class Damaged : public ::testing::TestWithParam<std::tuple<Damage, bool>> {};

TEST_P(Damaged, IsRefusedWithTheReasonAndLeavesTheListAlone) {
    const auto& [damage, is64] = GetParam();
    Bytes image = Image(is64, kUnstripped);
    damage.apply(image, is64);
    // A list that already holds an entry shows that a refusal neither clears it nor appends to it.
    std::vector<ElfSection> sections = {{"kept", 7}};
    std::string error;
    EXPECT_FALSE(Read(image, sections, error));
    EXPECT_NE(error.find(damage.says), std::string::npos) << error;
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].name, "kept");
}

INSTANTIATE_TEST_SUITE_P(Elf, Damaged,
                         ::testing::Combine(::testing::ValuesIn(kDamage), ::testing::Bool()),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param).name) +
                                    (std::get<1>(test.param) ? "64" : "32");
                         });

}  // namespace
}  // namespace vorn::fwpack
