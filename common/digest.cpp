/*
 * Wraps nettle's SHA-1, MD5 and SHA-512 in one pattern: the constructor initialises ctx_, Update
 * feeds it, and Finish extracts the digest, which also resets the context.
 */
#include "common/digest.h"

namespace vorn::upgrader::utils {

// Finish passes out.size() as the digest length, and nettle would cut the digest to a shorter one,
// so the sizes must agree at compile time.
static_assert(kSHA1Length == SHA1_DIGEST_SIZE && kMD5Length == MD5_DIGEST_SIZE &&
              kSHA512Length == SHA512_DIGEST_SIZE);

Sha1Digest::Sha1Digest() { sha1_init(&ctx_); }

void Sha1Digest::Update(const unsigned char* data, std::size_t length) {
    // A zero length never reaches nettle, so data may be null in that case.
    if (length > 0) sha1_update(&ctx_, length, data);
}

Sha1Digest::Bytes Sha1Digest::Finish() {
    Bytes out;
    sha1_digest(&ctx_, out.size(), out.data());
    return out;
}

Md5Digest::Md5Digest() { md5_init(&ctx_); }

void Md5Digest::Update(const unsigned char* data, std::size_t length) {
    if (length > 0) md5_update(&ctx_, length, data);
}

Md5Digest::Bytes Md5Digest::Finish() {
    Bytes out;
    md5_digest(&ctx_, out.size(), out.data());
    return out;
}

Sha512Digest::Sha512Digest() { sha512_init(&ctx_); }

void Sha512Digest::Update(const unsigned char* data, std::size_t length) {
    if (length > 0) sha512_update(&ctx_, length, data);
}

Sha512Digest::Bytes Sha512Digest::Finish() {
    Bytes out;
    sha512_digest(&ctx_, out.size(), out.data());
    return out;
}

Sha512Digest::Bytes Sha512Digest::Peek() const {
    // Extracting a digest resets the context it is given, so the copy is spent and ctx_ keeps
    // running.
    sha512_ctx copy = ctx_;
    Bytes out;
    sha512_digest(&copy, out.size(), out.data());
    return out;
}

}  // namespace vorn::upgrader::utils
