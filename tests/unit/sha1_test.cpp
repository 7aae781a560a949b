/*
 * Checks the SHA-1 helpers for buffers and files, the file hash comparison and the MD5 helpers
 * against known digests and OpenSSL's own results. Input files are written under the fixture's
 * path() and read back through the code being tested. Where the way of reading matters, a spy
 * session records the sizes of digest updates and reads, or makes a chosen read fail. Several
 * failure cases also fix the exact upgrade log lines and require the caller's digest string to
 * keep its old text.
 */
#include "common/sha1.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/common_fixture.h"
#include "tests/unit/syscall_spy.h"

namespace utils = vorn::upgrader::utils;
namespace sha1 = vorn::upgrader::utils::sha1;
namespace spy = vorn::test::spy;
using vorn::test::CommonTest;
using vorn::test::UpgradeLogMessages;
using vorn::test::WriteFile;

namespace {

constexpr char kEmptySHA1[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
constexpr char kAbcSHA1[] = "a9993e364706816aba3e25717850c26c9cd0d89d";

// Repeatable test bytes: 7, 38, 69 and so on, wrapping at 256, so index 8 gives 255 and index 9
// gives 30. As 31 is odd, 256 bytes in a row hold every byte value once, zero and values above 127
// included.
std::string Pattern(size_t n) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 31 + 7) & 0xff);
    return data;
}

const unsigned char* Bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string Upper(std::string s) {
    // toupper is undefined for negative arguments other than EOF, hence the cast to unsigned char
    // first. Digits pass through unchanged.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class Sha1Test : public CommonTest {};

TEST_F(Sha1Test, EmptyInputGivesTheStandardDigest) {
    // The old text shows that the result replaces the string's content and is not appended to it.
    // A null pointer is allowed here because the length is 0.
    std::string digest = "old";
    ASSERT_TRUE(sha1::GenerateSHA1HashFromBuffer(nullptr, 0, digest));
    EXPECT_EQ(digest, kEmptySHA1);
    WriteFile(path("empty"), "");
    digest = "old";
    ASSERT_TRUE(sha1::GenerateSHA1HashFromFile(path("empty"), digest));
    EXPECT_EQ(digest, kEmptySHA1);
}

TEST_F(Sha1Test, KnownDigestIsLowerCaseHex) {
    std::string digest;
    ASSERT_TRUE(sha1::GenerateSHA1HashFromBuffer(Bytes("abc"), 3, digest));
    EXPECT_EQ(digest, kAbcSHA1);
}

class Sha1Sizes : public Sha1Test, public ::testing::WithParamInterface<size_t> {};

TEST_P(Sha1Sizes, BufferAndFileAgreeWithAOneShotDigest) {
    const std::string data = Pattern(GetParam());
    unsigned char reference[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), reference, &length, EVP_sha1(), nullptr), 1);
    // 40 digits and a terminator. Each snprintf writes two digits and a zero byte that the next
    // pair overwrites; the last, for i = 19, fills places 38 to 40.
    char hex[41];
    for (unsigned i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", reference[i]);

    std::string fromBuffer, fromFile;
    ASSERT_TRUE(sha1::GenerateSHA1HashFromBuffer(Bytes(data), data.size(), fromBuffer));
    WriteFile(path("data"), data);
    ASSERT_TRUE(sha1::GenerateSHA1HashFromFile(path("data"), fromFile));
    EXPECT_EQ(fromBuffer, hex);
    EXPECT_EQ(fromFile, hex);
}

// Lengths on both sides of the 1024-byte piece: 1024 ends exactly on a boundary, 1025 leaves one
// byte over, and 70000 is 68 full pieces and 368 bytes.
INSTANTIATE_TEST_SUITE_P(Lengths, Sha1Sizes,
                         ::testing::Values(0, 1, 1023, 1024, 1025, 2500, 70000));

TEST_F(Sha1Test, BufferAndFileAreDigestedInPiecesOf1024) {
    const std::string data = Pattern(2500);
    WriteFile(path("data"), data);
    std::string digest;
    spy::Session session;
    ASSERT_TRUE(sha1::GenerateSHA1HashFromBuffer(Bytes(data), 2500, digest));
    EXPECT_EQ(spy::DigestUpdateSizes(), (std::vector<size_t>{1024, 1024, 452}));
    // Starts the record again, so the second expectation sees the file's updates alone and not the
    // three from the buffer.
    spy::Begin();
    ASSERT_TRUE(sha1::GenerateSHA1HashFromFile(path("data"), digest));
    EXPECT_EQ(spy::DigestUpdateSizes(), (std::vector<size_t>{1024, 1024, 452}));
}

TEST_F(Sha1Test, FileIsReadInLargeCallsUnderThePieces) {
    const std::string data = Pattern(1 << 20);
    WriteFile(path("large"), data);
    std::string digest, expected;
    // The expected digest is computed before the session starts, so that its own 1024 updates stay
    // out of the record.
    ASSERT_TRUE(sha1::GenerateSHA1HashFromBuffer(Bytes(data), 1 << 20, expected));
    spy::Session session;
    ASSERT_TRUE(sha1::GenerateSHA1HashFromFile(path("large"), digest));
    EXPECT_EQ(digest, expected);
    // Parentheses matter: this is 1024 elements of value 1024, as 1 MiB makes 1024 pieces. Braces
    // would give a list of two elements.
    EXPECT_EQ(spy::DigestUpdateSizes(), std::vector<size_t>(1024, 1024));
    // One read per 1024-byte piece would take over a thousand calls, so this bound holds only if
    // reads are much larger than the pieces.
    EXPECT_LE(spy::ReadSizes().size(), 20u);
}

TEST_F(Sha1Test, ReadErrorMidFileLogsItAndFails) {
    // The file must be longer than the first read takes in, or the failure set for the second read
    // would not fall in the middle of the data.
    WriteFile(path("data"), Pattern(200000));
    std::string digest = "unchanged";
    {
        spy::Session session;
        // The first read succeeds and the second fails with EIO, which is 5 on Linux and appears
        // as "Error 5" in the log line below.
        spy::FailReadNumber(2, EIO);
        EXPECT_FALSE(sha1::GenerateSHA1HashFromFile(path("data"), digest));
    }
    EXPECT_EQ(digest, "unchanged");
    EXPECT_EQ(UpgradeLogMessages(),
              std::vector<std::string>{"Unable to read \"" + path("data") + "\": Error 5"});
}

TEST_F(Sha1Test, UnopenableFileLogsItsErrorAndLeavesTheDigest) {
    std::string digest = "unchanged";
    EXPECT_FALSE(sha1::GenerateSHA1HashFromFile(path("missing"), digest));
    EXPECT_EQ(digest, "unchanged");
    EXPECT_EQ(UpgradeLogMessages(),
              std::vector<std::string>{"Unable to open \"" + path("missing") + "\": Error 2"});
}

TEST_F(Sha1Test, ReadErrorFailsTheDigest) {
    // On Linux a directory can be opened for reading, but read() on it fails with EISDIR. This
    // reaches the read failure without the spy.
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
    std::string digest = "unchanged";
    EXPECT_FALSE(sha1::GenerateSHA1HashFromFile(path("dir"), digest));
    EXPECT_EQ(digest, "unchanged");
}

TEST_F(Sha1Test, VerifyMatchesExactTextSilently) {
    WriteFile(path("abc"), "abc");
    // Even with reporting switched on, a match adds nothing to the log.
    EXPECT_TRUE(sha1::VerifyFileHash(path("abc"), kAbcSHA1, true));
    EXPECT_TRUE(UpgradeLogMessages().empty());
}

TEST_F(Sha1Test, UpperCaseExpectedDigestNeverMatches) {
    WriteFile(path("abc"), "abc");
    // The digest is made in lower case and compared as exact text, so the same value in capitals
    // is a mismatch. Without reporting the answer is false and the log stays empty, which is why
    // the list after the second call holds just its three lines.
    EXPECT_FALSE(sha1::VerifyFileHash(path("abc"), Upper(kAbcSHA1), false));
    EXPECT_TRUE(UpgradeLogMessages().empty());
    EXPECT_FALSE(sha1::VerifyFileHash(path("abc"), Upper(kAbcSHA1), true));
    EXPECT_EQ(UpgradeLogMessages(),
              (std::vector<std::string>{"Hash mismatch for " + path("abc"),
                                        "  Expected: " + Upper(kAbcSHA1),
                                        std::string("  Local: ") + kAbcSHA1}));
}

TEST_F(Sha1Test, VerifyOfAMissingFileLogsAccordingToReport) {
    const std::string missing = path("missing");
    const std::string openLine = "Unable to open \"" + missing + "\": Error 2";
    EXPECT_FALSE(sha1::VerifyFileHash(missing, kEmptySHA1, false));
    EXPECT_EQ(UpgradeLogMessages(), std::vector<std::string>{openLine});
    // Messages pile up across calls, so the log is emptied before the same file is tried with
    // reporting on. The open error is logged in both cases; the flag only adds the second line.
    vorn::test::ClearUpgradeLog();
    EXPECT_FALSE(sha1::VerifyFileHash(missing, kEmptySHA1, true));
    EXPECT_EQ(UpgradeLogMessages(),
              (std::vector<std::string>{openLine, "Unable to generate hash for " + missing}));
}

struct Md5Case {
    std::string input;
    const char* hex;
};

std::string Hex(const unsigned char* bytes, size_t n) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

class Md5Test : public ::testing::TestWithParam<Md5Case> {};

TEST_P(Md5Test, OneShotAndIncrementalGiveTheKnownDigest) {
    const std::string& input = GetParam().input;
    unsigned char digest[utils::kMD5Length] = {};
    utils::GenerateMD5FromBuffer(Bytes(input), input.size(), digest);
    EXPECT_EQ(Hex(digest, sizeof digest), GetParam().hex);

    utils::Md5Digest md5;
    // Splits the input unevenly when its length is odd: "abc" goes in as 1 and 2 bytes, the
    // 43-byte sentence as 21 and 22. The empty input makes two updates of length 0.
    const size_t half = input.size() / 2;
    md5.Update(Bytes(input), half);
    md5.Update(Bytes(input) + half, input.size() - half);
    const utils::Md5Digest::Bytes incremental = md5.Finish();
    EXPECT_EQ(Hex(incremental.data(), incremental.size()), GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(Known, Md5Test,
                         ::testing::Values(Md5Case{"", "d41d8cd98f00b204e9800998ecf8427e"},
                                           Md5Case{"abc", "900150983cd24fb0d6963f7d28e17f72"},
                                           Md5Case{"The quick brown fox jumps over the lazy dog",
                                                   "9e107d9d372bb6826bd81d3542a419d6"}));

TEST(Md5, ComputationStartsAfreshAfterFinish) {
    utils::Md5Digest md5;
    md5.Update(Bytes("x"), 1);
    (void)md5.Finish();
    // The first Finish consumed the "x". This one must give the digest of empty input, which shows
    // that Finish leaves the object ready for a new computation.
    const utils::Md5Digest::Bytes digest = md5.Finish();
    EXPECT_EQ(Hex(digest.data(), digest.size()), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
