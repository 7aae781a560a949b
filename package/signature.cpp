#include "package/signature.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/pem.h>

#include "common/handles.h"
#include "common/log.h"

namespace vorn::upgradeFile {

namespace {

using upgrader::utils::EvpMdCtx;
using upgrader::utils::EvpPkey;
using upgrader::utils::UniqueFile;

constexpr char kKeySuffix[] = ".pem";

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

bool HasKeySuffix(const std::string& name) {
    const std::size_t suffix = sizeof(kKeySuffix) - 1;
    return name.size() > suffix && name.compare(name.size() - suffix, suffix, kKeySuffix) == 0;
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
        const std::string path = directory + (!directory.empty() && directory.back() == '/' ? "" : "/") + name;
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(path);
    }
    std::sort(found.begin(), found.end());
    files = std::move(found);
    return true;
}

EvpPkey ReadPublicKey(const std::string& path) {
    UniqueFile file(std::fopen(path.c_str(), "re"));
    if (!file) return EvpPkey();
    EvpPkey key(PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr));
    if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) key.reset();
    return key;
}

bool VerifyWith(EVP_PKEY* key, const SignatureEvidence& evidence) {
    EvpMdCtx ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), evidence.signature.data(), evidence.signature.size(),
                            evidence.signedDigest.data(), evidence.signedDigest.size()) == 1;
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
    if (!package.Valid()) {
        failure = Result(SignatureStatus::kNotParsed, "the package did not parse: " + package.ErrorMessage());
        return false;
    }
    const SignatureEvidence* evidence = package.Signature();
    if (!evidence) {
        failure = Result(SignatureStatus::kNoSignature, "the package carries no signature");
        return false;
    }
    if (evidence->index + 1 != package.InnerFileCount()) {
        failure = Result(SignatureStatus::kBadSignature,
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
        EvpPkey key = ReadPublicKey(file);
        if (!key) continue;
        ++usable;
        if (VerifyWith(key.get(), *package.Signature())) {
            SignatureCheck valid = Result(SignatureStatus::kValid, "signature verified by " + upgrader::utils::EscapeForLog(file));
            valid.keyFile = file;
            return valid;
        }
    }
    if (usable == 0) {
        return Result(SignatureStatus::kNoKey, "no Ed25519 public key in " + upgrader::utils::EscapeForLog(keyDirectory));
    }
    return Result(SignatureStatus::kBadSignature,
                  "none of the " + std::to_string(usable) + " keys in " + keyDirectory +
                      " verifies the signature");
}

SignatureCheck VerifySignatureWithKey(const UpgradeFile& package, EVP_PKEY* publicKey) {
    SignatureCheck failure;
    if (!JudgeEvidence(package, failure)) return failure;
    if (!publicKey || EVP_PKEY_get_id(publicKey) != EVP_PKEY_ED25519) {
        return Result(SignatureStatus::kNoKey, "no Ed25519 key given");
    }
    if (!VerifyWith(publicKey, *package.Signature())) {
        return Result(SignatureStatus::kBadSignature, "the key does not verify the signature");
    }
    return Result(SignatureStatus::kValid, "signature verified");
}

bool SignPackageDigest(EVP_PKEY* privateKey, const std::array<unsigned char, kSignedDigestLength>& digest,
                       std::array<unsigned char, kSignatureLength>& signature) {
    if (!privateKey || EVP_PKEY_get_id(privateKey) != EVP_PKEY_ED25519) return false;
    EvpMdCtx ctx(EVP_MD_CTX_new());
    std::array<unsigned char, kSignatureLength> result{};
    std::size_t length = result.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, privateKey) != 1 ||
        EVP_DigestSign(ctx.get(), result.data(), &length, digest.data(), digest.size()) != 1 ||
        length != result.size()) {
        return false;
    }
    signature = result;
    return true;
}

}  // namespace vorn::upgradeFile
