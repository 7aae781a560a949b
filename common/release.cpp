#include "common/release.h"

#include <fcntl.h>
#include <unistd.h>
#include <cctype>
#include <climits>

#include <cerrno>
#include <iostream>
#include <sstream>
#include <utility>

#include "common/files.h"
#include "common/handles.h"
#include "common/lines.h"
#include "common/paths.h"
#include "common/sha1.h"
#include "release_digests.h"

namespace vorn::upgrader::utils {

namespace {

constexpr const char kBranch19Base[] = "1.9.5.0";

// Takes a char of any value, negative ones included, and does not depend on the locale, unlike
// std::isdigit.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of decimal digits starting at pos; false when the number does
// not fit an int (it would otherwise compare as some other version).
bool ReadNumber(const std::string& text, size_t& pos, int& value) {
    // Before each step number is at most INT_MAX, so ten times that plus a digit still fits a long
    // long and the range check comes in time: 2147483647 is taken, 2147483648 refused.
    long long number = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
        number = number * 10 + (text[pos] - '0');
        if (number > INT_MAX) return false;
        ++pos;
    }
    value = static_cast<int>(number);
    return true;
}

void PrintLine(const std::string& text) { std::cout << text << std::endl; }

// What can be read of an open release file (a few short lines). A read
// error ends the content where it happened, as a line reader on the file
// would see it: the lines before it still count.
std::string ReadUntilEndOrError(int fd) {
    std::string data;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

}  // namespace

bool Parse4PartVersion(const std::string& text, int* parts) {
    size_t pos = 0;
    if (pos < text.size() && (text[pos] == 'v' || text[pos] == 'V')) ++pos;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        // ReadNumber turns an empty run of digits into 0, so without this test "1..5.0" would pass
        // as 1.0.5.0.
        if (pos >= text.size() || !IsDigit(text[pos])) return false;
        if (!ReadNumber(text, pos, parts[i])) return false;
    }
    return true;
}

bool IsUpgradeInMajorBranch(const std::string& version, const std::string& base, bool& inBranch) {
    int baseParts[4] = {};
    int parts[4] = {};
    if (!Parse4PartVersion(base, baseParts)) return false;
    if (!Parse4PartVersion(version, parts)) return false;
    inBranch = parts[0] == baseParts[0] && parts[1] == baseParts[1] &&
               (parts[2] > baseParts[2] || (parts[2] == baseParts[2] && parts[3] >= baseParts[3]));
    return true;
}

const std::vector<std::string>& ExpectedV1889Digests() {
    // Built on the first call and shared by later ones. The array's last element is left out, so
    // an array of one element gives an empty list.
    static const std::vector<std::string> digests(std::begin(release_digests::kV1889),
                                                  std::end(release_digests::kV1889) - 1);
    return digests;
}

const std::vector<std::string>& ExpectedV19xxDigests() {
    static const std::vector<std::string> digests(std::begin(release_digests::kV19xx),
                                                  std::end(release_digests::kV19xx) - 1);
    return digests;
}

}  // namespace vorn::upgrader::utils

namespace vorn::upgrader::utils::sha1 {

bool ProductDigestMatches(const std::string& productProgram,
                          const std::vector<std::string>& expected, bool& matches) {
    std::string digest;  // stays empty when the program cannot be read
    if (!GenerateSHA1HashFromFile(productProgram, digest)) digest.clear();
    matches = false;
    for (const std::string& candidate : expected) {
        // An unreadable program has an empty digest, which must not match even if the list holds
        // an empty string.
        if (!digest.empty() && digest == candidate) matches = true;
    }
    return true;
}

bool ValidateV19xxVersionAt(const std::string& releaseFile, const std::string& productProgram,
                            const std::vector<std::string>& expected, bool& is19xx) {
    UniqueFd release;
    if (FileExists(releaseFile)) release.reset(::open(releaseFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (release) {
        PrintLine("Found version file");
        std::istringstream in(ReadUntilEndOrError(release.get()));
        std::string line;
        while (read_line_until_eof(in, line) && !line.empty()) {
            PrintLine("Line: " + line);
            bool inBranch = false;
            // A line that does not parse is passed over, not treated as an error, so a version may
            // follow other text lines. The first line in the branch settles the answer without
            // hashing the program.
            if (IsUpgradeInMajorBranch(line, kBranch19Base, inBranch) && inBranch) {
                is19xx = true;
                return true;
            }
        }
        release.reset();
    }
    PrintLine("Checking Hash Files");
    return ProductDigestMatches(productProgram, expected, is19xx);
}

bool ValidateVYNV1889Version(bool& is1889) {
    return ProductDigestMatches(paths::kProductProgram, ExpectedV1889Digests(), is1889);
}

bool ValidateVYNV19xxVersion(bool& is19xx) {
    return ValidateV19xxVersionAt(paths::kReleaseFile, paths::kProductProgram,
                                  ExpectedV19xxDigests(), is19xx);
}

}  // namespace vorn::upgrader::utils::sha1
