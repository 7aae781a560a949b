// The trusted Ed25519 public keys of the key folder. A key file holds the
// key as the PEM text of its SubjectPublicKeyInfo: the line
// "-----BEGIN PUBLIC KEY-----", one line of base64 for the 44 DER bytes (the
// fixed 12-byte prefix naming Ed25519, then the 32 key bytes), the line
// "-----END PUBLIC KEY-----". Anything else -- other key kinds, private
// keys, extra lines or bytes, bad base64 -- is not a key.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace vorn::upgradeFile {

inline constexpr std::size_t kPublicKeyLength = 32;
using Ed25519PublicKey = std::array<unsigned char, kPublicKeyLength>;

// key is replaced by the key bytes when text is exactly such a key file.
[[nodiscard]] bool ParseEd25519PublicKeyPem(const std::string& text, Ed25519PublicKey& key);

// Reads and parses one key file; false (key untouched) when it cannot be
// read, is larger than any key file, or holds no key.
[[nodiscard]] bool ReadEd25519PublicKey(const std::string& path, Ed25519PublicKey& key);

}  // namespace vorn::upgradeFile
