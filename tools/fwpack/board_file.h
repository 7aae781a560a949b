// The board description file: which boot images (kernel, device tree,
// bootloader, bootloader environment) each board variant gets.
//
//   # comment
//   board 3 rev=2 sub=0           main board 3, revision 2, any modification, no sub-board
//   kernel zImage images/zImage   TYPE NAME FILE: the image, installed as /tmp/NAME
//   fdt vorn3.dtb images/vorn3.dtb
//   bootloader DoNotChange        keep what the device has
//   bootloader_env DoNotChange
//
// A "board" line takes the main board id and optionally rev=, mod=, sub=,
// subrev=, submod= (decimal, or * for any). Each board names each of the
// four types exactly once. FILE is relative to the board file's folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "manifest/schema.h"

namespace vorn::fwpack {

inline constexpr const char* kImageTypes[] = {"kernel", "fdt", "bootloader", "bootloader_env"};
using manifest::kDoNotChange;

struct BoardImage {
    std::string type;
    std::string name;        // file name on the device, or DoNotChange
    std::string sourcePath;  // empty for DoNotChange
};

struct BoardVariant {
    unsigned int line = 0;  // where it was declared
    long long mainboardId = 0;
    std::optional<long long> mainboardRev, mainboardMod, subboardId, subboardRev, subboardMod;
    std::vector<BoardImage> images;  // in the order of kImageTypes
};

// Parses the text of a board file; baseDir resolves relative image paths.
// error names the line at fault.
[[nodiscard]] bool ParseBoardFile(const std::string& text, const std::string& baseDir,
                                  std::vector<BoardVariant>& boards, std::string& error);

// Reads and parses the file at path.
[[nodiscard]] bool ReadBoardFile(const std::string& path, std::vector<BoardVariant>& boards,
                                 std::string& error);

// "board 3 rev=2 sub=0" as shown by inspect and in messages.
std::string DescribeBoard(const BoardVariant& board);

// Whether the device erases this board's environment when it installs the
// board's images: a bootloader image with the environment DoNotChange. A
// new bootloader may not read the old one's environment, so the device
// erases it whenever it writes the bootloader and has no environment image
// to write in its place.
bool ErasesKeptEnvironment(const BoardVariant& board);

// The warning manifest and inspect give for such a board.
std::string ErasedEnvironmentWarning(const BoardVariant& board);

}  // namespace vorn::fwpack
