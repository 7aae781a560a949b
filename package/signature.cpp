/*
 * Judges the Ed25519 signature of a parsed package, either against the key files of a folder or
 * against one key in hand. Both checks first go through JudgeEvidence, which settles the failures
 * that need no key, and then pass the digest and signature bytes gathered by the parse to
 * VerifyWith. The folder check tries its keys in sorted order and stops at the first that fits.
 * Parsing must come first, since no package byte is read here.
 */
#include "package/signature.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include <nettle/eddsa.h>

#include "common/handles.h"
#include "common/log.h"

namespace vorn::upgradeFile {

namespace {


// unique_ptr skips its deleter for a null pointer, so a failed opendir never reaches closedir.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

bool HasKeySuffix(const std::string& name) {
    const std::size_t suffix = sizeof(kKeyFileSuffix) - 1;
    // The strict comparison rejects a file named just ".pem": its 4 characters equal the suffix
    // length (sizeof counts the NUL, hence the minus 1). It also keeps the subtraction from
    // wrapping on shorter names.
    return name.size() > suffix && name.compare(name.size() - suffix, suffix, kKeyFileSuffix) == 0;
}

// The *.pem regular files of the folder, in byte order so that the check
// behaves the same whatever order the folder lists them in.
bool ListKeyFiles(const std::string& directory, std::vector<std::string>& files) {
    UniqueDir dir(::opendir(directory.c_str()));
    if (!dir) return false;
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (!HasKeySuffix(name)) continue;
        const std::string path = directory +
                                 (!directory.empty() && directory.back() == '/' ? "" : "/") + name;
        // stat follows symbolic links, so a link to a regular file counts as a key file, while a
        // dangling link or a folder named like one is passed over.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(path);
    }
    std::sort(found.begin(), found.end());
    files = std::move(found);
    return true;
}

bool VerifyWith(const Ed25519PublicKey& key, const SignatureEvidence& evidence) {
    // The length is tested first because the nettle call takes no signature length and reads a
    // full signature from the pointer. The message it verifies is the stored digest itself, not
    // the package bytes.
    return evidence.signature.size() == kSignatureLength &&
           ed25519_sha512_verify(key.data(), evidence.signedDigest.size(),
                                 evidence.signedDigest.data(), evidence.signature.data()) == 1;
}

SignatureCheck Result(SignatureStatus status, std::string detail) {
    SignatureCheck check;
    check.status = status;
    check.detail = std::move(detail);
    return check;
}

// The checks that need no key: a parsed package whose signature inner file
// is the last one and holds exactly 64 bytes. True when the package passes.
bool JudgeEvidence(const UpgradeFile& package, SignatureCheck& failure) {
    // The order matters: a parse that failed midway proves nothing about the package, so its
    // evidence is not consulted. On success failure is left as it was.
    if (!package.Valid()) {
        failure = Result(SignatureStatus::kNotParsed,
                         "the package did not parse: " + package.ErrorMessage());
        return false;
    }
    const SignatureEvidence* evidence = package.Signature();
    if (!evidence) {
        failure = Result(SignatureStatus::kNoSignature, "the package carries no signature");
        return false;
    }
    // Indices count from 0, so in a package of 3 inner files the signature must have index 2.
    if (evidence->index + 1 != package.InnerFileCount()) {
        failure =
            Result(SignatureStatus::kBadSignature,
                   "the signature (inner file " + std::to_string(evidence->index) +
                       ") is not the last inner file, so it does not cover the whole package");
        return false;
    }
    if (!evidence->digestTaken) {
        failure = Result(SignatureStatus::kBadSignature,
                         "the package was parsed without the digest its signature covers");
        return false;
    }
    if (evidence->contentSize != kSignatureLength) {
        failure = Result(SignatureStatus::kBadSignature,
                         "the signature holds " + std::to_string(evidence->contentSize) +
                             " bytes instead of " + std::to_string(kSignatureLength));
        return false;
    }
    return true;
}

}  // namespace

const char* SignatureStatusText(SignatureStatus status) {
    switch (status) {
        case SignatureStatus::kValid: return "valid";
        case SignatureStatus::kNotParsed: return "not parsed";
        case SignatureStatus::kNoSignature: return "no signature";
        case SignatureStatus::kBadSignature: return "bad signature";
        case SignatureStatus::kNoKey: return "no key";
    }
    return "unknown";
}

SignatureCheck VerifySignature(const UpgradeFile& package, const std::string& keyDirectory) {
    SignatureCheck failure;
    if (!JudgeEvidence(package, failure)) return failure;

    std::vector<std::string> files;
    if (!ListKeyFiles(keyDirectory, files)) {
        return Result(SignatureStatus::kNoKey,
                      "cannot read the key folder " + keyDirectory + ": " + std::strerror(errno));
    }
    unsigned int usable = 0;
    for (const std::string& file : files) {
        // A file that yields no key is skipped and not counted in usable. That count later
        // separates a folder without keys (kNoKey) from keys that all failed (kBadSignature).
        Ed25519PublicKey key{};
        if (!ReadEd25519PublicKey(file, key)) continue;
        ++usable;
        if (VerifyWith(key, *package.Signature())) {
            SignatureCheck valid = Result(SignatureStatus::kValid,
                                          "signature verified by " +
                                              upgrader::utils::EscapeForLog(file));
            valid.keyFile = file;
            return valid;
        }
    }
    if (usable == 0) {
        return Result(SignatureStatus::kNoKey,
                      "no Ed25519 public key in " + upgrader::utils::EscapeForLog(keyDirectory));
    }
    return Result(SignatureStatus::kBadSignature, "none of the " + std::to_string(usable) +
                                                      " keys in " + keyDirectory +
                                                      " verifies the signature");
}

SignatureCheck VerifySignatureWithKey(const UpgradeFile& package,
                                      const Ed25519PublicKey& publicKey) {
    SignatureCheck failure;
    if (!JudgeEvidence(package, failure)) return failure;
    // Signature() can be dereferenced here because JudgeEvidence has already returned for a null
    // one.
    if (!VerifyWith(publicKey, *package.Signature())) {
        return Result(SignatureStatus::kBadSignature, "the key does not verify the signature");
    }
    return Result(SignatureStatus::kValid, "signature verified");
}

}  // namespace vorn::upgradeFile
