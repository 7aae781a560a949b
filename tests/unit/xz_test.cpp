#include "common/xz.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>
#include <lzma.h>
#include <sqlite3.h>

#include "tests/unit/rootcheck_fixture.h"
#include "tests/unit/syscall_spy.h"

namespace vorn::upgrader::utils::xz {
namespace {

using test::Logged;
using test::TempTree;
using test::XzCompress;

// Content that does not compress to nothing, so the decoder works through
// many input pieces and output blocks.
std::string Pattern(size_t length) {
    std::string content(length, '\0');
    uint32_t state = 12345;
    for (char& c : content) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>((state >> 16) & 0x3f);
    }
    return content;
}

// One stream whose dictionary needs more decoder memory than the limit.
std::string XzWithDictionary(const std::string& content, uint32_t dictionarySize) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 0);
    options.dict_size = dictionarySize;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options},
                                   {LZMA_VLI_UNKNOWN, nullptr}};
    std::string out(lzma_stream_buffer_bound(content.size()), '\0');
    size_t written = 0;
    EXPECT_EQ(lzma_stream_buffer_encode(const_cast<lzma_filter*>(filters), LZMA_CHECK_CRC64,
                                        nullptr, reinterpret_cast<const uint8_t*>(content.data()),
                                        content.size(), reinterpret_cast<uint8_t*>(out.data()),
                                        &written, out.size()),
              LZMA_OK);
    out.resize(written);
    return out;
}

class XzDecode : public ::testing::Test {
protected:
    void SetUp() override {
        test::ClearUpgradeLog();
        destination.path = tree.Path("out.tmp");
        destination.busyFallback = tree.Path("out");
        destination.mode = 0640;
    }

    bool Decode(const std::string& blob) {
        return DecodeBufferToFile(destination, blob.data(), blob.size(), written);
    }

    TempTree tree;
    Destination destination;
    std::string written;
};

TEST_F(XzDecode, LargeContentCrossesManyPiecesAndBlocks) {
    const std::string content = Pattern(300000);
    const mode_t oldMask = ::umask(022);
    ASSERT_TRUE(Decode(XzCompress(content)));
    ::umask(oldMask);
    EXPECT_EQ(written, destination.path);
    EXPECT_EQ(tree.Read("out.tmp"), content);
    EXPECT_EQ(tree.Mode("out.tmp") & 0777, 0640u);
    EXPECT_FALSE(tree.Exists("out"));
}

TEST_F(XzDecode, ConcatenatedStreamsGiveTheConcatenation) {
    ASSERT_TRUE(Decode(XzCompress("first part, ") + XzCompress(Pattern(20000)) +
                       XzCompress("last")));
    EXPECT_EQ(tree.Read("out.tmp"), "first part, " + Pattern(20000) + "last");
}

TEST_F(XzDecode, EmptyContentDecodesToAnEmptyFile) {
    ASSERT_TRUE(Decode(XzCompress("")));
    EXPECT_TRUE(tree.Exists("out.tmp"));
    EXPECT_EQ(tree.Read("out.tmp"), "");
}

struct BadInput {
    const char* name;
    std::string (*make)();
    lzma_ret code;
};

class XzRejects : public XzDecode, public ::testing::WithParamInterface<BadInput> {};

TEST_P(XzRejects, WithTheDecoderCode) {
    const BadInput& c = GetParam();
    EXPECT_FALSE(Decode(c.make()));
    EXPECT_TRUE(Logged("ERROR Code: " + std::to_string(static_cast<int>(c.code))))
        << test::ReadUpgradeLog();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, XzRejects,
    ::testing::Values(
        BadInput{"EmptyBlob", [] { return std::string(); }, LZMA_BUF_ERROR},
        BadInput{"NotXz", [] { return std::string("plain text, not a stream"); },
                 LZMA_FORMAT_ERROR},
        BadInput{"Truncated",
                 [] {
                     const std::string whole = XzCompress(Pattern(50000));
                     return whole.substr(0, whole.size() / 2);
                 },
                 LZMA_BUF_ERROR},
        BadInput{"CorruptData",
                 [] {
                     std::string blob = XzCompress(Pattern(50000));
                     blob[blob.size() / 2] = static_cast<char>(blob[blob.size() / 2] ^ 0x55);
                     return blob;
                 },
                 LZMA_DATA_ERROR},
        BadInput{"TrailingGarbage", [] { return XzCompress("x") + "not another stream"; },
                 LZMA_DATA_ERROR},
        BadInput{"OverTheMemoryLimit",
                 [] { return XzWithDictionary("small", 32u << 20); }, LZMA_MEMLIMIT_ERROR}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

TEST_F(XzDecode, DictionaryWithinTheLimitDecodes) {
    ASSERT_TRUE(Decode(XzWithDictionary("small", 8u << 20)));
    EXPECT_EQ(tree.Read("out.tmp"), "small");
}

TEST_F(XzDecode, UnopenableDestinationIsReportedWithErrno) {
    destination.path = tree.Path("no/such/dir.tmp");
    EXPECT_FALSE(Decode(XzCompress("x")));
    EXPECT_TRUE(written.empty());
    EXPECT_TRUE(Logged("Unable to open \"" + destination.path + "\": Error " +
                       std::to_string(ENOENT)));
}

TEST_F(XzDecode, SetsTheCompressionFlagWhenAsked) {
    if (!tree.CompressionFlagUsable()) GTEST_SKIP() << "file system drops the compression flag";
    destination.compress = true;
    ASSERT_TRUE(Decode(XzCompress("x")));
    bool compressed = false;
    if (!filesystem::CheckForCompressionFlag(destination.path, compressed)) {
        GTEST_SKIP() << "file system keeps no inode flags";
    }
    EXPECT_TRUE(compressed);
}

TEST_F(XzDecode, BusyStagingFileFallsBackToTheTargetItself) {
    // A running copy of a program under the staging name makes its open for
    // writing fail with ETXTBSY.
    const std::string program = destination.path;
    ASSERT_EQ(std::system(("cp /bin/sleep '" + program + "'").c_str()), 0);
    ::chmod(program.c_str(), 0755);
    tree.WriteFile("out", "old content");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait until the exec has happened (the open then fails with ETXTBSY).
    int probe = -1;
    for (int i = 0; i < 200; ++i) {
        probe = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
        if (probe < 0 && errno == ETXTBSY) break;
        if (probe >= 0) ::close(probe);
        probe = 0;
        ::usleep(10000);
    }
    const bool busy = probe < 0;
    destination.reportBusy = true;
    const bool decoded = busy && Decode(XzCompress("new content"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (!busy) GTEST_SKIP() << "this kernel lets a running program be opened for writing";

    ASSERT_TRUE(decoded);
    EXPECT_EQ(written, destination.busyFallback);
    EXPECT_EQ(tree.Read("out"), "new content");
    EXPECT_TRUE(Logged("Unlinking \"" + destination.busyFallback + "\": File was Busy"));
}

TEST(XzBlob, ReadsTheBlobIncrementally) {
    TempTree tree;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    const SqliteDb owner(db);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE files(file BLOB);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::string content = Pattern(200000);
    const std::string blob = XzCompress("") + XzCompress(content);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO files VALUES(?1);", -1, &insert, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(insert, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);

    sqlite3_blob* handle = nullptr;
    ASSERT_EQ(sqlite3_blob_open(db, "main", "files", "file", sqlite3_last_insert_rowid(db), 0,
                                &handle),
              SQLITE_OK);
    const SqliteBlob blobOwner(handle);
    Destination destination;
    destination.path = tree.Path("f.tmp");
    std::string written;
    ASSERT_TRUE(DecodeBlobToFile(destination, handle, written));
    EXPECT_EQ(tree.Read("f.tmp"), content);

    // No handle (a NULL content) decodes as empty input and fails.
    test::ClearUpgradeLog();
    EXPECT_FALSE(DecodeBlobToFile(destination, nullptr, written));
    EXPECT_TRUE(Logged("ERROR Code: " + std::to_string(static_cast<int>(LZMA_BUF_ERROR))));
}

}  // namespace
}  // namespace vorn::upgrader::utils::xz

namespace vorn::upgrader::utils::xz {
namespace {

class XzWrites : public XzDecode {};

TEST_F(XzWrites, ShortWritesAreRepeatedUntilTheBlockIsWritten) {
    const std::string content = Pattern(50000);
    const std::string blob = XzCompress(content);
    {
        test::spy::Session spy;
        test::spy::CapWriteSize(1000);
        ASSERT_TRUE(Decode(blob));
        // The rest of a block is asked for again after each short write.
        const std::vector<std::size_t> sizes = test::spy::WriteSizes();
        ASSERT_GE(sizes.size(), 2u);
        EXPECT_EQ(sizes[0], kPieceSize);
        EXPECT_EQ(sizes[1], kPieceSize - 1000);
    }
    EXPECT_EQ(tree.Read("out.tmp"), content);
}

TEST_F(XzWrites, AFailedWriteAbandonsItsBlockOnly) {
    const std::string content = Pattern(3 * kPieceSize + 100);
    const std::string blob = XzCompress(content);
    {
        test::spy::Session spy;
        test::spy::FailWriteNumber(2, EIO);
        // The decode itself goes on; the digest check of the caller rejects
        // the copy.
        ASSERT_TRUE(Decode(blob));
    }
    EXPECT_EQ(tree.Read("out.tmp"),
              content.substr(0, kPieceSize) + content.substr(2 * kPieceSize));
}

}  // namespace
}  // namespace vorn::upgrader::utils::xz
