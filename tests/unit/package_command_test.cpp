// fwpack package run in-process, its output read back by the device's reader.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "package/signature.h"
#include "package/upgrade_file.h"
#include "package_fixture.h"
#include "tools/fwpack/fwpack.h"

namespace vorn::fwpack {
namespace {

using testing::Bytes;
using testing::TempDir;

// Calls the tool's Main as a shell would and returns its exit code. The words are taken by value
// because Main receives writable pointers into them.
int RunFwpack(std::vector<std::string> words) {
    words.insert(words.begin(), "fwpack");
    std::vector<char*> argv;
    // These pointers stay valid only while words is left alone, so the program name is inserted
    // before this loop.
    for (std::string& w : words) argv.push_back(w.data());
    // A real argv ends with a null pointer that argc does not count, which is why the call passes
    // words.size().
    argv.push_back(nullptr);
    return Main(static_cast<int>(words.size()), argv.data());
}

class PackageCommand : public ::testing::Test {
protected:
    void SetUp() override {
        validator = testing::Pattern(1 << 20, 11);  // crosses many copy pieces
        inner0 = testing::Pattern(2500, 12);
        testing::WriteBytes(dir / "validator", validator);
        testing::WriteBytes(dir / "inner0", inner0);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "fs.db").c_str(), &db), SQLITE_OK);
        // The smallest manifest the package command accepts: the three tables.
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE dirs (path TEXT, perm INTEGER);"
                               "CREATE TABLE files (path TEXT, perm INTEGER, sha1sum TEXT, size "
                               "INTEGER, file BLOB);"
                               "CREATE TABLE links (path TEXT, target TEXT);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        manifest = testing::ReadBytes(dir / "fs.db");
    }

    std::vector<std::string> PackageArgs(const std::string& out) {
        return {"package",
                "--validator",
                dir / "validator",
                "--manifest",
                dir / "fs.db",
                "--inner0",
                dir / "inner0",
                "--upgrade-name",
                "round-trip",
                "--upgrade-id",
                "99",
                "-o",
                out};
    }

    TempDir dir;
    Bytes validator, inner0, manifest;
};

TEST_F(PackageCommand, ReaderParsesAndExtractsWhatItWrote) {
    ASSERT_EQ(RunFwpack(PackageArgs(dir / "udpkg")), 0);
    upgradeFile::UpgradeFile reader(dir / "udpkg");
    reader.SetLogSink([](const std::string&) {});
    ASSERT_TRUE(reader.ParseFile()) << reader.ErrorMessage();
    EXPECT_EQ(reader.Header().UpgradeName(), "round-trip");
    EXPECT_EQ(reader.Header().UpgradeID(), 99u);
    ASSERT_EQ(reader.InnerFileCount(), 4u);
    const std::vector<Bytes> expected = {inner0, {}, validator, manifest};
    for (unsigned i = 0; i < 4; ++i) {
        ASSERT_TRUE(reader.ExtractFile(i, dir / "out")) << reader.ErrorMessage();
        EXPECT_EQ(testing::ReadBytes(dir / "out"), expected[i]) << "inner file " << i;
    }
    EXPECT_EQ(upgradeFile::VerifySignature(reader, dir.path()).status,
              upgradeFile::SignatureStatus::kNoSignature);
}

TEST_F(PackageCommand, SignedPackageVerifiesWithThePublicHalfOfTheKey) {
    ASSERT_EQ(RunFwpack({"keygen", "-o", dir / "release"}), 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "release.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::filesystem::create_directory(dir / "keys");
    std::filesystem::copy_file(dir / "release.pub.pem", dir / "keys/release.pem");

    std::vector<std::string> args = PackageArgs(dir / "udsigned");
    args.insert(args.end(), {"--sign", dir / "release.pem"});
    ASSERT_EQ(RunFwpack(args), 0);
    upgradeFile::UpgradeFile reader(dir / "udsigned");
    reader.SetLogSink([](const std::string&) {});
    ASSERT_TRUE(reader.ParseFile()) << reader.ErrorMessage();
    EXPECT_EQ(reader.InnerFileCount(), 5u);
    upgradeFile::SignatureCheck check = upgradeFile::VerifySignature(reader, dir / "keys");
    EXPECT_EQ(check.status, upgradeFile::SignatureStatus::kValid) << check.detail;
    ASSERT_TRUE(reader.ExtractFile(2, dir / "rootcheck")) << reader.ErrorMessage();
    EXPECT_EQ(testing::ReadBytes(dir / "rootcheck"), validator);
}

TEST_F(PackageCommand, FailureLeavesNoOutputBehind) {
    std::vector<std::string> args = PackageArgs(dir / "udbad");
    args[2] = dir.path();  // a folder as the validator
    EXPECT_EQ(RunFwpack(args), 1);
    args = PackageArgs(dir / "udbad");
    args.insert(args.end(), {"--sign", dir / "validator"});  // not a key
    EXPECT_EQ(RunFwpack(args), 1);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().rfind("udbad", 0), std::string::npos)
            << entry.path();
    }
}

TEST_F(PackageCommand, PublicKeyGivenToSignIsNamedAsSuchWithThePrivateKeyToGive) {
    ASSERT_EQ(RunFwpack({"keygen", "-o", dir / "release"}), 0);
    std::vector<std::string> args = PackageArgs(dir / "udpub");
    args.insert(args.end(), {"--sign", dir / "release.pub.pem"});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunFwpack(args), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find((dir / "release.pub.pem") + " is a public key"), std::string::npos) << err;
    EXPECT_NE(err.find("give --sign the private key " + (dir / "release.pem")), std::string::npos)
        << err;
    EXPECT_EQ(err.find("passphrase"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir / "udpub"));
}

}  // namespace
}  // namespace vorn::fwpack
