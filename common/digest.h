// The digests the device programs take: SHA-1 (manifest file digests), MD5
// (package headers and inner files) and SHA-512 (what a package signature
// covers). Update takes any length in one call and cannot fail; Finish
// gives the digest and leaves the computation fresh for new input.
#pragma once

#include <array>
#include <cstddef>

#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

namespace vorn::upgrader::utils {

inline constexpr std::size_t kSHA1Length = 20;
inline constexpr std::size_t kMD5Length = 16;
inline constexpr std::size_t kSHA512Length = 64;

class Sha1Digest {
public:
    using Bytes = std::array<unsigned char, kSHA1Length>;
    Sha1Digest();
    void Update(const unsigned char* data, std::size_t length);
    Bytes Finish();

private:
    sha1_ctx ctx_;
};

class Md5Digest {
public:
    using Bytes = std::array<unsigned char, kMD5Length>;
    Md5Digest();
    void Update(const unsigned char* data, std::size_t length);
    Bytes Finish();

private:
    md5_ctx ctx_;
};

class Sha512Digest {
public:
    using Bytes = std::array<unsigned char, kSHA512Length>;
    Sha512Digest();
    void Update(const unsigned char* data, std::size_t length);
    Bytes Finish();
    // The digest of what was fed so far; the computation goes on unchanged.
    Bytes Peek() const;

private:
    sha512_ctx ctx_;
};

}  // namespace vorn::upgrader::utils
