// Four-part versions ("1.9.5.0", "v1.9.6.12") and the checks that tell which
// release a device runs.
#pragma once

#include <string>
#include <vector>

namespace vorn::upgrader::utils {

// True when text begins with an optional v/V and four dot-separated decimal
// numbers (whatever follows is not examined). parts must have room for four;
// on failure the parts read so far keep their values.
[[nodiscard]] bool Parse4PartVersion(const std::string& text, int* parts);

// True when both texts parse; inBranch is then set to whether version has
// base's major and minor and is at least base's patch.build.
[[nodiscard]] bool IsUpgradeInMajorBranch(const std::string& version, const std::string& base,
                                          bool& inBranch);

// The expected product program digests compiled into this build (empty when
// the build was given no digest file).
const std::vector<std::string>& ExpectedV1889Digests();
const std::vector<std::string>& ExpectedV19xxDigests();

}  // namespace vorn::upgrader::utils

namespace vorn::upgrader::utils::sha1 {

// Always true; is1889 tells whether /usr/bin/vyn has a 1.8.8.9 digest.
bool ValidateVYNV1889Version(bool& is1889);

// Always true; is19xx is true when /etc/vorn_version has a line at or above
// 1.9.5.0 in branch 1.9 (read up to the first empty line), otherwise when
// /usr/bin/vyn has a line-1.9 digest. Progress goes to standard output.
bool ValidateVYNV19xxVersion(bool& is19xx);

// The same checks on given paths and digest lists.
bool ProductDigestMatches(const std::string& productProgram,
                          const std::vector<std::string>& expected, bool& matches);
bool ValidateV19xxVersionAt(const std::string& releaseFile, const std::string& productProgram,
                            const std::vector<std::string>& expected, bool& is19xx);

}  // namespace vorn::upgrader::utils::sha1
