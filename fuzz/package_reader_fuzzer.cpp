// The package reader on packages whose digests are resealed after mutation,
// so that the header and inner file walk, the size arithmetic and extraction
// are reached instead of stopping at the first MD5 check. The parse writes
// inner files 2 and 3 out as fwinstall has it do; what it writes, and what
// ExtractFile copies later, is judged against the input itself, and a failed
// parse must leave no file behind. Packages can be signed too (bit 1 of the
// auxiliary word, which the reader does not use): with this target's key a
// signature must verify exactly when it is the one the target made.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "fuzz/fuzz_support.h"
#include "package/signature.h"
#include "package/upgrade_file.h"
#include "tools/fwpack/openssl_handles.h"
#include "tools/fwpack/signing.h"

namespace {

using vorn::fuzz::MemoryFile;
namespace pkg = vorn::upgradeFile;

// fwinstall's two: the validator and the manifest.
constexpr unsigned int kExtracted[] = {2, 3};

std::uint32_t ReadBig32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The resealing fixes digests and sizes, not identities: with both in place,
// and at least one inner file, the package is well formed.
bool WellFormed(const std::vector<std::uint8_t>& package, std::size_t innerFiles) {
    return innerFiles >= 1 &&
           std::memcmp(package.data(), pkg::kPackageIdentity, sizeof(pkg::kPackageIdentity)) == 0;
}

vorn::upgrader::utils::EvpPkey MakeKey() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
        std::abort();
    EVP_PKEY_CTX_free(ctx);
    return vorn::upgrader::utils::EvpPkey(key);
}

pkg::Ed25519PublicKey PublicHalf(EVP_PKEY* key) {
    pkg::Ed25519PublicKey publicKey{};
    if (!vorn::fwpack::Ed25519PublicHalf(key, publicKey)) std::abort();
    return publicKey;
}

bool IsSignatureLabel(const std::uint8_t* header) {
    return std::memcmp(header + 16, pkg::kSignatureLabelPrefix,
                       sizeof(pkg::kSignatureLabelPrefix) - 1) == 0;
}

// Signs the last inner file labelled "signature..." that has room for a
// signature, as fwpack would: the SHA-512 of every byte before its header.
// Returns its index, or -1 when there is none. The caller reseals again.
long SignLastSignatureFile(std::vector<std::uint8_t>& package, std::size_t innerFiles,
                           EVP_PKEY* key) {
    long signedIndex = -1;
    std::size_t signedAt = 0;
    std::size_t at = pkg::kHeaderSize;
    for (std::size_t i = 0; i < innerFiles; ++i) {
        const std::uint32_t size = ReadBig32(&package[at + 12]);
        if (IsSignatureLabel(&package[at]) && size == pkg::kSignatureLength) {
            signedIndex = static_cast<long>(i);
            signedAt = at;
        }
        at += pkg::kHeaderSize + size;
    }
    if (signedIndex < 0) return -1;
    std::array<unsigned char, pkg::kSignedDigestLength> digest{};
    unsigned int length = 0;
    if (EVP_Digest(package.data(), signedAt, digest.data(), &length, EVP_sha512(), nullptr) != 1)
        std::abort();
    std::array<unsigned char, pkg::kSignatureLength> signature{};
    if (!vorn::fwpack::SignPackageDigest(key, digest, signature)) std::abort();
    std::memcpy(&package[signedAt + pkg::kHeaderSize], signature.data(), signature.size());
    return signedIndex;
}

// A package this target signed verifies exactly when the parse took its
// digest and ended at the signature; nothing else verifies with this key.
void CheckSignature(const pkg::UpgradeFile& reader, long signedIndex,
                    const pkg::Ed25519PublicKey& key) {
    const pkg::SignatureCheck check = pkg::VerifySignatureWithKey(reader, key);
    const pkg::SignatureEvidence* evidence = reader.Signature();
    const bool expected = reader.Valid() && signedIndex >= 0 && evidence != nullptr &&
                          static_cast<long>(evidence->index) == signedIndex &&
                          evidence->digestTaken && evidence->index + 1 == reader.InnerFileCount();
    if ((check.status == pkg::SignatureStatus::kValid) != expected) std::abort();
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool HoldsContent(const std::string& path, const pkg::UpgradeFile& reader, unsigned int index,
                  const std::vector<std::uint8_t>& package) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
    const std::uint64_t offset = reader.ContentOffset(index);
    const std::uint64_t size = reader.Inner(index).FileSize();
    return offset + size <= package.size() && got.size() == size &&
           (size == 0 || std::memcmp(got.data(), &package[offset], size) == 0);
}

void CheckParseExtractions(const pkg::UpgradeFile& reader, bool parsed,
                           const std::vector<pkg::Extraction>& wanted,
                           const std::vector<std::uint8_t>& package) {
    bool allPresent = true;
    for (const pkg::Extraction& e : wanted)
        allPresent = allPresent && e.index < reader.InnerFileCount();
    const bool written = parsed && reader.Extracted();
    if (parsed && allPresent && !reader.Extracted()) std::abort();
    if (parsed && !allPresent && reader.Extracted()) std::abort();
    for (const pkg::Extraction& e : wanted) {
        if (!written) {
            if (Exists(e.destination)) std::abort();  // left behind a failed parse or extraction
        } else if (!HoldsContent(e.destination, reader, e.index, package)) {
            std::abort();
        }
        ::unlink(e.destination.c_str());
    }
}

void CheckExtractFile(pkg::UpgradeFile& reader, const std::vector<std::uint8_t>& package) {
    const std::string out = vorn::fuzz::ScratchFolder() + "/extracted";
    for (unsigned int i = 0; i < reader.InnerFileCount(); ++i) {
        if (!reader.ExtractFile(i, out) || !HoldsContent(out, reader, i, package)) std::abort();
    }
    if (reader.ExtractFile(static_cast<unsigned int>(reader.InnerFileCount()), out)) std::abort();
    ::unlink(out.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MemoryFile input("package");
    static vorn::upgrader::utils::EvpPkey key = MakeKey();
    static const pkg::Ed25519PublicKey publicKey = PublicHalf(key.get());

    std::vector<std::uint8_t> package(data, data + size);
    const std::size_t innerFiles = vorn::fuzz::ResealPackage(package);
    // Bit 1 of the unused auxiliary word: sign the package with this target's key.
    long signedIndex = -1;
    if (innerFiles > 0 && (package[87] & 2) != 0) {
        signedIndex = SignLastSignatureFile(package, innerFiles, key.get());
        (void)vorn::fuzz::ResealPackage(package);
    }
    input.Set(package.data(), package.size());

    std::vector<pkg::Extraction> wanted;
    for (unsigned int index : kExtracted) {
        wanted.push_back(
            {index, vorn::fuzz::ScratchFolder() + "/inner" + std::to_string(index), 0755});
    }
    pkg::UpgradeFile reader(input.Path());
    reader.SetLogSink([](const std::string&) {});
    reader.SetSignatureDigestWanted((size & 1) == 0);
    reader.SetExtractions(wanted);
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
    if (totalResealed && WellFormed(package, innerFiles) && !parsed) std::abort();
    if (totalResealed && parsed && reader.Header().FileSize() != ReadBig32(&package[88]))
        std::abort();

    CheckSignature(reader, signedIndex, publicKey);
    CheckParseExtractions(reader, parsed, wanted, package);
    CheckExtractFile(reader, package);
    return 0;
}
