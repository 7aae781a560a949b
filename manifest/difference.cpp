#include "manifest/difference.h"

#include "common/log.h"

namespace vorn::manifest {

namespace {

using upgrader::utils::EscapeForLog;

std::string AspectText(const std::string& aspect) {
    if (aspect == kAspectMissing) return "missing";
    if (aspect == kAspectContent) return "content differs";
    if (aspect == kAspectMode) return "mode differs";
    if (aspect == kAspectOwner) return "owner differs";
    if (aspect == kAspectTarget) return "target differs";
    if (aspect == kAspectXattr) return "extended attribute differs";
    if (aspect == kAspectKind) return "of another kind";
    if (aspect == kAspectCompression) return "compression flag not set";
    if (aspect == kAspectNotChecked) return "not checked";
    if (aspect == kAspectExtra) return "still here";
    return aspect;
}

std::string Shown(const std::optional<std::string>& value) {
    return value ? EscapeForLog(*value) : std::string("nothing");
}

}  // namespace

void BeginReport(upgrader::utils::json::Writer& w, const char* command) {
    w.BeginObject()
        .Key("format")
        .String(kReportFormat)
        .Key("version")
        .Number(kReportVersion)
        .Key("command")
        .String(command);
}

void WriteFindings(upgrader::utils::json::Writer& w, const std::vector<Difference>& differences,
                   const std::vector<KeptEntry>& kept) {
    w.Key("differences").BeginArray();
    for (const Difference& d : differences) {
        w.BeginObject()
            .Key("path")
            .String(d.path)
            .Key("entry")
            .String(d.entry)
            .Key("aspect")
            .String(d.aspect)
            .Key("expected")
            .String(d.expected)
            .Key("actual")
            .String(d.actual)
            .Key("image")
            .String(d.image)
            .Key("detail")
            .String(d.detail)
            .EndObject();
    }
    w.EndArray().Key("kept").BeginArray();
    for (const KeptEntry& k : kept) {
        w.BeginObject()
            .Key("path")
            .String(k.path)
            .Key("entry")
            .String(k.entry)
            .Key("detail")
            .String(k.detail)
            .EndObject();
    }
    w.EndArray();
}

std::string DifferenceLine(const Difference& d) {
    std::string line = d.entry + " " + EscapeForLog(d.path);
    if (d.image) line += " (" + *d.image + ")";
    line += ": " + AspectText(d.aspect);
    const bool values = d.aspect != kAspectMissing && d.aspect != kAspectNotChecked &&
                        d.aspect != kAspectExtra;
    // An attribute lacking on one side shows as "nothing"; a hard link's
    // other inode has no value of its own, its detail says what is wrong.
    if (values && (d.actual || d.aspect == kAspectXattr)) {
        line += ": expected " + Shown(d.expected) + ", actual " + Shown(d.actual);
    } else if (values && d.expected) {
        line += ": expected " + Shown(d.expected);
    }
    if (d.detail) line += " (" + EscapeForLog(*d.detail) + ")";
    return line;
}

std::string KeptLine(const KeptEntry& k) {
    return "kept " + k.entry + " " + EscapeForLog(k.path) + ": " + k.detail;
}

}  // namespace vorn::manifest
