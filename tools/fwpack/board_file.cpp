/*
 * Turns the text of a board file into a list of board variants and refuses descriptions that would
 * be ambiguous or incomplete on the device. ParseBoardFile goes line by line: a "board" line opens
 * a variant through ParseBoardLine, image lines add to it, and the next "board" line or the end of
 * the text closes it through FinishBoard. FinishBoard makes the checks that need the whole variant
 * or the boards before it. The first fault ends the parse with a message in error, and the
 * caller's list is replaced only when the whole text has passed. ReadBoardFile adds the file
 * access and puts the path before the message.
 */
#include "tools/fwpack/board_file.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace vorn::fwpack {

namespace {

constexpr std::size_t kTypeCount = sizeof(kImageTypes) / sizeof(kImageTypes[0]);

// Reads "*" as an empty value, meaning any, or a number of digits only, so signs and "0x" are
// refused. On failure value is left as it was.
bool ParseId(const std::string& text, std::optional<long long>& value) {
    if (text == "*") {
        value.reset();
        return true;
    }
    // Nine digits give at most 999999999, so the sum below cannot overflow. The empty text needs
    // its own test because the loop would accept it as 0.
    if (text.empty() || text.size() > 9) return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    value = v;
    return true;
}

// The name becomes "/tmp/" + name on the device: a plain file name only.
bool IsPlainFileName(const std::string& name) {
    // "." and ".." consist of allowed characters and an empty name has no character to fail, so
    // all three are refused here. A name of 200 characters plus ".tmp" stays below the 255 bytes
    // Linux allows for a file name.
    if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // The set has no slash, so the name cannot lead out of /tmp/. The written-out ranges do
        // not depend on the locale, as isalnum would.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-' || c == '+';
    });
}

// Files the device's programs keep in /tmp/ while the images are unpacked
// there; an image by one of these names (or whose staging copy, NAME.tmp,
// would be one) would overwrite them.
constexpr const char* kReservedTmpNames[] = {
    "rootcheck",
    "filesystem.db",
    "upgrade_log",
    "boot.cfg",
    "boot.ubi",
    "boot.ubifs",
    "boot",
    "ramdisk",
    "bl_one",
    "bl_single",
    "bl_two",
    "nandBuffer",
    "norBuffer",
    "srcConfigFile",
    "tmpConfigFile",
    "tmpNANDFile",
    "tmpNANDFile.concat",
    "tmpNORFile",
    "validationConfigFile",
    "vyn-wait-during-startup",
};

// The match is exact and respects case: "boot" is refused, "boot.img" is not.
bool IsReservedTmpName(const std::string& name) {
    return std::any_of(std::begin(kReservedTmpNames), std::end(kReservedTmpNames),
                       [&](const char* reserved) {
                           return name == reserved || name + ".tmp" == reserved;
                       });
}

// The device unpacks a board's four images side by side in /tmp/, each
// through NAME.tmp: two images whose names meet there would overwrite each
// other, and the wrong one would be installed.
bool CheckImageNames(const BoardVariant& board, std::string& error) {
    for (std::size_t i = 0; i < board.images.size(); ++i) {
        const BoardImage& a = board.images[i];
        // DoNotChange writes no file, so several images may carry it without meeting.
        if (a.name == kDoNotChange) continue;
        // Starts at 0 and not at i + 1 because the ".tmp" test works in one direction only. With
        // the names "dtb" and "dtb.tmp", the clash shows only when a is "dtb.tmp" and b is "dtb".
        for (std::size_t j = 0; j < board.images.size(); ++j) {
            const BoardImage& b = board.images[j];
            if (i == j || b.name == kDoNotChange) continue;
            if (a.name == b.name || a.name == b.name + ".tmp") {
                error = "line " + std::to_string(board.line) + ": " + DescribeBoard(board) +
                        " unpacks its " + a.type + " and " + b.type +
                        " images to the same place, /tmp/" + a.name + "; give them different names";
                return false;
            }
        }
    }
    return true;
}

// The position in kImageTypes serves as the sort key in FinishBoard, and -1 tells ParseBoardFile
// that the word is no image type.
int TypeIndex(const std::string& word) {
    for (std::size_t i = 0; i < kTypeCount; ++i) {
        if (word == kImageTypes[i]) return static_cast<int>(i);
    }
    return -1;
}

std::string At(unsigned int line, const std::string& text) {
    return "line " + std::to_string(line) + ": " + text;
}

bool ParseBoardLine(const std::vector<std::string>& words, unsigned int line, BoardVariant& board,
                    std::string& error) {
    std::optional<long long> id;
    // ParseId accepts "*" but leaves id empty, so the last test is what refuses a wildcard as main
    // board id.
    if (words.size() < 2 || !ParseId(words[1], id) || !id) {
        error = At(line, "\"board\" needs the main board id as a decimal number");
        return false;
    }
    // Settings the line does not name stay empty, which means the same as "*".
    board = BoardVariant();
    board.line = line;
    board.mainboardId = *id;
    // Pairs each key with a pointer to its member, so one loop can fill all five settings.
    const std::pair<const char*, std::optional<long long> BoardVariant::*> keys[] = {
        {"rev", &BoardVariant::mainboardRev},
        {"mod", &BoardVariant::mainboardMod},
        {"sub", &BoardVariant::subboardId},
        {"subrev", &BoardVariant::subboardRev},
        {"submod", &BoardVariant::subboardMod}};
    for (std::size_t i = 2; i < words.size(); ++i) {
        const auto eq = words[i].find('=');
        // Without "=", eq is npos and the whole word becomes the key. For "rev=2", eq is 3, the
        // key is "rev" and the value "2".
        const std::string key = words[i].substr(0, eq);
        auto it = std::find_if(std::begin(keys), std::end(keys),
                               [&](const auto& k) { return key == k.first; });
        // The order matters: the first two tests keep ParseId from running without a "=" or
        // through the end iterator. "rev=" fails in ParseId, which refuses an empty text.
        if (eq == std::string::npos || it == std::end(keys) ||
            !ParseId(words[i].substr(eq + 1), board.*(it->second))) {
            error = At(line, "unknown board setting \"" + words[i] +
                                 "\" (rev=, mod=, sub=, subrev=, submod= take a "
                                 "number or *)");
            return false;
        }
    }
    return true;
}

// An id left empty and the id 0 both count as no sub-board. When this returns true, subboardId
// holds a value and may be dereferenced.
bool HasSubboard(const BoardVariant& board) { return board.subboardId && *board.subboardId != 0; }

// Values that one board can show to both: equal, or one of them any.
bool Compatible(const std::optional<long long>& a, const std::optional<long long>& b) {
    return !a || !b || *a == *b;
}

// Whether some board identity matches both variants, as the device matches:
// with a sub-board by main board id and the sub-board's values, without one
// by the main board's values.
bool Overlap(const BoardVariant& a, const BoardVariant& b) {
    if (a.mainboardId != b.mainboardId || HasSubboard(a) != HasSubboard(b)) return false;
    if (HasSubboard(a)) {
        // Both ids hold a value here, since a has a sub-board and the test above made sure that b
        // agrees.
        return *a.subboardId == *b.subboardId && Compatible(a.subboardRev, b.subboardRev) &&
               Compatible(a.subboardMod, b.subboardMod);
    }
    // Each setting is compared on its own. "rev=2" and "mod=1" overlap, because a board with
    // revision 2 and modification 1 matches both; "rev=2" and "rev=3 mod=1" do not.
    return Compatible(a.mainboardRev, b.mainboardRev) && Compatible(a.mainboardMod, b.mainboardMod);
}

// On success the board is moved into boards and must not be read afterwards; on failure boards is
// unchanged.
bool FinishBoard(BoardVariant& board, std::vector<BoardVariant>& boards, std::string& error) {
    // Only actual numbers are refused: "rev=*" leaves the value empty and passes.
    if (HasSubboard(board) && (board.mainboardRev || board.mainboardMod)) {
        error = At(board.line, DescribeBoard(board) + ": on a board with a sub-board the device "
                                                      "does not look at the main board's "
                                                      "rev= and mod=; leave them out");
        return false;
    }
    if (!HasSubboard(board) && (board.subboardRev || board.subboardMod)) {
        error = At(board.line,
                   DescribeBoard(board) + ": subrev= and submod= need sub= with a sub-board id");
        return false;
    }
    // ParseBoardFile has already refused unknown and repeated types, so finding each type here
    // means that the board has exactly one image of each.
    for (std::size_t i = 0; i < kTypeCount; ++i) {
        auto found = std::find_if(board.images.begin(), board.images.end(),
                                  [&](const BoardImage& image) {
                                      return image.type == kImageTypes[i];
                                  });
        if (found == board.images.end()) {
            error = At(board.line, DescribeBoard(board) + " names no " + kImageTypes[i] +
                                       " image (use \"" + kImageTypes[i] +
                                       " DoNotChange\" to keep the device's)");
            return false;
        }
    }
    // The types are distinct and known by now, so the order is fully determined, whatever the
    // order of the lines in the file.
    std::sort(board.images.begin(), board.images.end(),
              [](const BoardImage& a, const BoardImage& b) {
                  return TypeIndex(a.type) < TypeIndex(b.type);
              });
    if (!CheckImageNames(board, error)) return false;
    // Each board is compared with those accepted before it, which covers every pair once and lets
    // the message point back to the earlier line.
    for (const BoardVariant& other : boards) {
        if (Overlap(other, board)) {
            error = At(board.line,
                       DescribeBoard(board) + " and " + DescribeBoard(other) + " on line " +
                           std::to_string(other.line) +
                           " both match one board, which would then find two images of each type");
            return false;
        }
    }
    boards.push_back(std::move(board));
    return true;
}

}  // namespace

// Writes only the settings that hold a number, so "*" and a missing setting look alike. "board 3
// rev=2 mod=*" is shown as "board 3 rev=2".
std::string DescribeBoard(const BoardVariant& board) {
    std::string text = "board " + std::to_string(board.mainboardId);
    const std::pair<const char*, const std::optional<long long>*> keys[] = {
        {"rev", &board.mainboardRev},
        {"mod", &board.mainboardMod},
        {"sub", &board.subboardId},
        {"subrev", &board.subboardRev},
        {"submod", &board.subboardMod}};
    for (const auto& [key, value] : keys) {
        if (*value) text += std::string(" ") + key + "=" + std::to_string(**value);
    }
    return text;
}

bool ErasesKeptEnvironment(const BoardVariant& board) {
    // Both flags start false, so a variant that lacks either image gives false. A named bootloader
    // with the environment DoNotChange gives true; DoNotChange for both gives false.
    bool newBootloader = false, keptEnvironment = false;
    for (const BoardImage& image : board.images) {
        if (image.type == "bootloader") newBootloader = image.name != kDoNotChange;
        if (image.type == "bootloader_env") keptEnvironment = image.name == kDoNotChange;
    }
    return newBootloader && keptEnvironment;
}

// Does not test the condition itself: the text is true only for a board for which
// ErasesKeptEnvironment holds.
std::string ErasedEnvironmentWarning(const BoardVariant& board) {
    return DescribeBoard(board) +
           " gives a new bootloader and keeps the environment (bootloader_env DoNotChange): "
           "wherever the "
           "bootloader is written, the device's environment will be erased and the new bootloader "
           "will start "
           "from its built-in environment; give an environment image to keep settings";
}

bool ParseBoardFile(const std::string& text, const std::string& baseDir,
                    std::vector<BoardVariant>& boards, std::string& error) {
    std::vector<BoardVariant> parsed;
    std::optional<BoardVariant> current;
    std::istringstream lines(text);
    std::string raw;
    unsigned int line = 0;
    while (std::getline(lines, raw)) {
        // Counted before blank and comment lines are skipped, so the numbers in messages match the
        // file.
        ++line;
        // The cut is made at the first "#" anywhere in the line, so no name or path can contain
        // one.
        if (auto hash = raw.find('#'); hash != std::string::npos) raw.erase(hash);
        std::istringstream split(raw);
        std::vector<std::string> words;
        // Splitting at white space also drops the carriage return of a Windows line end. A path
        // with a space becomes two words and ends in the "expected" message below.
        for (std::string w; split >> w;) words.push_back(w);
        if (words.empty()) continue;
        if (words[0] == "board") {
            // The previous board must be finished before emplace replaces it, or it would be lost
            // unchecked.
            if (current && !FinishBoard(*current, parsed, error)) return false;
            current.emplace();
            if (!ParseBoardLine(words, line, *current, error)) return false;
            continue;
        }
        if (TypeIndex(words[0]) < 0) {
            // The types are spelled out here, so a change to kImageTypes needs a change to this
            // text too.
            error = At(line, "expected \"board\" or an image type (kernel, fdt, bootloader, "
                             "bootloader_env), not \"" +
                                 words[0] + "\"");
            return false;
        }
        if (!current) {
            error = At(line, "an image line must follow a \"board\" line");
            return false;
        }
        for (const BoardImage& image : current->images) {
            if (image.type == words[0]) {
                error = At(line,
                           DescribeBoard(*current) + " names its " + words[0] + " image twice");
                return false;
            }
        }
        BoardImage image;
        image.type = words[0];
        // The number of words decides the form: DoNotChange stands alone, a name needs a file.
        // "kernel DoNotChange zImage" and "kernel zImage" both fall through to the last branch.
        if (words.size() == 2 && words[1] == kDoNotChange) {
            image.name = kDoNotChange;
        } else if (words.size() == 3 && words[1] != kDoNotChange) {
            if (!IsPlainFileName(words[1])) {
                error = At(line, "image name \"" + words[1] +
                                     "\" must be a plain file name (letters, digits, . _ - +); the "
                                     "device writes it "
                                     "to /tmp/ under that name");
                return false;
            }
            if (IsReservedTmpName(words[1])) {
                error = At(line, "image name \"" + words[1] +
                                     "\" is taken: the device keeps its own /tmp/" + words[1] +
                                     " while it unpacks the images");
                return false;
            }
            image.name = words[1];
            // Splitting never yields an empty word, so the first character exists. With baseDir
            // "cfg", "images/zImage" becomes "cfg/images/zImage", while "/srv/zImage" stays as it
            // is.
            image.sourcePath = words[2][0] == '/' || baseDir.empty() ? words[2]
                                                                     : baseDir + "/" + words[2];
        } else {
            error = At(line, "expected \"" + words[0] + " NAME FILE\" or \"" + words[0] +
                                 " DoNotChange\"");
            return false;
        }
        current->images.push_back(std::move(image));
    }
    // No "board" line follows the last board, so it is finished here.
    if (current && !FinishBoard(*current, parsed, error)) return false;
    if (parsed.empty()) {
        error = "the board file describes no board";
        return false;
    }
    boards = std::move(parsed);
    return true;
}

bool ReadBoardFile(const std::string& path, std::vector<BoardVariant>& boards, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the board file " + path;
        return false;
    }
    std::ostringstream text;
    // An empty file inserts nothing, and the parser then reports that it describes no board.
    text << in.rdbuf();
    const auto slash = path.rfind('/');
    // "cfg/boards.txt" gives "cfg" and a bare "boards.txt" gives ".". For "/boards.txt" the slash
    // itself is kept: an empty base would leave image paths relative to the working directory.
    const std::string base = slash == std::string::npos ? "."
                                                        : path.substr(0, slash == 0 ? 1 : slash);
    if (!ParseBoardFile(text.str(), base, boards, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace vorn::fwpack
