// Digests: SHA-1 as 40 lower-case hex characters (compared byte for byte;
// upper case never matches) and the MD5 of the package reader. Data is fed
// in pieces of 1024 bytes so memory does not grow with the input.
#pragma once

#include <cstddef>
#include <string>

#include "common/digest.h"
#include "common/handles.h"

namespace vorn::upgrader::utils::sha1 {

// digest is replaced by the digest text of the length bytes; always true.
bool GenerateSHA1HashFromBuffer(const unsigned char* data, unsigned int length,
                                std::string& digest);

// Digest text of the file's content. When the file cannot be opened, logs
// "Unable to open \"<path>\": Error <errno>" to the upgrade log and returns
// false; a read error also gives false. digest untouched on failure.
[[nodiscard]] bool GenerateSHA1HashFromFile(const std::string& path, std::string& digest);

// True exactly when the file's digest was computed and equals expected.
// With report: "Unable to generate hash for <path>", or the three lines
// "Hash mismatch for <path>", "  Expected: <expected>", "  Local: <computed>".
[[nodiscard]] bool VerifyFileHash(const std::string& path, const std::string& expected,
                                  bool report);

// A SHA-1 computation fed as data goes by (for example while it is written),
// so the data need not be read back to be checked. Update takes any length in
// one call; Finish gives the digest text once, and every call after it is
// false.
class StreamDigest {
public:
    StreamDigest();
    [[nodiscard]] bool Update(const unsigned char* data, std::size_t length);
    // digest untouched on failure; the computation is spent afterwards.
    [[nodiscard]] bool Finish(std::string& digest);

private:
    Sha1Digest sha1_;
    bool usable_ = true;
};

// The digest text (two lower-case hex digits per byte) of length bytes.
std::string DigestText(const unsigned char* bytes, std::size_t length);

// The digest text of everything fd reads from its current offset, in reads
// of 64 KiB. On failure digest is unchanged and error holds the read's errno.
[[nodiscard]] bool DigestOfDescriptor(int fd, std::string& digest, int& error);

}  // namespace vorn::upgrader::utils::sha1

namespace vorn::upgrader::utils {

// MD5 of a whole buffer, fed in pieces of 1024 bytes.
void GenerateMD5FromBuffer(const unsigned char* data, std::size_t length,
                           unsigned char (&digest)[kMD5Length]);

}  // namespace vorn::upgrader::utils
