// The digests the device programs take: SHA-1 (manifest file digests), MD5
// (package headers and inner files) and SHA-512 (what a package signature
// covers). Update takes any length in one call and cannot fail; Finish
// gives the digest and leaves the computation fresh for new input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

namespace vorn::upgrader::utils {

inline constexpr std::size_t kSHA1Length = 20;
inline constexpr std::size_t kMD5Length = 16;
inline constexpr std::size_t kSHA512Length = 64;

// One digest over nettle's functions for it: Init on construction,
// Digest (which also re-initialises the context) on Finish.
template <typename Context, std::size_t Length, void (*Init)(Context*),
          void (*Feed)(Context*, std::size_t, const std::uint8_t*),
          void (*Digest)(Context*, std::size_t, std::uint8_t*)>
class NettleDigest {
public:
    using Bytes = std::array<unsigned char, Length>;
    NettleDigest() { Init(&ctx_); }
    void Update(const unsigned char* data, std::size_t length) {
        if (length > 0) Feed(&ctx_, length, data);
    }
    Bytes Finish() {
        Bytes out;
        Digest(&ctx_, out.size(), out.data());
        return out;
    }
    // The digest of what was fed so far; the computation goes on unchanged.
    Bytes Peek() const {
        Context copy = ctx_;
        Bytes out;
        Digest(&copy, out.size(), out.data());
        return out;
    }

private:
    Context ctx_;
};

static_assert(kSHA1Length == SHA1_DIGEST_SIZE && kMD5Length == MD5_DIGEST_SIZE &&
              kSHA512Length == SHA512_DIGEST_SIZE);

using Sha1Digest = NettleDigest<sha1_ctx, kSHA1Length, sha1_init, sha1_update, sha1_digest>;
using Md5Digest = NettleDigest<md5_ctx, kMD5Length, md5_init, md5_update, md5_digest>;
using Sha512Digest =
    NettleDigest<sha512_ctx, kSHA512Length, sha512_init, sha512_update, sha512_digest>;

}  // namespace vorn::upgrader::utils
