/*
 * Computes SHA-1 digests of buffers, streams, descriptors and files, and MD5 of buffers. In each
 * case the input goes piece by piece into an incremental digest object, which is finished once;
 * SHA-1 results then become lowercase hex text, while MD5 stays raw bytes. Output strings are
 * assigned only after the whole input has been taken in, so a failed read leaves them unchanged.
 */
#include "common/sha1.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/buffered_reader.h"
#include "common/handles.h"
#include "common/log.h"

namespace vorn::upgrader::utils {

namespace {

constexpr std::size_t kPieceSize = 1024;
constexpr std::size_t kDescriptorPiece = 64 * 1024;

template <typename Digest>
void FeedInPieces(Digest& digest, const unsigned char* data, std::size_t length) {
    // The last piece carries the rest: 2500 bytes go in as 1024, 1024 and 452. With length 0 there
    // is no Update, and the result is the digest of empty input.
    for (std::size_t offset = 0; offset < length; offset += kPieceSize) {
        digest.Update(data + offset, std::min(kPieceSize, length - offset));
    }
}

}  // namespace

void GenerateMD5FromBuffer(const unsigned char* data, std::size_t length,
                           unsigned char (&digest)[kMD5Length]) {
    Md5Digest md5;
    FeedInPieces(md5, data, length);
    const Md5Digest::Bytes out = md5.Finish();
    std::copy(out.begin(), out.end(), digest);
}

}  // namespace vorn::upgrader::utils

namespace vorn::upgrader::utils::sha1 {

std::string DigestText(const unsigned char* bytes, std::size_t length) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string text(length * 2, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        // High half first: the byte 0xa3 becomes "a3". The 20 bytes of a SHA-1 give 40 characters.
        text[2 * i] = kHexDigits[bytes[i] >> 4];
        text[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
    }
    return text;
}

StreamDigest::StreamDigest() = default;

bool StreamDigest::Update(const unsigned char* data, std::size_t length) {
    if (usable_) sha1_.Update(data, length);
    return usable_;
}

bool StreamDigest::Finish(std::string& digest) {
    if (!usable_) return false;
    // A stream can be finished once. From here on Update ignores its data, and both it and Finish
    // return false.
    usable_ = false;
    const Sha1Digest::Bytes out = sha1_.Finish();
    digest = DigestText(out.data(), out.size());
    return true;
}

bool GenerateSHA1HashFromBuffer(const unsigned char* data, unsigned int length,
                                std::string& digest) {
    Sha1Digest sha1;
    FeedInPieces(sha1, data, length);
    const Sha1Digest::Bytes out = sha1.Finish();
    digest = DigestText(out.data(), out.size());
    return true;
}

// Hashes from the descriptor's current position to the end without rewinding, so a caller that has
// already read from fd must seek back first. error is written only on failure.
bool DigestOfDescriptor(int fd, std::string& digest, int& error) {
    // One buffer for the program: the device programs are single-threaded
    // and hash one file at a time.
    static std::vector<unsigned char> buffer(kDescriptorPiece);
    Sha1Digest sha1;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (n == 0) break;
        sha1.Update(buffer.data(), static_cast<std::size_t>(n));
    }
    const Sha1Digest::Bytes out = sha1.Finish();
    digest = DigestText(out.data(), out.size());
    return true;
}

bool GenerateSHA1HashFromFile(const std::string& path, std::string& digest) {
    // Never waits for a writer, should a FIFO stand there: it reads as empty.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        // Taken first: building the message may itself change errno.
        const int error = errno;
        LogToUpgradeLog("Unable to open \"" + path + "\": Error " + std::to_string(error));
        return false;
    }
    Sha1Digest sha1;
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
        sha1.Update(piece, static_cast<std::size_t>(n));
        // A short piece is taken as the end, which relies on Read filling the piece while more
        // data follows. A file of 2048 bytes has no short piece and ends at n == 0 instead.
        if (static_cast<std::size_t>(n) < sizeof piece) break;
    }
    const Sha1Digest::Bytes out = sha1.Finish();
    digest = DigestText(out.data(), out.size());
    return true;
}

bool VerifyFileHash(const std::string& path, const std::string& expected, bool report) {
    std::string computed;
    if (!GenerateSHA1HashFromFile(path, computed)) {
        // report governs just the messages written here; a failed open or read has already been
        // logged by the hashing itself.
        if (report) LogToUpgradeLog("Unable to generate hash for " + path);
        return false;
    }
    // The comparison is exact, so expected must be lowercase hex with no surrounding spaces. A
    // false result covers both a mismatch and an unreadable file.
    if (computed == expected) return true;
    if (report) {
        LogToUpgradeLog("Hash mismatch for " + path);
        LogToUpgradeLog("  Expected: " + expected);
        LogToUpgradeLog("  Local: " + computed);
    }
    return false;
}

}  // namespace vorn::upgrader::utils::sha1
