/*
 * Tests the xz decoder's entry points, DecodeToFd and DecodeToBuffer, on blobs compressed by the
 * tests themselves, so the expected output is known exactly. Most cases share one fixture: Decode
 * writes to the file "out" of a temporary tree and leaves the reason of a refusal in failure or,
 * after success, the SHA-1 in digest. Two parameterized suites run one body each over a table, one
 * of malformed blobs and one of size limits. The last group decodes inside a spy session that
 * records or disturbs writes, and compares the output file after that session's block has ended.
 */
#include "common/xz.h"

#include <fcntl.h>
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
        // The state is unsigned, so the product wraps modulo 2^32. With its fixed start, equal
        // lengths give equal bytes, which lets a test call Pattern again for the expected text.
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 21, a value from 0 to 63. The lowest bits of such a generator repeat
        // after short periods and would compress far better.
        c = static_cast<char>((state >> 16) & 0x3f);
    }
    return content;
}

// One stream whose dictionary needs more decoder memory than the limit.
std::string XzWithDictionary(const std::string& content, uint32_t dictionarySize) {
    lzma_options_lzma options;
    // The preset fills all the options, so only the dictionary size differs afterwards. The
    // decoder's memory need follows the size declared in the stream, not the content: five bytes
    // with a 32 MiB dictionary still ask for 32 MiB.
    lzma_lzma_preset(&options, 0);
    options.dict_size = dictionarySize;
    // The LZMA_VLI_UNKNOWN entry ends the filter chain. The chain only points to options, so
    // options must live until the encoder returns.
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // The bound is the most a one-call encode of this input can need. The encoder advances written
    // from 0 to the end of the stream, and resize then cuts off the unused tail, which would
    // otherwise count as trailing input.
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

// GoogleTest builds a new fixture object for each test, so the tree, failure and digest never
// carry over from one test to another.
class XzDecode : public ::testing::Test {
protected:
    void SetUp() override { test::ClearUpgradeLog(); }

    // Decodes into the file "out" of the tree, digesting what is written.
    bool Decode(const std::string& blob, std::uint64_t limit = kNoRealLimit) {
        UniqueFd fd(
            ::open(tree.Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd.valid());
        sha1::StreamDigest stream;
        const bool ok = DecodeToFd(fd.get(), BufferInput(blob.data(), blob.size()), limit, &stream,
                                   failure);
        // The digest is finished only after a full decode; after a failure the member keeps its
        // earlier value.
        if (ok) {
            EXPECT_TRUE(stream.Finish(digest));
        }
        return ok;
    }

    // 2^40 bytes, far above any content here, so tests that pass no limit never meet it. Default
    // arguments see the complete class, so Decode can use the constant before its declaration.
    static constexpr std::uint64_t kNoRealLimit = std::uint64_t{1} << 40;
    TempTree tree;
    Failure failure;
    std::string digest;
};

TEST_F(XzDecode, LargeContentCrossesManyPiecesAndBlocksAndIsDigestedAsWritten) {
    const std::string content = Pattern(300000);
    ASSERT_TRUE(Decode(XzCompress(content)));
    EXPECT_EQ(tree.Read("out"), content);
    EXPECT_EQ(digest, test::Sha1Of(content));
}

// An xz file may hold several streams back to back. A decoder that stopped at the first stream's
// end would return only "first part, ".
TEST_F(XzDecode, ConcatenatedStreamsGiveTheConcatenation) {
    ASSERT_TRUE(
        Decode(XzCompress("first part, ") + XzCompress(Pattern(20000)) + XzCompress("last")));
    EXPECT_EQ(tree.Read("out"), "first part, " + Pattern(20000) + "last");
}

// An empty content still makes a valid stream with header and footer. Limit 0 means no bytes
// allowed, not unlimited, and nothing exceeds it here.
TEST_F(XzDecode, EmptyContentDecodesToAnEmptyFile) {
    ASSERT_TRUE(Decode(XzCompress(""), 0));
    EXPECT_TRUE(tree.Exists("out"));
    EXPECT_EQ(tree.Read("out"), "");
    EXPECT_EQ(digest, test::Sha1Of(""));
}

// The name becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores. make is a plain function pointer, so its lambdas cannot capture; the blob is built
// when the test runs, not when the table is.
struct BadInput {
    const char* name;
    std::string (*make)();
    lzma_ret code;
};

class XzRejects : public XzDecode, public ::testing::WithParamInterface<BadInput> {};

TEST_P(XzRejects, WithTheDecoderCode) {
    const BadInput& c = GetParam();
    EXPECT_FALSE(Decode(c.make()));
    EXPECT_EQ(failure.kind, FailureKind::kDecoder);
    EXPECT_EQ(failure.code, static_cast<int>(c.code));
    LogFailure(failure, "out", 0);
    EXPECT_TRUE(Logged("ERROR Code: " + std::to_string(static_cast<int>(c.code))))
        << test::ReadUpgradeLog();
}

// Input that ends too early gives LZMA_BUF_ERROR, with an empty blob as the extreme case. Wrong
// leading bytes give LZMA_FORMAT_ERROR at the very start, but LZMA_DATA_ERROR after a complete
// stream, hence the different codes for NotXz and TrailingGarbage.
INSTANTIATE_TEST_SUITE_P(
    Inputs, XzRejects,
    ::testing::Values(
        BadInput{"EmptyBlob", [] { return std::string(); }, LZMA_BUF_ERROR},
        BadInput{"NotXz", [] { return std::string("plain text, not a stream"); },
                 LZMA_FORMAT_ERROR},
        BadInput{"Truncated",
                 [] {
                     const std::string whole = XzCompress(Pattern(50000));
                     // Half of the blob keeps the header and some data but loses the index and
                     // footer, so the decoder runs out of input instead of meeting wrong bytes.
                     return whole.substr(0, whole.size() / 2);
                 },
                 LZMA_BUF_ERROR},
        BadInput{"CorruptData",
                 [] {
                     std::string blob = XzCompress(Pattern(50000));
                     // XOR with a nonzero value is certain to change the byte. The length stays
                     // the same, so the failure comes from the damaged data and not from missing
                     // input.
                     blob[blob.size() / 2] = static_cast<char>(blob[blob.size() / 2] ^ 0x55);
                     return blob;
                 },
                 LZMA_DATA_ERROR},
        BadInput{"TrailingGarbage", [] { return XzCompress("x") + "not another stream"; },
                 LZMA_DATA_ERROR},
        BadInput{"OverTheMemoryLimit", [] { return XzWithDictionary("small", 32u << 20); },
                 LZMA_MEMLIMIT_ERROR}),
    [](const ::testing::TestParamInfo<BadInput>& test) { return std::string(test.param.name); });

// 8 MiB must pass while the 32 MiB of OverTheMemoryLimit must fail, so the decoder's memory limit
// has to stay between the needs of these two.
TEST_F(XzDecode, DictionaryWithinTheLimitDecodes) {
    ASSERT_TRUE(Decode(XzWithDictionary("small", 8u << 20)));
    EXPECT_EQ(tree.Read("out"), "small");
}

// The decoded size limit: content of exactly the limit passes, one byte more
// fails, wherever the excess falls (inside a block, at a block boundary, in
// a later stream of a concatenation).
struct LimitCase {
    const char* name;
    std::string (*make)();
    std::uint64_t limit;
    bool fits;
};

class XzLimit : public XzDecode, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(XzLimit, StopsAtOneByteBeyond) {
    const LimitCase& c = GetParam();
    const std::string blob = c.make();
    EXPECT_EQ(Decode(blob, c.limit), c.fits);
    // A case that fits leaves no failure to examine.
    if (c.fits) return;
    EXPECT_EQ(failure.kind, FailureKind::kTooLarge);
    // Nothing beyond the limit reached the file.
    EXPECT_LE(tree.Read("out").size(), c.limit);
    LogFailure(failure, "/x/out.tmp", c.limit);
    EXPECT_TRUE(Logged("Content of \"/x/out.tmp\" decodes to more than " + std::to_string(c.limit) +
                       " bytes: decoding stopped"));
}

// The limit counts the output of all streams together: 1000 + 24 = 1024 bytes pass, while 1000 +
// 25 = 1025 fail although each stream alone is below 1024.
INSTANTIATE_TEST_SUITE_P(
    Sizes, XzLimit,
    ::testing::Values(
        LimitCase{"ExactlyTheLimit", [] { return XzCompress(Pattern(300000)); }, 300000, true},
        LimitCase{"OneByteMore", [] { return XzCompress(Pattern(300001)); }, 300000, false},
        LimitCase{"EmptyWithLimitZero", [] { return XzCompress(""); }, 0, true},
        LimitCase{"OneByteWithLimitZero", [] { return XzCompress("x"); }, 0, false},
        LimitCase{"ExactlyOneBlock", [] { return XzCompress(Pattern(kBlockSize)); }, kBlockSize,
                  true},
        LimitCase{"OneBlockAndOneByte", [] { return XzCompress(Pattern(kBlockSize + 1)); },
                  kBlockSize, false},
        LimitCase{"ConcatenatedWithin",
                  [] { return XzCompress(Pattern(1000)) + XzCompress(Pattern(24)); }, 1024, true},
        LimitCase{"SecondStreamBeyond",
                  [] { return XzCompress(Pattern(1000)) + XzCompress(Pattern(25)); }, 1024, false},
        // A small blob that decodes to far more than its row says.
        LimitCase{"Bomb", [] { return XzCompress(std::string(4u << 20, '\0')); }, 24, false}),
    [](const ::testing::TestParamInfo<LimitCase>& test) { return std::string(test.param.name); });

TEST(XzBuffer, DecodesIntoMemoryWithinTheLimitOnly) {
    const std::string content = Pattern(100000);
    const std::string blob = XzCompress(content);
    std::string out = "untouched";
    Failure failure;
    EXPECT_FALSE(DecodeToBuffer(blob.data(), blob.size(), content.size() - 1, out, failure));
    EXPECT_EQ(failure.kind, FailureKind::kTooLarge);
    // A failed decode must leave the caller's string as it was, even though all but one of the
    // 100000 bytes would have fitted.
    EXPECT_EQ(out, "untouched");
    ASSERT_TRUE(DecodeToBuffer(blob.data(), blob.size(), content.size(), out, failure));
    EXPECT_EQ(out, content);
    // Null with size 0 is empty input, which is a decoder failure and not an empty result. out
    // still holds the content of the call before.
    EXPECT_FALSE(DecodeToBuffer(nullptr, 0, 10, out, failure));
    EXPECT_EQ(failure.kind, FailureKind::kDecoder);
    EXPECT_EQ(out, content);
}

TEST(XzBlob, ReadsTheBlobIncrementally) {
    TempTree tree;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // Locals are destroyed in reverse order, so blobOwner goes before owner. The order matters
    // because sqlite3_close refuses a connection that still has an open blob handle.
    const SqliteDb owner(db);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE files(file BLOB);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::string content = Pattern(200000);
    // The leading empty stream makes the decoder pass a stream end before it has produced any
    // output.
    const std::string blob = XzCompress("") + XzCompress(content);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO files VALUES(?1);", -1, &insert, nullptr),
              SQLITE_OK);
    // Parameters are numbered from 1. SQLITE_TRANSIENT makes SQLite take its own copy of the
    // bytes.
    sqlite3_bind_blob(insert, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);

    sqlite3_blob* handle = nullptr;
    ASSERT_EQ(sqlite3_blob_open(db, "main", "files", "file", sqlite3_last_insert_rowid(db), 0,
                                &handle),
              SQLITE_OK);
    const SqliteBlob blobOwner(handle);
    std::string out;
    Failure failure;
    {
        UniqueFd fd(::open(tree.Path("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        // The limit is exactly the content size, and the null digest argument shows that digesting
        // is optional.
        ASSERT_TRUE(DecodeToFd(fd.get(), BlobInput(handle), content.size(), nullptr, failure));
    }
    EXPECT_EQ(tree.Read("f"), content);

    // No handle (a NULL content) decodes as empty input and fails.
    UniqueFd fd(::open(tree.Path("g").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_FALSE(DecodeToFd(fd.get(), BlobInput(nullptr), 100, nullptr, failure));
    EXPECT_EQ(failure.kind, FailureKind::kDecoder);
    EXPECT_EQ(failure.code, static_cast<int>(LZMA_BUF_ERROR));
}

}  // namespace
}  // namespace vorn::upgrader::utils::xz

namespace vorn::upgrader::utils::xz {
namespace {

class XzWrites : public XzDecode {};

TEST_F(XzWrites, ShortWritesAreRepeatedUntilTheBlockIsWritten) {
    const std::string content = Pattern(3 * kBlockSize);
    const std::string blob = XzCompress(content);
    {
        test::spy::Session spy;
        test::spy::CapWriteSize(1000);
        ASSERT_TRUE(Decode(blob));
        // The rest of a block is asked for again after each short write.
        const std::vector<std::size_t> sizes = test::spy::WriteSizes();
        // An ASSERT, because the next lines index the first two entries.
        ASSERT_GE(sizes.size(), 2u);
        EXPECT_EQ(sizes[0], kBlockSize);
        EXPECT_EQ(sizes[1], kBlockSize - 1000);
    }
    EXPECT_EQ(tree.Read("out"), content);
}

TEST_F(XzWrites, EachWrittenBlockIsOneDigestUpdate) {
    const std::string content = Pattern(2 * kBlockSize + 100);
    const std::string blob = XzCompress(content);
    std::vector<std::size_t> updates;
    {
        test::spy::Session spy;
        ASSERT_TRUE(Decode(blob));
        updates = test::spy::DigestUpdateSizes();
    }
    // The 100 bytes left after two full blocks form an update of their own.
    EXPECT_EQ(updates, (std::vector<std::size_t>{kBlockSize, kBlockSize, 100}));
    EXPECT_EQ(digest, test::Sha1Of(content));
}

// A failing write (a full file system) stops the decoder at once: nothing
// more is decoded or written.
TEST_F(XzWrites, AFailedWriteStopsTheDecoding) {
    const std::string content = Pattern(6 * kBlockSize);
    const std::string blob = XzCompress(content);
    std::vector<std::size_t> writes;
    {
        test::spy::Session spy;
        // Writes are counted from 1, so the first block reaches the file and the second write
        // fails. Six blocks leave plenty of content that would show up as further writes if the
        // decoder went on.
        test::spy::FailWriteNumber(2, ENOSPC);
        EXPECT_FALSE(Decode(blob));
        writes = test::spy::WriteSizes();
    }
    EXPECT_EQ(writes.size(), 2u);
    EXPECT_EQ(failure.kind, FailureKind::kWrite);
    EXPECT_EQ(failure.code, ENOSPC);
    EXPECT_EQ(tree.Read("out"), content.substr(0, kBlockSize));
    LogFailure(failure, "/x/out.tmp", 0);
    EXPECT_TRUE(Logged("Unable to write \"/x/out.tmp\": Error " + std::to_string(ENOSPC)));
}

}  // namespace
}  // namespace vorn::upgrader::utils::xz
