#include "package/public_key.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/handles.h"

namespace vorn::upgradeFile {

namespace {

constexpr char kBeginLine[] = "-----BEGIN PUBLIC KEY-----\n";
constexpr char kEndLine[] = "-----END PUBLIC KEY-----";
// SEQUENCE { SEQUENCE { OID 1.3.101.112 }, BIT STRING (32 bytes) }
constexpr unsigned char kDerPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                        0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::size_t kDerLength = sizeof(kDerPrefix) + kPublicKeyLength;
// 44 bytes are 60 base64 characters, the last one '='.
constexpr std::size_t kBase64Length = (kDerLength + 2) / 3 * 4;
// Larger files are refused unread: a key file is under a hundred bytes.
constexpr std::size_t kMaxKeyFileSize = 4096;

// Returns -1 for anything outside the alphabet, '=' included, which is how the decoder refuses
// padding in the middle of the text.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Canonical base64 only: every character from the alphabet, '=' only as
// the padding of the last group, and the bits the padding leaves unused zero.
bool DecodeBase64(const char* text, std::size_t length, std::vector<unsigned char>& out) {
    // Also guarantees at least four characters, so looking at the last two below stays in range.
    if (length == 0 || length % 4 != 0) return false;
    std::size_t padding = 0;
    if (text[length - 1] == '=') padding = (text[length - 2] == '=') ? 2 : 1;
    std::vector<unsigned char> bytes;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < length - padding; ++i) {
        const int value = Base64Value(text[i]);
        if (value < 0) return false;
        // Four characters of 6 bits fill 24 bits, which are then split into three bytes: "TWFu"
        // has the values 19, 22, 5, 46 and gives 77, 97, 110.
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (i % 4 == 3) {
            bytes.push_back(static_cast<unsigned char>(group >> 16));
            bytes.push_back(static_cast<unsigned char>(group >> 8));
            bytes.push_back(static_cast<unsigned char>(group));
            group = 0;
        }
    }
    // Three characters carry 18 bits: two bytes and 2 spare bits. "TWE=" gives 77, 97; "TWF="
    // would give the same bytes but has a spare bit set, so it is refused.
    if (padding == 1) {
        if ((group & 0x3) != 0) return false;
        bytes.push_back(static_cast<unsigned char>(group >> 10));
        bytes.push_back(static_cast<unsigned char>(group >> 2));
    } else if (padding == 2) {
        // Two characters carry 12 bits: one byte and 4 spare bits.
        if ((group & 0xf) != 0) return false;
        bytes.push_back(static_cast<unsigned char>(group >> 4));
    }
    out = std::move(bytes);
    return true;
}

}  // namespace

bool ParseEd25519PublicKeyPem(const std::string& text, Ed25519PublicKey& key) {
    const std::size_t beginLength = sizeof(kBeginLine) - 1;
    const std::size_t endLength = sizeof(kEndLine) - 1;
    // The last line may or may not end in a newline; nothing may follow it.
    const std::size_t bare = beginLength + kBase64Length + 1 + endLength;
    // The total is 27 + 60 + 1 + 24 = 112 bytes, or 113 with the final newline. Fixing the size
    // first keeps the offsets used below within the text, and also rules out files with CRLF line
    // ends.
    if (text.size() != bare && !(text.size() == bare + 1 && text.back() == '\n')) return false;
    if (text.compare(0, beginLength, kBeginLine) != 0) return false;
    if (text[beginLength + kBase64Length] != '\n') return false;
    if (text.compare(beginLength + kBase64Length + 1, endLength, kEndLine) != 0) return false;

    std::vector<unsigned char> der;
    // 60 characters decode to 43, 44 or 45 bytes depending on the padding, so the length must be
    // checked before the prefix compare and the copy, which fills key exactly.
    if (!DecodeBase64(text.data() + beginLength, kBase64Length, der) || der.size() != kDerLength ||
        std::memcmp(der.data(), kDerPrefix, sizeof(kDerPrefix)) != 0) {
        return false;
    }
    std::copy(der.begin() + sizeof(kDerPrefix), der.end(), key.begin());
    return true;
}

bool ReadEd25519PublicKey(const std::string& path, Ed25519PublicKey& key) {
    upgrader::utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each block, so text holds at most 4096 + 512 bytes before an oversized or
        // endless input is given up.
        if (text.size() > kMaxKeyFileSize) return false;
    }
    return ParseEd25519PublicKeyPem(text, key);
}

}  // namespace vorn::upgradeFile
