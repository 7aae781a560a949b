// rootcheck --verify DB [--json]: is this device intact? The validation
// passes of the upgrade run alone, and the boot images compared by digest,
// with no change anyone else can see: no repair, no compression flag, no
// flash write or erase, no file created (the upgrade log included: every
// line the shared operations log is dropped), no leftover removed. A boot
// volume that is not mounted is mounted read only in a mount namespace of
// the check's own, attached for that when it was not and detached again.
// What differs is printed on standard output, one line per difference and a
// summary, or as one JSON document (docs/json.md).
//
// Exit status: 0 the device matches the manifest; 1 something differs; 2
// usage error, or a manifest that cannot be read or fails the whole-manifest
// check; 3 nothing found to differ, but something could not be checked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "manifest/difference.h"

namespace vorn::upgrader {

inline constexpr const char kVerifyOption[] = "--verify";
inline constexpr const char kJsonOption[] = "--json";

inline constexpr int kVerifyMatches = 0;
inline constexpr int kVerifyDiffers = 1;
inline constexpr int kVerifyUnusable = 2;
inline constexpr int kVerifyNotChecked = 3;

// The findings; their words are those of docs/json.md.
using Difference = manifest::Difference;
using KeptEntry = manifest::KeptEntry;

struct VerifyReport {
    std::string manifestPath;
    unsigned int entriesChecked = 0;
    unsigned int bootImagesCompared = 0;
    unsigned int bootImagesKept = 0;
    std::vector<Difference> differences;
    std::vector<KeptEntry> kept;  // not differences: the device matches with them

    unsigned int NotChecked() const;
    bool Matches() const { return differences.empty(); }
};

// The report as text: one line per difference, then the summary line.
std::string VerifyText(const VerifyReport& report);
// The report as the JSON document of docs/json.md.
std::string VerifyJson(const VerifyReport& report);

// argv[1] is "--verify". Returns the exit status.
int VerifyMain(int argc, char* argv[]);

}  // namespace vorn::upgrader
