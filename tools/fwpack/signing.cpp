/*
 * Signs package digests and extracts raw public keys through OpenSSL. Both functions refuse a null
 * key or one that is not Ed25519, and fill a local buffer first, so the caller's output changes
 * only on success.
 */
#include "tools/fwpack/signing.h"

#include "tools/fwpack/openssl_handles.h"

namespace vorn::fwpack {

bool SignPackageDigest(EVP_PKEY* privateKey,
                       const std::array<unsigned char, upgradeFile::kSignedDigestLength>& digest,
                       std::array<unsigned char, upgradeFile::kSignatureLength>& signature) {
    if (!privateKey || EVP_PKEY_get_id(privateKey) != EVP_PKEY_ED25519) return false;
    upgrader::utils::EvpMdCtx ctx(EVP_MD_CTX_new());
    std::array<unsigned char, upgradeFile::kSignatureLength> result{};
    std::size_t length = result.size();
    // The digest type stays null because Ed25519 does its own hashing; the package digest is
    // signed as the message, in one call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, privateKey) != 1 ||
        EVP_DigestSign(ctx.get(), result.data(), &length, digest.data(), digest.size()) != 1 ||
        length != result.size()) {
        return false;
    }
    signature = result;
    return true;
}

bool Ed25519PublicHalf(EVP_PKEY* key, upgradeFile::Ed25519PublicKey& publicKey) {
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return false;
    upgradeFile::Ed25519PublicKey raw{};
    // Passed in as the buffer's capacity and returned as the size written.
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size())
        return false;
    publicKey = raw;
    return true;
}

}  // namespace vorn::fwpack
