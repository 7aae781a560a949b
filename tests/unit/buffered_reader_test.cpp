#include "common/buffered_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/handles.h"
#include "tests/unit/common_fixture.h"
#include "tests/unit/syscall_spy.h"

namespace utils = vorn::upgrader::utils;
namespace spy = vorn::test::spy;
using vorn::test::CommonTest;
using vorn::test::WriteFile;

namespace {

// 131 is odd, so 256 bytes in a row are all different and a small shift shows up. Bytes 0, 1 and 2
// are 17, 148 and 23.
std::string Pattern(size_t n) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131 + 17) & 0xff);
    return data;
}

class BufferedReaderTest : public CommonTest {
protected:
    utils::UniqueFd Open(const std::string& name) {
        return utils::UniqueFd(::open(path(name).c_str(), O_RDONLY | O_CLOEXEC));
    }
};

// Reads the whole file in pieces of the given size, checking each piece is
// full until the end.
std::string ReadInPieces(utils::BufferedReader& reader, size_t piece) {
    std::string result;
    std::vector<unsigned char> buffer(piece);
    for (;;) {
        const ssize_t n = reader.Read(buffer.data(), piece);
        // EXPECT is used because ASSERT cannot return from a function that has a result; the next
        // line ends the loop on an error.
        EXPECT_GE(n, 0);
        if (n <= 0) break;
        result.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
        // A short piece is taken as the end. If the size is a multiple of the piece, one more Read
        // returning 0 ends the loop instead.
        if (static_cast<size_t>(n) < piece) break;
    }
    return result;
}

class BufferedReaderPieces : public BufferedReaderTest,
                             public ::testing::WithParamInterface<std::tuple<size_t, size_t>> {};

TEST_P(BufferedReaderPieces, DeliversEveryByteInFullPiecesUntilTheEnd) {
    const auto [size, piece] = GetParam();
    const std::string data = Pattern(size);
    WriteFile(path("data"), data);
    utils::UniqueFd fd = Open("data");
    ASSERT_TRUE(fd);
    utils::BufferedReader reader(fd.get());
    EXPECT_EQ(ReadInPieces(reader, piece), data);
    unsigned char byte;
    EXPECT_EQ(reader.Read(&byte, 1), 0) << "the end stays the end";
}

INSTANTIATE_TEST_SUITE_P(Shapes, BufferedReaderPieces,
                         ::testing::Combine(::testing::Values(0, 1, 1023, 65536, 65537, 200000),
                                            ::testing::Values(1, 128, 1024, 70000)));

TEST_F(BufferedReaderTest, LargeFileNeedsFewReadCalls) {
    WriteFile(path("large"), Pattern(1 << 20));
    utils::UniqueFd fd = Open("large");
    ASSERT_TRUE(fd);
    std::string got;
    std::vector<size_t> reads;
    {
        spy::Session session;
        utils::BufferedReader reader(fd.get());
        got = ReadInPieces(reader, 1024);
        // The spy lists requested sizes, so the call that finds the end counts as a full buffer
        // too.
        reads = spy::ReadSizes();
    }
    EXPECT_EQ(got.size(), size_t{1} << 20);
    // 16 full buffers and the one that finds the end.
    EXPECT_EQ(reads, (std::vector<size_t>(17, utils::kBufferedReadSize)));
}

TEST_F(BufferedReaderTest, StartsAtTheDescriptorsOffset) {
    const std::string data = Pattern(5000);
    WriteFile(path("data"), data);
    utils::UniqueFd fd = Open("data");
    ASSERT_TRUE(fd);
    ASSERT_EQ(::lseek(fd.get(), 3000, SEEK_SET), 3000);
    utils::BufferedReader reader(fd.get());
    EXPECT_EQ(ReadInPieces(reader, 1024), data.substr(3000));
}

TEST_F(BufferedReaderTest, FailedReadFailsThisAndEveryLaterCall) {
    WriteFile(path("data"), Pattern(200000));
    utils::UniqueFd fd = Open("data");
    ASSERT_TRUE(fd);
    spy::Session session;
    // The first read brings 65536 bytes, exactly 64 pieces of 1024. The 65th piece needs the
    // second read, which fails.
    spy::FailReadNumber(2, EIO);
    utils::BufferedReader reader(fd.get());
    std::vector<unsigned char> piece(1024);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(reader.Read(piece.data(), 1024), 1024) << i;
    errno = 0;
    EXPECT_EQ(reader.Read(piece.data(), 1024), -1);
    EXPECT_EQ(errno, EIO);
    // Cleared again, so the second EIO must be set by the next call and not be left over.
    errno = 0;
    EXPECT_EQ(reader.Read(piece.data(), 1), -1);
    EXPECT_EQ(errno, EIO);
}

// Linux lets a directory be opened read-only but fails read() on it with EISDIR, which gives a
// real error without the spy.
TEST_F(BufferedReaderTest, ReadErrorOfTheDescriptorIsReported) {
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
    utils::UniqueFd fd = Open("dir");
    ASSERT_TRUE(fd);
    utils::BufferedReader reader(fd.get());
    unsigned char byte;
    errno = 0;
    EXPECT_EQ(reader.Read(&byte, 1), -1);
    EXPECT_EQ(errno, EISDIR);
}

}  // namespace

namespace {

TEST_F(BufferedReaderTest, ReadAvailableHandsOutTheBufferThenReadsLargeRequestsDirectly) {
    const size_t size = 3 * utils::kBufferedReadSize + 100;
    const std::string data = Pattern(size);
    WriteFile(path("avail"), data);
    utils::UniqueFd fd = Open("avail");
    ASSERT_TRUE(fd);
    std::string piece(2 * utils::kBufferedReadSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(piece.data());
    std::vector<ssize_t> got;
    std::vector<size_t> reads;
    std::string all;
    {
        spy::Session session;
        utils::BufferedReader reader(fd.get());
        unsigned char head[10];
        ASSERT_EQ(reader.Read(head, sizeof head), 10);  // fills the buffer
        all.append(reinterpret_cast<char*>(head), sizeof head);
        // After the first 10 bytes, 65526 remain in the buffer and are returned without a read
        // call. The second request finds the buffer empty and exceeds its size, so 131072 bytes
        // are read directly. One refill brings the last 100 bytes, handed out as 50 and 50, and
        // the fifth request reads again and finds the end.
        for (size_t want : {piece.size(), piece.size(), size_t{50}, size_t{100}, size_t{100}}) {
            const ssize_t n = reader.ReadAvailable(out, want);
            got.push_back(n);
            if (n > 0) all.append(piece.data(), static_cast<size_t>(n));
        }
        reads = spy::ReadSizes();
    }
    EXPECT_EQ(all, data);
    const auto buffer = static_cast<ssize_t>(utils::kBufferedReadSize);
    // The rest of the buffer, one direct read of two buffers, then small
    // requests through a refill, and the end.
    EXPECT_EQ(got, (std::vector<ssize_t>{buffer - 10, 2 * buffer, 50, 50, 0}));
    EXPECT_EQ(reads, (std::vector<size_t>{utils::kBufferedReadSize, 2 * utils::kBufferedReadSize,
                                          utils::kBufferedReadSize, utils::kBufferedReadSize}));
}

}  // namespace
