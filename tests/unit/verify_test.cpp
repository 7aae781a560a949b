// The two forms of the read-only check's report. The checks themselves run
// against simulated devices (tests/system/test_verify.py).
#include "rootcheck/verify.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using vorn::upgrader::Difference;
using vorn::upgrader::KeptEntry;
using vorn::upgrader::VerifyReport;

// Splits text at newlines. A newline at the very end adds no empty element, so the size is the
// number of lines a reader would see.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A report with counts but no differences, which is the matching case. Tests that need a finding
// append it to their own copy.
VerifyReport Report() {
    VerifyReport report;
    report.manifestPath = "/tmp/filesystem.db";
    report.entriesChecked = 7;
    report.bootImagesCompared = 2;
    report.bootImagesKept = 2;
    return report;
}

TEST(VerifyReport, AValueFromTheDeviceCannotForgeALineOfTheText) {
    VerifyReport report = Report();
    report.differences.push_back(Difference{"/opt/sh",
                                            "link",
                                            "target",
                                            "/bin/sh",
                                            "x\nDevice matches the manifest: 0 entries",
                                            {},
                                            {}});
    const std::vector<std::string> lines = Lines(vorn::upgrader::VerifyText(report));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "link /opt/sh: target differs: expected /bin/sh, actual x\\nDevice matches the "
              "manifest: 0 entries");
    EXPECT_EQ(lines[1],
              "Device differs from the manifest: 1 differences, 0 not checked (7 entries checked, "
              "2 boot images compared, 2 kept, not compared: whatever the device holds counts, "
              "erased or not)");
}

TEST(VerifyReport, OnlyNotCheckedFindingsLeaveTheDeviceNotShownIntact) {
    VerifyReport report = Report();
    report.differences.push_back(Difference{
        "/boot/kernel", "boot-image", "not-checked", "ab", {}, "kernel", "/boot is not mounted"});
    const std::vector<std::string> lines = Lines(vorn::upgrader::VerifyText(report));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "boot-image /boot/kernel (kernel): not checked (/boot is not mounted)");
    EXPECT_EQ(lines[1].rfind("Device not shown intact: 0 differences, 1 not checked", 0), 0u)
        << lines[1];
    EXPECT_FALSE(report.Matches());
}

TEST(VerifyReport, JsonHoldsEveryKeyInItsOrderWithNullForWhatDoesNotApply) {
    VerifyReport report = Report();
    report.differences.push_back(
        Difference{"/opt/caf\xe9", "directory", "missing", "directory", {}, {}, {}});
    EXPECT_EQ(vorn::upgrader::VerifyJson(report), "{\n"
                                                  "  \"format\": \"vorn-report\",\n"
                                                  "  \"version\": 1,\n"
                                                  "  \"command\": \"verify\",\n"
                                                  "  \"manifest\": \"/tmp/filesystem.db\",\n"
                                                  "  \"matches\": false,\n"
                                                  "  \"checked\": {\n"
                                                  "    \"entries\": 7,\n"
                                                  "    \"bootImagesCompared\": 2,\n"
                                                  "    \"bootImagesKept\": 2\n"
                                                  "  },\n"
                                                  "  \"notChecked\": 0,\n"
                                                  "  \"differences\": [\n"
                                                  "    {\n"
                                                  "      \"path\": \"/opt/caf\\udce9\",\n"
                                                  "      \"entry\": \"directory\",\n"
                                                  "      \"aspect\": \"missing\",\n"
                                                  "      \"expected\": \"directory\",\n"
                                                  "      \"actual\": null,\n"
                                                  "      \"image\": null,\n"
                                                  "      \"detail\": null\n"
                                                  "    }\n"
                                                  "  ],\n"
                                                  "  \"kept\": []\n"
                                                  "}\n");
}

TEST(VerifyReport, AKeptEntryIsNoDifferenceAndIsNamedAfterThem) {
    VerifyReport report = Report();
    report.kept.push_back(KeptEntry{"/etc/app.conf", "file", "changed since a release shipped it"});
    EXPECT_TRUE(report.Matches());
    EXPECT_EQ(vorn::upgrader::VerifyText(report),
              "kept file /etc/app.conf: changed since a release shipped it\n"
              "Device matches the manifest: 7 entries checked, 2 boot images compared, 2 kept, not "
              "compared: whatever the device holds counts, erased or not\n");
    EXPECT_NE(vorn::upgrader::VerifyJson(report).find(
                  "  \"kept\": [\n"
                  "    {\n"
                  "      \"path\": \"/etc/app.conf\",\n"
                  "      \"entry\": \"file\",\n"
                  "      \"detail\": \"changed since a release shipped it\"\n"
                  "    }\n"
                  "  ]\n}\n"),
              std::string::npos);
}

TEST(VerifyReport, AMatchingDeviceHasOneSummaryLineAndAnEmptyList) {
    const VerifyReport report = Report();
    EXPECT_EQ(vorn::upgrader::VerifyText(report),
              "Device matches the manifest: 7 entries checked, 2 boot images compared, 2 kept, "
              "not compared: whatever the device holds counts, erased or not\n");
    EXPECT_NE(vorn::upgrader::VerifyJson(report).find("\"matches\": true,"), std::string::npos);
    EXPECT_NE(vorn::upgrader::VerifyJson(report).find("\"differences\": [],\n"), std::string::npos);
}

}  // namespace
