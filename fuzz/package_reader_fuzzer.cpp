// The package reader on packages whose digests are resealed after mutation,
// so that the header and inner file walk, the size arithmetic and extraction
// are reached instead of stopping at the first MD5 check. Extraction is
// judged against the input itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "package/upgrade_file.h"

namespace {

using vorn::fuzz::MemoryFile;
namespace pkg = vorn::upgradeFile;

// Bounds the work per input; later inner files are parsed all the same.
constexpr std::size_t kMaxExtractions = 8;

std::uint32_t ReadBig32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The resealing fixes digests and sizes, not identities: with both in place
// and at least one inner file the package is well formed.
bool WellFormed(const std::vector<std::uint8_t>& package) {
    return package.size() >= 2 * pkg::kHeaderSize &&
           std::memcmp(package.data(), pkg::kPackageIdentity, sizeof(pkg::kPackageIdentity)) == 0 &&
           std::memcmp(&package[pkg::kHeaderSize], pkg::kInnerFileIdentity, sizeof(pkg::kInnerFileIdentity)) == 0;
}

void CheckExtraction(pkg::UpgradeFile& reader, const std::vector<std::uint8_t>& package, MemoryFile& out) {
    for (std::size_t i = 0; i < reader.InnerFileCount() && i < kMaxExtractions; ++i) {
        const std::uint64_t offset = reader.ContentOffset(i);
        const std::uint64_t size = reader.Inner(i).FileSize();
        if (offset + size > package.size()) std::abort();  // accepted bytes the package does not have
        out.Clear();
        if (!reader.ExtractFile(static_cast<unsigned int>(i), out.Path())) std::abort();
        const std::vector<std::uint8_t> got = out.Contents();
        if (got.size() != size || (size > 0 && std::memcmp(got.data(), &package[offset], size) != 0)) {
            std::abort();
        }
    }
    if (reader.ExtractFile(static_cast<unsigned int>(reader.InnerFileCount()), out.Path())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MemoryFile input("package");
    static MemoryFile output("extracted");

    std::vector<std::uint8_t> package(data, data + size);
    vorn::fuzz::ResealPackage(package);
    input.Set(package.data(), package.size());

    pkg::UpgradeFile reader(input.Path());
    reader.SetLogSink([](const std::string&) {});
    reader.SetSignatureDigestWanted((size & 1) == 0);
    const bool parsed = reader.ParseFile();

    if (parsed != reader.Valid()) std::abort();
    if (parsed) {
        // The accepted content sizes add up to the header's total.
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < reader.InnerFileCount(); ++i) sum += reader.Inner(i).FileSize();
        if (sum != reader.Header().FileSize()) std::abort();
    }
    // With the total left to the resealing, a well-formed package must parse.
    const bool totalResealed = package.size() >= pkg::kHeaderSize && (package[87] & 1) == 0;
    if (totalResealed && WellFormed(package) && !parsed) std::abort();
    if (totalResealed && parsed && reader.Header().FileSize() != ReadBig32(&package[88])) std::abort();

    CheckExtraction(reader, package, output);
    return 0;
}
