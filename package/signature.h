// Ed25519 signatures of upgrade packages. A signed package carries one extra
// inner file, the last one, whose label starts with "signature" and whose 64
// content bytes are the Ed25519 signature of the SHA-512 digest of every
// package byte before that inner file's header. The package header's total
// content size counts those 64 bytes, so a reader that knows nothing of
// signatures still parses the package and ignores the extra inner file.
//
// The digest is signed rather than the bytes themselves because Ed25519 needs
// its whole message at once, and a package must be checkable in a few MiB.
#pragma once

#include <array>
#include <string>

#include "package/public_key.h"
#include "package/upgrade_file.h"

namespace vorn::upgradeFile {

// The ending of a key file's name in the trusted key folder.
inline constexpr char kKeyFileSuffix[] = ".pem";

enum class SignatureStatus {
    kValid,
    kNotParsed,     // the package did not parse, so there is nothing to judge
    kNoSignature,   // no inner file labelled "signature..."
    kBadSignature,  // present, but no key verifies it (or it is malformed)
    kNoKey,         // the key folder holds no usable Ed25519 public key
};

struct SignatureCheck {
    SignatureStatus status = SignatureStatus::kNotParsed;
    std::string detail;   // one line saying why, for the logs
    std::string keyFile;  // with kValid: the PEM file whose key verified it
};

// Short fixed word for a status: "valid", "not parsed", "no signature",
// "bad signature", "no key".
const char* SignatureStatusText(SignatureStatus status);

// Checks a parsed package's signature against every Ed25519 public key in
// the files named *.pem directly inside keyDirectory. It judges the digest
// that ParseFile took, so it reads nothing from the package again; files in
// the folder that hold no Ed25519 public key (package/public_key.h) are
// skipped.
SignatureCheck VerifySignature(const UpgradeFile& package, const std::string& keyDirectory);

// The same check against one key that the caller already holds.
SignatureCheck VerifySignatureWithKey(const UpgradeFile& package,
                                      const Ed25519PublicKey& publicKey);

}  // namespace vorn::upgradeFile
