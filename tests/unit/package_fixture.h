// Builds upgrade packages byte by byte for the reader tests, independently of
// the host tool's writer, and reseals them (recomputes every MD5) after a test
// has changed a byte on purpose.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <unistd.h>

namespace vorn::testing {

using Bytes = std::vector<unsigned char>;

// Stores v most significant byte first, so 0x01020304 becomes the bytes 01 02 03 04. The vector
// must already reach at + 3, because indexing neither grows nor checks it.
inline void PutBig32(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<unsigned char>(v >> 24);
    b[at + 1] = static_cast<unsigned char>(v >> 16);
    b[at + 2] = static_cast<unsigned char>(v >> 8);
    b[at + 3] = static_cast<unsigned char>(v);
}

inline std::uint32_t GetBig32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

// Copies at most width bytes and writes no terminator. A shorter text leaves the rest of the field
// as it was, which is zero in a fresh header, while "20261220" fills its 8-byte field completely
// and so has no zero behind it.
inline void PutText(Bytes& b, std::size_t at, std::size_t width, const std::string& text) {
    std::memcpy(b.data() + at, text.data(), text.size() < width ? text.size() : width);
}

inline void Md5Into(const unsigned char* a, std::size_t alen, const unsigned char* c,
                    std::size_t clen, unsigned char* out) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, a, alen);
    if (clen) EVP_DigestUpdate(ctx, c, clen);
    EVP_DigestFinal_ex(ctx, out, &n);
    EVP_MD_CTX_free(ctx);
}

struct Inner {
    std::string label;
    Bytes content;
    std::uint32_t word1 = 0;
    std::uint32_t word2 = 0;
};

// The defaults give a consistent package without inner files. Setting overrideTotal stores total
// in place of the computed sum, which lets a test write a header whose digest is right but whose
// sum is not.
struct PackageLayout {
    std::uint16_t version = 3;
    std::string upgradeName = "vorn-upgrade";
    std::string releaseName = "1.9.2.0";
    std::string fileDate = "20261220";
    std::uint32_t upgradeId = 4711;
    std::string aux1 = "auxone";
    std::string aux2 = "auxtwo";
    std::uint32_t auxWord = 0xA1B2C3D4;
    std::vector<Inner> inners;
    bool overrideTotal = false;
    std::uint32_t total = 0;
};

inline Bytes InnerHeader(const Inner& inner) {
    Bytes h(128, 0);
    h[0] = 0xF1;
    h[1] = 0xE2;
    h[2] = 0xD3;
    h[3] = 0xC4;
    PutBig32(h, 4, inner.word1);
    PutBig32(h, 8, inner.word2);
    PutBig32(h, 12, static_cast<std::uint32_t>(inner.content.size()));
    PutText(h, 16, 32, inner.label);
    Md5Into(h.data(), 112, inner.content.data(), inner.content.size(), h.data() + 112);
    return h;
}

inline Bytes BuildPackage(const PackageLayout& layout) {
    Bytes p(128, 0);
    const unsigned char identity[6] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
    std::memcpy(p.data(), identity, 6);
    p[6] = static_cast<unsigned char>(layout.version >> 8);
    p[7] = static_cast<unsigned char>(layout.version);
    PutText(p, 8, 32, layout.upgradeName);
    PutText(p, 40, 16, layout.releaseName);
    PutText(p, 56, 8, layout.fileDate);
    PutBig32(p, 64, layout.upgradeId);
    PutText(p, 68, 8, layout.aux1);
    PutText(p, 76, 8, layout.aux2);
    PutBig32(p, 84, layout.auxWord);
    std::uint32_t total = 0;
    for (const Inner& inner : layout.inners)
        total += static_cast<std::uint32_t>(inner.content.size());
    PutBig32(p, 88, layout.overrideTotal ? layout.total : total);
    Md5Into(p.data(), 112, nullptr, 0, p.data() + 112);
    for (const Inner& inner : layout.inners) {
        Bytes h = InnerHeader(inner);
        p.insert(p.end(), h.begin(), h.end());
        p.insert(p.end(), inner.content.begin(), inner.content.end());
    }
    return p;
}

// Recomputes the header digest and the digest of every inner file that lies
// wholly inside the bytes, as anyone holding a package can.
inline void Reseal(Bytes& p) {
    // The bytes must hold at least a full 128-byte header, since this digest is written without
    // looking at the size.
    Md5Into(p.data(), 112, nullptr, 0, p.data() + 112);
    std::size_t at = 128;
    while (at + 128 <= p.size()) {
        // The step to the next inner file uses the length stored in the package itself. With one
        // inner file of 10 bytes, at goes from 128 to 266, where no further header fits and the
        // walk ends.
        const std::uint32_t size = GetBig32(p, at + 12);
        if (at + 128 + size > p.size()) break;
        Md5Into(p.data() + at, 112, p.data() + at + 128, size, p.data() + at + 112);
        at += 128 + size;
    }
}

// The same n and seed give the same bytes on every run, so a failure can be repeated. The byte is
// taken from bits 16 to 23 because the low bits of such a generator repeat after short periods.
// Seed 0 starts at x = 1, and the first byte is 0xC6.
inline Bytes Pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<unsigned char>(x >> 16);
    }
    return b;
}

inline void WriteBytes(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A file that cannot be opened gives an empty vector, just like an empty file.
inline Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temporary directory removed with everything in it when the test ends.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vornpkg-XXXXXX";
        // mkdtemp replaces the X characters in place and needs a writable, zero-terminated buffer.
        // If it fails, path_ stays empty and the destructor removes nothing.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        // With an error code, remove_all reports file system errors there and does not throw them
        // out of the destructor, which would end the whole test program.
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace vorn::testing
