#include "common/sha1.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <openssl/evp.h>

#include "common/buffered_reader.h"
#include "common/log.h"

namespace vorn::upgrader::utils {

namespace {

constexpr std::size_t kPieceSize = 1024;

bool StartDigest(EvpMdCtx& ctx, const EVP_MD* md) {
    if (!ctx) ctx.reset(EVP_MD_CTX_new());
    return ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
}

bool FeedInPieces(EvpMdCtx& ctx, const unsigned char* data, std::size_t length) {
    for (std::size_t offset = 0; offset < length; offset += kPieceSize) {
        const std::size_t piece = std::min(kPieceSize, length - offset);
        if (EVP_DigestUpdate(ctx.get(), data + offset, piece) != 1) return false;
    }
    return true;
}

bool FinishDigest(EvpMdCtx& ctx, unsigned char* out, unsigned int expectedLength) {
    unsigned int length = 0;
    return EVP_DigestFinal_ex(ctx.get(), out, &length) == 1 && length == expectedLength;
}

constexpr unsigned int kSHA1Length = 20;

}  // namespace

bool StartMD5(EvpMdCtx& ctx) { return StartDigest(ctx, EVP_md5()); }

bool UpdateMD5(EvpMdCtx& ctx, const unsigned char* data, std::size_t length) {
    return ctx && FeedInPieces(ctx, data, length);
}

bool FinishMD5(EvpMdCtx& ctx, unsigned char (&digest)[kMD5Length]) {
    unsigned char out[EVP_MAX_MD_SIZE];
    if (!ctx || !FinishDigest(ctx, out, kMD5Length)) return false;
    std::copy(out, out + kMD5Length, digest);
    return true;
}

bool GenerateMD5FromBuffer(const unsigned char* data, std::size_t length,
                           unsigned char (&digest)[kMD5Length]) {
    EvpMdCtx ctx;
    return StartMD5(ctx) && UpdateMD5(ctx, data, length) && FinishMD5(ctx, digest);
}

}  // namespace vorn::upgrader::utils

namespace vorn::upgrader::utils::sha1 {

std::string DigestText(const unsigned char* bytes, std::size_t length) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string text(length * 2, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        text[2 * i] = kHexDigits[bytes[i] >> 4];
        text[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
    }
    return text;
}

StreamDigest::StreamDigest() : usable_(StartDigest(ctx_, EVP_sha1())) {}

bool StreamDigest::Update(const unsigned char* data, std::size_t length) {
    if (usable_ && length > 0 && EVP_DigestUpdate(ctx_.get(), data, length) != 1) usable_ = false;
    return usable_;
}

bool StreamDigest::Finish(std::string& digest) {
    if (!usable_) return false;
    usable_ = false;
    unsigned char out[EVP_MAX_MD_SIZE];
    if (!FinishDigest(ctx_, out, kSHA1Length)) return false;
    digest = DigestText(out, kSHA1Length);
    return true;
}

bool GenerateSHA1HashFromBuffer(const unsigned char* data, unsigned int length, std::string& digest) {
    EvpMdCtx ctx;
    unsigned char out[EVP_MAX_MD_SIZE];
    // Only an allocation failure inside the digest library can stop this.
    if (!StartDigest(ctx, EVP_sha1()) || !FeedInPieces(ctx, data, length) ||
        !FinishDigest(ctx, out, kSHA1Length)) {
        return false;
    }
    digest = DigestText(out, kSHA1Length);
    return true;
}

bool GenerateSHA1HashFromFile(const std::string& path, std::string& digest) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Taken first: building the message may itself change errno.
        const int error = errno;
        LogToUpgradeLog("Unable to open \"" + path + "\": Error " + std::to_string(error));
        return false;
    }
    EvpMdCtx ctx;
    if (!StartDigest(ctx, EVP_sha1())) return false;
    // Pieces of 1024 bytes reach the digest; the reader underneath makes
    // the large read() calls.
    BufferedReader reader(fd.get());
    unsigned char piece[kPieceSize];
    for (;;) {
        const ssize_t n = reader.Read(piece, sizeof piece);
        if (n < 0) {
            const int error = errno;
            LogToUpgradeLog("Unable to read \"" + path + "\": Error " + std::to_string(error));
            return false;
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), piece, static_cast<std::size_t>(n)) != 1) return false;
        if (static_cast<std::size_t>(n) < sizeof piece) break;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    if (!FinishDigest(ctx, out, kSHA1Length)) return false;
    digest = DigestText(out, kSHA1Length);
    return true;
}

bool VerifyFileHash(const std::string& path, const std::string& expected, bool report) {
    std::string computed;
    if (!GenerateSHA1HashFromFile(path, computed)) {
        if (report) LogToUpgradeLog("Unable to generate hash for " + path);
        return false;
    }
    if (computed == expected) return true;
    if (report) {
        LogToUpgradeLog("Hash mismatch for " + path);
        LogToUpgradeLog("  Expected: " + expected);
        LogToUpgradeLog("  Local: " + computed);
    }
    return false;
}

}  // namespace vorn::upgrader::utils::sha1
