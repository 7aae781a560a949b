// The board file parser on arbitrary text. What it accepts must describe
// itself again: the boards written back as a board file parse to the same
// boards, and a refused text leaves the caller's list alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/fwpack/board_file.h"

namespace {

using vorn::fwpack::BoardImage;
using vorn::fwpack::BoardVariant;

constexpr std::size_t kImageTypeCount = sizeof(vorn::fwpack::kImageTypes) /
                                        sizeof(vorn::fwpack::kImageTypes[0]);

// One line describes the board, then one line per image gives type, name and source path. An empty
// source path is left out together with its space, so such a line has two fields.
std::string WriteBack(const std::vector<BoardVariant>& boards) {
    std::string text;
    for (const BoardVariant& board : boards) {
        text += vorn::fwpack::DescribeBoard(board) + "\n";
        for (const BoardImage& image : board.images) {
            text += image.type + " " + image.name;
            if (!image.sourcePath.empty()) text += " " + image.sourcePath;
            text += "\n";
        }
    }
    return text;
}

// Compares position by position, so the same images in another order count as different.
bool SameImages(const std::vector<BoardImage>& a, const std::vector<BoardImage>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].type != b[i].type || a[i].name != b[i].name || a[i].sourcePath != b[i].sourcePath)
            return false;
    }
    return true;
}

// Board order counts as well; the six id, revision and mod fields and the image list must all
// agree.
bool SameBoards(const std::vector<BoardVariant>& a, const std::vector<BoardVariant>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const BoardVariant& x = a[i];
        const BoardVariant& y = b[i];
        if (x.mainboardId != y.mainboardId || x.mainboardRev != y.mainboardRev ||
            x.mainboardMod != y.mainboardMod || x.subboardId != y.subboardId ||
            x.subboardRev != y.subboardRev || x.subboardMod != y.subboardMod ||
            !SameImages(x.images, y.images)) {
            return false;
        }
    }
    return true;
}

// Holds an accepted list to its shape: at least one board, each with one image per entry of
// kImageTypes and in that order.
void CheckShape(const std::vector<BoardVariant>& boards) {
    if (boards.empty()) std::abort();
    for (const BoardVariant& board : boards) {
        // Must precede the loop, which indexes images up to kImageTypeCount.
        if (board.images.size() != kImageTypeCount) std::abort();
        for (std::size_t i = 0; i < kImageTypeCount; ++i) {
            const BoardImage& image = board.images[i];
            if (image.type != vorn::fwpack::kImageTypes[i]) std::abort();
            // Fails in both directions: a kDoNotChange image that has a source path, and any other
            // image without one.
            if ((image.name == vorn::fwpack::kDoNotChange) != image.sourcePath.empty())
                std::abort();
            if (image.name.empty() || image.name.find('/') != std::string::npos) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // A list with one default board serves as the marker. Starting from an empty list, a parser
    // that cleared the caller's list before refusing would go unnoticed.
    const std::vector<BoardVariant> untouched(1);
    std::vector<BoardVariant> boards = untouched;
    std::string error;
    if (!vorn::fwpack::ParseBoardFile(text, "/boards", boards, error)) {
        // A refusal must also come with an error text.
        if (error.empty() || !SameBoards(boards, untouched)) std::abort();
        return 0;
    }
    CheckShape(boards);

    std::vector<BoardVariant> again;
    std::string againError;
    // The second parse gets an empty string where the first got "/boards", yet source paths are
    // compared too, so the written-back paths have to give the same result without it.
    if (!vorn::fwpack::ParseBoardFile(WriteBack(boards), "", again, againError)) std::abort();
    if (!SameBoards(boards, again)) std::abort();
    return 0;
}
