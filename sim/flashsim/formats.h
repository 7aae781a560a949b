// The simulator's own on-flash formats: a UBI image (what ubinize writes,
// ubiformat puts on the partition and ubiattach reads) and a UBIFS image (a
// file tree, what mkfs.ubifs writes and a mounted volume holds).
//
// UBI image:   "VSIMUBI1\n", lines "peb N", "min-io N", "leb N", one line
//              "vol ID TYPE RESERVED_BYTES DATA_BYTES CRC32 NAME" per volume,
//              "end\n", then the volumes' data in that order; 0xFF up to a
//              whole number of eraseblocks.
// UBIFS image: "VSIMUBIFS1\n", lines "leb N", "min-io N", "max-leb-cnt N",
//              entries "d MODE MTIME PATH", "f MODE MTIME SIZE PATH"
//              followed by SIZE bytes and a newline, "l SIZE PATH" followed by
//              the link target and a newline; "end\n"; 0xFF up to a whole
//              number of LEBs.
#pragma once

#include <string>
#include <vector>

#include "flashsim.h"

namespace flashsim {

struct UbiVolume {
    unsigned id = 0;
    std::string type = "dynamic";
    uint64_t reservedBytes = 0;
    std::string name;
    Bytes data;
};

struct UbiImage {
    uint64_t peb = 0;
    uint64_t minIo = 0;
    uint64_t leb = 0;
    std::vector<UbiVolume> volumes;
    const UbiVolume* Find(unsigned id) const;
};

enum class FlashContent { kErased, kUbi, kForeign };

// LEB size of UBI on a flash with this geometry (no sub-page writes).
uint64_t LebSize(uint64_t peb, uint64_t minIo);
Bytes EncodeUbi(const UbiImage& image);
// kForeign also when the image is damaged; `why` says what is wrong.
FlashContent DecodeUbi(const Bytes& flash, UbiImage& image, std::string& why);

struct UbifsHeader {
    uint64_t leb = 0;
    uint64_t minIo = 0;
    uint64_t maxLebCount = 0;
};

// Packs a directory tree; fails on entries that are not directories,
// regular files or symbolic links.
Bytes PackTree(const std::string& dir, const UbifsHeader& header, uint64_t* entries);
// LEBs a packed tree of that many entries needs, overhead included.
uint64_t LebsNeeded(const Bytes& packed, uint64_t entries, uint64_t leb);
bool ReadUbifsHeader(const Bytes& image, UbifsHeader& header);
// Recreates the tree below dir (which must exist and be empty); false with
// `why` when the image is not a valid UBIFS image.
bool UnpackTree(const Bytes& image, const std::string& dir, std::string& why);

}  // namespace flashsim
