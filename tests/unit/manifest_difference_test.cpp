/*
 * Compares the text and JSON forms of manifest findings with fixed expected output. A Difference
 * holds path, entry, aspect, expected, actual, image and detail in that order, and {} leaves one
 * of the last four absent. The line form picks its wording by the aspect, while the JSON form
 * keeps each key and writes null for an absent value.
 */
#include "manifest/difference.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vorn::manifest::Difference;
using vorn::manifest::DifferenceLine;
using vorn::manifest::KeptEntry;

TEST(DifferenceRecord, TheLineShowsTheValuesAnAspectHas) {
    // The aspect decides which values are shown: missing leaves out its expected value, while
    // xattr prints the word nothing for an absent actual one. An image name goes in brackets after
    // the path, and a newline in detail is escaped to keep the text on one line.
    const struct {
        Difference difference;
        const char* line;
    } kCases[] = {
        {{"/etc", "directory", "mode", "0755", "0700", {}, {}},
         "directory /etc: mode differs: expected 0755, actual 0700"},
        {{"/opt", "directory", "missing", "directory", {}, {}, {}}, "directory /opt: missing"},
        {{"/a", "file", "xattr", "user.x=01", {}, {}, {}},
         "file /a: extended attribute differs: expected user.x=01, actual nothing"},
        {{"/b", "file", "compression", "set", {}, {}, {}},
         "file /b: compression flag not set: expected set"},
        {{"/old", "file", "extra", {}, "file", {}, "shipped before"},
         "file /old: still here (shipped before)"},
        {{"/boot/kernel", "boot-image", "not-checked", "ab", {}, "kernel", "not\nmounted"},
         "boot-image /boot/kernel (kernel): not checked (not\\nmounted)"},
    };
    for (const auto& c : kCases) EXPECT_EQ(DifferenceLine(c.difference), c.line);
    // Paths in kept lines are escaped as well: the tab comes out as a backslash and a t.
    EXPECT_EQ(vorn::manifest::KeptLine(KeptEntry{"/etc/x\ty", "file", "changed"}),
              "kept file /etc/x\\ty: changed");
}

TEST(DifferenceRecord, TheJsonArraysHoldEveryKeyInOrderWithNullForWhatIsAbsent) {
    vorn::upgrader::utils::json::Writer w;
    vorn::manifest::BeginReport(w, "diff");
    vorn::manifest::WriteFindings(w, {Difference{"/a", "file", "content", "1", {}, {}, {}}},
                                  {KeptEntry{"/k", "link", "why"}});
    // Closes the object that BeginReport opened; WriteFindings leaves it open after its two
    // arrays.
    w.EndObject();
    EXPECT_EQ(w.Text(), "{\n"
                        "  \"format\": \"vorn-report\",\n"
                        "  \"version\": 1,\n"
                        "  \"command\": \"diff\",\n"
                        "  \"differences\": [\n"
                        "    {\n"
                        "      \"path\": \"/a\",\n"
                        "      \"entry\": \"file\",\n"
                        "      \"aspect\": \"content\",\n"
                        "      \"expected\": \"1\",\n"
                        "      \"actual\": null,\n"
                        "      \"image\": null,\n"
                        "      \"detail\": null\n"
                        "    }\n"
                        "  ],\n"
                        "  \"kept\": [\n"
                        "    {\n"
                        "      \"path\": \"/k\",\n"
                        "      \"entry\": \"link\",\n"
                        "      \"detail\": \"why\"\n"
                        "    }\n"
                        "  ]\n"
                        "}\n");
}

}  // namespace
