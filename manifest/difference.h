// The difference record of the reports that hold a tree against a manifest:
// rootcheck --verify (the device) and fwpack diff (a folder or tarball).
// Both write the same JSON document (docs/json.md) with the words given
// here; the one-line text form is verify's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace vorn::manifest {

// The "format" and "version" every report opens with.
inline constexpr const char kReportFormat[] = "vorn-report";
inline constexpr unsigned int kReportVersion = 1;

// Entry words.
inline constexpr const char kEntryDirectory[] = "directory";
inline constexpr const char kEntryFile[] = "file";
inline constexpr const char kEntryLink[] = "link";
inline constexpr const char kEntryNode[] = "node";
inline constexpr const char kEntryHardlink[] = "hardlink";
inline constexpr const char kEntryBootImage[] = "boot-image";

// Aspect words.
inline constexpr const char kAspectMissing[] = "missing";
inline constexpr const char kAspectContent[] = "content";
inline constexpr const char kAspectMode[] = "mode";
inline constexpr const char kAspectOwner[] = "owner";
inline constexpr const char kAspectTarget[] = "target";
inline constexpr const char kAspectXattr[] = "xattr";
inline constexpr const char kAspectKind[] = "kind";
inline constexpr const char kAspectNames[] = "names";
inline constexpr const char kAspectCompression[] = "compression";
inline constexpr const char kAspectNotChecked[] = "not-checked";
inline constexpr const char kAspectExtra[] = "extra";

// The detail of an entry an earlier release shipped that the upgrade removes.
inline constexpr const char kDroppedDetail[] =
    "an earlier release shipped it and this one dropped it: the upgrade removes it";
// The detail of an `extra` entry a run cut short left under a staging name.
inline constexpr const char kLeftoverDetail[] = "left by an interrupted run";

// One finding.
struct Difference {
    std::string path;
    std::string entry;   // an entry word
    std::string aspect;  // an aspect word
    std::optional<std::string> expected;
    std::optional<std::string> actual;
    std::optional<std::string> image;   // boot images: kernel, fdt, bootloader, bootloader_env
    std::optional<std::string> detail;  // why not checked, or what else differs
};

// An entry an earlier release shipped and this one dropped that the upgrade
// keeps: changed since, or holding entries of the tree's own.
struct KeptEntry {
    std::string path;
    std::string entry;   // directory, file, link, node
    std::string detail;  // why it is kept
};

// Opens the report object with its format, version and command keys.
void BeginReport(upgrader::utils::json::Writer& w, const char* command);

// The "differences" and "kept" keys with their arrays, in this order.
void WriteFindings(upgrader::utils::json::Writer& w, const std::vector<Difference>& differences,
                   const std::vector<KeptEntry>& kept);

// One difference as a line of text (outside values escaped), without the
// line end.
std::string DifferenceLine(const Difference& d);

// One kept entry as a line of text, without the line end.
std::string KeptLine(const KeptEntry& k);

}  // namespace vorn::manifest
