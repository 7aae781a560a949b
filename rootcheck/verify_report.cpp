// rootcheck --verify's report: the text lines and the JSON document
// (docs/json.md) of what the check found.
#include <algorithm>
#include <string>

#include "common/json.h"
#include "manifest/difference.h"
#include "rootcheck/verify.h"

namespace vorn::upgrader {

namespace json = utils::json;

// Counted from the differences at each call, so it cannot get out of step with them. Entries not
// checked sit in that same list, which is why one of them is enough to make Matches false.
unsigned int VerifyReport::NotChecked() const {
    return static_cast<unsigned int>(
        std::count_if(differences.begin(), differences.end(),
                      [](const Difference& d) { return d.aspect == manifest::kAspectNotChecked; }));
}

namespace {

std::string Counts(const VerifyReport& report) {
    return std::to_string(report.entriesChecked) + " entries checked, " +
           std::to_string(report.bootImagesCompared) + " boot images compared, " +
           std::to_string(report.bootImagesKept) +
           " kept, not compared: whatever the device holds counts, erased or not";
}

}  // namespace

std::string VerifyText(const VerifyReport& report) {
    std::string text;
    for (const Difference& d : report.differences) text += manifest::DifferenceLine(d) + "\n";
    for (const KeptEntry& k : report.kept) text += manifest::KeptLine(k) + "\n";
    const unsigned int notChecked = report.NotChecked();
    // Cannot go below zero, as the subtracted entries are part of the same list: 5 findings with 2
    // not checked leave 3.
    const std::size_t differing = report.differences.size() - notChecked;
    if (report.Matches()) {
        text += "Device matches the manifest: " + Counts(report) + "\n";
    } else {
        // With nothing but unchecked entries the line does not claim a difference: two of them
        // give "Device not shown intact: 0 differences, 2 not checked". Kept entries have no
        // influence on the wording.
        text += std::string(differing != 0 ? "Device differs from the manifest: "
                                           : "Device not shown intact: ") +
                std::to_string(differing) + " differences, " + std::to_string(notChecked) +
                " not checked (" + Counts(report) + ")\n";
    }
    return text;
}

std::string VerifyJson(const VerifyReport& report) {
    json::Writer w;
    manifest::BeginReport(w, "verify");
    w.Key("manifest")
        .String(report.manifestPath)
        .Key("matches")
        .Bool(report.Matches())
        .Key("checked")
        .BeginObject()
        .Key("entries")
        .Number(report.entriesChecked)
        .Key("bootImagesCompared")
        .Number(report.bootImagesCompared)
        .Key("bootImagesKept")
        .Number(report.bootImagesKept)
        .EndObject()
        .Key("notChecked")
        .Number(report.NotChecked());
    manifest::WriteFindings(w, report.differences, report.kept);
    // Closes the object that BeginReport opened; the "checked" object was closed above, so the
    // findings are written at the top level.
    w.EndObject();
    return w.Text();
}

}  // namespace vorn::upgrader
