#include "common/release.h"

#include <cctype>
#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/common_fixture.h"
#include "tests/unit/syscall_spy.h"

namespace utils = vorn::upgrader::utils;
namespace sha1 = vorn::upgrader::utils::sha1;
using vorn::test::CommonTest;
using vorn::test::WriteFile;
namespace spy = vorn::test::spy;

namespace {

// The SHA-1 digest of the three bytes "abc", which the tests below write as the product program.
constexpr char kAbcSHA1[] = "a9993e364706816aba3e25717850c26c9cd0d89d";

struct ParseCase {
    const char* text;
    bool ok;
    std::vector<int> parts;  // expected parts (on failure: the ones read before it)
};

class ParseVersion : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseVersion, AcceptsOnlyALeadingFourPartVersion) {
    // No case expects -7, so a part that the parser did not write stays recognisable. "1..9.5.0"
    // must leave {1, -7, -7, -7}, and resize below pads the expected parts in the same way.
    int parts[4] = {-7, -7, -7, -7};
    EXPECT_EQ(utils::Parse4PartVersion(GetParam().text, parts), GetParam().ok);
    std::vector<int> expected = GetParam().parts;
    expected.resize(4, -7);
    EXPECT_EQ(std::vector<int>(parts, parts + 4), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseVersion,
    ::testing::Values(
        ParseCase{"1.9.5.0", true, {1, 9, 5, 0}}, ParseCase{"v1.9.6.12", true, {1, 9, 6, 12}},
        ParseCase{"V2.0.0.1-rc", true, {2, 0, 0, 1}}, ParseCase{"1.9.10.0\r", true, {1, 9, 10, 0}},
        ParseCase{"007.08.0.09", true, {7, 8, 0, 9}}, ParseCase{"1.9.5", false, {1, 9, 5}},
        ParseCase{"1..9.5.0", false, {1}}, ParseCase{" 1.9.5.0", false, {}},
        ParseCase{"", false, {}}, ParseCase{"v", false, {}}, ParseCase{"vv1.9.5.0", false, {}},
        ParseCase{"-1.9.5.0", false, {}}, ParseCase{"1.-9.5.0", false, {1}},
        ParseCase{"1.9.5.", false, {1, 9, 5}}, ParseCase{"1.9.5.x", false, {1, 9, 5}},
        ParseCase{"1,9,5,0", false, {1}},
        // A number beyond int range would compare as another version.
        ParseCase{"1.9.5.99999999999", false, {1, 9, 5}}));

struct BranchCase {
    const char* version;
    bool inBranch;
};

class Branch19 : public ::testing::TestWithParam<BranchCase> {};

TEST_P(Branch19, ComparesPatchAndBuildAsIntegers) {
    // Starts from the opposite answer, so a call that returns true without setting the result
    // fails the test.
    bool inBranch = !GetParam().inBranch;
    ASSERT_TRUE(utils::IsUpgradeInMajorBranch(GetParam().version, "1.9.5.0", inBranch));
    EXPECT_EQ(inBranch, GetParam().inBranch);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, Branch19,
    ::testing::Values(BranchCase{"1.9.5.0", true}, BranchCase{"1.9.5.7", true},
                      BranchCase{"1.9.6.0", true}, BranchCase{"1.9.10.0", true},
                      BranchCase{"v1.9.6.0", true}, BranchCase{"1.9.4.99", false},
                      BranchCase{"1.8.8.9", false}, BranchCase{"1.10.5.0", false},
                      BranchCase{"2.0.0.0", false}, BranchCase{"2.9.5.0", false}));

TEST(Branch, UnparsableTextsLeaveTheResultUntouched) {
    // Both starting values are needed: with just one, a failing call that stored that same value
    // would pass as untouched.
    for (const bool initial : {true, false}) {
        bool inBranch = initial;
        EXPECT_FALSE(utils::IsUpgradeInMajorBranch("1.9", "1.9.5.0", inBranch));
        EXPECT_FALSE(utils::IsUpgradeInMajorBranch("1.9.6.0", "1.9", inBranch));
        EXPECT_EQ(inBranch, initial);
    }
}

TEST(Branch, BuildCountsOnlyWhenPatchesAreEqual) {
    bool inBranch = false;
    ASSERT_TRUE(utils::IsUpgradeInMajorBranch("1.9.6.0", "1.9.5.3", inBranch));
    EXPECT_TRUE(inBranch);
    ASSERT_TRUE(utils::IsUpgradeInMajorBranch("1.9.5.2", "1.9.5.3", inBranch));
    EXPECT_FALSE(inBranch);
}

// Upper-case hex digits are refused because ProductDigestMatches compares the texts exactly, so
// such an entry could not match.
bool IsDigestText(const std::string& d) {
    if (d.size() != 40) return false;
    for (char c : d) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
    }
    return true;
}

TEST(ReleaseDigests, AreEitherAbsentOrTheFullLowerCaseSet) {
    const auto& v1889 = utils::ExpectedV1889Digests();
    const auto& v19 = utils::ExpectedV19xxDigests();
    // The two lists belong together: one filled without the other, or with a different number of
    // entries, fails here. When both are empty the loops below have nothing to check.
    const bool none = v1889.empty() && v19.empty();
    const bool full = v1889.size() == 2 && v19.size() == 7;
    EXPECT_TRUE(none || full) << v1889.size() << " and " << v19.size();
    for (const auto& d : v1889) EXPECT_TRUE(IsDigestText(d)) << d;
    for (const auto& d : v19) EXPECT_TRUE(IsDigestText(d)) << d;
}

class ReleaseCheck : public CommonTest {
protected:
    // Runs the line-1.9 check with the given release file content (nullptr:
    // no release file) and a product program holding "abc".
    bool Check19(const char* releaseContent, const std::vector<std::string>& digests,
                 std::string& printed, bool withProduct = true) {
        // A nullptr leaves the path as the test prepared it, so a test can put something other
        // than a file there.
        if (releaseContent) WriteFile(path("vorn_version"), releaseContent);
        if (withProduct) WriteFile(path("vyn"), "abc");
        bool is19 = false;
        ::testing::internal::CaptureStdout();
        // The call must return true even when the answer is no. The answer itself comes back
        // through is19, which is what Check19 returns.
        EXPECT_TRUE(sha1::ValidateV19xxVersionAt(path("vorn_version"), path("vyn"), digests, is19));
        printed = ::testing::internal::GetCapturedStdout();
        return is19;
    }
};

TEST_F(ReleaseCheck, QualifyingReleaseLineDecidesWithoutTheDigest) {
    std::string printed;
    EXPECT_TRUE(Check19("1.9.6.0\n", {}, printed, false));
    EXPECT_EQ(printed, "Found version file\nLine: 1.9.6.0\n");
    // There is no product program here, and trying to open a missing one logs an error (see the
    // test without either file), so an empty log shows that it was not tried.
    EXPECT_EQ(vorn::test::ReadUpgradeLog(), "") << "the product program must not be digested";
}

TEST_F(ReleaseCheck, LaterQualifyingLineAndUnterminatedLineCount) {
    std::string printed;
    // The first line does not qualify, so reading goes on. Its carriage return is not printed, and
    // the last line counts without a newline.
    EXPECT_TRUE(Check19("1.8.8.9\r\nv1.9.5.0", {}, printed));
    EXPECT_EQ(printed, "Found version file\nLine: 1.8.8.9\nLine: v1.9.5.0\n");
}

TEST_F(ReleaseCheck, OldReleaseLineFallsBackToTheDigest) {
    std::string printed;
    EXPECT_TRUE(
        Check19("1.8.8.9\n", {"0000000000000000000000000000000000000000", kAbcSHA1}, printed));
    EXPECT_EQ(printed, "Found version file\nLine: 1.8.8.9\nChecking Hash Files\n");
    EXPECT_FALSE(Check19("1.8.8.9\n", {}, printed));
}

TEST_F(ReleaseCheck, AnEmptyLineEndsTheReleaseFile) {
    std::string printed;
    // The qualifying line stands behind the empty one and is not reached. The digest list is empty
    // too, so the fallback cannot turn the answer into yes.
    EXPECT_FALSE(Check19("\n1.9.6.0\n", {}, printed));
    EXPECT_EQ(printed, "Found version file\nChecking Hash Files\n");
    EXPECT_FALSE(Check19("1.8.8.9\n\n1.9.6.0\n", {}, printed));
}

struct ReadErrorCase {
    // When read 1 fails no line is seen and the digest decides. When read 2 fails the line has
    // already arrived and is enough.
    int failingRead;  // of the release file, 1-based
    bool is19;
    const char* printed;
};

class ReleaseFileReadError : public ReleaseCheck,
                             public ::testing::WithParamInterface<ReadErrorCase> {};

// An opened release file is announced even when reading it fails, and the
// lines read before the failure still decide.
TEST_P(ReleaseFileReadError, LinesBeforeTheErrorCount) {
    WriteFile(path("vorn_version"), "1.9.6.0\n");
    WriteFile(path("vyn"), "abc");
    bool is19 = !GetParam().is19;
    ::testing::internal::CaptureStdout();
    {
        // The inner block limits the session to the call under test, so it has ended before the
        // captured output is fetched.
        spy::Session session;
        spy::FailReadNumber(GetParam().failingRead, EIO);
        EXPECT_TRUE(sha1::ValidateV19xxVersionAt(path("vorn_version"), path("vyn"), {}, is19));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().printed);
    EXPECT_EQ(is19, GetParam().is19);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReleaseFileReadError,
    ::testing::Values(ReadErrorCase{1, false, "Found version file\nChecking Hash Files\n"},
                      ReadErrorCase{2, true, "Found version file\nLine: 1.9.6.0\n"}));

TEST_F(ReleaseCheck, NoReleaseFileAndNoProductProgramMeansNotLine19) {
    std::string printed;
    EXPECT_FALSE(Check19(nullptr, {kAbcSHA1}, printed, false));
    // A release file that cannot be opened is not announced, unlike one that opens and then fails
    // to read.
    EXPECT_EQ(printed, "Checking Hash Files\n");
    EXPECT_EQ(vorn::test::UpgradeLogMessages(),
              std::vector<std::string>{"Unable to open \"" + path("vyn") + "\": Error 2"});
}

TEST_F(ReleaseCheck, ADirectoryAsReleaseFileIsIgnored) {
    ASSERT_EQ(::mkdir(path("vorn_version").c_str(), 0755), 0);
    std::string printed;
    // The nullptr keeps the directory in place. It is passed over without a message, and the
    // digest of "abc" gives the yes.
    EXPECT_TRUE(Check19(nullptr, {kAbcSHA1}, printed));
    EXPECT_EQ(printed, "Checking Hash Files\n");
}

TEST_F(ReleaseCheck, ProductDigestMustMatchExactly) {
    WriteFile(path("vyn"), "abc");
    bool matches = true;
    ASSERT_TRUE(sha1::ProductDigestMatches(path("vyn"), {}, matches));
    EXPECT_FALSE(matches);
    std::string upper(kAbcSHA1);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(sha1::ProductDigestMatches(path("vyn"), {upper}, matches));
    EXPECT_FALSE(matches);
    ASSERT_TRUE(sha1::ProductDigestMatches(path("vyn"), {"x", kAbcSHA1}, matches));
    EXPECT_TRUE(matches);
    // matches is still true from the call before, so the false below must have been written by
    // this call. The empty entry would match a digest text that stayed empty because the file
    // could not be read.
    ASSERT_TRUE(sha1::ProductDigestMatches(path("missing"), {"", kAbcSHA1}, matches));
    EXPECT_FALSE(matches) << "an unreadable program matches nothing, not even an empty entry";
}

}  // namespace
