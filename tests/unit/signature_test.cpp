/*
 * Exercises Ed25519 signatures that travel as the last inner file of an upgrade package. The
 * helpers build a package, hash its bytes with SHA-512, sign that digest and append the 64
 * signature bytes behind an inner header of their own. The result is written to disk, parsed by
 * UpgradeFile and handed to VerifySignature with a folder of PEM public keys; parsing has to come
 * first, because the check works on what the reader gathered. A second fixture takes its keys and
 * signatures from the openssl command, so that key parsing and verification are not judged by the
 * project's signing code alone.
 */
#include "package/signature.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package_fixture.h"
#include "tools/fwpack/openssl_handles.h"
#include "tools/fwpack/signing.h"

namespace vorn::upgradeFile {
namespace {

using testing::BuildPackage;
using testing::Bytes;
using testing::PackageLayout;
using testing::Pattern;
using testing::TempDir;
using upgrader::utils::EvpPkey;

// A failed key generation gives a null handle here, which the fixture's SetUp catches before a
// test uses the key.
EvpPkey NewKey() { return EvpPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

// ASSERT macros return from the function they stand in, which must be void. A failure here
// therefore ends this helper and marks the test failed, but does not stop the caller.
void WritePublicKey(EVP_PKEY* key, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(PEM_write_PUBKEY(f, key), 1);
    std::fclose(f);
}

PackageLayout FourInnerFiles() {
    PackageLayout layout;
    // The contents add up to 10 + 0 + 5000 + 1200 = 6210 bytes. The empty one covers an inner file
    // that is a header and nothing else.
    layout.inners = {{"inner0", Pattern(10, 1)},
                     {"inner1", {}},
                     {"rootcheck", Pattern(5000, 3)},
                     {"filesystem.db", Pattern(1200, 4)}};
    return layout;
}

std::array<unsigned char, 64> Sha512(const Bytes& b) {
    std::array<unsigned char, 64> out{};
    // The length is asked for but not used, since SHA-512 fills the 64 bytes exactly.
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size(), out.data(), &n, EVP_sha512(), nullptr);
    return out;
}

// A package whose last inner file signs everything before its header, the
// header's total counting the 64 signature bytes.
Bytes BuildSigned(PackageLayout layout, EVP_PKEY* key,
                  const std::string& label = "signature-ed25519") {
    // For the four files above this comes to 64 + 6210 = 6274. It has to be in the header before
    // signing: the header is part of the signed bytes, so raising the total afterwards would spoil
    // the signature.
    std::uint32_t total = 64;
    for (const auto& inner : layout.inners)
        total += static_cast<std::uint32_t>(inner.content.size());
    layout.overrideTotal = true;
    layout.total = total;
    Bytes p = BuildPackage(layout);
    std::array<unsigned char, 64> signature{};
    // What is signed is the 64-byte digest, not the package bytes themselves. It is taken before
    // the signature's own inner header is appended, so that header is not covered. EXPECT is used
    // because ASSERT cannot return from a function that gives back a value.
    EXPECT_TRUE(fwpack::SignPackageDigest(key, Sha512(p), signature));
    testing::Inner sig{label, Bytes(signature.begin(), signature.end())};
    Bytes h = testing::InnerHeader(sig);
    p.insert(p.end(), h.begin(), h.end());
    p.insert(p.end(), sig.content.begin(), sig.content.end());
    return p;
}

// Gives a test its own temporary folder, a fresh key pair, and a key folder that starts with
// release.pem as its single entry.
class PackageSignature : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(key);
        ASSERT_EQ(::mkdir(keys().c_str(), 0755), 0);
        WritePublicKey(key.get(), keys() + "/release.pem");
    }
    std::string keys() const { return dir / "keys"; }

    // Parses bytes as fwinstall would and checks them against the key folder.
    SignatureCheck Check(const Bytes& bytes) {
        testing::WriteBytes(dir / "udpkg", bytes);
        // The reader is a member so that a test can look at the parsed package after the check.
        // The next call of Check replaces it, so reader stands for the latest package.
        reader = std::make_unique<UpgradeFile>(dir / "udpkg");
        // Swallows the reader's log lines. The result of ParseFile is dropped on purpose:
        // VerifySignature must itself answer kNotParsed for a package that failed to parse.
        reader->SetLogSink([](const std::string&) {});
        (void)reader->ParseFile();
        return VerifySignature(*reader, keys());
    }

    // Members are destroyed in reverse order, so the reader goes before the folder that holds its
    // file.
    TempDir dir;
    EvpPkey key = NewKey();
    std::unique_ptr<UpgradeFile> reader;
};

TEST_F(PackageSignature, ValidSignatureVerifiesAndReadersUnawareOfItStillWork) {
    PackageLayout layout = FourInnerFiles();
    SignatureCheck check = Check(BuildSigned(layout, key.get()));
    EXPECT_EQ(check.status, SignatureStatus::kValid) << check.detail;
    EXPECT_EQ(check.keyFile, keys() + "/release.pem");
    // The extra inner file is simply the fifth; inner files 2 and 3 are unchanged.
    ASSERT_TRUE(reader->Valid());
    EXPECT_EQ(reader->InnerFileCount(), 5u);
    ASSERT_TRUE(reader->ExtractFile(2, dir / "rootcheck")) << reader->ErrorMessage();
    EXPECT_EQ(testing::ReadBytes(dir / "rootcheck"), layout.inners[2].content);
}

TEST_F(PackageSignature, ParseWithoutTheDigestNeverVerifies) {
    testing::WriteBytes(dir / "udpkg", BuildSigned(FourInnerFiles(), key.get()));
    UpgradeFile skipped(dir / "udpkg");
    skipped.SetLogSink([](const std::string&) {});
    // Has to precede ParseFile, as the digest is gathered while parsing. The package still parses
    // and its signature is still found; without a digest to compare, both ways of checking must
    // refuse it although the key is the right one.
    skipped.SetSignatureDigestWanted(false);
    ASSERT_TRUE(skipped.ParseFile()) << skipped.ErrorMessage();
    ASSERT_NE(skipped.Signature(), nullptr);
    EXPECT_EQ(VerifySignature(skipped, keys()).status, SignatureStatus::kBadSignature);
    Ed25519PublicKey publicKey{};
    // Takes the public half straight from the key pair, so the second verdict does not depend on
    // the key folder or its PEM file.
    ASSERT_TRUE(fwpack::Ed25519PublicHalf(key.get(), publicKey));
    EXPECT_EQ(VerifySignatureWithKey(skipped, publicKey).status, SignatureStatus::kBadSignature);
}

TEST_F(PackageSignature, OneByteChangedBeforeTheSignatureIsRejected) {
    const Bytes good = BuildSigned(FourInnerFiles(), key.get());
    // Start of the signature's inner header: 128 header bytes and 64 signature bytes counted back
    // from the end.
    const std::size_t signatureHeader = good.size() - 64 - 128;
    // Header text, a reserved header byte, an inner label, inner content,
    // the last byte before the signature's header.
    for (std::size_t at : {std::size_t{9}, std::size_t{95}, std::size_t{128 + 20},
                           std::size_t{128 + 128 + 3}, std::size_t{700}, signatureHeader - 1}) {
        Bytes bad = good;
        // Flipping one bit guarantees a changed byte, whatever its value was.
        bad[at] ^= 0x01;
        // Unsealed, the MD5s already catch it.
        EXPECT_EQ(Check(bad).status, SignatureStatus::kNotParsed) << at;
        // Resealed, as anyone can recompute MD5s: only the signature stops it.
        testing::Reseal(bad);
        SignatureCheck check = Check(bad);
        // The resealed package must parse. Otherwise the status below could come from a failed
        // parse and would say nothing about the signature.
        EXPECT_TRUE(reader->Valid()) << at << ": " << reader->ErrorMessage();
        EXPECT_EQ(check.status, SignatureStatus::kBadSignature) << at << ": " << check.detail;
    }
}

TEST_F(PackageSignature, WrongKeyMissingSignatureAndNoKeyAreToldApart) {
    EvpPkey other = NewKey();
    // Properly signed, but by a key whose public half is not in the folder. A usable key is there
    // and does not match, so the answer is a bad signature and not a missing key.
    EXPECT_EQ(Check(BuildSigned(FourInnerFiles(), other.get())).status,
              SignatureStatus::kBadSignature);
    EXPECT_EQ(Check(BuildPackage(FourInnerFiles())).status, SignatureStatus::kNoSignature);

    // A folder with no usable public key: a private key, junk, a key of another kind.
    const Bytes signedPackage = BuildSigned(FourInnerFiles(), key.get());
    // With release.pem gone, none of the files added below may count as a key, and the answer has
    // to change from a verdict on the signature to kNoKey.
    ASSERT_EQ(::unlink((keys() + "/release.pem").c_str()), 0);
    testing::WriteBytes(keys() + "/junk.pem", Pattern(100, 5));
    // The bit count is read from variable arguments as a size_t. A plain 2048 would be passed as
    // an int, which is undefined behaviour.
    EvpPkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    ASSERT_TRUE(rsa);
    WritePublicKey(rsa.get(), keys() + "/rsa.pem");
    std::FILE* f = std::fopen((keys() + "/private.pem").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Written without a cipher, so it is readable without a password. It is the private half of
    // the very key that signed the package, and still must not serve as a public key.
    ASSERT_EQ(PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    std::fclose(f);
    EXPECT_EQ(Check(signedPackage).status, SignatureStatus::kNoKey);

    // The key under a name without .pem is not looked at; a missing folder has no key either.
    WritePublicKey(key.get(), keys() + "/release.pub");
    EXPECT_EQ(Check(signedPackage).status, SignatureStatus::kNoKey);
    // Reuses the reader left by the Check above, so the package is the same and only the folder
    // differs.
    EXPECT_EQ(VerifySignature(*reader, dir / "absent").status, SignatureStatus::kNoKey);

    // Any one matching key among several is enough.
    WritePublicKey(other.get(), keys() + "/a-other.pem");
    WritePublicKey(key.get(), keys() + "/z-release.pem");
    EXPECT_EQ(Check(signedPackage).status, SignatureStatus::kValid);
}

TEST_F(PackageSignature, SignatureMustBeLastAndSixtyFourBytes) {
    // Signed, then one more inner file appended and the total raised to
    // match: the signature then covers less than the package, however many
    // inner files it holds.
    auto signedThenOneMore = [this](PackageLayout layout) {
        Bytes p = BuildSigned(layout, key.get());
        testing::Inner extra{"late", Pattern(30, 8)};
        Bytes h = testing::InnerHeader(extra);
        p.insert(p.end(), h.begin(), h.end());
        p.insert(p.end(), extra.content.begin(), extra.content.end());
        // Adds the extra file's 30 content bytes to the total at offset 88. For the four-file
        // layout it goes from 6274 to 6304.
        testing::PutBig32(p, 88, testing::GetBig32(p, 88) + 30);
        // Recomputes the MD5s after the edit, so that the package parses and the verdict comes
        // from the signature check.
        testing::Reseal(p);
        return p;
    };
    PackageLayout three = FourInnerFiles();
    // Three files, the signature and the late one make five, the same count as a normally signed
    // package of four. The number of inner files therefore cannot be what gives the misplaced
    // signature away. The four-file run below makes six.
    three.inners.pop_back();
    SignatureCheck late = Check(signedThenOneMore(three));
    ASSERT_TRUE(reader->Valid()) << reader->ErrorMessage();
    EXPECT_EQ(late.status, SignatureStatus::kBadSignature) << late.detail;
    EXPECT_EQ(Check(signedThenOneMore(FourInnerFiles())).status, SignatureStatus::kBadSignature);
    EXPECT_EQ(reader->InnerFileCount(), 6u);

    PackageLayout layout = FourInnerFiles();
    // One byte short of 64. The file still counts as a signature, so the answer is a bad one and
    // not kNoSignature.
    layout.inners.push_back({"signature", Pattern(63, 2)});
    EXPECT_EQ(Check(BuildPackage(layout)).status, SignatureStatus::kBadSignature);

    // A package that did not parse has nothing to judge.
    Bytes cut = BuildSigned(FourInnerFiles(), key.get());
    // Leaves 54 of the 64 signature bytes, less than the package's headers promise, so parsing
    // fails.
    cut.resize(cut.size() - 10);
    EXPECT_EQ(Check(cut).status, SignatureStatus::kNotParsed);
}

// Keys and signatures made by the openssl command, the independent judge of
// the key file format and of the signatures the device accepts.
class OpensslMade : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return dir / name; }
    // Passes only if the shell command exits with 0; its error output is discarded. The callers
    // put paths in single quotes to keep the shell from splitting them.
    static void Run(const std::string& command) {
        ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
    }
    // A new key pair of the given algorithm: NAME.key (private), NAME.pem (public).
    void MakeKey(const std::string& name, const std::string& algorithm = "ed25519") {
        Run("openssl genpkey -algorithm " + algorithm + " -out '" + at(name + ".key") + "'");
        Run("openssl pkey -in '" + at(name + ".key") + "' -pubout -out '" + at(name + ".pem") +
            "'");
    }
    std::string Text(const std::string& name) const {
        const Bytes b = testing::ReadBytes(at(name));
        return std::string(b.begin(), b.end());
    }
    TempDir dir;
};

TEST_F(OpensslMade, PublicKeyFilesGiveTheKeyBytesOfTheirDer) {
    for (const std::string name : {"a", "b", "c"}) {
        MakeKey(name);
        Run("openssl pkey -pubin -in '" + at(name + ".pem") + "' -outform DER -out '" +
            at(name + ".der") + "'");
        const Bytes der = testing::ReadBytes(at(name + ".der"));
        // An Ed25519 public key in DER is a fixed 12-byte prefix followed by the 32 key bytes, 44
        // in all. The comparison below therefore skips 12 bytes.
        ASSERT_EQ(der.size(), 44u);
        Ed25519PublicKey key{};
        ASSERT_TRUE(ParseEd25519PublicKeyPem(Text(name + ".pem"), key)) << Text(name + ".pem");
        EXPECT_EQ(Bytes(key.begin(), key.end()), Bytes(der.begin() + 12, der.end())) << name;
        Ed25519PublicKey read{};
        ASSERT_TRUE(ReadEd25519PublicKey(at(name + ".pem"), read));
        EXPECT_EQ(read, key);
    }
}

TEST_F(OpensslMade, NothingButAnEd25519PublicKeyFileIsAKey) {
    MakeKey("ed");
    const std::string good = Text("ed.pem");
    // The body is the single line between the BEGIN and END lines. Its 44 bytes make 60 base64
    // characters, the last of them one "=", so bodyEnd - 1 is the padding and bodyEnd - 2 the last
    // character with data.
    const std::size_t body = good.find('\n') + 1;
    const std::size_t bodyEnd = good.find('\n', body);
    // Works on a new copy of the good text for each call, so a case differs from it by one edit.
    // With n = 0 the text is inserted and nothing is removed.
    auto replaced = [&good](std::size_t at, std::size_t n, const std::string& with) {
        std::string t = good;
        t.replace(at, n, with);
        return t;
    };
    std::string crlf;
    for (char c : good) crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);
    // The last body character stands for 4 bits of key and 2 unused ones;
    // one with an unused bit set decodes to the same bytes but is not canonical.
    const char last = good[bodyEnd - 2];
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // In canonical form the two unused bits are 0, so the index is a multiple of 4 and "| 1" picks
    // its neighbour: E (4) becomes F (5).
    const char unusedBitSet = alphabet[alphabet.find(last) | 1];
    ASSERT_NE(unusedBitSet, last);
    // The offsets follow from the layout. "PUBLIC" starts at 11, after five dashes, "BEGIN" and a
    // space. The first 16 body characters carry the 12-byte DER prefix, so changing character 12
    // alters the key type part and not the key.
    const std::vector<std::pair<std::string, std::string>> malformed = {
        {"empty", ""},
        {"CRLF line ends", crlf},
        {"a line after the end", good + "\n"},
        {"text after the end", good + "x\n"},
        {"a blank line first", "\n" + good},
        {"no end line", good.substr(0, bodyEnd + 1)},
        {"body split over two lines", replaced(body + 30, 0, "\n")},
        {"a space in the body", replaced(body + 10, 1, " ")},
        {"a character outside base64", replaced(body + 10, 1, "*")},
        {"padding missing", replaced(bodyEnd - 1, 1, "")},
        {"padding inside", replaced(body + 20, 1, "=")},
        {"non-canonical last character", replaced(bodyEnd - 2, 1, std::string(1, unusedBitSet))},
        {"a private key's header", replaced(11, 6, "PRIVATE")},
        {"lower-case header", replaced(0, body - 1, "-----begin public key-----")},
        {"other key type prefix byte", replaced(body + 12, 1, good[body + 12] == 'A' ? "B" : "A")},
    };
    Ed25519PublicKey untouched{};
    // A fill that is neither zeros nor a likely key, so that a rejected text which cleared or
    // partly filled the output would show.
    untouched.fill(0xa5);
    // The unedited text must be accepted first; otherwise the rejections below could have a cause
    // other than the edit each case makes.
    ASSERT_TRUE([&] {
        Ed25519PublicKey k{};
        return ParseEd25519PublicKeyPem(good, k);
    }());
    ASSERT_TRUE([&] {
        Ed25519PublicKey k{};
        return ParseEd25519PublicKeyPem(good.substr(0, good.size() - 1), k);
    }()) << "the final newline is optional";
    for (const auto& [what, text] : malformed) {
        Ed25519PublicKey key = untouched;
        EXPECT_FALSE(ParseEd25519PublicKeyPem(text, key)) << what;
        EXPECT_EQ(key, untouched) << what;
    }
    // Keys of other kinds, one of them the same length, and private keys.
    MakeKey("x", "x25519");
    MakeKey("ed448", "ed448");
    for (const std::string file : {"x.pem", "ed448.pem", "ed.key", "x.key"}) {
        Ed25519PublicKey key = untouched;
        EXPECT_FALSE(ReadEd25519PublicKey(at(file), key)) << file;
        EXPECT_EQ(key, untouched) << file;
    }
    // A key file grown past any key's size is not read to its end.
    testing::WriteBytes(at("huge.pem"), Bytes(good.begin(), good.end()));
    {
        std::FILE* f = std::fopen(at("huge.pem").c_str(), "a");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 5000; ++i) std::fputc('\n', f);
        std::fclose(f);
    }
    Ed25519PublicKey key = untouched;
    EXPECT_FALSE(ReadEd25519PublicKey(at("huge.pem"), key));
}

TEST_F(OpensslMade, SignaturesOfTheCommandVerifyAndAFlippedByteFails) {
    MakeKey("release");
    ASSERT_EQ(::mkdir(at("keys").c_str(), 0755), 0);
    // Only the public file goes into the folder handed to VerifySignature; the private key stays
    // one level up.
    Run("cp '" + at("release.pem") + "' '" + at("keys/release.pem") + "'");

    PackageLayout layout = FourInnerFiles();
    std::uint32_t total = 64;
    for (const auto& inner : layout.inners)
        total += static_cast<std::uint32_t>(inner.content.size());
    layout.overrideTotal = true;
    layout.total = total;
    const Bytes unsignedPart = BuildPackage(layout);
    const std::array<unsigned char, 64> digest = Sha512(unsignedPart);
    testing::WriteBytes(at("digest.bin"), Bytes(digest.begin(), digest.end()));
    // -rawin makes pkeyutl treat the input as the message itself. That message is the 64-byte
    // SHA-512 digest, just as in BuildSigned, so both ways of signing can be checked by the same
    // code.
    Run("openssl pkeyutl -sign -rawin -inkey '" + at("release.key") + "' -in '" + at("digest.bin") +
        "' -out '" + at("signature.bin") + "'");
    const Bytes signature = testing::ReadBytes(at("signature.bin"));
    ASSERT_EQ(signature.size(), 64u);

    // Appends a given signature to the same unsigned part. The inner header is rebuilt from the
    // bytes passed in, so a package with a flipped signature byte still parses and is refused only
    // by the verification.
    auto check = [&](const Bytes& sig) {
        testing::Inner inner{"signature-ed25519", sig};
        Bytes p = unsignedPart;
        const Bytes h = testing::InnerHeader(inner);
        p.insert(p.end(), h.begin(), h.end());
        p.insert(p.end(), sig.begin(), sig.end());
        testing::WriteBytes(at("udpkg"), p);
        UpgradeFile reader(at("udpkg"));
        reader.SetLogSink([](const std::string&) {});
        EXPECT_TRUE(reader.ParseFile()) << reader.ErrorMessage();
        return VerifySignature(reader, at("keys"));
    };
    const SignatureCheck good = check(signature);
    EXPECT_EQ(good.status, SignatureStatus::kValid) << good.detail;
    EXPECT_EQ(good.keyFile, at("keys/release.pem"));
    // First and last byte of each half: an Ed25519 signature is a 32-byte encoded point followed
    // by a 32-byte scalar, and a change in either must be noticed.
    for (std::size_t i : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
        Bytes flipped = signature;
        flipped[i] ^= 0x04;
        EXPECT_EQ(check(flipped).status, SignatureStatus::kBadSignature) << i;
    }
}

TEST(PackageSignatureText, EveryStatusHasItsWord) {
    // Compares the characters of the C strings; EXPECT_EQ would compare their addresses.
    EXPECT_STREQ(SignatureStatusText(SignatureStatus::kValid), "valid");
    EXPECT_STREQ(SignatureStatusText(SignatureStatus::kNoSignature), "no signature");
    EXPECT_STREQ(SignatureStatusText(SignatureStatus::kBadSignature), "bad signature");
    EXPECT_STREQ(SignatureStatusText(SignatureStatus::kNoKey), "no key");
}

}  // namespace
}  // namespace vorn::upgradeFile
