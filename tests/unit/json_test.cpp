#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace json = vorn::upgrader::utils::json;

namespace {

struct QuoteCase {
    const char* name;
    // A std::string and not a char pointer, so that a case can contain a zero byte; other_controls
    // passes the length 3 for that reason.
    std::string bytes;
    std::string quoted;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, EscapesExactlyWhatIsNotPrintableUtf8) {
    EXPECT_EQ(json::Quote(GetParam().bytes), GetParam().quoted);
}

// Each case: the bytes and the JSON text they must give, written by hand
// from the rules in docs/json.md.
INSTANTIATE_TEST_SUITE_P(
    Bytes, QuoteTest,
    ::testing::Values(
        QuoteCase{"plain", "/usr/bin/sh", "\"/usr/bin/sh\""}, QuoteCase{"empty", "", "\"\""},
        QuoteCase{"quote_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        QuoteCase{"short_controls", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        QuoteCase{"other_controls", std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        QuoteCase{"delete", "\x7f", "\"\\u007f\""},
        QuoteCase{"c1_control", "\xc2\x85", "\"\\u0085\""},
        QuoteCase{"line_separator", "\xe2\x80\xa8", "\"\\u2028\""},
        QuoteCase{"valid_two_three_four", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                  "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        QuoteCase{"nbsp_passes", "\xc2\xa0", "\"\xc2\xa0\""},
        QuoteCase{"lone_continuation", "a\x80z", "\"a\\udc80z\""},
        QuoteCase{"latin1_byte", "caf\xe9", "\"caf\\udce9\""},
        QuoteCase{"truncated_sequence", "\xe2\x82", "\"\\udce2\\udc82\""},
        QuoteCase{"overlong_slash", "\xc0\xaf", "\"\\udcc0\\udcaf\""},
        QuoteCase{"overlong_three", "\xe0\x80\xaf", "\"\\udce0\\udc80\\udcaf\""},
        QuoteCase{"encoded_surrogate", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
        QuoteCase{"beyond_unicode", "\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
        QuoteCase{"invalid_then_valid", "\xff\xc3\xa9", "\"\\udcff\xc3\xa9\""}),
    [](const ::testing::TestParamInfo<QuoteCase>& test) { return std::string(test.param.name); });

TEST(JsonWriter, NestsWithStableIndentationAndOrder) {
    json::Writer w;
    w.BeginObject()
        .Key("format")
        .String("vorn-report")
        .Key("version")
        .Number(1)
        .Key("empty")
        .BeginArray()
        .EndArray()
        .Key("list")
        .BeginArray()
        .BeginObject()
        .Key("a")
        .Null()
        .Key("b")
        .Bool(true)
        .EndObject()
        .Number(static_cast<std::uint64_t>(4294967295u))
        .EndArray()
        .Key("none")
        .String(std::optional<std::string>())
        .Key("negative")
        .Number(static_cast<std::int64_t>(-3))
        .EndObject();
    EXPECT_EQ(w.Text(), "{\n"
                        "  \"format\": \"vorn-report\",\n"
                        "  \"version\": 1,\n"
                        "  \"empty\": [],\n"
                        "  \"list\": [\n"
                        "    {\n"
                        "      \"a\": null,\n"
                        "      \"b\": true\n"
                        "    },\n"
                        "    4294967295\n"
                        "  ],\n"
                        "  \"none\": null,\n"
                        "  \"negative\": -3\n"
                        "}\n");
}

TEST(JsonWriter, KeysAreEscapedLikeValues) {
    json::Writer w;
    w.BeginObject().Key("k\n\xff").String("v").EndObject();
    EXPECT_EQ(w.Text(), "{\n  \"k\\n\\udcff\": \"v\"\n}\n");
}

}  // namespace
