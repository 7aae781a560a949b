#include "package/signature.h"

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/handles.h"
#include "package_fixture.h"

namespace vorn::upgradeFile {
namespace {

using testing::Bytes;
using testing::BuildPackage;
using testing::PackageLayout;
using testing::Pattern;
using testing::TempDir;
using upgrader::utils::EvpPkey;

EvpPkey NewKey() { return EvpPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

void WritePublicKey(EVP_PKEY* key, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(PEM_write_PUBKEY(f, key), 1);
    std::fclose(f);
}

PackageLayout FourInnerFiles() {
    PackageLayout layout;
    layout.inners = {{"inner0", Pattern(10, 1)},
                   {"inner1", {}},
                   {"rootcheck", Pattern(5000, 3)},
                   {"filesystem.db", Pattern(1200, 4)}};
    return layout;
}

std::array<unsigned char, 64> Sha512(const Bytes& b) {
    std::array<unsigned char, 64> out{};
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size(), out.data(), &n, EVP_sha512(), nullptr);
    return out;
}

// A package whose last inner file signs everything before its header, the
// header's total counting the 64 signature bytes.
Bytes BuildSigned(PackageLayout layout, EVP_PKEY* key, const std::string& label = "signature-ed25519") {
    std::uint32_t total = 64;
    for (const auto& inner : layout.inners) total += static_cast<std::uint32_t>(inner.content.size());
    layout.overrideTotal = true;
    layout.total = total;
    Bytes p = BuildPackage(layout);
    std::array<unsigned char, 64> signature{};
    EXPECT_TRUE(SignPackageDigest(key, Sha512(p), signature));
    testing::Inner sig{label, Bytes(signature.begin(), signature.end())};
    Bytes h = testing::InnerHeader(sig);
    p.insert(p.end(), h.begin(), h.end());
    p.insert(p.end(), sig.content.begin(), sig.content.end());
    return p;
}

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
        reader = std::make_unique<UpgradeFile>(dir / "udpkg");
        reader->SetLogSink([](const std::string&) {});
        (void)reader->ParseFile();
        return VerifySignature(*reader, keys());
    }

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
    skipped.SetSignatureDigestWanted(false);
    ASSERT_TRUE(skipped.ParseFile()) << skipped.ErrorMessage();
    ASSERT_NE(skipped.Signature(), nullptr);
    EXPECT_EQ(VerifySignature(skipped, keys()).status, SignatureStatus::kBadSignature);
    EXPECT_EQ(VerifySignatureWithKey(skipped, key.get()).status, SignatureStatus::kBadSignature);
}

TEST_F(PackageSignature, OneByteChangedBeforeTheSignatureIsRejected) {
    const Bytes good = BuildSigned(FourInnerFiles(), key.get());
    const std::size_t signatureHeader = good.size() - 64 - 128;
    // Header text, a reserved header byte, an inner label, inner content,
    // the last byte before the signature's header.
    for (std::size_t at : {std::size_t{9}, std::size_t{95}, std::size_t{128 + 20}, std::size_t{128 + 128 + 3},
                           std::size_t{700}, signatureHeader - 1}) {
        Bytes bad = good;
        bad[at] ^= 0x01;
        // Unsealed, the MD5s already catch it.
        EXPECT_EQ(Check(bad).status, SignatureStatus::kNotParsed) << at;
        // Resealed, as anyone can recompute MD5s: only the signature stops it.
        testing::Reseal(bad);
        SignatureCheck check = Check(bad);
        EXPECT_TRUE(reader->Valid()) << at << ": " << reader->ErrorMessage();
        EXPECT_EQ(check.status, SignatureStatus::kBadSignature) << at << ": " << check.detail;
    }
}

TEST_F(PackageSignature, WrongKeyMissingSignatureAndNoKeyAreToldApart) {
    EvpPkey other = NewKey();
    EXPECT_EQ(Check(BuildSigned(FourInnerFiles(), other.get())).status, SignatureStatus::kBadSignature);
    EXPECT_EQ(Check(BuildPackage(FourInnerFiles())).status, SignatureStatus::kNoSignature);

    // A folder with no usable public key: a private key, junk, a key of another kind.
    const Bytes signedPackage = BuildSigned(FourInnerFiles(), key.get());
    ASSERT_EQ(::unlink((keys() + "/release.pem").c_str()), 0);
    testing::WriteBytes(keys() + "/junk.pem", Pattern(100, 5));
    EvpPkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    ASSERT_TRUE(rsa);
    WritePublicKey(rsa.get(), keys() + "/rsa.pem");
    std::FILE* f = std::fopen((keys() + "/private.pem").c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    std::fclose(f);
    EXPECT_EQ(Check(signedPackage).status, SignatureStatus::kNoKey);

    // The key under a name without .pem is not looked at; a missing folder has no key either.
    WritePublicKey(key.get(), keys() + "/release.pub");
    EXPECT_EQ(Check(signedPackage).status, SignatureStatus::kNoKey);
    EXPECT_EQ(VerifySignature(*reader, dir / "absent").status, SignatureStatus::kNoKey);

    // Any one matching key among several is enough.
    WritePublicKey(other.get(), keys() + "/a-other.pem");
    WritePublicKey(key.get(), keys() + "/z-release.pem");
    EXPECT_EQ(Check(signedPackage).status, SignatureStatus::kValid);
}

TEST_F(PackageSignature, SignatureMustBeLastAndSixtyFourBytes) {
    // Signed, then one more inner file appended and the total raised to
    // match: within the format's five inner files the signature then covers
    // less than the package; beyond them the package does not even parse.
    auto signedThenOneMore = [this](PackageLayout layout) {
        Bytes p = BuildSigned(layout, key.get());
        testing::Inner extra{"late", Pattern(30, 8)};
        Bytes h = testing::InnerHeader(extra);
        p.insert(p.end(), h.begin(), h.end());
        p.insert(p.end(), extra.content.begin(), extra.content.end());
        testing::PutBig32(p, 88, testing::GetBig32(p, 88) + 30);
        testing::Reseal(p);
        return p;
    };
    PackageLayout three = FourInnerFiles();
    three.inners.pop_back();
    SignatureCheck late = Check(signedThenOneMore(three));
    ASSERT_TRUE(reader->Valid()) << reader->ErrorMessage();
    EXPECT_EQ(late.status, SignatureStatus::kBadSignature) << late.detail;
    EXPECT_EQ(Check(signedThenOneMore(FourInnerFiles())).status, SignatureStatus::kNotParsed);
    EXPECT_EQ(reader->ErrorMessage(), "Package has more than 5 inner files");

    PackageLayout layout = FourInnerFiles();
    layout.inners.push_back({"signature", Pattern(63, 2)});
    EXPECT_EQ(Check(BuildPackage(layout)).status, SignatureStatus::kBadSignature);

    // A package that did not parse has nothing to judge.
    Bytes cut = BuildSigned(FourInnerFiles(), key.get());
    cut.resize(cut.size() - 10);
    EXPECT_EQ(Check(cut).status, SignatureStatus::kNotParsed);
}

TEST(PackageSignatureText, EveryStatusHasItsWord) {
    EXPECT_STREQ(SignatureStatusText(SignatureStatus::kValid), "valid");
    EXPECT_STREQ(SignatureStatusText(SignatureStatus::kNoSignature), "no signature");
    EXPECT_STREQ(SignatureStatusText(SignatureStatus::kBadSignature), "bad signature");
    EXPECT_STREQ(SignatureStatusText(SignatureStatus::kNoKey), "no key");
}

}  // namespace
}  // namespace vorn::upgradeFile
