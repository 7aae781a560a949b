#include "common/digest.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace utils = vorn::upgrader::utils;

namespace {

std::vector<unsigned char> Pattern(std::size_t n) {
    std::vector<unsigned char> data(n);
    // As 131 is odd, the bytes take all 256 values before they repeat (17, 148, 23, ...), so a 64-
    // or 128-byte block that is skipped or moved by one changes the digest.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>((i * 131 + 17) & 0xff);
    return data;
}

std::vector<unsigned char> Reference(const EVP_MD* md, const std::vector<unsigned char>& data) {
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr), 1);
    // The buffer starts at the largest digest size and is cut to the real one, for example 20
    // bytes for SHA-1.
    out.resize(length);
    return out;
}

// Fed in uneven pieces that straddle the 64- and 128-byte blocks, with an
// empty piece among them.
template <typename Digest>
std::vector<unsigned char> InPieces(const std::vector<unsigned char>& data) {
    Digest digest;
    std::size_t at = 0;
    for (std::size_t piece : {std::size_t{1}, std::size_t{0}, std::size_t{62}, std::size_t{66},
                              std::size_t{127}, std::size_t{1000}}) {
        const std::size_t take = std::min(piece, data.size() - at);
        digest.Update(data.data() + at, take);
        at += take;
    }
    digest.Update(data.data() + at, data.size() - at);
    const auto bytes = digest.Finish();
    return {bytes.begin(), bytes.end()};
}

class DigestLengths : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DigestLengths, EachAlgorithmAgreesWithOpenSSL) {
    const std::vector<unsigned char> data = Pattern(GetParam());
    EXPECT_EQ(InPieces<utils::Sha1Digest>(data), Reference(EVP_sha1(), data));
    EXPECT_EQ(InPieces<utils::Md5Digest>(data), Reference(EVP_md5(), data));
    EXPECT_EQ(InPieces<utils::Sha512Digest>(data), Reference(EVP_sha512(), data));
}

INSTANTIATE_TEST_SUITE_P(Lengths, DigestLengths,
                         ::testing::Values(0, 1, 55, 56, 63, 64, 111, 112, 127, 128, 129, 1024,
                                           100000));

TEST(Sha512Digest, PeekGivesThePrefixDigestAndLeavesTheComputationGoing) {
    const std::vector<unsigned char> data = Pattern(3000);
    const std::vector<unsigned char> prefix(data.begin(), data.begin() + 1234);
    utils::Sha512Digest sha512;
    sha512.Update(data.data(), prefix.size());
    const utils::Sha512Digest::Bytes peeked = sha512.Peek();
    EXPECT_EQ(std::vector<unsigned char>(peeked.begin(), peeked.end()),
              Reference(EVP_sha512(), prefix));
    sha512.Update(data.data() + prefix.size(), data.size() - prefix.size());
    const utils::Sha512Digest::Bytes whole = sha512.Finish();
    EXPECT_EQ(std::vector<unsigned char>(whole.begin(), whole.end()),
              Reference(EVP_sha512(), data));
}

TEST(Sha1Digest, FinishStartsAfresh) {
    const std::vector<unsigned char> data = Pattern(200);
    utils::Sha1Digest sha1;
    sha1.Update(data.data(), data.size());
    (void)sha1.Finish();
    // The ten bytes give their own digest only if nothing of the first 200 is left in the state.
    sha1.Update(data.data(), 10);
    const utils::Sha1Digest::Bytes second = sha1.Finish();
    EXPECT_EQ(std::vector<unsigned char>(second.begin(), second.end()),
              Reference(EVP_sha1(), std::vector<unsigned char>(data.begin(), data.begin() + 10)));
}

}  // namespace
