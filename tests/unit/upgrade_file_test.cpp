/*
 * Builds upgrade packages in memory, writes them to a temporary directory and reads them back,
 * comparing records, log lines, error texts and extracted files with exact values. A package is a
 * 128-byte header followed by inner files, each a 128-byte header and its content. Inner files
 * come out in two ways: ExtractFile copies one after a parse, from the record that parse kept,
 * while SetExtractions, called before the parse, has them written as they are read. The syscall
 * spy counts, shortens or fails reads and writes while a Session is in scope.
 */
#include "package/upgrade_file.h"

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package_fixture.h"
#include "tests/unit/syscall_spy.h"

namespace vorn::upgradeFile {
namespace {

using testing::BuildPackage;
using testing::Bytes;
using testing::Inner;
using testing::PackageLayout;
using testing::Pattern;
using testing::TempDir;

// The contents hold 10, 0, 2500 and 7 bytes, 2517 together; with five headers of 128 bytes the
// package is 3157 bytes long. Offsets, totals and error texts further down are worked out from
// these sizes, so changing one means recomputing them. Index 1 covers empty content, and index 2
// spans several of the 1024-byte pieces that ExtractFile copies.
PackageLayout FourInnerFiles() {
    PackageLayout layout;
    layout.inners = {{"inner0", Pattern(10, 1)},
                     {"inner1", {}},
                     {"rootcheck", Pattern(2500, 3)},
                     {"filesystem.db", Pattern(7, 4), 0x01020304, 0x05060708}};
    return layout;
}

// A reader whose progress lines are collected instead of going to the
// device's upgrade log.
struct Reader {
    explicit Reader(const std::string& path) : file(path) {
        // The sink captures this object's address, so a Reader has to stay where it was built: a
        // sink carried to another object would still append to the first one's lines. It is set in
        // the constructor body, when both members exist and before a parse can log.
        file.SetLogSink([this](const std::string& line) { lines.push_back(line); });
    }
    UpgradeFile file;
    std::vector<std::string> lines;
};

TEST(UpgradeFileParse, FourInnerFilesGiveTheirOffsetsRecordsAndLogLines) {
    TempDir dir;
    PackageLayout layout = FourInnerFiles();
    testing::WriteBytes(dir / "ud1", BuildPackage(layout));
    Reader r(dir / "ud1");
    ASSERT_TRUE(r.file.ParseFile()) << r.file.ErrorMessage();
    EXPECT_TRUE(r.file.Valid());
    ASSERT_EQ(r.file.InnerFileCount(), 4u);
    // A content offset points past the inner file's own header. Inner file 0 starts at 128, so its
    // content is at 256 and ends at 266; the next header runs to 394, where the empty content of
    // inner file 1 both starts and ends. Inner file 2 has its content at 522, inner file 3 at
    // 3150.
    EXPECT_EQ(r.file.ContentOffset(0), 256u);
    EXPECT_EQ(r.file.ContentOffset(1), 384u + 10);
    EXPECT_EQ(r.file.ContentOffset(2), 512u + 10);
    EXPECT_EQ(r.file.ContentOffset(3), 640u + 10 + 2500);
    EXPECT_EQ(r.file.Inner(2).FileSize(), 2500u);
    const InnerFileInformation& last = r.file.Inner(3).Information();
    EXPECT_EQ(last.InnerWord1(), 0x01020304u);
    EXPECT_EQ(last.InnerWord2(), 0x05060708u);
    // The label keeps its whole 32-byte field, 13 characters and 19 NULs, so comparing it with the
    // plain literal would fail. The header texts below come back without such padding.
    EXPECT_EQ(last.Label(), std::string("filesystem.db") + std::string(32 - 13, '\0'));

    const UpgradeFileInformation& h = r.file.Header();
    EXPECT_TRUE(h.Valid());
    EXPECT_EQ(h.HeaderSize(), 128u);
    // The total counts content alone, 10 + 0 + 2500 + 7; the headers are left out, so it differs
    // from the 3157 bytes of the file.
    EXPECT_EQ(h.FileSize(), 2517u);
    EXPECT_EQ(h.AuxiliaryText1(), "auxone");
    EXPECT_EQ(h.AuxiliaryText2(), "auxtwo");
    EXPECT_EQ(h.AuxiliaryWord(), 0xA1B2C3D4u);
    // The first five lines are logged before the header's digest is compared and the sixth after
    // it, which is why a header with a bad digest gives five lines in
    // DamagedHeaderStillLogsItsFiveLines.
    const std::vector<std::string> expected = {
        "Version 3",           "Upgrade Name: vorn-upgrade", "Release Name: 1.9.2.0",
        "File Date: 20261220", "Upgrade ID: 4711",           "Upgrade file size 2517"};
    EXPECT_EQ(r.lines, expected);
}

TEST(UpgradeFileParse, ReadsHeadersWholeAndContentInPiecesOfAtMostOnePiece) {
    TempDir dir;
    PackageLayout layout = FourInnerFiles();
    // With more than kPieceSize bytes this content cannot be taken as one piece, so the parse has
    // to split it.
    layout.inners[2].content = Pattern(kPieceSize + 2500, 3);
    testing::WriteBytes(dir / "ud1", BuildPackage(layout));
    Reader r(dir / "ud1");
    std::vector<std::size_t> pieces, reads;
    {
        // The session spans just the parse, which keeps building and writing the package out of
        // the recorded sizes.
        test::spy::Session spy;
        ASSERT_TRUE(r.file.ParseFile()) << r.file.ErrorMessage();
        pieces = test::spy::DigestUpdateSizes();
        // These are the sizes asked of read(), not those it returned: the last call asks for a
        // full buffer although 135 bytes are left, the header and content of inner file 3.
        reads = test::spy::ReadSizes();
    }
    // Each header is taken whole and each content in pieces of at most
    // kPieceSize: what the read buffer still holds, then reads of their own.
    // The MD5 sees a header's first 112 bytes, the whole-package SHA-512 all
    // 128, and both see every content piece.
    const std::size_t buffered = upgrader::utils::kBufferedReadSize - (4 * 128 + 10);
    // The first buffer spends 522 bytes on four headers and the 10 bytes of inner file 0. What it
    // holds after that is the first part of the large content, and this is the remainder.
    const std::size_t rest = kPieceSize + 2500 - buffered;
    // The lists below expect the remainder as one piece. That holds as long as the buffer still
    // had more than 2500 bytes of this content; a change to either constant that breaks it stops
    // the test here, before a confusing mismatch.
    ASSERT_LT(rest, kPieceSize);
    EXPECT_EQ(pieces,
              (std::vector<std::size_t>{112, 128,                                  // package header
                                        112, 128, 10, 10,                          // inner0
                                        112, 128,                                  // inner1 (empty)
                                        112, 128, buffered, buffered, rest, rest,  // rootcheck
                                        112, 128, 7, 7}));                         // filesystem.db
    // Underneath: the buffer filled, the rest of the large content read
    // straight into the piece in one call, the buffer filled again for the
    // last inner file.
    EXPECT_EQ(reads, (std::vector<std::size_t>{upgrader::utils::kBufferedReadSize, rest,
                                               upgrader::utils::kBufferedReadSize}));
}

TEST(UpgradeFileParse, WithoutASignatureCheckOnlyTheInnerDigestsAreTaken) {
    TempDir dir;
    testing::WriteBytes(dir / "ud1", BuildPackage(FourInnerFiles()));
    Reader r(dir / "ud1");
    // Has to come before ParseFile, since the digests are taken while the package is read.
    r.file.SetSignatureDigestWanted(false);
    std::vector<std::size_t> pieces;
    {
        test::spy::Session spy;
        ASSERT_TRUE(r.file.ParseFile()) << r.file.ErrorMessage();
        pieces = test::spy::DigestUpdateSizes();
    }
    // Against the test above, the 128-byte header updates and the second update of each content
    // are gone. The list reads: package header; header and 10 bytes of inner file 0; header alone
    // for the empty inner file 1; then 112 with 2500 and 112 with 7.
    EXPECT_EQ(pieces, (std::vector<std::size_t>{112, 112, 10, 112, 112, 2500, 112, 7}));
    EXPECT_EQ(r.file.InnerFileCount(), 4u);
}

TEST(UpgradeFileParse, LargeInnerFileIsReadInFewCalls) {
    TempDir dir;
    PackageLayout layout;
    layout.inners = {{"big", Pattern(1 << 20, 9)}};
    testing::WriteBytes(dir / "udbig", BuildPackage(layout));
    Reader r(dir / "udbig");
    std::vector<std::size_t> reads;
    {
        test::spy::Session spy;
        ASSERT_TRUE(r.file.ParseFile()) << r.file.ErrorMessage();
        reads = test::spy::ReadSizes();
    }
    // One MiB in 20 calls means more than 52000 bytes a call on average, so a reader that fetched
    // 1024 bytes at a time, with over 1000 calls, would fail here.
    EXPECT_LE(reads.size(), 20u);
    {
        test::spy::Session spy;
        ASSERT_TRUE(r.file.ExtractFile(0, dir / "big")) << r.file.ErrorMessage();
        reads = test::spy::ReadSizes();
    }
    // ExtractFile digests and writes in pieces of 1024 bytes, so this bound holds only if its
    // reads are larger than its pieces.
    EXPECT_LE(reads.size(), 20u);
    EXPECT_EQ(testing::ReadBytes(dir / "big"), layout.inners[0].content);
}

TEST(UpgradeFileParse, EdgeShapesParse) {
    TempDir dir;
    {  // a total of 0 with one empty inner file
        PackageLayout layout;
        // A total of 0 is met before any inner file is read, yet one is listed: the sizes are
        // compared with the total after an inner file, not before the first.
        layout.inners = {{"only", {}}};
        testing::WriteBytes(dir / "empty", BuildPackage(layout));
        Reader r(dir / "empty");
        ASSERT_TRUE(r.file.ParseFile()) << r.file.ErrorMessage();
        EXPECT_EQ(r.file.InnerFileCount(), 1u);
    }
    {  // bytes after the last inner file are never read
        Bytes p = BuildPackage(FourInnerFiles());
        // The parse stops when the sizes add up to the total, here at byte 3157. Were it to go on,
        // it would take these bytes for a fifth inner header and fail.
        p.insert(p.end(), 300, 0xAB);
        testing::WriteBytes(dir / "trailing", p);
        Reader r(dir / "trailing");
        ASSERT_TRUE(r.file.ParseFile()) << r.file.ErrorMessage();
        EXPECT_EQ(r.file.InnerFileCount(), 4u);
    }
    {  // a name field without NUL, and one that starts with NUL
        PackageLayout layout = FourInnerFiles();
        // These 32 characters fill the field, so no NUL ends the text and the reader has to stop
        // at the field's end. In the release name the text ends at the first NUL, which drops
        // "hidden" and leaves the logged value empty.
        layout.upgradeName = std::string(32, 'N');
        layout.releaseName = std::string(1, '\0') + "hidden";
        testing::WriteBytes(dir / "names", BuildPackage(layout));
        Reader r(dir / "names");
        ASSERT_TRUE(r.file.ParseFile()) << r.file.ErrorMessage();
        EXPECT_EQ(r.file.Header().UpgradeName(), std::string(32, 'N'));
        EXPECT_EQ(r.lines.at(2), "Release Name: ");
    }
}

TEST(UpgradeFileParse, ParseFileUsesTheGivenPathAndNeedsOne) {
    TempDir dir;
    testing::WriteBytes(dir / "ud2", BuildPackage(FourInnerFiles()));
    UpgradeFile none;
    // An empty sink keeps the lines of the later, successful parse out of the device's upgrade
    // log.
    none.SetLogSink([](const std::string&) {});
    EXPECT_FALSE(none.ParseFile());
    EXPECT_EQ(none.ErrorMessage(), "No file specified");
    EXPECT_TRUE(none.ParseFile(dir / "ud2")) << none.ErrorMessage();
    EXPECT_EQ(none.Path(), dir / "ud2");
    // The error message of an earlier failure is not cleared by a success.
    EXPECT_EQ(none.ErrorMessage(), "No file specified");
}

// One deliberately damaged package per reader error text.
struct Defect {
    const char* name;
    // Gets a package whose digests are right. An entry that changes bytes and does not reseal
    // leaves a stored digest stale, which is the defect itself; an entry about sizes or totals
    // calls Reseal, so that the parse gets past the header digest and reaches the wrong number.
    std::function<void(Bytes&)> damage;
    std::string error;               // "%s" stands for the package path
    std::size_t acceptedInnerFiles;  // inner files kept before the failure
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the raw bytes of the struct.
void PrintTo(const Defect& d, std::ostream* os) { *os << d.name; }

class UpgradeFileDefect : public ::testing::TestWithParam<Defect> {};

TEST_P(UpgradeFileDefect, FailsWithItsErrorText) {
    const Defect& d = GetParam();
    TempDir dir;
    Bytes p = BuildPackage(FourInnerFiles());
    d.damage(p);
    const std::string path = dir / "udpkg";
    testing::WriteBytes(path, p);
    // Whatever the defect, nothing the parse wrote stays, and a link
    // planted at a destination is removed, never written through.
    const std::string victim = dir / "victim";
    testing::WriteBytes(victim, Pattern(40, 6));
    ASSERT_EQ(::symlink(victim.c_str(), (dir / "db").c_str()), 0);
    Reader r(path);
    // In the cases that fail at inner file 3 or later, inner file 2 has already passed its check
    // and been written by then. Its absence below therefore shows that a failed parse removes
    // finished files too, not just the one it was writing.
    r.file.SetExtractions({{2, dir / "rootcheck", 0755}, {3, dir / "db", 0755}});
    EXPECT_FALSE(r.file.ParseFile());
    EXPECT_FALSE(r.file.Valid());
    EXPECT_FALSE(r.file.Extracted());
    std::string expected = d.error;
    // Replaces one placeholder, and no error text in the table has more than one. Texts without it
    // are compared as they stand.
    if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, path);
    EXPECT_EQ(r.file.ErrorMessage(), expected);
    EXPECT_EQ(r.file.InnerFileCount(), d.acceptedInnerFiles);
    struct stat st {};
    // lstat() examines the name itself, so even a dangling link left here would count as a
    // leftover.
    EXPECT_NE(::lstat((dir / "rootcheck").c_str(), &st), 0);
    // The planted link is gone once the parse reached inner file 3's
    // content, and untouched before.
    if (::lstat((dir / "db").c_str(), &st) == 0) {
        // If something is still at this path it has to be the planted link; a regular file would
        // be an extraction that outlived the failed parse.
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    EXPECT_EQ(testing::ReadBytes(victim), Pattern(40, 6));
}

// Inner files appended after the four, the total adjusted so that only their
// number is wrong.
void AppendInnerFiles(Bytes& p, unsigned count) {
    // Sum of the added content. The total grows by this and not by the headers, since it counts
    // content bytes alone.
    std::uint32_t added = 0;
    for (unsigned i = 0; i < count; ++i) {
        testing::Inner extra{"extra", {}};
        if (i + 1 == count) extra.content = Pattern(3, 7);  // the total is met only at the last
        added += static_cast<std::uint32_t>(extra.content.size());
        Bytes h = testing::InnerHeader(extra);
        p.insert(p.end(), h.begin(), h.end());
        p.insert(p.end(), extra.content.begin(), extra.content.end());
    }
    // The total is a big-endian 32-bit number at offset 88 of the package header. Left at 2517, it
    // would end the parse after the first four inner files and the new ones would be passed over
    // as trailing bytes. With a count of 2, an empty inner file and one of 3 bytes follow and the
    // total becomes 2520. The header's bytes have changed, so its digest has to be taken anew.
    testing::PutBig32(p, 88, testing::GetBig32(p, 88) + added);
    testing::Reseal(p);
}

// Comes to 394: package header, header and 10 bytes of inner file 0, and the header of the empty
// inner file 1.
constexpr std::size_t kInner2 = 128 + 128 + 10 + 128;  // start of inner file 2
// Comes to 3022. The content of inner file 3 starts 128 bytes later, at 3150.
constexpr std::size_t kInner3 = kInner2 + 128 + 2500;

// An inner header's identity is tested when the header is read. Damage to its other bytes shows
// only after the content, because the MD5 covers the first 112 header bytes and the content
// together, and an inner file counts as accepted once that MD5 matches. The least length in a
// message is the end of what is known so far, plus 128 for a header still to come, plus the
// content the total still lacks: cut inside the last header, 3022 + 128 + 7 = 3157.
INSTANTIATE_TEST_SUITE_P(
    Table, UpgradeFileDefect,
    ::testing::Values(
        // A package that ends early is named with its length and the least
        // length its headers give; the whole package is 3157 bytes.
        Defect{"HeaderCutShort", [](Bytes& p) { p.resize(100); },
               "Unable to read header bytes: %s ends after 100 bytes, where a package header alone "
               "is 128",
               0},
        Defect{"EmptyFile", [](Bytes& p) { p.clear(); },
               "Unable to read header bytes: %s ends after 0 bytes, where a package header alone "
               "is 128",
               0},
        Defect{"HeaderIdentity", [](Bytes& p) { p[5] = 0x56; }, "Unable to parse header", 0},
        Defect{"HeaderDigest", [](Bytes& p) { p[20] ^= 1; }, "Unable to parse header", 0},
        Defect{"HeaderStoredDigest", [](Bytes& p) { p[127] ^= 1; }, "Unable to parse header", 0},
        Defect{"InnerHeaderCutShort", [](Bytes& p) { p.resize(kInner3 + 60); },
               "Unable to read inner file header: %s ends after 3082 bytes, where its headers give "
               "at least 3157",
               3},
        Defect{"InnerIdentity", [](Bytes& p) { p[kInner2 + 2] ^= 0xFF; },
               "Unable to parse inner header", 2},
        // Inner file 2 ends at 3022, and inner file 3 must follow it.
        Defect{"ContentCutShort", [](Bytes& p) { p.resize(kInner2 + 128 + 2000); },
               "Unable to read bytes: %s ends after 2522 bytes, where its headers give at least "
               "3157",
               2},
        Defect{"ContentByte", [](Bytes& p) { p[kInner2 + 128 + 1500] ^= 0x40; },
               "Inner header MD5 check failed", 2},
        Defect{"InnerWordByte", [](Bytes& p) { p[kInner2 + 5] ^= 1; },
               "Inner header MD5 check failed", 2},
        Defect{"InnerLabelByte", [](Bytes& p) { p[kInner2 + 20] ^= 1; },
               "Inner header MD5 check failed", 2},
        Defect{"InnerReservedByte", [](Bytes& p) { p[kInner3 + 100] ^= 1; },
               "Inner header MD5 check failed", 3},
        Defect{"InnerStoredDigest", [](Bytes& p) { p[kInner3 + 127] ^= 1; },
               "Inner header MD5 check failed", 3},
        Defect{"TotalBelowFirstSize",
               [](Bytes& p) {
                   // Inner file 0 has 10 bytes, so the sum passes 5 without ever equalling it, and
                   // the parse asks for another header at 266. The overshoot is not subtracted
                   // from the least length, which is 266 + 128 = 394.
                   testing::PutBig32(p, 88, 5);
                   p.resize(128 + 128 + 10);
                   testing::Reseal(p);
               },
               "Unable to read inner file header: %s ends after 266 bytes, where its headers give "
               "at least 394",
               1},
        Defect{"TotalBelowFirstSizeThenJunk",
               [](Bytes& p) {
                   // The same total, but now 200 bytes follow. They are enough to fill a 128-byte
                   // header, so the parse fails on its identity and not on the end of the file.
                   testing::PutBig32(p, 88, 5);
                   p.resize(128 + 128 + 10);
                   p.insert(p.end(), 200, 0x11);
                   testing::Reseal(p);
               },
               "Unable to parse inner header", 1},
        Defect{"TotalAboveTheSum",
               [](Bytes& p) {
                   // All four inner files pass and one content byte is still owed, so a further
                   // header is wanted: 3157 + 128 + 1 = 3286.
                   testing::PutBig32(p, 88, testing::GetBig32(p, 88) + 1);
                   testing::Reseal(p);
               },
               "Unable to read inner file header: %s ends after 3157 bytes, where its headers give "
               "at least 3286",
               4},
        Defect{"SizeBeyondTheFile",
               [](Bytes& p) {
                   // The content size sits at offset 12 of the inner header. The total is raised
                   // to match, 2517 - 7 + 2147483647, so the sizes agree with each other and only
                   // the file's length contradicts them. Content from 3150 on would end at 3150 +
                   // 2147483647 = 2147486797.
                   testing::PutBig32(p, kInner3 + 12, 0x7FFFFFFF);
                   testing::PutBig32(p, 88, testing::GetBig32(p, 88) - 7 + 0x7FFFFFFF);
                   testing::Reseal(p);
               },
               "Unable to read bytes: %s ends after 3157 bytes, where its headers give at least "
               "2147486797",
               3},
        // Five inner files and a total never met: the file ends, no sixth is there.
        Defect{"FiveInnerFilesTotalAboveTheSum",
               [](Bytes& p) {
                   // The fifth inner file adds a header and 3 bytes, giving 3288. The total is
                   // then raised by one more than the contents hold, so the least length is 3288 +
                   // 128 + 1 = 3417. The helper has already resealed, but this second change to
                   // the total needs its own reseal.
                   AppendInnerFiles(p, 1);
                   testing::PutBig32(p, 88, testing::GetBig32(p, 88) + 1);
                   testing::Reseal(p);
               },
               "Unable to read inner file header: %s ends after 3288 bytes, where its headers give "
               "at least 3417",
               5}),
    [](const ::testing::TestParamInfo<Defect>& test) { return std::string(test.param.name); });

// Any number of inner files: with every record kept, each is listed; with
// only the needed ones, the two written out are kept and written, and the
// rest are checked and passed over.
class UpgradeFileInnerFileCount : public ::testing::TestWithParam<unsigned> {};

TEST_P(UpgradeFileInnerFileCount, AnyNumberParses) {
    TempDir dir;
    PackageLayout layout = FourInnerFiles();
    Bytes p = BuildPackage(layout);
    AppendInnerFiles(p, GetParam());
    const std::string path = dir / "udpkg";
    testing::WriteBytes(path, p);
    const std::size_t count = 4 + GetParam();

    Reader every(path);
    ASSERT_TRUE(every.file.ParseFile()) << every.file.ErrorMessage();
    ASSERT_EQ(every.file.InnerFileCount(), count);
    for (std::size_t i = 0; i < count; ++i) EXPECT_TRUE(every.file.HasRecord(i)) << i;
    // The last inner file holds the 3 bytes that end the package. With two added, the package is
    // 3416 bytes long and this offset is 3413.
    EXPECT_EQ(every.file.ContentOffset(count - 1), p.size() - 3);

    Reader needed(path);
    // Both settings have to be made before the parse: the extraction list decides which records
    // are kept. InnerFileCount still counts every inner file, so an index below the count may have
    // no record, and HasRecord tells the two apart.
    needed.file.SetInnerFileRecords(InnerFileRecords::kNeeded);
    needed.file.SetExtractions({{2, dir / "rootcheck", 0755}, {3, dir / "db", 0755}});
    ASSERT_TRUE(needed.file.ParseFile()) << needed.file.ErrorMessage();
    ASSERT_TRUE(needed.file.Extracted()) << needed.file.ExtractionError();
    EXPECT_EQ(needed.file.InnerFileCount(), count);
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(needed.file.HasRecord(i), i == 2 || i == 3) << i;
    EXPECT_EQ(needed.file.ContentOffset(3), kInner3 + 128);
    EXPECT_EQ(testing::ReadBytes(dir / "rootcheck"), layout.inners[2].content);
    EXPECT_EQ(testing::ReadBytes(dir / "db"), layout.inners[3].content);
    // An inner file whose record was not kept cannot be extracted.
    EXPECT_FALSE(needed.file.ExtractFile(0, dir / "zero"));
    EXPECT_EQ(needed.file.ErrorMessage(), "Invalid offset");
    EXPECT_TRUE(needed.file.ExtractFile(2, dir / "again")) << needed.file.ErrorMessage();
}

// Two added inner files give 6 and 5000 give 5004, so a fixed limit on their number anywhere below
// that would show.
INSTANTIATE_TEST_SUITE_P(Counts, UpgradeFileInnerFileCount, ::testing::Values(2u, 5000u));

TEST(UpgradeFileParse, DamagedHeaderStillLogsItsFiveLines) {
    TempDir dir;
    Bytes p = BuildPackage(FourInnerFiles());
    p[100] ^= 1;  // reserved byte: only the digest notices
    testing::WriteBytes(dir / "ud3", p);
    Reader r(dir / "ud3");
    EXPECT_FALSE(r.file.ParseFile());
    EXPECT_EQ(r.file.ErrorMessage(), "Unable to parse header");
    ASSERT_EQ(r.lines.size(), 5u);
    EXPECT_EQ(r.lines[0], "Version 3");
    EXPECT_EQ(r.lines[4], "Upgrade ID: 4711");

    // A wrong identity is refused before anything is decoded or logged.
    p[0] ^= 1;
    testing::WriteBytes(dir / "ud4", p);
    Reader wrong(dir / "ud4");
    EXPECT_FALSE(wrong.file.ParseFile());
    EXPECT_EQ(wrong.file.ErrorMessage(), "Unable to parse header");
    EXPECT_TRUE(wrong.lines.empty());
}

TEST(UpgradeFileParse, MissingPackageNamesTheSystemError) {
    TempDir dir;
    Reader r(dir / "absent");
    EXPECT_FALSE(r.file.ParseFile());
    EXPECT_EQ(r.file.ErrorMessage(),
              "Couldn't open file " + (dir / "absent") + ": error: No such file or directory");
}

TEST(InnerFileInformation, HeaderChecksAndDigestComparison) {
    InnerFileInformation info;
    Bytes h = testing::InnerHeader(Inner{"x", Pattern(3, 9)});
    // One byte short of a header is refused. The later success on the same object shows that a
    // refused header does not spoil it for the next.
    EXPECT_FALSE(info.ParseHeader(h.data(), 127));
    Bytes wrong = h;
    wrong[0] = 0;
    EXPECT_FALSE(info.ParseHeader(wrong.data(), 128));
    // Succeeds without any content at hand: parsing checks the identity and stores the digest, and
    // the comparison is left to ValidateMD5Hash.
    ASSERT_TRUE(info.ParseHeader(h.data(), 128));
    EXPECT_EQ(info.FileSize(), 3u);
    // The stored digest is the header's last 16 bytes, from offset 112. A length of 15 is refused
    // even though those bytes agree, so a shortened digest cannot pass as a match.
    EXPECT_TRUE(info.ValidateMD5Hash(h.data() + 112, 16));
    EXPECT_FALSE(info.ValidateMD5Hash(h.data() + 112, 15));
    Bytes other(h.begin() + 112, h.end());
    other[15] ^= 1;
    EXPECT_FALSE(info.ValidateMD5Hash(other.data(), 16));

    UpgradeFileInformation header;
    header.SetLogSink([](const std::string&) {});
    Bytes p = BuildPackage(FourInnerFiles());
    EXPECT_FALSE(header.ParseHeader(p.data(), 127));
    EXPECT_FALSE(header.Valid());
    EXPECT_TRUE(header.ParseHeader(p.data(), 128));
    EXPECT_TRUE(header.Valid());
}

// Each test starts from a package that has been parsed, with its records in the reader. The tests
// can then change or delete the file on disk and see what ExtractFile makes of it.
class UpgradeFileExtract : public ::testing::Test {
protected:
    void SetUp() override {
        layout = FourInnerFiles();
        bytes = BuildPackage(layout);
        testing::WriteBytes(package(), bytes);
        ASSERT_TRUE(reader.file.ParseFile()) << reader.file.ErrorMessage();
    }
    std::string package() const { return dir / "udpkg"; }

    TempDir dir;
    PackageLayout layout;
    Bytes bytes;
    // Declared after dir, which its initializer uses. The package is not written until SetUp runs,
    // so a reader is built for a path that does not exist yet; the file is first needed by
    // ParseFile.
    Reader reader{dir / "udpkg"};
};

TEST_F(UpgradeFileExtract, EveryInnerFileComesOutByteForByte) {
    for (unsigned i = 0; i < 4; ++i) {
        const std::string out = dir / ("out" + std::to_string(i));
        ASSERT_TRUE(reader.file.ExtractFile(i, out)) << reader.file.ErrorMessage();
        EXPECT_EQ(testing::ReadBytes(out), layout.inners[i].content) << i;
    }
}

TEST_F(UpgradeFileExtract, EmptyInnerFileGivesEmptyFileWithMode0755LessUmask) {
    // The umask belongs to the whole process, so the result is kept in a variable and the old mask
    // restored before the first ASSERT, which would otherwise return with 022 still set. That mask
    // removes group and other write permission, which 0755 does not grant, so the expected mode
    // stays 0755.
    const mode_t old = ::umask(022);
    const std::string out = dir / "empty";
    const bool ok = reader.file.ExtractFile(1, out);
    ::umask(old);
    ASSERT_TRUE(ok) << reader.file.ErrorMessage();
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(UpgradeFileExtract, ExistingDestinationIsReplaced) {
    const std::string out = dir / "existing";
    // Far longer than the 7 bytes to be extracted, so a destination that was overwritten but not
    // shortened would show its old tail.
    testing::WriteBytes(out, Pattern(9000, 7));
    ASSERT_TRUE(reader.file.ExtractFile(3, out)) << reader.file.ErrorMessage();
    EXPECT_EQ(testing::ReadBytes(out), layout.inners[3].content);
}

TEST_F(UpgradeFileExtract, FailuresNameTheirCause) {
    // Indexes run from 0 to 3, so 4 is the first one out of range.
    EXPECT_FALSE(reader.file.ExtractFile(4, dir / "x"));
    EXPECT_EQ(reader.file.ErrorMessage(), "Invalid offset");

    const std::string unreachable = dir / "no/such/dir";
    EXPECT_FALSE(reader.file.ExtractFile(2, unreachable));
    EXPECT_EQ(reader.file.ErrorMessage(), "Couldn't open extraction file " + unreachable +
                                              ": error: No such file or directory");

    // The parse succeeded earlier, yet the extraction now fails: ExtractFile opens the package by
    // its path again and does not rely on a descriptor kept from the parse.
    ASSERT_EQ(::unlink(package().c_str()), 0);
    EXPECT_FALSE(reader.file.ExtractFile(2, dir / "x"));
    EXPECT_EQ(reader.file.ErrorMessage(),
              "Couldn't open upgrade file " + package() + ": error: No such file or directory");
}

// Uses lstat(), so a dangling link counts as existing.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Every failure after the destination was made removes it: nothing partial
// is left for anyone to take for the inner file.
TEST_F(UpgradeFileExtract, PackageCutAfterTheCheckFailsTheCopy) {
    // Ends the package at 1522, with 1000 of the 2500 content bytes left. The record from SetUp
    // still says 2500, so the copy runs into the end of the file.
    Bytes cut(bytes.begin(), bytes.begin() + static_cast<long>(kInner2 + 128 + 1000));
    testing::WriteBytes(package(), cut);
    EXPECT_FALSE(reader.file.ExtractFile(2, dir / "cut"));
    EXPECT_EQ(reader.file.ErrorMessage(), "Error reading internal file to extract");
    EXPECT_FALSE(Exists(dir / "cut")) << "1000 bytes were written before the end";
}

TEST_F(UpgradeFileExtract, PackageChangedAfterTheCheckIsNeverExtracted) {
    // Same shape, other validator: even with all digests recomputed, what
    // comes out must be what the parse checked.
    Bytes swapped = bytes;
    // The last content byte is changed, so the difference can be found only once the whole content
    // has been copied. Resealing makes the new package consistent in itself; it is refused because
    // the comparison is with the digest from the first parse.
    swapped[kInner2 + 128 + 2499] ^= 0x5A;
    testing::Reseal(swapped);
    testing::WriteBytes(package(), swapped);
    const std::string out = dir / "rootcheck";
    EXPECT_FALSE(reader.file.ExtractFile(2, out));
    EXPECT_NE(reader.file.ErrorMessage().find("no longer matches its checked digest"),
              std::string::npos)
        << reader.file.ErrorMessage();
    struct stat st {};
    EXPECT_NE(::stat(out.c_str(), &st), 0) << "the partial destination must be removed";
    // An inner file the change did not touch still comes out.
    EXPECT_TRUE(reader.file.ExtractFile(3, dir / "db")) << reader.file.ErrorMessage();
}

TEST_F(UpgradeFileExtract, CopiesInPiecesOf1024AndFinishesShortWrites) {
    std::vector<std::size_t> pieces, writes;
    bool ok;
    {
        test::spy::Session spy;
        // Each write() takes at most 300 bytes. The spy records what was asked for, so a piece of
        // 1024 shows up as 1024, 724, 424 and 124, and the final 452 as 452 and 152.
        test::spy::CapWriteSize(300);
        ok = reader.file.ExtractFile(2, dir / "pieces");
        pieces = test::spy::DigestUpdateSizes();
        writes = test::spy::WriteSizes();
    }
    ASSERT_TRUE(ok) << reader.file.ErrorMessage();
    // The header's digested bytes, then the content in pieces of 1024.
    EXPECT_EQ(pieces, (std::vector<std::size_t>{112, 1024, 1024, 452}));
    // Each short write of at most 300 bytes is continued with the rest of its piece.
    EXPECT_EQ(writes,
              (std::vector<std::size_t>{1024, 724, 424, 124, 1024, 724, 424, 124, 452, 152}));
    EXPECT_EQ(testing::ReadBytes(dir / "pieces"), layout.inners[2].content);
}

TEST_F(UpgradeFileExtract, FailedReadsEndParseAndExtractionWithTheirMessages) {
    bool parsed, extracted;
    std::string parseError, extractError;
    {
        test::spy::Session spy;
        test::spy::FailReadNumber(1, EIO);
        // Relies on the records of SetUp's parse, so it runs before the package is parsed again
        // below.
        extracted = reader.file.ExtractFile(2, dir / "failed");
        extractError = reader.file.ErrorMessage();
    }
    {
        test::spy::Session spy;
        test::spy::FailReadNumber(1, EIO);
        parsed = reader.file.ParseFile();
        parseError = reader.file.ErrorMessage();
    }
    EXPECT_FALSE(extracted);
    EXPECT_EQ(extractError, "Error reading internal file to extract");
    EXPECT_FALSE(Exists(dir / "failed"));
    EXPECT_FALSE(parsed);
    // A read error names the byte reached and the system's reason, while a file that is too short
    // is reported with "ends after" and the least length.
    EXPECT_EQ(parseError, "Unable to read header bytes: " + package() +
                              " could not be read after byte 0: error: Input/output error");
}

TEST_F(UpgradeFileExtract, FailedWriteEndsTheExtraction) {
    bool ok;
    {
        test::spy::Session spy;
        // The first piece of 1024 bytes goes through and the second write fails, so a partial file
        // exists at that moment and has to be removed.
        test::spy::FailWriteNumber(2, ENOSPC);
        ok = reader.file.ExtractFile(2, dir / "full");
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(reader.file.ErrorMessage(), "Error writing extraction file " + (dir / "full") +
                                              ": error: No space left on device");
    EXPECT_FALSE(Exists(dir / "full")) << "the first piece was written";
}

TEST(UpgradeFileExtractAfterFailure, InnerFilesBeforeTheFailureCanBeExtracted) {
    TempDir dir;
    PackageLayout layout = FourInnerFiles();
    Bytes p = BuildPackage(layout);
    // Changes the fourth content byte of inner file 3 without resealing, so its MD5 fails after
    // the first three were accepted. Their records outlive the failed parse, and ExtractFile works
    // from them.
    p[kInner3 + 128 + 3] ^= 1;
    testing::WriteBytes(dir / "udbad", p);
    Reader r(dir / "udbad");
    ASSERT_FALSE(r.file.ParseFile());
    ASSERT_EQ(r.file.InnerFileCount(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        ASSERT_TRUE(r.file.ExtractFile(i, dir / "o")) << r.file.ErrorMessage();
        EXPECT_EQ(testing::ReadBytes(dir / "o"), layout.inners[i].content);
    }
    EXPECT_FALSE(r.file.ExtractFile(3, dir / "o"));
    EXPECT_EQ(r.file.ErrorMessage(), "Invalid offset");
}

// ---- extraction during the parse ----------------------------------------------

class ParseAndExtract : public ::testing::Test {
protected:
    // Writes the package but does not parse it, since the extractions have to be set first.
    void SetUp() override {
        layout = FourInnerFiles();
        bytes = BuildPackage(layout);
        testing::WriteBytes(package(), bytes);
    }
    std::string package() const { return dir / "udpkg"; }
    void WantTwoAndThree() {
        reader.file.SetExtractions(
            {{2, dir / "rootcheck", 0755}, {3, dir / "filesystem.db", 0755}});
    }
    // Takes a name inside dir, not a path, and hides the free function of the same name in this
    // fixture's tests.
    bool Exists(const std::string& name) const {
        struct stat st {};
        return ::lstat((dir / name).c_str(), &st) == 0;
    }

    TempDir dir;
    PackageLayout layout;
    Bytes bytes;
    Reader reader{dir / "udpkg"};
};

TEST_F(ParseAndExtract, OneReadChecksAndWritesTheWantedInnerFiles) {
    WantTwoAndThree();
    std::vector<std::size_t> reads;
    const mode_t old = ::umask(022);
    bool parsed;
    {
        test::spy::Session spy;
        parsed = reader.file.ParseFile();
        reads = test::spy::ReadSizes();
    }
    ::umask(old);
    ASSERT_TRUE(parsed) << reader.file.ErrorMessage();
    ASSERT_TRUE(reader.file.Extracted()) << reader.file.ExtractionError();
    EXPECT_EQ(testing::ReadBytes(dir / "rootcheck"), layout.inners[2].content);
    EXPECT_EQ(testing::ReadBytes(dir / "filesystem.db"), layout.inners[3].content);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "rootcheck").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The 3157 bytes fit in one buffer, and the parse ends when the total is met, without a
    // further read to look for the end of the file.
    EXPECT_EQ(reads.size(), 1u) << "the small package comes in one read(), never again";
}

TEST_F(ParseAndExtract, APipeIsEnoughSinceNothingIsReadTwice) {
    WantTwoAndThree();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A pipe holds a limited amount, so the writing runs beside the parse and a longer package
    // would not block the test. write() may take less than it was given, hence the loop. Closing
    // the write end afterwards lets a parser that wants more bytes see the end instead of waiting.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t put = ::write(fds[1], bytes.data() + done, bytes.size() - done);
            if (put <= 0) break;
            done += static_cast<std::size_t>(put);
        }
        ::close(fds[1]);
    });
    const bool parsed = reader.file.ParseDescriptor(fds[0]);
    // The thread uses fds and bytes by reference, so it is joined while both still exist, and
    // before the read end is closed, as writing to a pipe without a reader raises SIGPIPE.
    writer.join();
    ::close(fds[0]);
    ASSERT_TRUE(parsed) << reader.file.ErrorMessage();
    ASSERT_TRUE(reader.file.Extracted()) << reader.file.ExtractionError();
    EXPECT_EQ(testing::ReadBytes(dir / "rootcheck"), layout.inners[2].content);
    EXPECT_EQ(testing::ReadBytes(dir / "filesystem.db"), layout.inners[3].content);
}

// The package changes while it is read: what was written is what was
// digested, or nothing is left.
TEST_F(ParseAndExtract, AChangeDuringTheReadNeverReachesTheWrittenFiles) {
    layout.inners[2].content = Pattern(3 << 20, 5);
    bytes = BuildPackage(layout);
    testing::WriteBytes(package(), bytes);
    const std::size_t validator = kInner2 + 128;
    // The content starts at 522 and is 3145728 bytes long, so the changed bytes are at 532 and
    // 3146240.
    for (const std::size_t changed : {validator + 10, validator + (3u << 20) - 10}) {
        Bytes swapped = bytes;
        swapped[changed] ^= 0x5A;
        testing::Reseal(swapped);  // a consistent package, as a swap would bring
        Reader r(package());
        r.file.SetExtractions({{2, dir / "rootcheck", 0755}, {3, dir / "filesystem.db", 0755}});
        bool done = false;
        // The package is swapped once, at the first progress report. By then byte 532 has been
        // read, so that change comes too late and the old content passes. Byte 3146240 is still to
        // come: it is read in its new form and fails against the MD5 in the inner header, which
        // was read before the swap.
        r.file.SetProgressSink([&](std::uint64_t) {
            if (done) return;
            done = true;
            testing::WriteBytes(package(), swapped);  // in place: the open descriptor sees it
        });
        const bool parsed = r.file.ParseFile();
        if (parsed) {
            ASSERT_TRUE(r.file.Extracted());
            EXPECT_EQ(testing::ReadBytes(dir / "rootcheck"), layout.inners[2].content) << changed;
        } else {
            EXPECT_EQ(r.file.ErrorMessage(), "Inner header MD5 check failed") << changed;
            EXPECT_FALSE(Exists("rootcheck")) << changed;
            EXPECT_FALSE(Exists("filesystem.db")) << changed;
        }
        // Which outcome each change gives is fixed by where it lies.
        EXPECT_EQ(parsed, changed < validator + (1u << 20)) << changed;
        // The next round needs the original package at the start of its parse, and no files from
        // this one, since it checks that none exist.
        testing::WriteBytes(package(), bytes);
        r.file.RemoveExtracted();
    }
}

TEST_F(ParseAndExtract, AMissingInnerFileLeavesNothingAndSaysInvalidOffset) {
    layout.inners.pop_back();
    testing::WriteBytes(package(), BuildPackage(layout));
    WantTwoAndThree();
    // The package is whole in itself, so the parse succeeds; that a wanted inner file never came
    // is reported apart from it, through Extracted and ExtractionError.
    ASSERT_TRUE(reader.file.ParseFile()) << reader.file.ErrorMessage();
    EXPECT_FALSE(reader.file.Extracted());
    EXPECT_EQ(reader.file.ExtractionError(), "Invalid offset");
    EXPECT_FALSE(Exists("rootcheck")) << "a validator without its manifest is removed";
}

TEST_F(ParseAndExtract, AnUnwritableDestinationEndsTheWritingButNotTheCheck) {
    const std::string unreachable = dir / "no/such/filesystem.db";
    // Inner file 2 has been written by the time the second destination fails to open, and it is
    // removed as well: the wanted files stay together or not at all.
    reader.file.SetExtractions({{2, dir / "rootcheck", 0755}, {3, unreachable, 0755}});
    ASSERT_TRUE(reader.file.ParseFile()) << reader.file.ErrorMessage();
    EXPECT_TRUE(reader.file.Valid());
    EXPECT_FALSE(reader.file.Extracted());
    EXPECT_EQ(reader.file.ExtractionError(), "Couldn't open extraction file " + unreachable +
                                                 ": error: No such file or directory");
    EXPECT_FALSE(Exists("rootcheck"));
}

TEST_F(ParseAndExtract, AFailedWriteIsReportedAndItsFileRemoved) {
    WantTwoAndThree();
    bool parsed;
    {
        test::spy::Session spy;
        // The first write belongs to rootcheck. The parse still reads and checks the rest of the
        // package, so it returns true, and the failure shows only in Extracted and
        // ExtractionError.
        test::spy::FailWriteNumber(1, ENOSPC);
        parsed = reader.file.ParseFile();
    }
    ASSERT_TRUE(parsed) << reader.file.ErrorMessage();
    EXPECT_FALSE(reader.file.Extracted());
    EXPECT_EQ(reader.file.ExtractionError(), "Error writing extraction file " +
                                                 (dir / "rootcheck") +
                                                 ": error: No space left on device");
    EXPECT_FALSE(Exists("rootcheck"));
    EXPECT_FALSE(Exists("filesystem.db")) << "nothing is written after the first failure";
}

TEST_F(ParseAndExtract, RemoveExtractedTakesBackWhatTheParseWrote) {
    WantTwoAndThree();
    testing::WriteBytes(dir / "unrelated", Pattern(5, 1));
    ASSERT_TRUE(reader.file.ParseFile()) << reader.file.ErrorMessage();
    ASSERT_TRUE(Exists("rootcheck") && Exists("filesystem.db"));
    reader.file.RemoveExtracted();
    EXPECT_FALSE(Exists("rootcheck"));
    EXPECT_FALSE(Exists("filesystem.db"));
    EXPECT_TRUE(Exists("unrelated"));
}

TEST(UpgradeFileParse, HeaderTextsAndPathsCannotForgeLogLines) {
    TempDir dir;
    PackageLayout layout = FourInnerFiles();
    layout.upgradeName = "x\n2026011 01:00:00 - Success";
    layout.releaseName = "1.9\r\x1b[2J";
    // This is a backslash and the letter n, not a line break. It is logged with the backslash
    // doubled; otherwise it would look the same as a real line break written as an escape.
    layout.fileDate = "2026\\n";
    testing::WriteBytes(dir / "ud1", BuildPackage(layout));
    Reader r(dir / "ud1");
    ASSERT_TRUE(r.file.ParseFile()) << r.file.ErrorMessage();
    EXPECT_EQ(r.lines.at(1), "Upgrade Name: x\\n2026011 01:00:00 - Success");
    EXPECT_EQ(r.lines.at(2), "Release Name: 1.9\\r\\x1b[2J");
    EXPECT_EQ(r.lines.at(3), "File Date: 2026\\\\n");
    // The record keeps the bytes themselves.
    EXPECT_EQ(r.file.Header().UpgradeName(), layout.upgradeName);

    // The path holds a real line break. The error text shows it escaped, so the message stays on
    // one line.
    Reader missing(dir / "ud\nforged");
    EXPECT_FALSE(missing.file.ParseFile());
    EXPECT_EQ(missing.file.ErrorMessage(),
              "Couldn't open file " + (dir / "ud\\nforged") + ": error: No such file or directory");
}

}  // namespace
}  // namespace vorn::upgradeFile
