// Package signing with OpenSSL, on the host only: the device checks
// signatures through package/signature.h without it.
#pragma once

#include <array>

#include <openssl/evp.h>

#include "package/public_key.h"
#include "package/upgrade_file.h"

namespace vorn::fwpack {

// Signs a SHA-512 package digest with an Ed25519 private key.
[[nodiscard]] bool SignPackageDigest(
    EVP_PKEY* privateKey, const std::array<unsigned char, upgradeFile::kSignedDigestLength>& digest,
    std::array<unsigned char, upgradeFile::kSignatureLength>& signature);

// The raw public half of an Ed25519 key (private or public); false for any
// other kind of key, publicKey untouched.
[[nodiscard]] bool Ed25519PublicHalf(EVP_PKEY* key, upgradeFile::Ed25519PublicKey& publicKey);

}  // namespace vorn::fwpack
